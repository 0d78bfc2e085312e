#pragma once
// Which page-side framework operations each window may invoke. The six shell windows share
// one set; any other label is granted nothing. The notification, login-item and
// global-shortcut services are absent on purpose: pages reach them only through the shell's
// own commands, which are not subject to this list and are callable from every window.
#include <algorithm>
#include <array>
#include <string_view>

namespace tarn::build_info {

inline constexpr std::array<std::string_view, 6> kGrantedWindowLabels = {
    "main", "cockpit", "cockpit-mini", "halo", "ghost", "assistant"};

struct Operation {
  std::string_view group;
  std::string_view name;
};

inline constexpr Operation kGrantedOperations[] = {
    {"application", "bundle type"}, {"application", "identifier"}, {"application", "name"},
    {"application", "register listener"}, {"application", "remove listener"},
    {"application", "framework version"}, {"application", "version"},
    {"events", "emit"}, {"events", "emit to"}, {"events", "listen"}, {"events", "unlisten"},
    {"images", "from bytes"}, {"images", "from path"}, {"images", "rgba"}, {"images", "size"},
    {"menus", "append"}, {"menus", "create default"}, {"menus", "get"}, {"menus", "insert"},
    {"menus", "is checked"}, {"menus", "is enabled"}, {"menus", "items"}, {"menus", "new"},
    {"menus", "popup"}, {"menus", "prepend"}, {"menus", "remove"}, {"menus", "remove at"},
    {"menus", "set accelerator"}, {"menus", "set as app menu"}, {"menus", "set as help menu"},
    {"menus", "set as window menu"}, {"menus", "set as windows menu"}, {"menus", "set checked"},
    {"menus", "set enabled"}, {"menus", "set icon"}, {"menus", "set text"},
    {"paths", "basename"}, {"paths", "dirname"}, {"paths", "extname"}, {"paths", "is absolute"},
    {"paths", "normalize"}, {"paths", "resolve"}, {"paths", "resolve directory"},
    {"resources", "close"},
    {"tray", "get by id"}, {"tray", "new"}, {"tray", "remove by id"}, {"tray", "set icon"},
    {"tray", "set icon as template"}, {"tray", "set menu"}, {"tray", "set show menu on left click"},
    {"tray", "set temp dir path"}, {"tray", "set title"}, {"tray", "set tooltip"}, {"tray", "set visible"},
    {"webviews", "get all webviews"}, {"webviews", "internal toggle devtools"},
    {"webviews", "webview position"}, {"webviews", "webview size"},
    {"windows", "available monitors"}, {"windows", "current monitor"}, {"windows", "cursor position"},
    {"windows", "get all windows"}, {"windows", "inner position"}, {"windows", "inner size"},
    {"windows", "internal toggle maximize"}, {"windows", "is always on top"}, {"windows", "is closable"},
    {"windows", "is decorated"}, {"windows", "is enabled"}, {"windows", "is focused"},
    {"windows", "is fullscreen"}, {"windows", "is maximizable"}, {"windows", "is maximized"},
    {"windows", "is minimizable"}, {"windows", "is minimized"}, {"windows", "is resizable"},
    {"windows", "is visible"}, {"windows", "monitor from point"}, {"windows", "outer position"},
    {"windows", "outer size"}, {"windows", "primary monitor"}, {"windows", "scale factor"},
    {"windows", "theme"}, {"windows", "title"},
    // granted beyond the read-only defaults
    {"windows", "minimize"}, {"windows", "set size"}, {"windows", "start dragging"},
    {"windows", "start resize dragging"},
};

// Whether the page in window `label` may invoke the framework operation `group`/`name`.
constexpr bool window_may_invoke(std::string_view label, std::string_view group, std::string_view name) {
  if (std::find(kGrantedWindowLabels.begin(), kGrantedWindowLabels.end(), label) == kGrantedWindowLabels.end()) {
    return false;
  }
  for (const auto& op : kGrantedOperations) {
    if (op.group == group && op.name == name) return true;
  }
  return false;
}

}  // namespace tarn::build_info
