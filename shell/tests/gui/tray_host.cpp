// A desktop panel's tray host for the test desktop: owns the StatusNotifier watcher name and
// says a host is registered, as a panel with a tray area does. Prints "ready" once the name is
// owned; runs until killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GPtrArray* items() {
  static GPtrArray* list = g_ptr_array_new_with_free_func(g_free);
  return list;
}

void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Items register either their bus name or their object path (then the sender names them).
    char* id = service[0] == '/' ? g_strconcat(sender, service, nullptr) : g_strdup(service);
    g_ptr_array_add(items(), id);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id), nullptr);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items()->len; ++i) g_variant_builder_add(&b, "s", static_cast<const char*>(items()->pdata[i]));
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const char*, gpointer) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const char*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 1;  // the name was lost or never owned
}
