// What the tray tests run against: a private dbus-daemon, the calls a panel makes, and a stand-in
// StatusNotifierWatcher.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

namespace kelo::testing {

// A session bus of our own, on which nothing is started on demand. The desktop's keyring daemon, started
// there, finds the test session's own daemon and hands over to it without ever coming up on this bus, so
// each start of the program would wait out the keyring's time limit on its first call. With no keyring on
// the bus the token's key goes to the key file at once.
class PrivateBus {
 public:
  PrivateBus()
      : daemon_({"dbus-daemon", "--config-file=" + config().string(), "--nofork", "--nopidfile",
                 "--print-address=3"}) {}
  const std::string& address() const { return daemon_.line(); }

 private:
  // Beside the other test helpers, found from this header's own place.
  static std::filesystem::path config() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "support" /
           "private_session_bus.conf";
  }
  Daemon daemon_;
};

inline GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (!conn) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the test bus: " + message);
  }
  return conn;
}

// Owns a reply, or holds the error of a failed call.
struct Reply {
  GVariant* value = nullptr;
  std::string error;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply(Reply&& o) noexcept : value(o.value), error(std::move(o.error)) { o.value = nullptr; }
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};

inline Reply call(GDBusConnection* conn, const std::string& dest, const char* path, const char* iface,
                  const char* method, GVariant* params) {
  GError* error = nullptr;
  Reply r;
  r.value = g_dbus_connection_call_sync(conn, dest.c_str(), path, iface, method, params, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!r.value) {
    r.error = error->message;
    g_error_free(error);
  }
  return r;
}

inline const char* WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// How a watcher takes its name: alone, letting a later one take it over, or taking it over from the one
// there.
enum class WatcherName { alone, replaceable, replacing };

// Plays the panel's watcher on its own connection; its calls are served when the test pumps the test
// thread's context. `host`: whether a host (the panel's drawing side) is registered with it.
class FakeWatcher {
 public:
  struct Registration {
    std::string service;
    std::string sender;
  };

  explicit FakeWatcher(const std::string& address, bool host = true, WatcherName how = WatcherName::alone)
      : host_(host) {
    conn_ = connect(address);
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(WATCHER_XML, &error);
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                             this, nullptr, &error);
    if (!reg_) throw std::runtime_error("cannot export the watcher");
    // DBUS_NAME_FLAG_DO_NOT_QUEUE, with ALLOW_REPLACEMENT or REPLACE_EXISTING.
    const guint32 flags = 4u | (how == WatcherName::replaceable ? 1u
                                : how == WatcherName::replacing ? 2u
                                                                : 0u);
    Reply r = call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", flags));
    guint32 result = 0;
    if (r.value) g_variant_get(r.value, "(u)", &result);
    if (result != 1) throw std::runtime_error("cannot own the watcher name: " + r.error);
  }
  ~FakeWatcher() {
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);  // a panel that ends cleanly sends its replies
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(info_);
  }

  std::vector<Registration> registrations;
  // Registrations still to be refused as a watcher does that owns its name before its object is ready.
  int refusals = 0;
  int refused = 0;

  // A host registers with the watcher, or its last host goes.
  void set_host(bool present) {
    host_ = present;
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  present ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  // The watcher drops an item from its list, naming it as watchers do (a bus name, perhaps with a path).
  void drop(const std::string& service) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemUnregistered", g_variant_new("(s)", service.c_str()),
                                  nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      if (watcher->refusals > 0) {
        --watcher->refusals;
        ++watcher->refused;
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "Unknown object '/StatusNotifierWatcher'");
        return;
      }
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      watcher->registrations.push_back({service, sender});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    std::string p = name;
    if (p == "IsStatusNotifierHostRegistered")
      return g_variant_new_boolean(static_cast<FakeWatcher*>(self)->host_);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& r : static_cast<FakeWatcher*>(self)->registrations)
      g_variant_builder_add(&b, "s", r.service.c_str());
    return g_variant_builder_end(&b);
  }

  bool host_ = true;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0;
};

inline bool name_has_owner(GDBusConnection* conn, const std::string& name) {
  Reply r = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", name.c_str()));
  gboolean has = FALSE;
  if (r.value) g_variant_get(r.value, "(b)", &has);
  return has;
}

inline std::string tray_name_of(pid_t pid) {
  return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

// The "[tray]" lines of a program's output.
inline std::vector<std::string> tray_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[tray]", 0) == 0) lines.push_back(line);
  return lines;
}

}  // namespace kelo::testing
