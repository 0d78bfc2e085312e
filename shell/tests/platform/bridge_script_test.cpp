#include <gtest/gtest.h>

#include "platform/bridge_script.hpp"

namespace tarn::platform {
namespace {

TEST(BridgeScript, DispatchAndAnswerTexts) {
  EXPECT_EQ(dispatch_script("tarn://app-mode-changed", json::Value{{"mode", "live"}}),
            R"(window.__TARN_IPC__ && window.__TARN_IPC__.__dispatch("tarn://app-mode-changed", {"mode":"live"});)");
  EXPECT_EQ(dispatch_script("a\"b", nullptr), R"(window.__TARN_IPC__ && window.__TARN_IPC__.__dispatch("a\"b", null);)");
  EXPECT_EQ(encode_answer(json::Value(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_answer(json::Value{{"x", 1}}), R"({"ok":{"x":1}})");
  EXPECT_EQ(encode_answer(Result<json::Value>(fail("Command nope not found"))), R"({"error":"Command nope not found"})");
  EXPECT_NE(transport_script().find("__TARN_IPC__"), std::string::npos);
}

TEST(BridgeScript, DecodesPostedCalls) {
  auto ok = decode_posted_call(R"({"cmd":"resize_cockpit","args":{"height":300}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->command, "resize_cockpit");
  EXPECT_EQ(ok->args, (json::Value{{"height", 300}}));
  auto no_args = decode_posted_call(R"({"cmd":"show_main_window"})");
  ASSERT_TRUE(no_args.ok());
  EXPECT_TRUE(no_args->args.is_object());
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":5})", "{"}) {
    EXPECT_FALSE(decode_posted_call(bad).ok()) << bad;
  }
}

TEST(BridgeScript, AcceleratorsInToolkitForm) {
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"Ctrl+Shift+H", "<Ctrl><Shift>h"}, {"Ctrl+Shift+M", "<Ctrl><Shift>m"}, {"Alt+F4", "<Alt>F4"},
      {"Super+1", "<Super>1"},            {"H", nullptr},                    {"Ctrl+", nullptr},
      {"Hyper+H", nullptr},               {"Ctrl+Space", nullptr},
  };
  for (const auto& c : cases) {
    auto r = toolkit_accelerator(c.in);
    ASSERT_EQ(r.ok(), c.out != nullptr) << c.in;
    if (c.out) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace tarn::platform
