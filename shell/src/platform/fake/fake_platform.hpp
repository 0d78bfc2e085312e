#pragma once
// In-memory platform for tests: records every call as a line of text, lets the test inject
// monitors, failures and events, and runs posted jobs when the test asks (or inside run()).
//
// Call lines: platform calls are "<op> <detail>", window calls "<label>.<op> <detail>", e.g.
// "create_window halo", "halo.show", "cockpit.set_size 760x430", "main.set_position 656,24",
// "emit tarn://cockpit-display-prefs-changed". Numbers are written in their shortest form.
//
// Failures: fail("<op>", text) makes every later call of that operation fail with the text
// until clear_failure. Platform operations may be narrowed with ":<key>", e.g.
// "create_window:halo" or "register_shortcut:Ctrl+Shift+P". Window operations are set on the
// window (FakeWindow::fail), or before it exists through the platform as "<label>.<op>".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace tarn::platform::fake {

class FakePlatform;

struct EmittedEvent {
  std::string target;  // "*" for a broadcast, else the window label
  std::string name;
  json::Value payload;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(FakePlatform& owner, WindowSpec spec);

  const std::string& label() const override { return spec_.label; }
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
  Result<void> eval(const std::string& script) override;
  Result<void> emit(std::string_view event, const json::Value& payload) override;
  void on_window_event(WindowEventHandler handler) override;

  // --- test side ---
  const WindowSpec& spec() const { return spec_; }
  bool visible() const { return visible_; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }
  bool always_on_top() const { return always_on_top_; }
  bool destroyed() const { return destroyed_; }
  // Last logical values given (creation spec, then set_size / set_position), unrounded.
  LogicalSize logical_size() const { return logical_size_; }
  std::optional<LogicalPoint> logical_position() const { return logical_position_; }
  std::optional<LogicalSize> min_size() const { return min_size_; }
  std::optional<LogicalSize> max_size() const { return max_size_; }
  const std::vector<std::string>& evaluated_scripts() const { return evals_; }
  const std::string& close_hint() const { return close_hint_; }
  std::size_t handler_count() const { return handlers_.size(); }

  void set_scale(double scale) { scale_ = scale; }
  void set_physical_position(PhysicalPoint p) { physical_position_ = p; }
  void set_physical_size(PhysicalSize s) { physical_size_ = s; }
  void set_visible_flag(bool v) { visible_ = v; }
  void set_minimized_flag(bool m) { minimized_ = m; }
  void fail(const std::string& op, std::string error) { failures_[op] = std::move(error); }
  void clear_failure(const std::string& op) { failures_.erase(op); }

  // Delivers an event to the handlers as the windowing layer would. A CloseRequested that no
  // handler prevents destroys the window. Returns the event after the handlers saw it.
  WindowEvent fire(WindowEvent event);
  WindowEvent fire_moved(PhysicalPoint position);
  WindowEvent fire_resized(PhysicalSize size);
  WindowEvent fire_close_requested();

 private:
  friend class FakePlatform;
  Result<void> check(const std::string& op, const std::string& detail = {});
  void do_destroy();

  FakePlatform& owner_;
  WindowSpec spec_;
  std::map<std::string, std::string> failures_;
  std::vector<WindowEventHandler> handlers_;
  std::string close_hint_;
  std::vector<std::string> evals_;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool always_on_top_ = false;
  bool destroyed_ = false;
  double scale_ = 1.0;
  LogicalSize logical_size_;
  std::optional<LogicalPoint> logical_position_;
  std::optional<LogicalSize> min_size_;
  std::optional<LogicalSize> max_size_;
  PhysicalPoint physical_position_;
  PhysicalSize physical_size_;
};

// One page call through the bridge, as the page sees it.
struct PageCall {
  std::string command;
  // What reached the page, in order: exactly one answer when all is well. A late answer
  // arrives when the test runs the posted jobs.
  std::vector<Result<json::Value>> answers;
  bool late = false;            // the command chose to answer later
  bool answer_dropped = false;  // the answer came after the page's window was gone
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();
  ~FakePlatform() override;

  // --- Platform ---
  void set_invoke_handler(InvokeHandler handler) override;
  void set_asset_handler(AssetHandler handler) override;
  void set_run_event_handler(RunEventHandler handler) override;
  int run(SetupHook setup) override;
  void request_exit(int status) override;
  Result<void> post(std::function<void()> job) override;
  bool is_ui_thread() const override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::vector<std::shared_ptr<Window>> windows() override;
  Result<void> emit(std::string_view event, const json::Value& payload) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<void> create_tray(TraySpec spec) override;
  bool tray_visible() override { return tray_.has_value() && tray_host_; }
  bool composited() override { return composited_; }
  WindowManagerInfo window_manager() override { return {true, "Fake WM", true}; }
  void set_composited(bool on) { composited_ = on; }
  void set_tray_host(bool present) { tray_host_ = present; }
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
  AppPaths paths() const override;

  // --- recorded calls ---
  std::vector<std::string> calls() const;
  void clear_calls();
  // Lines of calls() that start with the prefix (e.g. "halo." or "emit").
  std::vector<std::string> calls_starting(std::string_view prefix) const;

