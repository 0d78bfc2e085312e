#pragma once
// The desktop platform the shell runs on: windows with one web view each, the UI thread and its
// run loop, the page bridge, the event bus, and the desktop services (tray, global shortcuts,
// notifications, login item, clipboard, URL opener, alert, paths, monitors).
//
// Nothing here names a toolkit. The real implementation (tarn_platform_gtk) is created only by
// the entry point; everything else is written against this interface and tested on the fake
// (platform/fake/fake_platform.hpp).
//
// Threads: unless a method says "any thread", call it on the UI thread only (the thread that
// runs Platform::run). Commands, tray, shortcut and window-event handlers are always invoked on
// the UI thread.
//
// Coordinates: the window queries and the window events report physical pixels; positions and
// sizes given to windows are logical points (physical divided by the window's scale factor).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json.hpp"
#include "platform/reply.hpp"
#include "platform/window_manager_note.hpp"

namespace tarn::platform {

// ---- geometry -------------------------------------------------------------------------------

struct PhysicalPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPoint position;            // top-left of the monitor in the virtual screen
  PhysicalSize size;                 // full size, not the work area
  PhysicalPoint work_area_position;  // the part not covered by panels
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// ---- pages and assets -------------------------------------------------------------------------

// Pages are served from the embedded asset table on this origin: "tarn://localhost/<path>".
inline constexpr std::string_view kAssetScheme = "tarn";
inline constexpr std::string_view kAssetHost = "localhost";
inline std::string asset_url(std::string_view page_file) {
  std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + "/";
  url += page_file;
  return url;
}

struct AssetResponse {
  int status = 200;  // 200, or 404 when nothing can be served
  std::string mime_type;
  std::string body;  // decompressed bytes
};
// Receives the request path ("/index.html", "/limits", "" ...) of a tarn:// request.
using AssetHandler = std::function<AssetResponse(const std::string& path)>;

// ---- page bridge -------------------------------------------------------------------------------
//
// Every web view gets, at document start and before any other user script, the transport
// object `window.__TARN_IPC__`:
//   invoke(command, args) -> Promise   resolves with the JSON result, rejects with the error text
//   listen(event, handler) -> unlisten handler({event, payload}) for every broadcast of `event`
//   window.isVisible() / .minimize() / .innerSize() / .startDragging() -> Promise
//     (the current-window operations the pages may use; innerSize answers {width, height} in
//     physical pixels)
// The page bridge module detects the shell by the presence of `window.__TARN_IPC__`.

struct Invocation {
  std::string command;     // matched exactly
  json::Value args;        // the argument object as sent by the page
  std::string window;      // label of the calling window
};
// Exactly one answer per call; the value is the command's JSON result (null for none) and the
// error text rejects the page's promise unchanged. A handler answers now by returning it, or
// keeps `later`, returns nullopt and answers through it from any thread (a slow inspection on
// a worker): the UI thread stays free meanwhile, the answer is carried back to it and reaches
// the page only if the page is still there, and a page whose answer has not come within
// kLateAnswerDeadline gets an error instead.
using InvokeHandler = std::function<std::optional<Result<json::Value>>(const Invocation&, const Reply& later)>;

// Returns true to let the web view navigate to the URL, false to cancel.
using NavigationHandler = std::function<bool(const std::string& url)>;

// ---- windows -----------------------------------------------------------------------------------

struct WindowSpec {
  std::string label;  // unique; one window per label
  std::string url;    // usually asset_url("index.html")
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPoint> position;  // outer position; none: the windowing layer places it
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool resizable = true;
  bool decorations = true;    // false: frameless, no title bar
  bool transparent = false;   // window and page background see-through
  bool always_on_top = false;
  bool visible = true;        // false: created hidden (prewarm)
  bool shadow = true;
  bool focused = true;        // takes focus when shown
  bool transparent_title_bar = false;  // title bar drawn transparent, title text hidden
  bool dark_theme = false;
  std::optional<Rgba> background_color;  // window and web view background
  std::string initialization_script;     // runs before the page's scripts on every load
  NavigationHandler on_navigation;       // empty: every navigation is allowed
  bool operator==(const WindowSpec& other) const {
    return label == other.label && url == other.url && title == other.title &&
           inner_size == other.inner_size && position == other.position &&
           min_inner_size == other.min_inner_size && max_inner_size == other.max_inner_size &&
           resizable == other.resizable && decorations == other.decorations &&
           transparent == other.transparent && always_on_top == other.always_on_top &&
           visible == other.visible && shadow == other.shadow && focused == other.focused &&
           transparent_title_bar == other.transparent_title_bar &&
           dark_theme == other.dark_theme && background_color == other.background_color &&
           initialization_script == other.initialization_script;
  }
};

enum class WindowEventKind {
  Moved,             // position: new outer position (physical)
  Resized,           // size: new inner size (physical)
  CloseRequested,    // a handler may call prevent_close()
  Focused,           // focused: gained (true) or lost (false)
  ScaleFactorChanged,  // scale_factor: the new factor
  Destroyed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Moved;
  PhysicalPoint position;
  PhysicalSize size;
  bool focused = false;
  double scale_factor = 1.0;

  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

// A top-level window with its web view. Handles stay valid after the window is destroyed;
// every operation on a destroyed window then fails.
class Window {
 public:
  virtual ~Window() = default;
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  // As if the user clicked the close button: CloseRequested first, destroyed unless prevented.
  virtual Result<void> close() = 0;
  // Destroys at once, without CloseRequested.
  virtual Result<void> destroy() = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;

