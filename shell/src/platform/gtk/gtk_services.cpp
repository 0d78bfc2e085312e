/*
 * Gives the platform its desktop services: tray icon, global shortcuts, notifications, clipboard,
 * URL handlers, child programs and a blocking alert. Services that need a library set up do so on
 * first use and remember it in a flag. Callbacks from GTK and keybinder get raw pointers to heap
 * objects, whose lifetime is tied to the widget's signal or to a platform member. Tray clicks and
 * alerts from other threads go through the platform's job queue, so they run on the UI thread from
 * the main loop. GLib errors become text in the returned result.
 */
#include <gdk/gdkx.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <filesystem>

#include "platform/bridge_script.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace tarn::platform::gtk_impl {

namespace {

// The glyph as SVG rectangles, one per run of equal pixels in a row, in the symbolic grey.
std::string symbolic_svg(const TrayImage& icon) {
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(icon.width) + "\" height=\"" +
                    std::to_string(icon.height) + "\" viewBox=\"0 0 " + std::to_string(icon.width) + " " +
                    std::to_string(icon.height) + "\"><g fill=\"#bebebe\">";
  for (uint32_t y = 0; y < icon.height; ++y) {
    uint32_t x = 0;
    while (x < icon.width) {
      // Only the alpha byte, the fourth of each pixel, matters; the glyph's own colours are
      // ignored. A row with alphas 0, 255, 255, 128 gives one rectangle at x=1 with width 2 and
      // one at x=3 with width 1.
      const uint8_t alpha = icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4 + 3];
      uint32_t end = x + 1;
      while (end < icon.width && icon.rgba[(static_cast<std::size_t>(y) * icon.width + end) * 4 + 3] == alpha) ++end;
      if (alpha != 0) {
        // Full alpha needs no opacity attribute. Otherwise the value is cut to two decimals: 128 /
        // 255 prints as 0.501961 and becomes 0.50.
        out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + std::to_string(end - x) +
               "\" height=\"1\"" + (alpha == 255 ? std::string() : " opacity=\"" + std::to_string(alpha / 255.0).substr(0, 4) + "\"") +
               "/>";
      }
      x = end;
    }
  }
  return out + "</g></svg>\n";
}

}  // namespace

namespace {

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error gives a general text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One per menu item, owned by the signal connection: the closure's notify deletes it when the
// connection goes away with the widget.
struct MenuItemData {
  GtkPlatform* platform;
  std::string id;
};

// `data` is the handler stored in shortcuts_. Only a press is reported; there is no release state
// from here.
void on_shortcut(const char*, gpointer data) { (*static_cast<ShortcutHandler*>(data))(ShortcutState::Pressed); }

}  // namespace

