#include "platform/fake/fake_platform.hpp"

#include <charconv>
#include <cmath>

namespace tarn::platform::fake {

std::string number_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "?";
  return std::string(buf, end);
}

namespace {

int32_t to_physical(double logical, double scale) {
  return static_cast<int32_t>(std::llround(logical * scale));
}

uint32_t to_physical_extent(double logical, double scale) {
  const long long v = std::llround(logical * scale);
  return v < 0 ? 0U : static_cast<uint32_t>(v);
}

std::string size_text(LogicalSize s) { return number_text(s.width) + "x" + number_text(s.height); }

std::string optional_size_text(const std::optional<LogicalSize>& s) { return s ? size_text(*s) : "none"; }

}  // namespace

// ---- FakeWindow ----------------------------------------------------------------------------------

FakeWindow::FakeWindow(FakePlatform& owner, WindowSpec spec) : owner_(owner), spec_(std::move(spec)) {
  visible_ = spec_.visible;
  focused_ = spec_.visible && spec_.focused;
  always_on_top_ = spec_.always_on_top;
  scale_ = owner_.default_scale_;
  logical_size_ = spec_.inner_size;
  logical_position_ = spec_.position;
  min_size_ = spec_.min_inner_size;
  max_size_ = spec_.max_inner_size;
  physical_size_ = {to_physical_extent(logical_size_.width, scale_), to_physical_extent(logical_size_.height, scale_)};
  if (logical_position_) {
    physical_position_ = {to_physical(logical_position_->x, scale_), to_physical(logical_position_->y, scale_)};
  }
}

Result<void> FakeWindow::check(const std::string& op, const std::string& detail) {
  owner_.record(spec_.label + "." + op + (detail.empty() ? "" : " " + detail));
  if (destroyed_) return tarn::fail("window `" + spec_.label + "` is destroyed");
  if (auto it = failures_.find(op); it != failures_.end()) return tarn::fail(it->second);
  if (auto err = owner_.window_failure(spec_.label, op)) return tarn::fail(*err);
  return {};
}

Result<void> FakeWindow::show() {
  if (auto r = check("show"); !r) return r;
  visible_ = true;
  return {};
}

Result<void> FakeWindow::hide() {
  if (auto r = check("hide"); !r) return r;
  visible_ = false;
  focused_ = false;
  return {};
}

Result<void> FakeWindow::set_focus() {
  if (auto r = check("set_focus"); !r) return r;
  focused_ = true;
  return {};
}

Result<void> FakeWindow::minimize() {
  if (auto r = check("minimize"); !r) return r;
  minimized_ = true;
  return {};
}

Result<void> FakeWindow::unminimize() {
  if (auto r = check("unminimize"); !r) return r;
  minimized_ = false;
  return {};
}

Result<void> FakeWindow::close() {
  if (auto r = check("close"); !r) return r;
  fire_close_requested();
  return {};
}

Result<void> FakeWindow::destroy() {
  if (auto r = check("destroy"); !r) return r;
  do_destroy();
  return {};
}

Result<bool> FakeWindow::is_visible() {
  if (auto r = check("is_visible"); !r) return tarn::fail(r.error());
  return visible_;
}

Result<bool> FakeWindow::is_minimized() {
  if (auto r = check("is_minimized"); !r) return tarn::fail(r.error());
  return minimized_;
}

Result<void> FakeWindow::set_always_on_top(bool on_top) {
  if (auto r = check("set_always_on_top", on_top ? "true" : "false"); !r) return r;
  always_on_top_ = on_top;
  return {};
}

Result<void> FakeWindow::set_size(LogicalSize inner) {
  if (auto r = check("set_size", size_text(inner)); !r) return r;
  logical_size_ = inner;
  physical_size_ = {to_physical_extent(inner.width, scale_), to_physical_extent(inner.height, scale_)};
  return {};
}

Result<void> FakeWindow::set_min_size(std::optional<LogicalSize> inner) {
  if (auto r = check("set_min_size", optional_size_text(inner)); !r) return r;
  min_size_ = inner;
  return {};
}

Result<void> FakeWindow::set_max_size(std::optional<LogicalSize> inner) {
  if (auto r = check("set_max_size", optional_size_text(inner)); !r) return r;
  max_size_ = inner;
  return {};
}

Result<void> FakeWindow::set_position(LogicalPoint outer) {
  if (auto r = check("set_position", number_text(outer.x) + "," + number_text(outer.y)); !r) return r;
  logical_position_ = outer;
  physical_position_ = {to_physical(outer.x, scale_), to_physical(outer.y, scale_)};
  return {};
}

