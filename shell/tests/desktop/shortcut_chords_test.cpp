#include "desktop/shortcut_chords.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scoped_locale.hpp"
#include "temp_dir.hpp"

namespace tarn::desktop {
namespace {

TEST(ShortcutChords, DefaultsStealNoCommonEditingOrTerminalKeys) {
  const auto chords = default_shortcut_chords();
  for (const auto& chord : chords.chords) {
    ASSERT_TRUE(chord);
    EXPECT_EQ(chord->rfind("Super+Shift+", 0), 0U) << *chord;
  }
  EXPECT_EQ(chords.of(ShortcutAction::Halo), "Super+Shift+H");
  EXPECT_EQ(shortcut_chords_json(chords)["ghostCopyOpenPaste"], "Super+Shift+V");
}

TEST(ShortcutChords, ChordTextIsNormalisedOrRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ctrl+alt+h", "Ctrl+Alt+H"},
      {" Shift + Super + f12 ", "Super+Shift+F12"},
      {"Meta+Alt+7", "Alt+Super+7"},
      {"Control+Shift+q", "Ctrl+Shift+Q"},
      {"Shift+H", ""},             // would take a typing key
      {"H", ""},
      {"Ctrl+Ctrl+H", ""},
      {"Hyper+H", ""},
      {"Ctrl+Alt+", ""},
      {"Ctrl++H", ""},
      {"Ctrl+Alt+Tab", ""},
      {"Ctrl+Alt+F25", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    auto got = normalized_chord(text);
    if (want.empty()) EXPECT_FALSE(got) << text;
    else EXPECT_EQ(got ? *got : got.error(), want) << text;
  }
}

// The toolkit runs the desktop under its user's locale; in a Turkish one the C library keeps 'i'
// lower case, and a chord's letter is shown and matched upper case all the same.
TEST(ShortcutChords, LettersFoldAsAsciiUnderATurkishLocale) {
  tarn::testing::ScopedLocale turkish("tr_TR", "UTF-8");
  ASSERT_TRUE(turkish.active()) << turkish.error();
  auto got = normalized_chord("ctrl+alt+i");
  EXPECT_EQ(got ? *got : got.error(), "Ctrl+Alt+I");
}

TEST(ShortcutChords, TheDocumentOverridesTurnsOffAndReportsWhatItCannotUse) {
  const auto chords = shortcut_chords_from(json::parse(R"({
    "halo": "Ctrl+Alt+H", "ghostTogglePagePin": null, "cockpit": "Shift+F", "assistant": 3,
    "ghost": "ctrl+alt+h", "bogus": "Ctrl+Alt+B"})").value());
  EXPECT_EQ(chords.of(ShortcutAction::Halo), "Ctrl+Alt+H");
  EXPECT_EQ(chords.of(ShortcutAction::GhostTogglePagePin), std::nullopt);
  EXPECT_EQ(chords.of(ShortcutAction::Cockpit), "Super+Shift+F") << "a bad chord keeps the default";
  EXPECT_EQ(chords.of(ShortcutAction::Assistant), "Super+Shift+A");
  EXPECT_EQ(chords.of(ShortcutAction::Ghost), std::nullopt) << "HALO came first with that chord";
  EXPECT_EQ(chords.of(ShortcutAction::MiniCockpit), "Super+Shift+M");
  EXPECT_EQ(chords.notes.size(), 4U) << ::testing::PrintToString(chords.notes);
  EXPECT_EQ(shortcut_chords_json(chords)["ghostTogglePagePin"], nullptr);
}

TEST(ShortcutChords, TheFileIsOptionalAndAnUnreadableOneFallsBackToTheDefaults) {
  tarn::testing::TempDir tmp;
  EXPECT_TRUE(load_shortcut_chords(tmp / kShortcutsFile).notes.empty());
  tarn::testing::write_file(tmp / kShortcutsFile, R"({"halo": "Ctrl+Alt+H"})");
  EXPECT_EQ(load_shortcut_chords(tmp / kShortcutsFile).of(ShortcutAction::Halo), "Ctrl+Alt+H");
  for (const char* bad : {"{", "[1]"}) {
    tarn::testing::write_file(tmp / kShortcutsFile, bad);
    const auto chords = load_shortcut_chords(tmp / kShortcutsFile);
    EXPECT_EQ(chords.of(ShortcutAction::Halo), "Super+Shift+H") << bad;
    EXPECT_EQ(chords.notes.size(), 1U) << bad;
  }
  std::filesystem::remove(tmp / kShortcutsFile);
  ASSERT_EQ(::mkfifo((tmp / kShortcutsFile).c_str(), 0600), 0);
  EXPECT_EQ(load_shortcut_chords(tmp / kShortcutsFile).notes.size(), 1U) << "a FIFO is refused, not waited on";
}

}  // namespace
}  // namespace tarn::desktop
