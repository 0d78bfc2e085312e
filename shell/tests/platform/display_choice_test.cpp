#include "platform/display_choice.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarn::platform {
namespace {

TEST(DisplayChoice, AWaylandSessionUsesXWaylandWhenItIsThere) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::optional<std::string> backend;
    const char* note_starts;  // "" for no note
  } cases[] = {
      {{{"DISPLAY", ":0"}}, std::nullopt, ""},  // an X11 session
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "x11", "Wayland session: the windows run on XWayland"},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, "x11", "Wayland session: the windows run on XWayland"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt, "Wayland session without XWayland"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland"}}, std::nullopt,
       "Wayland session: GDK_BACKEND=wayland was set by the user"},
  };
  for (const auto& c : cases) {
    const auto choice = choose_display([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(choice.gdk_backend, c.backend) << choice.note;
    EXPECT_EQ(choice.note.rfind(c.note_starts, 0), 0U) << choice.note;
    if (*c.note_starts == '\0') {
      EXPECT_TRUE(choice.note.empty()) << choice.note;
    }
  }
}

}  // namespace
}  // namespace tarn::platform
