// A PackageKit transaction over sd-bus, on a system bus connection and an event loop of the calling thread's
// own: the thread makes the calls, then sleeps in the loop until the transaction's signals say it is over.
#include "update/packagekit.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/bus.h"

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
constexpr uint64_t NO_FLAGS = 0;
// Starting PackageKit on demand reads the package lists first, which can take a while.
constexpr uint64_t CALL_TIMEOUT_USEC = 120ULL * 1000 * 1000;

using platform::MessagePtr;
using platform::SlotPtr;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  bool set() const { return sd_bus_error_is_set(&e); }
};

// No PackageKit to talk to: the caller falls back to the desktop's own handler.
bool means_no_packagekit(const sd_bus_error* error) {
  static const char* const names[] = {
      "org.freedesktop.DBus.Error.ServiceUnknown",        "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.Spawn.ServiceNotFound", "org.freedesktop.DBus.Error.Spawn.ExecFailed",
      "org.freedesktop.DBus.Error.Spawn.ChildExited",     "org.freedesktop.DBus.Error.UnknownMethod",
      "org.freedesktop.DBus.Error.UnknownObject",         "org.freedesktop.DBus.Error.UnknownInterface",
  };
  for (const char* name : names)
    if (sd_bus_error_has_name(error, name)) return true;
  return false;
}

// The remote error's own text, without its name in front; the local failure's when there is no remote one.
std::string remote_message(const sd_bus_error* error, int r) {
  if (sd_bus_error_is_set(error) && error->message && *error->message) return error->message;
  return platform::bus_error_text(error, r);
}

MessagePtr new_call(sd_bus* bus, const char* destination, const char* path, const char* interface,
                    const char* member) {
  sd_bus_message* m = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
  if (r < 0)
    throw std::runtime_error(std::string("Could not make a D-Bus call: ") +
                             platform::bus_error_text(nullptr, r));
  return MessagePtr(m);
}

void check_append(int r) {
  if (r < 0)
    throw std::runtime_error(std::string("Could not make a D-Bus call: ") +
                             platform::bus_error_text(nullptr, r));
}

// Sends `call` and waits for its reply; negative when it failed, with `error` saying why.
int send(sd_bus* bus, const MessagePtr& call, BusError& error, MessagePtr* reply) {
  sd_bus_message* m = nullptr;
  const int r = sd_bus_call(bus, call.get(), CALL_TIMEOUT_USEC, &error.e, &m);
  if (reply)
    reply->reset(m);
  else
    sd_bus_message_unref(m);
  return r;
}

// Everything one transaction holds; lives on the calling thread's stack. The loop goes before the
// connection, which detaches from it when it closes, and the matches after it.
struct Transaction {
  platform::EventPtr event;
  platform::BusPtr bus;
  std::vector<SlotPtr> matches;
  std::string path;
  std::function<void(int)> percentage;
  std::optional<unsigned> exit_code;
  std::optional<std::pair<unsigned, std::string>> error;
  bool vanished = false;
  // What the percentage callback threw, rethrown once the loop is left.
  std::exception_ptr thrown;

  void match(const std::string& rule, sd_bus_message_handler_t callback) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_match(bus.get(), &slot, rule.c_str(), callback, this);
    if (r < 0)
      throw std::runtime_error("Could not watch the software installer's signals: " +
                               platform::bus_error_text(nullptr, r));
    matches.emplace_back(slot);
  }

  static int on_error_code(sd_bus_message* m, void* data, sd_bus_error*) {
    if (!sd_bus_message_has_signature(m, "us")) return 0;
    uint32_t code = 0;
    const char* details = nullptr;
    if (sd_bus_message_read(m, "us", &code, &details) < 0) return 0;
    auto* self = static_cast<Transaction*>(data);
    // The first error is the cause; later ones follow from it.
    if (!self->error) self->error = std::make_pair(code, std::string(details ? details : ""));
    return 0;
  }

  static int on_finished(sd_bus_message* m, void* data, sd_bus_error*) {
    if (!sd_bus_message_has_signature(m, "uu")) return 0;
    uint32_t exit = 0, runtime = 0;
    if (sd_bus_message_read(m, "uu", &exit, &runtime) < 0) return 0;
    static_cast<Transaction*>(data)->exit_code = exit;
    return 0;
  }

  // The first Percentage among the changed properties, when it is known.
  static std::optional<unsigned> changed_percentage(sd_bus_message* m) {
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) return std::nullopt;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return std::nullopt;
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
      const char* name = nullptr;
      char type = 0;
      const char* contents = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || sd_bus_message_peek_type(m, &type, &contents) <= 0)
        return std::nullopt;
      if (std::strcmp(name, "Percentage") == 0 && contents && std::strcmp(contents, "u") == 0) {
        uint32_t value = PERCENTAGE_UNKNOWN;
        if (sd_bus_message_read(m, "v", "u", &value) < 0) return std::nullopt;
        if (value > 100) return std::nullopt;
        return value;
      }
      if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
    }
    return std::nullopt;
  }

  static int on_properties(sd_bus_message* m, void* data, sd_bus_error*) {
    if (!sd_bus_message_has_signature(m, "sa{sv}as")) return 0;
    auto* self = static_cast<Transaction*>(data);
    const std::optional<unsigned> value = changed_percentage(m);
    if (!value || !self->percentage || self->thrown) return 0;
    try {
      self->percentage(static_cast<int>(*value));
    } catch (...) {
      self->thrown = std::current_exception();
    }
    return 0;
  }

  static int on_owner_changed(sd_bus_message* m, void* data, sd_bus_error*) {
    if (!sd_bus_message_has_signature(m, "sss")) return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!new_owner || !*new_owner) static_cast<Transaction*>(data)->vanished = true;
    return 0;
  }

  // A method call on the transaction; the error's text, or nothing when it went through.
  template <typename Append>
  std::optional<std::string> call(const char* method, Append&& append) {
    MessagePtr m = new_call(bus.get(), PK_NAME, path.c_str(), PK_TRANSACTION, method);
    append(m.get());
    BusError error;
    const int r = send(bus.get(), m, error, nullptr);
    if (r >= 0) return std::nullopt;
    return remote_message(&error.e, r);
  }

  // Until Finished, or until PackageKit or the bus itself is gone; the thread sleeps in between.
  void wait() {
    while (!exit_code && !vanished && !thrown && sd_bus_is_open(bus.get()) > 0) {
      if (sd_event_run(event.get(), UINT64_MAX) < 0) break;
    }
    // Signals already queued before the owner went still count.
    while (!exit_code && !thrown && sd_bus_process(bus.get(), nullptr) > 0) {
    }
    if (thrown) std::rethrow_exception(thrown);
  }
};

