#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/bridge_script.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/page_languages.hpp"
#include "platform/paths.hpp"

namespace tarn::platform {

Result<std::unique_ptr<Platform>> make_gtk_platform(const GtkPlatformOptions& options) {
  auto platform = std::make_unique<gtk_impl::GtkPlatform>(options);
  // init() can fail only before the web context is created, so the destructor that runs on this
  // path has to cope with a platform that has none.
  if (auto r = platform->init(); !r) return fail(r.error());
  return std::unique_ptr<Platform>(std::move(platform));
}

namespace gtk_impl {

namespace {

std::string executable_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. An error
  // gives an empty path, which enable_login_item() later refuses.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkPlatform*>(self)->serve_asset(request);
}

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
  static_cast<GtkPlatform*>(self)->answer_message(content, value, reply);
  // TRUE tells WebKit that the message is taken and a reply will follow, even when
  // answer_message() only queues the call for later.
  return TRUE;
}

// The system ends a session's programs with SIGTERM (log-out) or SIGHUP, a terminal with
// SIGINT: each becomes an exit request, so the shutdown steps stop the backend first.
gboolean on_quit_signal(gpointer self) {
  static_cast<GtkPlatform*>(self)->request_exit(0);
  // The source must stay installed: run() removes all three signal sources by id after the loop,
  // and an id whose callback had ended it would no longer exist.
  return G_SOURCE_CONTINUE;
}

constexpr guint kWebProcessMemoryLimitMb = 220;
constexpr guint kNetworkProcessMemoryLimitMb = 40;

void on_composited_changed(GdkScreen*, gpointer self) { static_cast<GtkPlatform*>(self)->compositing_changed(); }

std::string opaque_class_script(bool opaque) {
  return std::string("document.documentElement.classList.toggle('opaque-window', ") + (opaque ? "true" : "false") + ");";
}

gboolean on_jobs_ready(gpointer self) {
  static_cast<GtkPlatform*>(self)->run_jobs();
  // One-shot: run_jobs() empties the queue before it returns, and the next post() adds a new idle
  // source.
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkPlatform::GtkPlatform(GtkPlatformOptions options) : options_(std::move(options)) {}

GtkPlatform::~GtkPlatform() {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_closed_ = true;
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mutex_);
    dropped.swap(jobs_);
  }
  for (const guint id : deadline_timers_) g_source_remove(id);
  deadline_timers_.clear();
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : windows) (void)w->destroy();
  if (context_) g_object_unref(context_);
  if (!tray_icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tray_icon_dir_, ec);
  }
}

Result<void> GtkPlatform::init() {
  ui_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
  g_set_prgname(options_.bundle_identifier.c_str());
  g_set_application_name(options_.app_name.c_str());
  // The installed icon of the hicolor theme, on every window.
  gtk_window_set_default_icon_name("tarn-monitor");
  // Every page is dark. The engine draws an open select box's list as a toolkit menu, which
  // follows the toolkit theme, not the page: a light theme there puts pale option text on white.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  const std::string exe = executable_path();
  paths_.executable_path = exe;
  paths_.executable_dir = std::filesystem::path(exe).parent_path().string();
  paths_.resource_dir = options_.resource_dir.value_or(paths_.executable_dir);
  if (auto support = support_dir(); support) paths_.support_dir = *support;

  // The pages are small and mostly still, so their layers are painted on the CPU rather than
  // through GL: that drops the GPU painting caches of every view (about a third of the memory of
  // six windows on a software GL) and a shown window's first frame comes in about half the time.
  // Compositing stays on, so the HALO's breathing (an opacity animation) costs no repaint. Set
  // before the first view, for the engine reads it once; a value the user set is kept.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // The pages' scripts are small and mostly wait for the next poll, so the script engine runs
  // them in its interpreter: its compilers' code and profiling data were a fifth of the web
  // process (about 35 MB with the five companions showing), for about two points of one core
  // with all five animating demo telemetry. It also leaves the web process no memory that is
  // both writable and executable. The web process inherits the variable.
  ::setenv("JSC_useJIT", "false", 0);
  // The engine lets a process grow to the machine's whole memory before it gives any back, so
  // a day of use kept every view ever visited (and every layer and cache it made) resident. A
  // limit near what six small pages need makes the web process release caches and collect
  // garbage as it nears it (checked every 10 s); the network process likewise.
  WebKitMemoryPressureSettings* web_memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(web_memory, kWebProcessMemoryLimitMb);
  // The strict threshold first: the conservative one must stay below it. Conservative releases
  // start at a third of the limit (the engine's own fraction), strict ones near the limit.
  webkit_memory_pressure_settings_set_strict_threshold(web_memory, 0.9);
  webkit_memory_pressure_settings_set_conservative_threshold(web_memory, 0.33);
  webkit_memory_pressure_settings_set_poll_interval(web_memory, 10);
  WebKitMemoryPressureSettings* network_memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(network_memory, kNetworkProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(network_memory, 30);
  webkit_website_data_manager_set_memory_pressure_settings(network_memory);
  webkit_memory_pressure_settings_free(network_memory);
  // One context for every view: one origin, one cookie and storage space.
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", web_memory, nullptr));
  webkit_memory_pressure_settings_free(web_memory);
  webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  {
    std::vector<std::string> names;
    for (const gchar* const* n = g_get_language_names(); n != nullptr && *n != nullptr; ++n) names.emplace_back(*n);
    std::vector<std::string> tags = page_languages(names);
    std::vector<const gchar*> list;
    for (const auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, list.data());
  }
  if (options_.allow_automation) {
    // WebKitWebDriver drives every view of this context; a session also asks for a browsing
    // context of its own, given here as an extra window without navigation guard.
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                       auto* self = static_cast<GtkPlatform*>(p);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->options_.app_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                          auto* platform = static_cast<GtkPlatform*>(q);
                                          WindowSpec spec;
                                          spec.label = "webdriver-" + std::to_string(++platform->automation_windows_);
                                          spec.url = "about:blank";
                                          spec.title = spec.label;
                                          auto created = platform->create_window(spec);
                                          if (!created) return nullptr;
                                          return static_cast<GtkWindowImpl*>(created->get())->view();
                                        }),
                                        self);
                     }),
                     this);
  }
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
  }
  // Pages come from memory and nobody navigates back: no page cache, small memory caches.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return {};
}

