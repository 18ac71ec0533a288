// A PackageKit transaction over GDBus, on a connection and a main context of the calling thread's own.
#include "update/packagekit.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelo::update {

namespace {

constexpr const char* PK_NAME = "org.freedesktop.PackageKit";
constexpr const char* PK_PATH = "/org/freedesktop/PackageKit";
constexpr const char* PK_INTERFACE = "org.freedesktop.PackageKit";
constexpr const char* PK_TRANSACTION = "org.freedesktop.PackageKit.Transaction";

// PackageKit's enums (pk-enum.h).
constexpr unsigned EXIT_SUCCESS_CODE = 1;
constexpr unsigned EXIT_CANCELLED = 3;
constexpr unsigned EXIT_CANCELLED_PRIORITY = 9;
constexpr unsigned ERROR_TRANSACTION_CANCELLED = 17;
constexpr unsigned PERCENTAGE_UNKNOWN = 101;
// No transaction flags: the file comes from no trusted repository, and it is installed, not simulated.
constexpr guint64 NO_FLAGS = 0;
// Starting PackageKit on demand reads the package lists first, which can take a while.
constexpr int CALL_TIMEOUT_MS = 120000;

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// No PackageKit to talk to: the caller falls back to the desktop's own handler.
bool means_no_packagekit(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
}

// The remote error's own text, without GDBus's "GDBus.Error:name: " in front.
std::string remote_message(GError* error) {
  if (error && g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return take_message(error);
}

// Everything one transaction holds; lives on the calling thread's stack.
struct Transaction {
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  std::string path;
  std::function<void(int)> percentage;
  std::vector<guint> subscriptions;
  std::optional<unsigned> exit_code;
  std::optional<std::pair<unsigned, std::string>> error;
  bool vanished = false;

  ~Transaction() {
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(conn, id);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (ctx) {
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    }
  }

  void subscribe(const char* sender, const char* interface, const char* member, const char* object,
                 const char* arg0, GDBusSignalCallback callback) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        conn, sender, interface, member, object, arg0, G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  }

  static void on_error_code(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    auto* self = static_cast<Transaction*>(data);
    // The first error is the cause; later ones follow from it.
    if (!self->error) self->error = std::make_pair(code, std::string(details ? details : ""));
  }

  static void on_finished(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 exit = 0, runtime = 0;
    g_variant_get(parameters, "(uu)", &exit, &runtime);
    static_cast<Transaction*>(data)->exit_code = exit;
  }

  static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    guint32 value = PERCENTAGE_UNKNOWN;
    if (g_variant_lookup(changed, "Percentage", "u", &value) && value <= 100) {
      auto* self = static_cast<Transaction*>(data);
      if (self->percentage) self->percentage(static_cast<int>(value));
    }
    g_variant_unref(changed);
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (!new_owner || !*new_owner) static_cast<Transaction*>(data)->vanished = true;
  }

  // A method call on the transaction; the error's text, or nothing when it went through.
  std::optional<std::string> call(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn, PK_NAME, path.c_str(), PK_TRANSACTION, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return std::nullopt;
    }
    return remote_message(error);
  }
};

InstallOutcome failed(std::string reason) {
  return {InstallOutcome::Kind::failed, std::move(reason)};
}

}  // namespace

std::string packagekit_error_words(unsigned code, const std::string& details) {
  auto with = [&details](std::string text) { return details.empty() ? text : text + " (" + details + ")"; };
  switch (code) {
    case 48:  // not-authorized
      return "The installation was not authorised: the password was not given or not accepted.";
    case 26:  // cannot-get-lock
    case 67:  // lock-required
      return "Another program is installing or updating software right now, so the update could not be "
             "installed. Wait until it has finished, then start Kelo Driftkeep again to try once more.";
    case ERROR_TRANSACTION_CANCELLED:
    case 65:  // cancelled-priority
      return "The installation was cancelled.";
    case 13:  // dep-resolution-failed
      return with("The update needs other packages that cannot be installed.");
    case 35:  // file-conflicts
    case 36:  // package-conflicts
      return with("The update conflicts with software already installed on this system.");
    case 38:  // invalid-package-file
    case 40:  // package-corrupt
      return with("The software installer could not read the package.");
    case 45:  // incompatible-architecture
      return with("The package is not made for this computer's architecture.");
    case 46:  // no-space-on-device
      return "There is not enough free disk space to install the update.";
    case 61:  // package-database-changed
    case 66:  // unfinished-transaction
      return with("The system's package database is busy or needs repair.");
    default:
      return with("The software installer could not install the update.");
  }
}