Result<PhysicalPoint> FakeWindow::outer_position() {
  if (auto r = check("outer_position"); !r) return tarn::fail(r.error());
  return physical_position_;
}

Result<PhysicalSize> FakeWindow::outer_size() {
  if (auto r = check("outer_size"); !r) return tarn::fail(r.error());
  return physical_size_;
}

Result<PhysicalSize> FakeWindow::inner_size() {
  if (auto r = check("inner_size"); !r) return tarn::fail(r.error());
  return physical_size_;
}

Result<double> FakeWindow::scale_factor() {
  if (auto r = check("scale_factor"); !r) return tarn::fail(r.error());
  return scale_;
}

Result<std::optional<Monitor>> FakeWindow::primary_monitor() {
  if (auto r = check("primary_monitor"); !r) return tarn::fail(r.error());
  if (owner_.primary_ && *owner_.primary_ < owner_.monitors_.size()) {
    return std::optional<Monitor>(owner_.monitors_[*owner_.primary_]);
  }
  return std::optional<Monitor>();
}

Result<std::vector<Monitor>> FakeWindow::available_monitors() {
  if (auto r = check("available_monitors"); !r) return tarn::fail(r.error());
  return owner_.monitors_;
}

Result<void> FakeWindow::set_close_hint(const std::string& text) {
  if (auto r = check("set_close_hint", text); !r) return r;
  close_hint_ = text;
  return {};
}

Result<void> FakeWindow::eval(const std::string& script) {
  if (auto r = check("eval", script); !r) return r;
  evals_.push_back(script);
  return {};
}

Result<void> FakeWindow::emit(std::string_view event, const json::Value& payload) {
  if (auto r = check("emit", std::string(event)); !r) return r;
  owner_.events_.push_back({spec_.label, std::string(event), payload});
  return {};
}

void FakeWindow::on_window_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

WindowEvent FakeWindow::fire(WindowEvent event) {
  if (destroyed_) return event;
  switch (event.kind) {
    case WindowEventKind::Moved: physical_position_ = event.position; break;
    case WindowEventKind::Resized: physical_size_ = event.size; break;
    case WindowEventKind::Focused: focused_ = event.focused; break;
    case WindowEventKind::ScaleFactorChanged: scale_ = event.scale_factor; break;
    case WindowEventKind::CloseRequested:
    case WindowEventKind::Destroyed: break;
  }
  const auto handlers = handlers_;  // a handler may register another
  for (const auto& h : handlers) h(event);
  if (event.kind == WindowEventKind::CloseRequested && !event.close_prevented()) do_destroy();
  return event;
}

WindowEvent FakeWindow::fire_moved(PhysicalPoint position) {
  WindowEvent e;
  e.kind = WindowEventKind::Moved;
  e.position = position;
  return fire(e);
}

WindowEvent FakeWindow::fire_resized(PhysicalSize size) {
  WindowEvent e;
  e.kind = WindowEventKind::Resized;
  e.size = size;
  return fire(e);
}

WindowEvent FakeWindow::fire_close_requested() {
  WindowEvent e;
  e.kind = WindowEventKind::CloseRequested;
  return fire(e);
}

void FakeWindow::do_destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  visible_ = false;
  focused_ = false;
  WindowEvent e;
  e.kind = WindowEventKind::Destroyed;
  const auto handlers = handlers_;
  for (const auto& h : handlers) h(e);
  owner_.remove_window(spec_.label);
}

// ---- FakePlatform ----------------------------------------------------------------------------------

FakePlatform::FakePlatform() : ui_thread_(std::this_thread::get_id()) {}

FakePlatform::~FakePlatform() { drop_posted_jobs(); }

void FakePlatform::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

Result<void> FakePlatform::check(const std::string& op, const std::string& key) {
  if (auto it = failures_.find(op); it != failures_.end()) return tarn::fail(it->second);
  if (!key.empty()) {
    if (auto it = failures_.find(op + ":" + key); it != failures_.end()) return tarn::fail(it->second);
  }
  return {};
}

std::optional<std::string> FakePlatform::window_failure(const std::string& label, const std::string& op) const {
  if (auto it = failures_.find(label + "." + op); it != failures_.end()) return it->second;
  return std::nullopt;
}

void FakePlatform::remove_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  graveyard_.push_back(it->second);
  windows_.erase(it);
}

void FakePlatform::set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
void FakePlatform::set_asset_handler(AssetHandler handler) { assets_ = std::move(handler); }
void FakePlatform::set_run_event_handler(RunEventHandler handler) { run_events_ = std::move(handler); }