// Returns 1 when the setup hook fails, without firing a run event or entering the loop; otherwise
// the status given to the first effective request_exit().
int GtkPlatform::run(SetupHook setup) {
  ui_thread_ = std::this_thread::get_id();
  running_ = true;
  if (setup) {
    if (auto r = setup(); !r) {
      running_ = false;
      return 1;
    }
  }
  const guint quit_sources[] = {g_unix_signal_add(SIGTERM, on_quit_signal, this),
                                g_unix_signal_add(SIGINT, on_quit_signal, this),
                                g_unix_signal_add(SIGHUP, on_quit_signal, this)};
  fire_run_event(RunEventKind::Ready);
  // An exit requested during setup or by a Ready handler finds no loop to quit, so it only sets
  // exit_started_. Entering gtk_main() then would wait for a quit that has already been spent.
  if (!exit_started_) gtk_main();
  for (const guint id : quit_sources) g_source_remove(id);
  fire_run_event(RunEventKind::Exit);
  // The program ends the process right after the loop, without destructors: the icon's
  // folder goes now.
  if (!tray_icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tray_icon_dir_, ec);
  }
  running_ = false;
  // Jobs still queued are destroyed, not run. They are moved out first so that their destructors
  // run without jobs_mutex_, which a destructor calling post() would need.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_closed_ = true;
    dropped.swap(jobs_);
  }
  dropped.clear();  // a waiting thread learns that its job will never run
  return exit_status_;
}

// Can be called from any thread, more than once. Only the first call counts: after
// request_exit(0), a later request_exit(3) changes nothing while the loop runs.
void GtkPlatform::request_exit(int status) {
  auto finish = [this, status] {
    if (exit_started_.exchange(true)) return;
    exit_status_ = status;
    // Fired before the loop is told to quit, so the handlers still have a live platform to work
    // with.
    fire_run_event(RunEventKind::ExitRequested);
    if (running_ && gtk_main_level() > 0) gtk_main_quit();
  };
  // gtk_main_quit() and the run events belong to the UI thread; from elsewhere the same steps
  // travel as a job. If the queue is already closed there is nothing left to stop, and only the
  // status is stored.
  if (is_ui_thread()) {
    finish();
    return;
  }
  if (!post(finish)) exit_status_ = status;
}

// Success means the job was queued, not that it will run: jobs left when the loop ends are
// dropped. Even on the UI thread the job waits for the loop instead of running inside this call.
Result<void> GtkPlatform::post(std::function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(jobs_mutex_);
    if (jobs_closed_) return fail("the event loop has ended");
    jobs_.push_back(std::move(job));
    // Only the first job after an idle queue adds a source. Three posts in a row give one wake-up,
    // and that single run_jobs() call takes all three.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, on_jobs_ready, this, nullptr);
  return {};
}