InstallOutcome failed(std::string reason) {
  return {InstallOutcome::Kind::failed, std::move(reason)};
}

std::string match_rule(const std::string& sender, const std::string& path, const char* interface,
                       const char* member, const char* arg0) {
  std::string rule = "type='signal',sender='" + sender + "',path='" + path + "',interface='" + interface +
                     "',member='" + member + "'";
  if (arg0) rule += std::string(",arg0='") + arg0 + "'";
  return rule;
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
  t.event = platform::new_event_loop();

  // A connection of this thread's own: closing it never touches another part of the program.
  std::string why;
  t.bus = platform::open_system_bus(&why);
  if (!t.bus) return {InstallOutcome::Kind::no_installer, "no system bus: " + why};
  int r = sd_bus_attach_event(t.bus.get(), t.event.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r < 0)
    throw std::runtime_error("Could not run the system bus connection: " +
                             platform::bus_error_text(nullptr, r));

  {
    MessagePtr call = new_call(t.bus.get(), PK_NAME, PK_PATH, PK_INTERFACE, "CreateTransaction");
    BusError error;
    MessagePtr reply;
    r = send(t.bus.get(), call, error, &reply);
    if (r < 0) {
      if (means_no_packagekit(&error.e))
        return {InstallOutcome::Kind::no_installer, platform::bus_error_text(&error.e, r)};
      // The connection is opened before the bus has let it in; a bus that turns it away is no bus.
      if (!error.set() && sd_bus_is_open(t.bus.get()) <= 0)
        return {InstallOutcome::Kind::no_installer,
                "no system bus: " + platform::bus_error_text(&error.e, r)};
      return failed("The software installer did not start a transaction: " + remote_message(&error.e, r));
    }
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path)
      return failed("The software installer did not start a transaction: its answer was not an object path.");
    t.path = path;
  }

  // Watched before its owner is asked for: should the name go after the answer, the signal says so.
  t.match(match_rule("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameOwnerChanged", PK_NAME),
          &Transaction::on_owner_changed);

  // The signals come from whoever owns the name now; should it go, the transaction is gone with it.
  std::string owner;
  {
    MessagePtr call = new_call(t.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner");
    check_append(sd_bus_message_append(call.get(), "s", PK_NAME));
    BusError error;
    MessagePtr reply;
    const char* owner_name = nullptr;
    if (send(t.bus.get(), call, error, &reply) < 0 ||
        sd_bus_message_read(reply.get(), "s", &owner_name) < 0 || !owner_name)
      return failed("The software installer left before the update was installed.");
    owner = owner_name;
  }

  t.match(match_rule(owner, t.path, PK_TRANSACTION, "ErrorCode", nullptr), &Transaction::on_error_code);
  t.match(match_rule(owner, t.path, PK_TRANSACTION, "Finished", nullptr), &Transaction::on_finished);
  t.match(match_rule(owner, t.path, "org.freedesktop.DBus.Properties", "PropertiesChanged", PK_TRANSACTION),
          &Transaction::on_properties);

  // interactive: PackageKit may have polkit ask the user (the desktop's agent shows the password dialog).
  if (auto refused = t.call("SetHints", [](sd_bus_message* m) {
        check_append(sd_bus_message_append(m, "as", 2, "interactive=true", "background=false"));
      }))
    return failed("The software installer refused the request: " + *refused);

  const std::string file = std::filesystem::absolute(package).string();
  if (auto refused = t.call("InstallFiles", [&file](sd_bus_message* m) {
        check_append(sd_bus_message_append(m, "tas", NO_FLAGS, 1, file.c_str()));
      }))
    return failed("The software installer refused the package: " + *refused);

  t.wait();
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