  virtual Result<void> set_always_on_top(bool on_top) = 0;
  virtual Result<void> set_size(LogicalSize inner) = 0;
  virtual Result<void> set_min_size(std::optional<LogicalSize> inner) = 0;
  virtual Result<void> set_max_size(std::optional<LogicalSize> inner) = 0;
  virtual Result<void> set_position(LogicalPoint outer) = 0;

  virtual Result<PhysicalPoint> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<double> scale_factor() = 0;

  // Monitors as seen from this window (the windowing layer answers through a window).
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;

  // The tooltip of the window's own close button (a window with a frame): it tells what closing
  // does. Windows without one ignore it.
  virtual Result<void> set_close_hint(const std::string& text) = 0;

  // Runs a script in the page; the result is not awaited.
  virtual Result<void> eval(const std::string& script) = 0;
  // Sends one event to the listeners of this window's page only.
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;

  // Handlers live as long as the window; they are called in registration order.
  virtual void on_window_event(WindowEventHandler handler) = 0;
};

// ---- run loop ----------------------------------------------------------------------------------

enum class RunEventKind {
  Ready,          // the loop runs; the setup hook has been called
  ExitRequested,  // about to end the loop (request_exit or the system asked to quit)
  Exit,           // the loop is ending
  Reopen,         // the system asked to reopen the application
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  bool has_visible_windows = false;  // Reopen only
};
using RunEventHandler = std::function<void(const RunEvent&)>;

// Runs on the UI thread once the loop is up; an error abandons the start (run() returns 1).
using SetupHook = std::function<Result<void>()>;

// ---- desktop services ------------------------------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool separator_before = false;  // starts a new group of the menu
  bool operator==(const TrayMenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Pressed, Released };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Released;
};

struct TrayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  bool is_template = false;   // drawn in the panel's own colour
};

struct TraySpec {
  std::string id;
  TrayImage icon;
  std::vector<TrayMenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(ShortcutState)>;

struct Notification {
  std::string title;
  std::optional<std::string> body;
};

// The application that handles a URL scheme by default.
struct UrlHandlerApp {
  std::string id;          // desktop id such as "chromium.desktop"
  std::string executable;  // absolute path or program name of its command line
};

struct AppPaths {
  std::string support_dir;     // per-user application data root ($XDG_DATA_HOME or ~/.local/share)
  std::string resource_dir;    // files shipped beside the program
  std::string executable_dir;  // folder of the running program
  std::string executable_path; // absolute path of the running program
};

// ---- the platform ----------------------------------------------------------------------------

class Platform {
 public:
  virtual ~Platform() = default;
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Registration, before run().
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_asset_handler(AssetHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;

  // Runs the loop on the calling thread (which becomes the UI thread) until exit; returns the
  // exit status given to request_exit, or 1 when the setup hook failed.
  virtual int run(SetupHook setup) = 0;
  // Any thread. Ends the loop with the status: ExitRequested, then Exit, then run() returns.
  virtual void request_exit(int status) = 0;
  // Any thread. Queues a job for the UI thread; fails once the loop has ended.
  // A job that is never run is destroyed (so what it owns is released).
  virtual Result<void> post(std::function<void()> job) = 0;
  // Any thread.
  virtual bool is_ui_thread() const = 0;

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  // Null when no live window has the label.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Event bus: delivers the event to every listener in every window.
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;

  // Monitors without going through a window.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Whether a compositor blends see-through windows over what lies below them. Without one, a
  // transparent window's clear parts would show black: the companions are then drawn opaque
  // and cut to their painted outline, and their pages carry the class "opaque-window" on the
  // root element while it lasts.
  virtual bool composited() = 0;
  // The window manager in charge of the windows, as it names itself.
  virtual WindowManagerInfo window_manager() = 0;

  // Tray: at most one.
  virtual Result<void> create_tray(TraySpec spec) = 0;
  // A tray exists and something on the desktop shows it (a StatusNotifier host: a panel, or
  // the AppIndicator extension on GNOME). A tray nobody shows cannot bring a window back.
  virtual bool tray_visible() = 0;

  // Global shortcut, accelerator text such as "Ctrl+Shift+H".
  virtual Result<void> register_shortcut(const std::string& accelerator, ShortcutHandler handler) = 0;

  // Posts a desktop notification for the application; an error carries the service's text.
  virtual Result<void> post_notification(const Notification& notification) = 0;

  // The per-user login item of this application.
  virtual Result<bool> login_item_enabled() = 0;
  virtual Result<void> enable_login_item() = 0;
  virtual Result<void> disable_login_item() = 0;

  // Clipboard text; the empty string when it holds no text.
  virtual Result<std::string> clipboard_text() = 0;

  // URL opening, never through a shell.
  virtual std::optional<UrlHandlerApp> default_url_handler(std::string_view scheme) = 0;
  // Starts a new process of the program with the arguments (argv[0] is the program); does not
  // wait for it to end.
  virtual Result<void> spawn_detached(const std::vector<std::string>& argv) = 0;
  // Hands the URL to the desktop's default opener and waits for the hand-over.
  virtual Result<void> open_with_default(const std::string& url) = 0;

  // Any thread. Shows a modal alert with one "Quit" button and waits until it is dismissed or
  // gives up after timeout_seconds.
  virtual void alert(const std::string& title, const std::string& message, int timeout_seconds) = 0;

  // Any thread.
  virtual AppPaths paths() const = 0;
};

}  // namespace tarn::platform