int FakePlatform::run(SetupHook setup) {
  {
    std::lock_guard lock(mutex_);
    ui_thread_ = std::this_thread::get_id();
    running_ = true;
    exit_status_.reset();
    queue_closed_.reset();
  }
  record("run");
  if (setup) {
    if (auto r = setup(); !r) {
      std::lock_guard lock(mutex_);
      running_ = false;
      queue_closed_ = "event loop has ended";
      return 1;
    }
  }
  fire_run_event({RunEventKind::Ready, false});
  int status = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      jobs_cv_.wait(lock, [&] { return exit_status_.has_value() || !jobs_.empty(); });
      if (exit_status_) {
        status = *exit_status_;
        break;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  fire_run_event({RunEventKind::ExitRequested, false});
  fire_run_event({RunEventKind::Exit, false});
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    queue_closed_ = "event loop has ended";
  }
  drop_posted_jobs();
  return status;
}

void FakePlatform::request_exit(int status) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("request_exit " + std::to_string(status));
    exit_requests_.push_back(status);
    if (running_ && !exit_status_) exit_status_ = status;
  }
  jobs_cv_.notify_all();
}

std::vector<int> FakePlatform::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

Result<void> FakePlatform::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (queue_closed_) return tarn::fail(*queue_closed_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_all();
  return {};
}

bool FakePlatform::is_ui_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == ui_thread_;
}

std::size_t FakePlatform::pending_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t FakePlatform::run_posted_jobs() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
  return ran;
}

void FakePlatform::drop_posted_jobs() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
  // destroyed here, outside the lock: a job's captures may post or lock in their destructors
}

bool FakePlatform::wait_for_job(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return jobs_cv_.wait_for(lock, deadline, [&] { return !jobs_.empty(); });
}

void FakePlatform::close_job_queue(std::string error) {
  std::lock_guard lock(mutex_);
  queue_closed_ = std::move(error);
}

