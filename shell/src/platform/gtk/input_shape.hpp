#pragma once
// The input region of a frameless transparent window: only what its page paints takes clicks;
// a click on a see-through part goes to the window below, as the eye expects. Without a
// compositor the window's outline is cut to the same region, so no black square surrounds it.
//
// The region comes from a snapshot of the page (pixels at least half opaque), taken when the
// page has loaded, when the view changes size, and once a second while the window is mapped
// (a page may show or hide parts of itself at any time). Nothing runs while it is hidden.
// For the first second after a load, a show or a resize it is taken every 100 ms: the first
// snapshot may come before the page has painted anything, and a window whose region is still
// empty would let a click on its freshly painted parts fall through to the window below.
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
  // Refreshes now and keeps refreshing often for a while (see above).
  void settle();
  void tick();
  bool in_flight = false;
  bool again = false;

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
  GCancellable* cancellable_;
  guint timer_ = 0;
  int settling_ticks_ = 0;  // 100 ms ticks left at the fast pace
  int tick_count_ = 0;
  bool shaped_ = false;  // the window's own outline is cut (no compositor)
};

}  // namespace tarn::platform::gtk_impl