// Having created an indicator does not mean that something draws it. This asks the session bus
// whether a tray host is registered, and treats every failure on the way as "not visible".
bool GtkPlatform::tray_visible() {
  if (!tray_) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Blocks the calling thread for at most 500 ms. The no-auto-start flag keeps the question from
  // launching a watcher just to answer it.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return false;  // no watcher: nothing shows tray icons here
  GVariant* value = nullptr;
  // Properties.Get wraps its answer in a variant, so it is unpacked once and its type checked
  // before it is read as a boolean. The unpacked value is a reference of its own and is released
  // separately.
  g_variant_get(answer, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(answer);
  return registered;
}

Result<void> GtkPlatform::create_tray(TraySpec spec) {
  if (tray_) return fail("the tray already exists");
  // Both ways of writing the icon index the buffer by width and height, so the size must match
  // exactly: 22 x 22 pixels need 22 * 22 * 4 = 1936 bytes. A zero width is refused even though an
  // empty buffer would match it.
  if (spec.icon.rgba.size() != static_cast<std::size_t>(spec.icon.width) * spec.icon.height * 4U || spec.icon.width == 0) {
    return fail("tray icon bitmap has the wrong size");
  }
  // The indicator loads its icon by name from a folder: write the bitmap there as PNG.
  const char* base = g_get_user_runtime_dir();
  std::string dir_template = std::string(base && *base ? base : "/tmp") + "/tarn-tray-XXXXXX";
  // g_mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(dir_template.begin(), dir_template.end());
  buf.push_back('\0');
  const char* dir = g_mkdtemp(buf.data());
  if (!dir) return fail("cannot create the tray icon folder");
  // Stored at once, so that run() and the destructor remove the folder even if a later step here
  // fails.
  tray_icon_dir_ = dir;
  // A template glyph becomes a symbolic icon: hosts recolour "-symbolic" icons to the panel's
  // own foreground, so it stays visible on light and dark panels alike; one that does not
  // recolour draws the symbolic grey, which reads on both.
  const std::string icon_name = spec.icon.is_template ? spec.id + "-symbolic" : spec.id;
  if (spec.icon.is_template) {
    const std::string file = tray_icon_dir_ + "/" + icon_name + ".svg";
    GError* error = nullptr;
    const std::string svg = symbolic_svg(spec.icon);
    if (!g_file_set_contents(file.c_str(), svg.data(), static_cast<gssize>(svg.size()), &error)) {
      return fail("cannot write the tray icon: " + take_error(error));
    }
  } else {
    // The pixbuf does not copy its pixels: this vector has to outlive it, which it does because
    // the pixbuf is released before the block ends. The row stride is width * 4 bytes, without
    // padding.
    std::vector<guint8> pixels(spec.icon.rgba.begin(), spec.icon.rgba.end());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon.width),
                                                 static_cast<int>(spec.icon.height), static_cast<int>(spec.icon.width * 4),
                                                 nullptr, nullptr);
    const std::string file = tray_icon_dir_ + "/" + icon_name + ".png";
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) return fail("cannot write the tray icon: " + take_error(error));
  }

  tray_menu_ = gtk_menu_new();
  // Turns the floating reference of a new widget into one the platform owns, so the menu does not
  // depend on the indicator for its life.
  g_object_ref_sink(tray_menu_);
  // `spec` is moved from here on; the code below reads tray_spec_ instead. icon_name was computed
  // earlier as a string of its own.
  tray_spec_ = std::make_unique<TraySpec>(std::move(spec));
  GtkWidget* first = nullptr;
  for (const auto& item : tray_spec_->menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    auto* data = new MenuItemData{this, item.id};
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          // Run after the menu has closed, not inside its activation.
          auto* d = static_cast<MenuItemData*>(p);
          GtkPlatform* self = d->platform;
          // The id is copied out, because the posted job may run after the menu item and its data
          // are gone.
          std::string id = d->id;
          (void)self->post([self, id] {
            // Looked up again when the job runs, since it is the state at that moment that counts.
            if (self->tray_spec_ && self->tray_spec_->on_menu) self->tray_spec_->on_menu(id);
          });
        }),
        data, [](gpointer p, GClosure*) { delete static_cast<MenuItemData*>(p); }, GConnectFlags{});
    if (item.separator_before) {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), separator);
      gtk_widget_show(separator);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), widget);
    gtk_widget_show(widget);
    // Separators are never chosen, only real items, so the secondary activation below always has
    // something to activate.
    if (!first) first = widget;
  }

  // The icon is given by name without extension, together with the folder to search, so it has to
  // match the file written above.
  AppIndicator* indicator = app_indicator_new_with_path(tray_spec_->id.c_str(), icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_icon_dir_.c_str());
  if (!indicator) return fail("the indicator could not be created");
  app_indicator_set_menu(indicator, GTK_MENU(tray_menu_));
  // The StatusNotifier protocol delivers no left clicks, and the indicator can only turn its
  // secondary activation (a middle click on most panels) into the activation of a visible
  // menu item: it activates the first item ("Show Cockpit").
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Set last, so that tray_visible() and the check for an existing tray see only an indicator that
  // has been fully set up.
  tray_ = indicator;
  return {};
}

// Translates the accelerator, checks that the display can grab keys, then binds. A failure at any
// step leaves shortcuts_ unchanged.
Result<void> GtkPlatform::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  auto keys = toolkit_accelerator(accelerator);
  if (!keys) return fail(keys.error());
  // Tested before keybinder is initialised, because that library works on X11 only.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return fail("global shortcuts need an X11 display (Wayland has no global key grabs)");
  }
  if (!keybinder_ready_) {
    keybinder_init();
    // Without this, combinations with Shift are matched against the shifted key and never fire.
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_ready_ = true;
  }
  // Compared in the toolkit's form, so two spellings that translate to the same keys count as one
  // shortcut.
  if (shortcuts_.count(*keys) != 0) return fail("shortcut " + accelerator + " is already registered");
  auto stored = std::make_unique<ShortcutHandler>(std::move(handler));
  // keybinder keeps the bare pointer. The handler lives on the heap, so its address stays the same
  // when the unique pointer moves into the map below; if the bind fails, the pointer frees it on
  // return.
  if (!keybinder_bind(keys->c_str(), on_shortcut, stored.get())) {
    return fail("the key combination " + accelerator + " is taken by another application or cannot be grabbed");
  }
  shortcuts_.emplace(*keys, std::move(stored));
  return {};
}

