#include <gdk/gdkx.h>

#include <cmath>

#include "platform/bridge_script.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/gtk/input_shape.hpp"

namespace tarn::platform::gtk_impl {

namespace {

int to_int(double v) { return static_cast<int>(std::lround(v)); }

constexpr guint kMoveSettleMs = 250;

gboolean on_move_settled(gpointer self) {
  static_cast<GtkWindowImpl*>(self)->deliver_move();
  return G_SOURCE_REMOVE;
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->on_configure(e->x, e->y, e->width, e->height);
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) { return static_cast<GtkWindowImpl*>(self)->on_delete(); }

void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkWindowImpl*>(self)->on_destroyed(); }

gboolean on_state_event(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->on_state(e->new_window_state);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->on_focus(true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->on_focus(false);
  return FALSE;
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<GtkWindowImpl*>(self)->on_decide_policy(decision, type);
}

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle g;
  GdkRectangle w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.scale_factor = s;
  out.position = {g.x * s, g.y * s};
  out.size = {static_cast<uint32_t>(g.width * s), static_cast<uint32_t>(g.height * s)};
  out.work_area_position = {w.x * s, w.y * s};
  out.work_area_size = {static_cast<uint32_t>(w.width * s), static_cast<uint32_t>(w.height * s)};
  return out;
}

}  // namespace

std::vector<Monitor> read_monitors(GdkDisplay* display) {
  std::vector<Monitor> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
  }
  return out;
}

std::optional<Monitor> read_primary_monitor(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without RandR primary output (Xvfb, many single-head setups) name none; the
  // first monitor is then the one the desktop treats as primary.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_of(m);
}

GtkWindowImpl::GtkWindowImpl(GtkPlatform& owner, const WindowSpec& spec)
    : owner_(owner), label_(spec.label), spec_(spec), min_size_(spec.min_inner_size), max_size_(spec.max_inner_size) {}

GtkWindowImpl::~GtkWindowImpl() {
  if (move_timer_ != 0) g_source_remove(move_timer_);
  input_shape_.reset();
  if (window_ && !destroyed_) {
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

Result<void> GtkWindowImpl::build(WebKitUserContentManager* content, WebKitWebView* related) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, spec_.title.c_str());
  gtk_window_set_role(w, label_.c_str());
  gtk_window_set_decorated(w, spec_.decorations);
  gtk_window_set_resizable(w, TRUE);  // see fixed_size_
  if (!spec_.resizable) fixed_size_ = spec_.inner_size;
  gtk_window_set_keep_above(w, spec_.always_on_top);
  gtk_window_set_accept_focus(w, spec_.focused);
  if (!spec_.decorations) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (spec_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (spec_.dark_theme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (spec_.decorations && spec_.transparent_title_bar) {
    // A title bar of the page's own colour without its text; the page starts below it.
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(nullptr));
    if (spec_.background_color) {
      const auto& c = *spec_.background_color;
      const std::string css = "headerbar { background: rgba(" + std::to_string(c.red) + "," + std::to_string(c.green) +
                              "," + std::to_string(c.blue) + "," + std::to_string(c.alpha / 255.0) +
                              "); border: none; box-shadow: none; }";
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    }
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(w, bar);
    header_bar_ = bar;
  }

  // A related view shares its web process: all pages are one origin, so one process serves them.
  // Each view gets settings of its own (a related view would otherwise share the first view's),
  // for the compositing choice differs per view: a transparent window's page is composited,
  // because painted without compositing the engine blends each repainted area over the old
  // pixels of a see-through window instead of replacing them; an opaque window's page is painted
  // straight into shared memory, which spares it the window-sized GPU buffers of compositing.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!spec_.transparent) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  const gboolean automated = owner_.options().allow_automation ? TRUE : FALSE;
  // A related view takes the automation flag from the view it is related to.
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                 content, "settings", settings, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner_.context_,
                                                 "user-content-manager", content, "settings", settings,
                                                 "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  if (spec_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (spec_.background_color) {
    const auto& c = *spec_.background_color;
    const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  const int width = to_int(spec_.inner_size.width);
  const int height = to_int(spec_.inner_size.height);
  gtk_window_set_default_size(w, width, height);
  apply_geometry_hints();
  if (spec_.position) {
    gtk_window_move(w, to_int(spec_.position->x), to_int(spec_.position->y));
  } else {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state_event), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy_cb), this);

  if (spec_.transparent && !spec_.decorations) input_shape_ = std::make_unique<PaintedInputShape>(window_, view_);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  webkit_web_view_load_uri(view_, spec_.url.c_str());
  if (spec_.visible) gtk_widget_show(window_);
  return {};
}

