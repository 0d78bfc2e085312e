#pragma once
// Shared declarations of the GTK platform's translation units.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/gtk/gtk_platform.hpp"
#include "platform/xdg_autostart.hpp"

namespace tarn::platform::gtk_impl {
// Declared only, so this header does not need the full class; the unique_ptr below accepts an
// incomplete type as long as it is not destroyed here.
class PaintedInputShape;
}

namespace tarn::platform::gtk_impl {

class GtkPlatform;

class GtkWindowImpl final : public Window {
 public:
  // A constructor cannot return a Result, so the work that may fail is left to build(); until then
  // window_ and view_ are null.
  GtkWindowImpl(GtkPlatform& owner, const WindowSpec& spec);
  // Has to be defined where PaintedInputShape is complete, because destroying input_shape_ deletes
  // one.
  ~GtkWindowImpl() override;

  // Builds the widgets and starts loading the page.
  Result<void> build(WebKitUserContentManager* content, WebKitWebView* related);

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> close() override;
  Result<void> destroy() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<void> set_size(LogicalSize inner) override;
  Result<void> set_min_size(std::optional<LogicalSize> inner) override;
  Result<void> set_max_size(std::optional<LogicalSize> inner) override;
  Result<void> set_position(LogicalPoint outer) override;
  Result<PhysicalPoint> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<void> set_close_hint(const std::string& text) override;
  // A transparent window's page takes the script, and its outline is cut anew.
  void compositing_changed(const std::string& page_script);
  Result<void> eval(const std::string& script) override;
  Result<void> emit(std::string_view event, const json::Value& payload) override;
  void on_window_event(WindowEventHandler handler) override;

  WebKitWebView* view() const { return view_; }
  bool destroyed() const { return destroyed_; }
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  // The current-window operations of the page transport.
  Result<json::Value> window_command(const std::string& name, const json::Value& args);

  // Signal entry points.
  void on_configure(int x, int y, int width, int height);
  void deliver_move();
  bool on_delete();
  void on_destroyed();
  void on_state(GdkWindowState state);
  void on_focus(bool in);
  bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

 private:
  Result<void> alive() const;
  // Takes the event by mutable reference, so the caller can read afterwards what was changed in it
  // during delivery.
  void fire(WindowEvent& event);
  void apply_geometry_hints();

  GtkPlatform& owner_;
  std::string label_;
  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  GtkWidget* header_bar_ = nullptr;  // the title bar we drew, when there is one
  WebKitWebView* view_ = nullptr;
  std::vector<WindowEventHandler> handlers_;
  std::optional<LogicalSize> min_size_, max_size_;
  // A window the user may not resize is kept at this size by equal minimum and maximum hints:
  // GTK's own non-resizable windows follow the web view's natural size, which never shrinks below
  // the laid-out page, so such a window could grow but never get smaller.
  std::optional<LogicalSize> fixed_size_;
  bool minimized_ = false;
  // Callers may keep the shared pointer from find_window after the GTK widget is gone, so the
  // object has to know that it no longer has one.
  bool destroyed_ = false;
  // Empty means nothing recorded yet, which keeps an unknown position apart from a real 0,0.
  std::optional<std::pair<int, int>> last_position_, last_size_;
  std::optional<std::pair<int, int>> hidden_at_;  // where the window was when it was hidden
  std::unique_ptr<PaintedInputShape> input_shape_;  // frameless transparent windows only
  std::optional<std::pair<int, int>> pending_move_;  // physical, not yet delivered
  // GLib source ids are never zero, so zero can stand for no timer.
  guint move_timer_ = 0;
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(GtkPlatformOptions options);
  ~GtkPlatform() override;

  // Separate from the constructor so that a failed start can be returned as an error.
  Result<void> init();