Result<void> GtkPlatform::post_notification(const Notification& notification) {
  if (!notify_ready_) {
    if (!notify_init(options_.app_name.c_str())) return fail("the notification service could not be initialised");
    notify_ready_ = true;
  }
  NotifyNotification* n =
      notify_notification_new(notification.title.c_str(), notification.body ? notification.body->c_str() : nullptr, nullptr);
  notify_notification_set_app_name(n, options_.app_name.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error) != FALSE;
  // Drops only the local object. The notification server has its own copy of what was shown, so
  // the bubble stays.
  g_object_unref(n);
  if (!shown) return fail(take_error(error));
  return {};
}

Result<std::string> GtkPlatform::clipboard_text() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("clipboard read failed");
  // Runs the main loop until the clipboard's owner answers, so other events, page messages among
  // them, can be handled inside this call. No text on the clipboard gives null, which is reported
  // as an empty string and not as an error.
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::string();
  std::string out(text);
  g_free(text);
  return out;
}

std::optional<UrlHandlerApp> GtkPlatform::default_url_handler(std::string_view scheme) {
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(std::string(scheme).c_str());
  if (!app) return std::nullopt;
  UrlHandlerApp out;
  // An application without a desktop file has no id, so the field may stay unset.
  if (const char* id = g_app_info_get_id(app)) out.id = id;
  if (const char* exe = g_app_info_get_executable(app)) {
    gchar* found = g_find_program_in_path(exe);
    // Empty when the program is not found on PATH; g_free accepts the null of that case.
    out.executable = found ? found : "";
    g_free(found);
  }
  g_object_unref(app);
  return out;
}

Result<void> GtkPlatform::spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to start");
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call. The cast only satisfies the
  // C signature, and the list must end with a null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // No G_SPAWN_DO_NOT_REAP_CHILD: GLib reaps the child, so no zombie is left behind.
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr, nullptr, &error)) {
    return fail(take_error(error));
  }
  return {};
}

Result<void> GtkPlatform::open_with_default(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

void GtkPlatform::alert(const std::string& title, const std::string& message, int timeout_seconds) {
  // Captures by value: on another thread the caller may stop waiting and return while this job is
  // still queued or showing.
  auto show = [title, message, timeout_seconds] {
    // Title and text go in as arguments of "%s", so a percent sign in them is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Quit", GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Answers the dialog itself when nobody does, so an unattended program is not held up. Zero or
    // a negative timeout counts as one second.
    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(timeout_seconds > 0 ? timeout_seconds : 1),
        +[](gpointer d) -> gboolean {
          gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
          return G_SOURCE_REMOVE;
        },
        dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    g_source_remove(timer);
    gtk_widget_destroy(dialog);
  };
  // On the UI thread the dialog must run directly: posting and then waiting would block the very
  // loop that has to show it.
  if (is_ui_thread()) {
    show();
    return;
  }
  // Shared, not on this stack, so that a job finishing after the wait below has given up still
  // finds the mutex and the flag.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  auto job = [show, done, finished] {
    show();
    std::lock_guard lock(done->first);
    *finished = true;
    done->second.notify_all();
  };
  if (!post(job)) {
    // With the loop gone no dialog can be shown, so the message goes to standard error.
    g_printerr("%s: %s\n", title.c_str(), message.c_str());
    return;
  }
  // The flag is tested under the lock, so a job that finished before the wait began is noticed
  // too. A timeout of 30 seconds waits at most 35.
  std::unique_lock lock(done->first);
  // The job may be dropped at exit; give up when the alert would have given up itself.
  done->second.wait_for(lock, std::chrono::seconds(timeout_seconds + 5), [&] { return *finished; });
}

}  // namespace tarn::platform::gtk_impl