InstallOutcome install_with_packagekit(const std::filesystem::path& package,
                                       const std::function<void(int)>& percentage) {
  Transaction t;
  t.percentage = percentage;
  t.ctx = g_main_context_new();
  g_main_context_push_thread_default(t.ctx);

  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return {InstallOutcome::Kind::no_installer, "no system bus: " + take_message(error)};
  // A connection of this thread's own: closing it never ends the program, as the shared one's loss would.
  t.conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!t.conn) return {InstallOutcome::Kind::no_installer, "no system bus: " + take_message(error)};
  g_dbus_connection_set_exit_on_close(t.conn, FALSE);

  GVariant* reply = g_dbus_connection_call_sync(t.conn, PK_NAME, PK_PATH, PK_INTERFACE, "CreateTransaction",
                                                nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                CALL_TIMEOUT_MS, nullptr, &error);
  if (!reply) {
    if (means_no_packagekit(error)) return {InstallOutcome::Kind::no_installer, take_message(error)};
    return failed("The software installer did not start a transaction: " + remote_message(error));
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  t.path = path;
  g_variant_unref(reply);

  // The signals come from whoever owns the name now; should it go, the transaction is gone with it.
  reply = g_dbus_connection_call_sync(t.conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", PK_NAME),
                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                      &error);
  if (!reply) return failed("The software installer left before the update was installed.");
  const gchar* owner_name = nullptr;
  g_variant_get(reply, "(&s)", &owner_name);
  const std::string owner = owner_name;
  g_variant_unref(reply);

  t.subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
              PK_NAME, &Transaction::on_owner_changed);
  t.subscribe(owner.c_str(), PK_TRANSACTION, "ErrorCode", t.path.c_str(), nullptr,
              &Transaction::on_error_code);
  t.subscribe(owner.c_str(), PK_TRANSACTION, "Finished", t.path.c_str(), nullptr, &Transaction::on_finished);
  t.subscribe(owner.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged", t.path.c_str(),
              PK_TRANSACTION, &Transaction::on_properties);

  // interactive: PackageKit may have polkit ask the user (the desktop's agent shows the password dialog).
  const gchar* hints[] = {"interactive=true", "background=false", nullptr};
  if (auto why = t.call("SetHints", g_variant_new("(^as)", hints)))
    return failed("The software installer refused the request: " + *why);

  const std::string file = std::filesystem::absolute(package).string();
  const gchar* files[] = {file.c_str(), nullptr};
  if (auto why = t.call("InstallFiles", g_variant_new("(t^as)", NO_FLAGS, files)))
    return failed("The software installer refused the package: " + *why);

  while (!t.exit_code && !t.vanished) g_main_context_iteration(t.ctx, TRUE);
  // Signals already queued before the owner went still count.
  while (!t.exit_code && g_main_context_iteration(t.ctx, FALSE)) {
  }
  if (!t.exit_code) return failed("The software installer stopped before the update was installed.");

  if (*t.exit_code == EXIT_SUCCESS_CODE) return {InstallOutcome::Kind::installed, ""};
  if (*t.exit_code == EXIT_CANCELLED || *t.exit_code == EXIT_CANCELLED_PRIORITY ||
      (t.error && t.error->first == ERROR_TRANSACTION_CANCELLED))
    return {InstallOutcome::Kind::cancelled, "The installation was cancelled."};
  if (t.error) return failed(packagekit_error_words(t.error->first, t.error->second));
  return failed("The software installer ended without installing the update (exit code " +
                std::to_string(*t.exit_code) + ").");
}

}  // namespace kelo::update
