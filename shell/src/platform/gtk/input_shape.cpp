#include "platform/gtk/input_shape.hpp"

namespace tarn::platform::gtk_impl {
namespace {

void on_snapshot(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (cancelled) return;  // the shape is gone: `self` must not be touched
    auto* shape = static_cast<PaintedInputShape*>(self);
    shape->in_flight = false;
    return;
  }
  auto* shape = static_cast<PaintedInputShape*>(self);
  shape->in_flight = false;
  shape->apply(surface);
  cairo_surface_destroy(surface);
  if (shape->again) {
    shape->again = false;
    shape->refresh();
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<PaintedInputShape*>(self)->settle();
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) { static_cast<PaintedInputShape*>(self)->settle(); }
void on_map(GtkWidget*, gpointer self) { static_cast<PaintedInputShape*>(self)->mapped(true); }
void on_unmap(GtkWidget*, gpointer self) { static_cast<PaintedInputShape*>(self)->mapped(false); }

gboolean on_tick(gpointer self) {
  static_cast<PaintedInputShape*>(self)->tick();
  return G_SOURCE_CONTINUE;
}

constexpr int kSettlingTicks = 10;  // one second at 100 ms
constexpr int kTicksPerRefresh = 10;  // once a second otherwise

}  // namespace

PaintedInputShape::PaintedInputShape(GtkWidget* window, WebKitWebView* view)
    : window_(window), view_(view), cancellable_(g_cancellable_new()) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window_, "map", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_unmap), this);
}

PaintedInputShape::~PaintedInputShape() {
  if (timer_ != 0) g_source_remove(timer_);
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
}

void PaintedInputShape::mapped(bool on) {
  if (on && timer_ == 0) {
    timer_ = g_timeout_add(100, on_tick, this);
    settle();
  } else if (!on && timer_ != 0) {
    g_source_remove(timer_);
    timer_ = 0;
  }
}

void PaintedInputShape::settle() {
  settling_ticks_ = kSettlingTicks;
  refresh();
}

void PaintedInputShape::tick() {
  if (settling_ticks_ > 0) {
    --settling_ticks_;
    refresh();
  } else if (++tick_count_ % kTicksPerRefresh == 0) {
    refresh();
  }
}

void PaintedInputShape::refresh() {
  if (!gtk_widget_get_mapped(window_)) return;
  if (in_flight) {
    again = true;
    return;
  }
  in_flight = true;
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               cancellable_, on_snapshot, this);
}

void PaintedInputShape::apply(cairo_surface_t* snapshot) {
  cairo_region_t* painted = gdk_cairo_region_create_from_surface(snapshot);
  // The view may sit below a title bar or margin: its region is moved to its place.
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y);
  cairo_region_translate(painted, x, y);
  gtk_widget_input_shape_combine_region(window_, painted);
  // Without a compositor the clear parts would be drawn black: the window itself is cut to
  // what the page paints (its page draws itself opaque then).
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window_));
  if (!composited) {
    gtk_widget_shape_combine_region(window_, painted);
    shaped_ = true;
  } else if (shaped_) {
    gtk_widget_shape_combine_region(window_, nullptr);
    shaped_ = false;
  }
  cairo_region_destroy(painted);
}

}  // namespace tarn::platform::gtk_impl