Result<std::shared_ptr<Window>> FakePlatform::create_window(const WindowSpec& spec) {
  record("create_window " + spec.label);
  if (auto r = check("create_window", spec.label); !r) return tarn::fail(r.error());
  if (windows_.count(spec.label) != 0) return tarn::fail("a window with the label `" + spec.label + "` already exists");
  auto w = std::make_shared<FakeWindow>(*this, spec);
  windows_.emplace(spec.label, w);
  created_.push_back(spec.label);
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakePlatform::find_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakePlatform::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> FakePlatform::windows() {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Result<void> FakePlatform::emit(std::string_view event, const json::Value& payload) {
  const std::string name(event);
  record("emit " + name);
  if (auto r = check("emit", name); !r) return r;
  events_.push_back({"*", name, payload});
  return {};
}

std::vector<std::string> FakePlatform::event_names() const {
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

Result<std::vector<Monitor>> FakePlatform::monitors() {
  record("monitors");
  if (auto r = check("monitors"); !r) return tarn::fail(r.error());
  return monitors_;
}

Result<std::optional<Monitor>> FakePlatform::primary_monitor() {
  record("primary_monitor");
  if (auto r = check("primary_monitor"); !r) return tarn::fail(r.error());
  if (primary_ && *primary_ < monitors_.size()) return std::optional<Monitor>(monitors_[*primary_]);
  return std::optional<Monitor>();
}

void FakePlatform::set_monitors(std::vector<Monitor> list, std::optional<std::size_t> primary_index) {
  monitors_ = std::move(list);
  primary_ = primary_index;
}

Result<void> FakePlatform::create_tray(TraySpec spec) {
  record("create_tray " + spec.id);
  if (auto r = check("create_tray"); !r) return r;
  if (tray_) return tarn::fail("the tray already exists");
  tray_ = std::move(spec);
  return {};
}

void FakePlatform::click_tray_item(const std::string& id) {
  if (tray_ && tray_->on_menu) tray_->on_menu(id);
}

void FakePlatform::tray_icon_event(const TrayIconEvent& event) {
  if (tray_ && tray_->on_icon) tray_->on_icon(event);
}

Result<void> FakePlatform::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  record("register_shortcut " + accelerator);
  if (auto r = check("register_shortcut", accelerator); !r) return r;
  if (shortcut_handlers_.count(accelerator) != 0) return tarn::fail("shortcut " + accelerator + " is already registered");
  shortcut_order_.push_back(accelerator);
  shortcut_handlers_.emplace(accelerator, std::move(handler));
  return {};
}

bool FakePlatform::press_shortcut(const std::string& accelerator, ShortcutState state) {
  auto it = shortcut_handlers_.find(accelerator);
  if (it == shortcut_handlers_.end()) return false;
  it->second(state);
  return true;
}

Result<void> FakePlatform::post_notification(const Notification& notification) {
  record("post_notification " + notification.title);
  if (auto r = check("post_notification"); !r) return r;
  notifications_.push_back(notification);
  return {};
}

Result<bool> FakePlatform::login_item_enabled() {
  record("login_item_enabled");
  if (auto r = check("login_item_enabled"); !r) return tarn::fail(r.error());
  return login_item_;
}

Result<void> FakePlatform::enable_login_item() {
  record("enable_login_item");
  if (auto r = check("enable_login_item"); !r) return r;
  login_item_ = true;
  return {};
}

Result<void> FakePlatform::disable_login_item() {
  record("disable_login_item");
  if (auto r = check("disable_login_item"); !r) return r;
  login_item_ = false;
  return {};
}

Result<std::string> FakePlatform::clipboard_text() {
  record("clipboard_text");
  if (auto r = check("clipboard_text"); !r) return tarn::fail(r.error());
  return clipboard_;
}

std::optional<UrlHandlerApp> FakePlatform::default_url_handler(std::string_view scheme) {
  record("default_url_handler " + std::string(scheme));
  return url_handler_;
}

Result<void> FakePlatform::spawn_detached(const std::vector<std::string>& argv) {
  std::string line = "spawn_detached";
  for (const auto& a : argv) line += " " + a;
  record(line);
  if (auto r = check("spawn_detached"); !r) return r;
  spawned_.push_back(argv);
  return {};
}

Result<void> FakePlatform::open_with_default(const std::string& url) {
  record("open_with_default " + url);
  if (auto r = check("open_with_default"); !r) return r;
  opened_.push_back(url);
  return {};
}

void FakePlatform::alert(const std::string& title, const std::string& message, int timeout_seconds) {
  std::lock_guard lock(mutex_);
  calls_.push_back("alert " + title);
  alerts_.push_back({title, message, timeout_seconds});
}

std::vector<FakePlatform::Alert> FakePlatform::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

AppPaths FakePlatform::paths() const { return paths_; }

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakePlatform::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::vector<std::string> FakePlatform::calls_starting(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (std::string_view(c).substr(0, prefix.size()) == prefix) out.push_back(c);
  }
  return out;
}

void FakePlatform::fail(const std::string& op, std::string error) { failures_[op] = std::move(error); }
void FakePlatform::clear_failure(const std::string& op) { failures_.erase(op); }

Result<json::Value> FakePlatform::invoke(const std::string& label, const std::string& command, json::Value args) {
  auto page = call(label, command, std::move(args));
  if (page->late) return tarn::fail("command " + command + " answers later");
  return page->answers.front();
}

std::shared_ptr<const PageCall> FakePlatform::call(const std::string& label, const std::string& command, json::Value args) {
  auto page = std::make_shared<PageCall>();
  page->command = command;
  if (!invoke_) {
    page->answers.emplace_back(tarn::fail("no invoke handler is registered"));
    return page;
  }
  // Tests may call from a label no window has; only a window that existed can go away.
  std::shared_ptr<FakeWindow> caller;
  if (auto it = windows_.find(label); it != windows_.end()) caller = it->second;
  const Reply later([this, page, caller = std::weak_ptr<FakeWindow>(caller), tracked = caller != nullptr](Result<json::Value> answer) {
    (void)post([page, caller, tracked, answer = std::move(answer)]() mutable {
      auto w = caller.lock();
      if (tracked && (!w || w->destroyed())) {
        page->answer_dropped = true;
        return;
      }
      page->answers.push_back(std::move(answer));
    });
  });
  auto now = invoke_(Invocation{command, std::move(args), label}, later);
  if (now) {
    later.discard();
    page->answers.push_back(std::move(*now));
  } else {
    page->late = true;
    late_answers_.emplace_back(later.watch(), command);
  }
  return page;
}

std::size_t FakePlatform::expire_late_answers() {
  std::size_t waiting = 0;
  auto expiring = std::move(late_answers_);
  late_answers_.clear();
  for (const auto& [watch, command] : expiring) {
    if (watch.send(tarn::fail("command " + command + " did not answer within " +
                              std::to_string(kLateAnswerDeadline.count()) + " s"))) {
      ++waiting;
    }
  }
  return waiting;
}

bool FakePlatform::navigate(const std::string& label, const std::string& url) {
  auto w = window(label);
  if (!w) return false;
  if (!w->spec().on_navigation) return true;
  return w->spec().on_navigation(url);
}

std::optional<AssetResponse> FakePlatform::request_asset(const std::string& path) {
  if (!assets_) return std::nullopt;
  return assets_(path);
}

void FakePlatform::fire_run_event(const RunEvent& event) {
  if (run_events_) run_events_(event);
}

}  // namespace tarn::platform::fake