  void set_invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
  void set_asset_handler(AssetHandler handler) override { assets_ = std::move(handler); }
  void set_run_event_handler(RunEventHandler handler) override { run_events_ = std::move(handler); }
  int run(SetupHook setup) override;
  void request_exit(int status) override;
  Result<void> post(std::function<void()> job) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<void> emit(std::string_view event, const json::Value& payload) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<void> create_tray(TraySpec spec) override;
  bool tray_visible() override;
  bool composited() override;
  WindowManagerInfo window_manager() override;
  Result<void> register_shortcut(const std::string& accelerator, ShortcutHandler handler) override;
  Result<void> post_notification(const Notification& notification) override;
  Result<bool> login_item_enabled() override;
  Result<void> enable_login_item() override;
  Result<void> disable_login_item() override;
  Result<std::string> clipboard_text() override;
  std::optional<UrlHandlerApp> default_url_handler(std::string_view scheme) override;
  Result<void> spawn_detached(const std::vector<std::string>& argv) override;
  Result<void> open_with_default(const std::string& url) override;
  void alert(const std::string& title, const std::string& message, int timeout_seconds) override;
  AppPaths paths() const override { return paths_; }

  // Called by the windows and the signal trampolines.
  void forget_window(const std::string& label);
  void fire_run_event(RunEventKind kind, bool visible_windows = false);
  void serve_asset(WebKitURISchemeRequest* request);
  void answer_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply);
  void answer_one(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply);
  // A call's reply object for a command that answers later, and the deadline of its answer.
  Reply late_reply(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& label);
  void start_deadline(const Reply& later, const std::string& command);
  void run_jobs();
  bool exiting() const { return exit_started_; }
  const GtkPlatformOptions& options() const { return options_; }
  // The compositor came or went: every page and every window shape follows.
  void compositing_changed();

 private:
  XdgAutostart autostart() const;

  GtkPlatformOptions options_;
  AppPaths paths_;
  std::thread::id ui_thread_;
  WebKitWebContext* context_ = nullptr;
  InvokeHandler invoke_;
  AssetHandler assets_;
  RunEventHandler run_events_;
  std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::map<WebKitUserContentManager*, std::string> content_owner_;  // manager -> window label
  // Calls that arrive while a command runs a nested main loop (clipboard, dialog) wait here:
  // commands run one at a time.
  struct PendingCall {
    // Plain pointers in a struct without a destructor: whoever queues a call must hold references
    // to these objects until it is answered, then release them, as signal arguments are only
    // borrowed for the duration of the signal.
    WebKitUserContentManager* content;
    JSCValue* value;
    WebKitScriptMessageReply* reply;
  };
  std::deque<PendingCall> pending_calls_;
  bool in_command_ = false;
  // Deadlines of the answers still to come; their sources end with the platform.
  struct LateAnswerTimer;
  std::set<guint> deadline_timers_;

  // Not recursive: a job that posts another would deadlock if it were run with this held, so jobs
  // have to be taken out of the queue first.
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  // Unlike exit_started_ this is not atomic, so it needs jobs_mutex_ for reading as well as
  // writing.
  bool jobs_closed_ = false;
  bool wake_pending_ = false;

  std::atomic<bool> exit_started_{false};
  int exit_status_ = 0;
  bool running_ = false;

  // Desktop services.
  void* tray_ = nullptr;  // AppIndicator*
  GtkWidget* tray_menu_ = nullptr;
  std::unique_ptr<TraySpec> tray_spec_;
  std::string tray_icon_dir_;
  // Each handler has its own heap allocation, so its address stays the same while the entry exists
  // and can be given to a C callback as user data.
  std::map<std::string, std::unique_ptr<ShortcutHandler>> shortcuts_;
  bool notify_ready_ = false;
  bool keybinder_ready_ = false;
  int automation_windows_ = 0;

  // Windows can reach the private members directly, so a change to those may affect window code
  // too.
  friend class GtkWindowImpl;
};

std::vector<Monitor> read_monitors(GdkDisplay* display);
// Optional because GDK may report no primary monitor even when monitors are connected.
std::optional<Monitor> read_primary_monitor(GdkDisplay* display);

}  // namespace tarn::platform::gtk_impl
