/*
 * Opens one GTK window with one web view, serves its page from the caller's assets through the
 * tarn scheme, and measures times against t0. An injected script posts the paint time to the
 * "floor" message handler, which stores it in a FloorState and quits the main loop; a timeout
 * quits the same loop when no paint is reported. The callbacks reach that state, a local of
 * run_webview_floor, through a raw pointer, so the loop must run inside that function.
 */
#include "platform/gtk/floor.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>

namespace tarn::platform {

namespace {

double epoch_ms() {
  using namespace std::chrono;
  // Wall clock, because t0 and the page's performance.timeOrigin also count from the Unix epoch; a
  // steady clock has an unrelated origin and the differences would mean nothing.
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

struct FloorState {
  const AssetHandler* assets = nullptr;
  // Stays negative when no paint is reported, which keeps a timeout apart from a measured time.
  double first_paint_epoch = -1;
  // Zero once the timeout has fired, as its source is then already gone and must not be removed
  // again.
  guint timer = 0;
};

}  // namespace

std::string paint_probe_script(const std::string& reporter) {
  // Entry times are relative to the page's time origin, so the two are added: origin 1000000 and
  // start 120 report 1000120. Without a contentful entry the first paint entry of another kind is
  // taken; with none at all it looks again after 10 ms.
  return "(function () { if (window.__tarnPaintProbe) return; window.__tarnPaintProbe = true;"
         " function check() { var all = performance.getEntriesByType('paint');"
         " var hit = all.filter(function (e) { return e.name === 'first-contentful-paint'; })[0] || all[0];"
         " if (hit) { (" + reporter + ")(performance.timeOrigin + hit.startTime); return; }"
         " setTimeout(check, 10); } check(); })();";
}

Result<FloorFigures> run_webview_floor(const AssetHandler& assets, double t0_epoch_ms, int timeout_ms) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  FloorState state;
  state.assets = &assets;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context, "tarn",
      +[](WebKitURISchemeRequest* request, gpointer p) {
        auto* s = static_cast<FloorState*>(p);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const AssetResponse r = (*s->assets)(path ? path : "");
        // Copies the body, since the response is a local that is gone before WebKit has read the
        // stream.
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(r.body.size()), r.mime_type.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tarn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarn");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  g_signal_connect(content, "script-message-received::floor",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     static_cast<FloorState*>(p)->first_paint_epoch = jsc_value_to_double(value);
                     gtk_main_quit();
                   }),
                   &state);
  const std::string probe = paint_probe_script("function (t) { window.webkit.messageHandlers.floor.postMessage(t); }");
  // Injected at document start, so the probe is in place before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 980);
  // Context and content manager can only be set while the view is constructed, hence g_object_new
  // with properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tarn://localhost/index.html");
  gtk_widget_show_all(window);
  FloorFigures figures;
  figures.window_shown_ms = epoch_ms() - t0_epoch_ms;
  state.timer = g_timeout_add(static_cast<guint>(timeout_ms), +[](gpointer p) -> gboolean {
    static_cast<FloorState*>(p)->timer = 0;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &state);
  gtk_main();
  // Still set when the paint came first; left in place, the source would later write to a dead
  // stack variable.
  if (state.timer != 0) g_source_remove(state.timer);
  // With t0 at 1000 and a paint at 1450 this gives 450; after a timeout the figure keeps its -1.
  if (state.first_paint_epoch > 0) figures.first_paint_ms = state.first_paint_epoch - t0_epoch_ms;
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  return figures;
}

}  // namespace tarn::platform