void GtkPlatform::run_jobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(jobs_mutex_);
      if (jobs_.empty()) {
        // Cleared under the same lock that saw the queue empty. Otherwise a post() in between
        // could see a wake-up still pending, add none, and leave its job lying.
        wake_pending_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock so that a job may call post(); a job added this way is picked up by
    // the same loop.
    job();
  }
}

void GtkPlatform::fire_run_event(RunEventKind kind, bool visible_windows) {
  if (run_events_) run_events_(RunEvent{kind, visible_windows});
}

Result<std::shared_ptr<Window>> GtkPlatform::create_window(const WindowSpec& spec) {
  if (spec.label.empty()) return fail("a window needs a label");
  if (windows_.count(spec.label) != 0) return fail("a window with the label `" + spec.label + "` already exists");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kMessageHandlerName).c_str(), kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::tarn", G_CALLBACK(on_script_message), this);
  auto add_script = [content](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  WebKitUserScript* gate = webkit_user_script_new_for_world(gate_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                           nullptr, nullptr);
  webkit_user_content_manager_add_script(content, gate);
  webkit_user_script_unref(gate);
  add_script(transport_script());
  if (!spec.initialization_script.empty()) add_script(spec.initialization_script);
  // A later change reaches the page through compositing_changed().
  if (spec.transparent && !composited()) add_script(opaque_class_script(true));

  WebKitWebView* related = nullptr;
  if (options_.share_web_process) {
    for (auto& [label, w] : windows_) {
      if (w->view()) {
        related = w->view();
        break;
      }
    }
  }
  auto window = std::make_shared<GtkWindowImpl>(*this, spec);
  auto built = window->build(content, related);
  if (!built) {
    g_object_unref(content);
    return fail(built.error());
  }
  content_owner_[content] = spec.label;
  g_object_unref(content);  // the view holds it now
  windows_.emplace(spec.label, window);
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> GtkPlatform::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Hands out a copy, so a caller may close windows while walking the list without disturbing
// windows_.
std::vector<std::shared_ptr<Window>> GtkPlatform::windows() {
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void GtkPlatform::forget_window(const std::string& label) {
  // Several managers could name the same label, so the whole map is scanned; erase() returns the
  // next valid iterator.
  for (auto it = content_owner_.begin(); it != content_owner_.end();) {
    it = it->second == label ? content_owner_.erase(it) : std::next(it);
  }
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Keep the object alive until the signal that destroyed it has returned.
  std::shared_ptr<GtkWindowImpl> keep = it->second;
  windows_.erase(it);
  // The idle callback itself does nothing. The shared pointer travels as the source's data, and
  // the destroy notify frees it when the source ends, which is back in the main loop and outside
  // the destroy signal.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
      new std::shared_ptr<GtkWindowImpl>(std::move(keep)),
      [](gpointer p) { delete static_cast<std::shared_ptr<GtkWindowImpl>*>(p); });
}

bool GtkPlatform::composited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen != nullptr && gdk_screen_is_composited(screen);
}

WindowManagerInfo GtkPlatform::window_manager() {
  WindowManagerInfo out;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr || !GDK_IS_X11_SCREEN(screen)) {
    out.x11 = false;
    return out;
  }
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  // GDK answers "unknown" when no window manager announces itself.
  if (name != nullptr && std::string(name) != "unknown") out.name = name;
  out.keep_above = gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE"));
  return out;
}

void GtkPlatform::compositing_changed() {
  const bool opaque = !composited();
  for (auto& [label, w] : windows_) w->compositing_changed(opaque_class_script(opaque));
}

Result<void> GtkPlatform::emit(std::string_view event, const json::Value& payload) {
  const std::string script = dispatch_script(event, payload);
  // One script serves all windows. A window that cannot take it is skipped, so the call reports
  // success even if nobody was listening.
  for (auto& [label, w] : windows_) (void)w->eval(script);
  return {};
}

Result<std::vector<Monitor>> GtkPlatform::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  return read_monitors(display);
}

Result<std::optional<Monitor>> GtkPlatform::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  return read_primary_monitor(display);
}

void GtkPlatform::serve_asset(WebKitURISchemeRequest* request) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "";
  if (!assets_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset table");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const AssetResponse answer = assets_(path);
  // g_bytes_new copies the body, so `answer` may go when this function returns while WebKit is
  // still reading the stream. The references created here are dropped at the end; WebKit holds its
  // own.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkPlatform::answer_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply) {
  // A command can run a nested main loop, for example while waiting for the clipboard, and a
  // second message may arrive in it. It is queued, with references taken on value and reply
  // because the signal only lends them, and the outer call answers it afterwards in order of
  // arrival.
  if (in_command_) {
    pending_calls_.push_back({content, JSC_VALUE(g_object_ref(value)), webkit_script_message_reply_ref(reply)});
    return;
  }
  in_command_ = true;
  answer_one(content, value, reply);
  while (!pending_calls_.empty()) {
    // Copied and removed before it is answered, because answering may queue further calls behind
    // it.
    const PendingCall call = pending_calls_.front();
    pending_calls_.pop_front();
    answer_one(call.content, call.value, call.reply);
    g_object_unref(call.value);
    webkit_script_message_reply_unref(call.reply);
  }
  in_command_ = false;
}