void GtkWindowImpl::apply_geometry_hints() {
  if (!window_) return;
  GdkGeometry g{};
  int mask = 0;
  if (fixed_size_) {
    g.min_width = g.max_width = to_int(fixed_size_->width);
    g.min_height = g.max_height = to_int(fixed_size_->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    return;
  }
  if (min_size_) {
    g.min_width = to_int(min_size_->width);
    g.min_height = to_int(min_size_->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_size_) {
    g.max_width = to_int(max_size_->width);
    g.max_height = to_int(max_size_->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(mask));
}

Result<void> GtkWindowImpl::alive() const {
  if (destroyed_ || !window_) return fail("window `" + label_ + "` is destroyed");
  return {};
}

Result<void> GtkWindowImpl::show() {
  if (auto r = alive(); !r) return r;
  gtk_widget_show(window_);
  // A window manager may place a re-mapped window anew; put it back where it was.
  if (hidden_at_) {
    gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
    hidden_at_.reset();
  }
  return {};
}

Result<void> GtkWindowImpl::hide() {
  if (auto r = alive(); !r) return r;
  if (gtk_widget_get_visible(window_)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    hidden_at_ = std::make_pair(x, y);
  }
  gtk_widget_hide(window_);
  return {};
}

Result<void> GtkWindowImpl::set_focus() {
  if (auto r = alive(); !r) return r;
  // A focus asked for by the tray, a global shortcut or a relaunch runs outside any event of
  // this window, so there is no current event time. Given none, GTK sends this program's last
  // input time, older than the user's latest input elsewhere, and a window manager with
  // focus-stealing prevention (metacity, mutter) only marks the window. The X server's own
  // current time comes after that input.
  guint32 when = gtk_get_current_event_time();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (when == GDK_CURRENT_TIME && gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(GTK_WINDOW(window_), when);
  return {};
}

Result<void> GtkWindowImpl::minimize() {
  if (auto r = alive(); !r) return r;
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkWindowImpl::unminimize() {
  if (auto r = alive(); !r) return r;
  gtk_window_deiconify(GTK_WINDOW(window_));
  minimized_ = false;
  return {};
}

Result<void> GtkWindowImpl::close() {
  if (auto r = alive(); !r) return r;
  if (!on_delete()) return destroy();
  return {};
}

Result<void> GtkWindowImpl::destroy() {
  if (auto r = alive(); !r) return r;
  gtk_widget_destroy(window_);  // "destroy" runs on_destroyed
  return {};
}

Result<bool> GtkWindowImpl::is_visible() {
  if (auto r = alive(); !r) return fail(r.error());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<bool> GtkWindowImpl::is_minimized() {
  if (auto r = alive(); !r) return fail(r.error());
  return minimized_;
}

Result<void> GtkWindowImpl::set_always_on_top(bool on_top) {
  if (auto r = alive(); !r) return r;
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  return {};
}

Result<void> GtkWindowImpl::set_size(LogicalSize inner) {
  if (auto r = alive(); !r) return r;
  const int w = to_int(inner.width), h = to_int(inner.height);
  if (fixed_size_) {
    fixed_size_ = inner;
    apply_geometry_hints();
  }
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  return {};
}

Result<void> GtkWindowImpl::set_min_size(std::optional<LogicalSize> inner) {
  if (auto r = alive(); !r) return r;
  min_size_ = inner;
  apply_geometry_hints();
  return {};
}

Result<void> GtkWindowImpl::set_max_size(std::optional<LogicalSize> inner) {
  if (auto r = alive(); !r) return r;
  max_size_ = inner;
  apply_geometry_hints();
  return {};
}

Result<void> GtkWindowImpl::set_position(LogicalPoint outer) {
  if (auto r = alive(); !r) return r;
  gtk_window_move(GTK_WINDOW(window_), to_int(outer.x), to_int(outer.y));
  if (!gtk_widget_get_visible(window_)) hidden_at_ = std::make_pair(to_int(outer.x), to_int(outer.y));
  return {};
}

Result<PhysicalPoint> GtkWindowImpl::outer_position() {
  if (auto r = alive(); !r) return fail(r.error());
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const int s = gtk_widget_get_scale_factor(window_);
  return PhysicalPoint{x * s, y * s};
}

Result<PhysicalSize> GtkWindowImpl::outer_size() { return inner_size(); }

Result<PhysicalSize> GtkWindowImpl::inner_size() {
  if (auto r = alive(); !r) return fail(r.error());
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  const int s = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
}

Result<double> GtkWindowImpl::scale_factor() {
  if (auto r = alive(); !r) return fail(r.error());
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() {
  if (auto r = alive(); !r) return fail(r.error());
  return read_primary_monitor(gtk_widget_get_display(window_));
}

Result<std::vector<Monitor>> GtkWindowImpl::available_monitors() {
  if (auto r = alive(); !r) return fail(r.error());
  return read_monitors(gtk_widget_get_display(window_));
}

namespace {

// The header bar builds its close button itself and keeps it among its internal children.
void find_close_button(GtkWidget* widget, gpointer found) {
  auto** out = static_cast<GtkWidget**>(found);
  if (*out != nullptr) return;
  if (GTK_IS_BUTTON(widget) && gtk_style_context_has_class(gtk_widget_get_style_context(widget), "close")) {
    *out = widget;
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), find_close_button, found);
}

}  // namespace

void GtkWindowImpl::compositing_changed(const std::string& page_script) {
  if (destroyed_ || !spec_.transparent) return;
  (void)eval(page_script);
  if (input_shape_) input_shape_->settle();
}

Result<void> GtkWindowImpl::set_close_hint(const std::string& text) {
  if (auto r = alive(); !r) return r;
  if (header_bar_ == nullptr) return {};
  GtkWidget* close = nullptr;
  find_close_button(header_bar_, &close);
  if (close != nullptr) gtk_widget_set_tooltip_text(close, text.c_str());
  return {};
}

Result<void> GtkWindowImpl::eval(const std::string& script) {
  if (auto r = alive(); !r) return r;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Result<void> GtkWindowImpl::emit(std::string_view event, const json::Value& payload) {
  return eval(dispatch_script(event, payload));
}

void GtkWindowImpl::on_window_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

void GtkWindowImpl::fire(WindowEvent& event) {
  const auto handlers = handlers_;
  for (const auto& h : handlers) h(event);
}

void GtkWindowImpl::on_configure(int x, int y, int width, int height) {
  const int s = gtk_widget_get_scale_factor(window_);
  const auto pos = std::make_pair(x, y);
  const auto size = std::make_pair(width, height);
  if (last_position_ != pos) {
    const bool first = !last_position_;
    last_position_ = pos;
    if (!first) {
      // A drag sends a configure event per pointer motion; the handlers (which write the
      // position to disk) hear only where the window came to rest.
      pending_move_ = std::make_pair(x * s, y * s);
      if (move_timer_ != 0) g_source_remove(move_timer_);
      move_timer_ = g_timeout_add(kMoveSettleMs, on_move_settled, this);
    }
  }
  if (last_size_ != size) {
    const bool first = !last_size_;
    last_size_ = size;
    if (!first) {
      WindowEvent e;
      e.kind = WindowEventKind::Resized;
      e.size = {static_cast<uint32_t>(width * s), static_cast<uint32_t>(height * s)};
      fire(e);
      (void)emit(kWindowResizedEvent, json::Value{{"width", width * s}, {"height", height * s}});
    }
  }
}

void GtkWindowImpl::deliver_move() {
  move_timer_ = 0;
  if (!pending_move_) return;
  WindowEvent e;
  e.kind = WindowEventKind::Moved;
  e.position = {pending_move_->first, pending_move_->second};
  pending_move_.reset();
  fire(e);
}

bool GtkWindowImpl::on_delete() {
  WindowEvent e;
  e.kind = WindowEventKind::CloseRequested;
  fire(e);
  if (e.close_prevented()) return true;
  return false;  // GTK destroys the window; "destroy" follows
}

void GtkWindowImpl::on_destroyed() {
  if (destroyed_) return;
  destroyed_ = true;
  if (move_timer_ != 0) g_source_remove(move_timer_);
  move_timer_ = 0;
  input_shape_.reset();
  WindowEvent e;
  e.kind = WindowEventKind::Destroyed;
  fire(e);
  window_ = nullptr;
  view_ = nullptr;
  owner_.forget_window(label_);
}

void GtkWindowImpl::on_state(GdkWindowState state) { minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0; }

void GtkWindowImpl::on_focus(bool in) {
  WindowEvent e;
  e.kind = WindowEventKind::Focused;
  e.focused = in;
  fire(e);
}

bool GtkWindowImpl::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool allowed = !spec_.on_navigation || spec_.on_navigation(uri ? uri : "");
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);  // new windows are never opened by pages
  }
  return true;
}

Result<json::Value> GtkWindowImpl::window_command(const std::string& name, const json::Value& args) {
  if (auto r = alive(); !r) return fail(r.error());
  if (name == "is_visible") return json::Value(static_cast<bool>(gtk_widget_get_visible(window_)));
  if (name == "minimize") {
    gtk_window_iconify(GTK_WINDOW(window_));
    return json::Value(nullptr);
  }
  if (name == "inner_size") {
    auto s = inner_size();
    return json::Value{{"width", s->width}, {"height", s->height}};
  }
  if (name == "scale_factor") return json::Value(static_cast<double>(gtk_widget_get_scale_factor(window_)));
  if (name == "set_size") {
    auto w = args.find("width");
    auto h = args.find("height");
    if (w == args.end() || h == args.end() || !w->is_number() || !h->is_number()) {
      return fail("set_size needs a numeric width and height");
    }
    if (auto r = set_size({w->get<double>(), h->get<double>()}); !r) return fail(r.error());
    return json::Value(nullptr);
  }
  if (name == "start_dragging" || name == "start_resize_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (name == "start_dragging") {
      gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
      return json::Value(nullptr);
    }
    static const std::map<std::string, GdkWindowEdge> kEdges{
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
    auto d = args.find("direction");
    auto edge = d != args.end() && d->is_string() ? kEdges.find(d->get<std::string>()) : kEdges.end();
    if (edge == kEdges.end()) return fail("unknown resize direction");
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), edge->second, 1, x, y, GDK_CURRENT_TIME);
    return json::Value(nullptr);
  }
  return fail("Command __window." + name + " not found");
}

}  // namespace tarn::platform::gtk_impl
