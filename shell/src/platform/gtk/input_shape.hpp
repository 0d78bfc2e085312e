#pragma once
// The input region of a frameless transparent window: only what its page paints takes clicks;
// a click on a see-through part goes to the window below, as the eye expects.
//
// The region comes from a snapshot of the page (pixels at least half opaque), taken when the
// page has loaded, when the view changes size, and once a second while the window is mapped
// (a page may show or hide parts of itself at any time). Nothing runs while it is hidden.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tarn::platform::gtk_impl {

class PaintedInputShape {
 public:
  PaintedInputShape(GtkWidget* window, WebKitWebView* view);
  ~PaintedInputShape();
  PaintedInputShape(const PaintedInputShape&) = delete;
  PaintedInputShape& operator=(const PaintedInputShape&) = delete;

  void refresh();
  void apply(cairo_surface_t* snapshot);
  void mapped(bool on);
  bool in_flight = false;
  bool again = false;

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
  GCancellable* cancellable_;
  guint timer_ = 0;
};

}  // namespace tarn::platform::gtk_impl
