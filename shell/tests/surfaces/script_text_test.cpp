#include <gtest/gtest.h>

#include "surfaces/script_text.hpp"

namespace tarn::surfaces {
namespace {

TEST(ScriptStringLiteral, EscapesWhatWouldBreakOrHideInTheLiteral) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"http://127.0.0.1:8000", "\"http://127.0.0.1:8000\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0.", 9), "\"t\\tr\\rn\\nz\\0.\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"it's caf\xC3\xA9 \xE6\x97\xA5", "\"it's caf\xC3\xA9 \xE6\x97\xA5\""},  // copied unchanged
      {"e\xCC\x81", "\"e\\u{301}\""},                                        // combining acute
      {"\xC2\x85|\xE2\x80\xA8|\xEF\xBB\xBF", "\"\\u{85}|\\u{2028}|\\u{feff}\""},
      {"bad\xFF", "\"bad\\u{fffd}\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(script_string_literal(c.in), c.out) << c.out;
}

TEST(BootstrapScripts, ExactTextsPerSurface) {
  const std::string base = "http://127.0.0.1:8000";
  EXPECT_EQ(cockpit_initialization_script(base, ""),
            "window.__TARN_API_BASE = \"http://127.0.0.1:8000\"; window.__TARN_COCKPIT_WINDOW__ = true;");
  EXPECT_EQ(main_initialization_script(base, ""), "window.__TARN_API_BASE = \"http://127.0.0.1:8000\";");
  EXPECT_EQ(halo_initialization_script(base, ""),
            "window.__TARN_API_BASE = \"http://127.0.0.1:8000\"; window.__TARN_HALO_WINDOW__ = true; "
            "window.__TARN_COCKPIT_WINDOW__ = true;");
  EXPECT_EQ(ghost_initialization_script(base, ""),
            "window.__TARN_API_BASE = \"http://127.0.0.1:8000\"; window.__TARN_GHOST_WINDOW__ = true; "
            "window.__TARN_COCKPIT_WINDOW__ = true;");
  EXPECT_EQ(assistant_initialization_script(base, ""),
            "window.__TARN_API_BASE = \"http://127.0.0.1:8000\"; window.__TARN_ASSISTANT_WINDOW__ = true;");

  const std::string token(64, 'a');
  EXPECT_EQ(main_initialization_script(base, token),
            "window.__TARN_API_BASE = \"http://127.0.0.1:8000\"; window.__TARN_LOCAL_TOKEN = \"" + token + "\";");
  EXPECT_EQ(main_initialization_script("x\"y", ""), "window.__TARN_API_BASE = \"x\\\"y\";");
}

}  // namespace
}  // namespace tarn::surfaces
