// The single-instance lock (flock) and the hand-over to the running program over GDBus.
#include "platform/instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/session_bus.h"
#include "util/console.h"
#include "util/text.h"

namespace kelo::platform {
namespace {

constexpr const char* OBJECT_PATH = "/org/kelo/Driftkeep";
constexpr const char* INTERFACE = "org.kelo.Driftkeep.Instance";
constexpr const char* INTROSPECTION =
    "<node><interface name='org.kelo.Driftkeep.Instance'>"
    "<method name='Activate'><arg name='platform_data' type='a{sv}' direction='in'/></method>"
    "<method name='ShowWindow'/>"
    "</interface></node>";

// A startup id worth handing on: printable ASCII of a sane length, as launchers make them.
bool usable_startup_id(const char* id) {
  if (!id) return false;
  const std::size_t n = std::strlen(id);
  if (n == 0 || n > 1024) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(id[i]) < 0x21 || static_cast<unsigned char>(id[i]) > 0x7e) return false;
  return true;
}

// The caller's startup id in Activate's platform data.
std::string startup_id_of(GVariant* params) {
  GVariant* data = g_variant_get_child_value(params, 0);
  std::string id;
  for (const char* key : {"desktop-startup-id", "activation-token"}) {
    const gchar* value = nullptr;
    if (g_variant_lookup(data, key, "&s", &value) && usable_startup_id(value)) {
      id = value;
      break;
    }
  }
  g_variant_unref(data);
  return id;
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::string take_startup_id() {
  std::string id;
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = std::getenv(name);
    if (id.empty() && usable_startup_id(value)) id = value;
    ::unsetenv(name);
  }
  return id;
}

std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error("Cannot lock " + path.string() + ": " + std::strerror(err));
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string instance_bus_name(const std::filesystem::path& app_dir) {
  // FNV-1a: the same folder gives the same name in every build and every run.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : app_dir.lexically_normal().string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  unsigned char bytes[8];  // most significant first
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(hash >> (56 - 8 * i));
  return "org.kelo.Driftkeep.Folder_" + util::hex(bytes, sizeof bytes);
}

struct InstanceService::State {
  std::string bus_name;
  std::function<void(const std::string&)> show;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  bool name_lost_said = false;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* s = static_cast<State*>(user_data);
    if (std::strcmp(method, "Activate") == 0) {
      s->show(startup_id_of(params));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "ShowWindow") == 0) {
      s->show({});
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "No such method");
    }
  }

  // Another program holds the name (or took it from us): a second start would ask that one to show its
  // window, and this window would never come. Said once; the name is not asked for again.
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer user_data) {
    auto* s = static_cast<State*>(user_data);
    if (s->name_lost_said) return;
    s->name_lost_said = true;
    util::console_line("instance", std::string("Cannot own the session-bus name ") + name +
                                       ": another program holds it, so a second start cannot bring this "
                                       "window to the front");
  }

  void run() {
    g_main_context_push_thread_default(ctx);
    GError* error = nullptr;
    GDBusConnection* conn = platform::connect_own_session_bus(&error);
    GDBusNodeInfo* info = nullptr;
    guint registration = 0, own_id = 0;
    if (conn) info = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
    if (info) {
      static const GDBusInterfaceVTable vtable = {&State::on_call, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(conn, OBJECT_PATH, info->interfaces[0], &vtable, this,
                                                       nullptr, &error);
    }
    // The object first, then the name: a second start that sees the name calls at once.
    if (registration)
      own_id = g_bus_own_name_on_connection(conn, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            nullptr, &State::on_name_lost, this, nullptr);
    g_clear_error(&error);
    g_main_loop_run(loop);
    if (own_id) g_bus_unown_name(own_id);
    if (registration) g_dbus_connection_unregister_object(conn, registration);
    if (conn) g_dbus_connection_close_sync(conn, nullptr, nullptr);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    if (info) g_dbus_node_info_unref(info);
    g_clear_object(&conn);
    g_main_context_pop_thread_default(ctx);
  }
};

InstanceService::InstanceService(std::string bus_name, std::function<void(const std::string&)> show)
    : state_(std::make_unique<State>()) {
  state_->bus_name = std::move(bus_name);
  state_->show = std::move(show);
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

InstanceService::~InstanceService() {
  g_main_context_invoke(
      state_->ctx,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->ctx);
}

HandOver ask_to_show_window(const std::string& bus_name, std::chrono::milliseconds timeout,
                            std::string* error, const std::string& startup_id) {
  GError* failure = nullptr;
  GDBusConnection* conn = platform::connect_own_session_bus(&failure);
  if (!conn) {
    if (error) *error = take_message(failure);
    return HandOver::no_bus;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HandOver result = HandOver::no_answer;
  bool activate = true;  // until a program of an older version says it has no such method
  while (true) {
    GVariant* params = nullptr;
    if (activate) {
      GVariantBuilder data;
      g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
      if (!startup_id.empty()) {
        g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id.c_str()));
        g_variant_builder_add(&data, "{sv}", "activation-token", g_variant_new_string(startup_id.c_str()));
      }
      params = g_variant_new("(a{sv})", &data);
    }
    GVariant* reply = g_dbus_connection_call_sync(conn, bus_name.c_str(), OBJECT_PATH, INTERFACE,
                                                  activate ? "Activate" : "ShowWindow", params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &failure);
    if (reply) {
      g_variant_unref(reply);
      result = HandOver::shown;
      break;
    }
    if (activate && g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      activate = false;
      g_clear_error(&failure);
      continue;
    }
    // The running program may not have taken its name yet: it holds the lock from its first moment.
    const bool not_there_yet = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                               g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (!not_there_yet || std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = take_message(failure);
      failure = nullptr;
      break;
    }
    g_clear_error(&failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return result;
}

GDBusConnection* connect_own_session_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  if (conn) g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace kelo::platform