namespace {

// A page's reply object held open for an answer that comes later; the JavaScript context
// builds the answer's value.
struct HeldReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  HeldReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~HeldReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
};

void return_answer(WebKitScriptMessageReply* reply, JSCContext* context, const Result<json::Value>& answer) {
  const std::string text = encode_answer(answer);
  JSCValue* result = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

}  // namespace

struct GtkPlatform::LateAnswerTimer {
  GtkPlatform* owner;
  Reply::Watch watch;
  std::string command;
  guint id = 0;
};

Reply GtkPlatform::late_reply(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& label) {
  auto held = std::make_shared<HeldReply>(reply, jsc_value_get_context(value));
  std::weak_ptr<GtkWindowImpl> page;
  if (auto it = windows_.find(label); it != windows_.end()) page = it->second;
  // Any thread: the answer travels to the UI thread and reaches the page only if its window is
  // still open; when the loop has ended, the job is dropped and the held reply with it.
  return Reply([this, held, page](Result<json::Value> answer) {
    (void)post([held, page, answer = std::move(answer)] {
      auto window = page.lock();
      if (!window || window->destroyed()) return;
      return_answer(held->reply, held->context, answer);
    });
  });
}

void GtkPlatform::start_deadline(const Reply& later, const std::string& command) {
  auto* timer = new LateAnswerTimer{this, later.watch(), command};
  timer->id = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kLateAnswerDeadline.count()),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<LateAnswerTimer*>(p);
        t->owner->deadline_timers_.erase(t->id);
        t->watch.send(fail("command " + t->command + " did not answer within " +
                           std::to_string(kLateAnswerDeadline.count()) + " s"));
        return G_SOURCE_REMOVE;
      },
      timer, [](gpointer p) { delete static_cast<LateAnswerTimer*>(p); });
  deadline_timers_.insert(timer->id);
}

void GtkPlatform::answer_one(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply) {
  std::optional<Result<json::Value>> answer = Result<json::Value>(fail("the bridge message is not text"));
  auto owner = content_owner_.find(content);
  if (owner == content_owner_.end()) {
    answer = fail("the calling window is gone");
  } else if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto call = decode_posted_call(text ? text : "");
    g_free(text);
    if (!call) {
      answer = fail(call.error());
    } else if (call->command.rfind(kWindowCommandPrefix, 0) == 0) {
      auto it = windows_.find(owner->second);
      answer = it == windows_.end() ? Result<json::Value>(fail("the calling window is gone"))
                                    : it->second->window_command(call->command.substr(kWindowCommandPrefix.size()), call->args);
    } else if (!invoke_) {
      answer = fail("Command " + call->command + " not found");
    } else {
      const Reply later = late_reply(reply, value, owner->second);
      answer = invoke_(Invocation{call->command, std::move(call->args), owner->second}, later);
      if (answer) {
        later.discard();
      } else {
        start_deadline(later, call->command);
        return;
      }
    }
  }
  return_answer(reply, jsc_value_get_context(value), *answer);
}

XdgAutostart GtkPlatform::autostart() const {
  auto config = config_dir();
  // An unknown config folder gives an empty path here; the three login item methods check
  // config_dir() themselves before they use the result.
  const std::string dir = config ? *config + "/autostart" : std::string();
  return XdgAutostart(dir, options_.bundle_identifier, autostart_program(paths_.executable_path), options_.app_name);
}

Result<bool> GtkPlatform::login_item_enabled() {
  if (!config_dir()) return fail(config_dir().error());
  // An entry left by an older install (or one that started the -gtk program) is brought up to date.
  (void)autostart().rewrite_if_stale();
  return autostart().is_enabled();
}

Result<void> GtkPlatform::enable_login_item() {
  if (auto c = config_dir(); !c) return fail(c.error());
  if (paths_.executable_path.empty()) return fail("the program's own path is unknown");
  return autostart().enable();
}

Result<void> GtkPlatform::disable_login_item() {
  if (auto c = config_dir(); !c) return fail(c.error());
  return autostart().disable();
}

}  // namespace gtk_impl
}  // namespace tarn::platform