  // --- failures (see the header comment) ---
  void fail(const std::string& op, std::string error);
  void clear_failure(const std::string& op);

  // --- windows ---
  std::shared_ptr<FakeWindow> window(std::string_view label);  // null when absent
  // Labels of every window created so far, in creation order (destroyed ones included).
  const std::vector<std::string>& created_labels() const { return created_; }
  // Scale factor given to windows created from now on.
  void set_default_scale(double scale) { default_scale_ = scale; }

  // --- monitors ---
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary_index);

  // --- events and the page side ---
  const std::vector<EmittedEvent>& events() const { return events_; }
  std::vector<std::string> event_names() const;
  void clear_events() { events_.clear(); }
  // A page in window `label` calls a command through the bridge; a command that answers later
  // gives the error "command <name> answers later" here (see call).
  Result<json::Value> invoke(const std::string& label, const std::string& command, json::Value args);
  // The same, watched: late answers travel through the job queue to the returned record.
  std::shared_ptr<const PageCall> call(const std::string& label, const std::string& command, json::Value args);
  // The late-answer deadline passes: every call still waiting is answered with the deadline's
  // error (delivered by the next run of the jobs). Returns how many were waiting.
  std::size_t expire_late_answers();
  // The web view of `label` is about to navigate; answers the window's navigation handler.
  bool navigate(const std::string& label, const std::string& url);
  std::optional<AssetResponse> request_asset(const std::string& path);
  void fire_run_event(const RunEvent& event);

  // --- UI thread jobs ---
  std::size_t pending_jobs() const;
  // Runs queued jobs (and those they queue) until the queue is empty; returns how many ran.
  std::size_t run_posted_jobs();
  // Destroys queued jobs without running them.
  void drop_posted_jobs();
  // Waits (up to the deadline) until a job is queued; for tests with a worker thread.
  bool wait_for_job(std::chrono::milliseconds deadline);
  // From now on post() fails with the text.
  void close_job_queue(std::string error);
  std::vector<int> exit_requests() const;

  // --- tray ---
  bool has_tray() const { return tray_.has_value(); }
  const TraySpec& tray() const { return *tray_; }
  void click_tray_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);

  // --- shortcuts ---
  const std::vector<std::string>& shortcuts() const { return shortcut_order_; }
  // Calls the handler of a registered accelerator; false when none is registered.
  bool press_shortcut(const std::string& accelerator, ShortcutState state = ShortcutState::Pressed);

  // --- services ---
  const std::vector<Notification>& notifications() const { return notifications_; }
  bool login_item() const { return login_item_; }
  void set_login_item(bool enabled) { login_item_ = enabled; }
  void set_clipboard(std::string text) { clipboard_ = std::move(text); }
  void set_default_url_handler(std::optional<UrlHandlerApp> app) { url_handler_ = std::move(app); }
  const std::vector<std::vector<std::string>>& spawned() const { return spawned_; }
  const std::vector<std::string>& opened_urls() const { return opened_; }
  struct Alert {
    std::string title;
    std::string message;
    int timeout_seconds = 0;
  };
  std::vector<Alert> alerts() const;
  void set_paths(AppPaths paths) { paths_ = std::move(paths); }

 private:
  friend class FakeWindow;
  void record(std::string line);
  Result<void> check(const std::string& op, const std::string& key = {});
  std::optional<std::string> window_failure(const std::string& label, const std::string& op) const;
  void remove_window(const std::string& label);

  mutable std::mutex mutex_;  // guards calls_, jobs_, alerts_, exit state
  std::condition_variable jobs_cv_;
  std::vector<std::string> calls_;
  std::deque<std::function<void()>> jobs_;
  std::optional<std::string> queue_closed_;
  bool running_ = false;
  std::optional<int> exit_status_;
  std::vector<int> exit_requests_;
  std::thread::id ui_thread_;

  std::map<std::string, std::string> failures_;
  InvokeHandler invoke_;
  std::vector<std::pair<Reply::Watch, std::string>> late_answers_;  // UI thread only
  AssetHandler assets_;
  RunEventHandler run_events_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::string> created_;
  std::vector<std::shared_ptr<FakeWindow>> graveyard_;  // destroyed windows stay allocated
  double default_scale_ = 1.0;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> primary_;
  std::vector<EmittedEvent> events_;
  std::optional<TraySpec> tray_;
  bool tray_host_ = true;
  std::vector<std::string> shortcut_order_;
  std::map<std::string, ShortcutHandler> shortcut_handlers_;
  bool composited_ = true;
  std::vector<Notification> notifications_;
  bool login_item_ = false;
  std::string clipboard_;
  std::optional<UrlHandlerApp> url_handler_;
  std::vector<std::vector<std::string>> spawned_;
  std::vector<std::string> opened_;
  std::vector<Alert> alerts_;
  AppPaths paths_{"/tmp/tarn-fake/support", "/tmp/tarn-fake/resources", "/tmp/tarn-fake/bin",
                  "/tmp/tarn-fake/bin/tarn-monitor-desktop"};
};

// Shortest text of a number as the call lines write it ("760", "450.5").
std::string number_text(double value);

}  // namespace tarn::platform::fake
