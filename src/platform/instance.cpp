// The single-instance lock (flock) and the hand-over to the running program over sd-bus.
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/bus.h"
#include "util/console.h"
#include "util/text.h"

namespace kelo::platform {
namespace {

constexpr const char* OBJECT_PATH = "/org/kelo/Driftkeep";
constexpr const char* INTERFACE = "org.kelo.Driftkeep.Instance";
// How long a second start waits for one answer; a program that does not answer within it is stuck.
constexpr uint64_t CALL_TIMEOUT_USEC = 10'000'000;

// RequestName's answers that leave the name ours (the others: queued, or held by another connection).
constexpr uint32_t NAME_PRIMARY_OWNER = 1;
constexpr uint32_t NAME_ALREADY_OWNER = 4;

// Where Activate's platform data carries the caller's startup id, the X11 one first.
constexpr const char* STARTUP_ID_KEYS[] = {"desktop-startup-id", "activation-token"};

// A startup id worth handing on: printable ASCII of a sane length, as launchers make them.
bool usable_startup_id(const char* id) {
  if (!id) return false;
  const std::size_t n = std::strlen(id);
  if (n == 0 || n > 1024) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(id[i]) < 0x21 || static_cast<unsigned char>(id[i]) > 0x7e) return false;
  return true;
}

// The caller's startup id in Activate's platform data (a{sv}), empty when it gives none worth using. Only
// the first entry under each key counts, and only when it holds a string. A negative errno when the
// message cannot be read.
int startup_id_of(sd_bus_message* call, std::string* id) {
  constexpr std::size_t KEYS = std::size(STARTUP_ID_KEYS);
  bool seen[KEYS] = {};
  std::optional<std::string> value[KEYS];
  int r = sd_bus_message_enter_container(call, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(call, "s", &key)) < 0) return r;
    std::size_t which = KEYS;
    for (std::size_t i = 0; i < KEYS; ++i)
      if (std::strcmp(key, STARTUP_ID_KEYS[i]) == 0) which = i;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(call, nullptr, &contents)) < 0) return r;
    if (which < KEYS && !seen[which] && contents && std::strcmp(contents, "s") == 0) {
      const char* text = nullptr;
      if ((r = sd_bus_message_read(call, "v", "s", &text)) < 0) return r;
      value[which] = text;
    } else if ((r = sd_bus_message_skip(call, "v")) < 0) {
      return r;
    }
    if (which < KEYS) seen[which] = true;
    if ((r = sd_bus_message_exit_container(call)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(call)) < 0) return r;
  id->clear();
  for (const auto& v : value) {
    if (v && usable_startup_id(v->c_str())) {
      *id = *v;
      break;
    }
  }
  return 0;
}

// One call of Activate (with this start's startup id under both keys) or ShowWindow to the program that
// owns `bus_name`; never starts a program for the name. sd-bus's result: negative on failure, with
// `*failure` naming the D-Bus error when there was one.
int call_instance(sd_bus* bus, const std::string& bus_name, bool activate, const std::string& startup_id,
                  sd_bus_error* failure) {
  sd_bus_message* made = nullptr;
  int r = sd_bus_message_new_method_call(bus, &made, bus_name.c_str(), OBJECT_PATH, INTERFACE,
                                         activate ? "Activate" : "ShowWindow");
  if (r < 0) return r;
  const MessagePtr call(made);
  if ((r = sd_bus_message_set_auto_start(call.get(), 0)) < 0) return r;
  if (activate) {
    const char* id = startup_id.c_str();
    r = startup_id.empty() ? sd_bus_message_append(call.get(), "a{sv}", 0)
                           : sd_bus_message_append(call.get(), "a{sv}", 2, STARTUP_ID_KEYS[0], "s", id,
                                                   STARTUP_ID_KEYS[1], "s", id);
    if (r < 0) return r;
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call.get(), CALL_TIMEOUT_USEC, failure, &reply);
  sd_bus_message_unref(reply);
  return r;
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
  EventPtr event;
  std::optional<EventPoster> poster;  // how the destructor ends the loop
  std::thread thread;
  bool name_lost_said = false;

  // The caller waits for the reply: the window is asked for before it goes.
  int serve(sd_bus_message* call, const std::string& startup_id) {
    try {
      show(startup_id);
    } catch (const std::exception& e) {
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED, "%s", e.what());
    }
    return sd_bus_reply_method_return(call, nullptr);
  }

  static int on_activate(sd_bus_message* call, void* data, sd_bus_error*) {
    std::string id;
    const int r = startup_id_of(call, &id);
    if (r < 0) return r;
    return static_cast<State*>(data)->serve(call, id);
  }

  static int on_show_window(sd_bus_message* call, void* data, sd_bus_error*) {
    return static_cast<State*>(data)->serve(call, {});
  }

  // Another program holds the name: a second start would ask that one to show its window, and this window
  // would never come. Said once; the name is not asked for again.
  static int on_name_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* s = static_cast<State*>(data);
    uint32_t result = 0;
    if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &result) >= 0 &&
        (result == NAME_PRIMARY_OWNER || result == NAME_ALREADY_OWNER))
      return 0;
    if (s->name_lost_said) return 0;
    s->name_lost_said = true;
    util::console_line("instance", "Cannot own the session-bus name " + s->bus_name +
                                       ": another program holds it, so a second start cannot bring this "
                                       "window to the front");
    return 0;
  }

  void run() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD_WITH_NAMES("Activate", "a{sv}", SD_BUS_PARAM(platform_data), "", , &State::on_activate,
                                 SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ShowWindow", "", "", &State::on_show_window, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    BusPtr bus = open_session_bus(nullptr);
    sd_bus_slot* object = nullptr;
    sd_bus_slot* request = nullptr;
    // The object first, then the name: a second start that sees the name calls at once.
    if (bus && sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL) >= 0 &&
        sd_bus_add_object_vtable(bus.get(), &object, OBJECT_PATH, INTERFACE, vtable, this) >= 0)
      (void)sd_bus_request_name_async(bus.get(), &request, bus_name.c_str(), 0, &State::on_name_reply, this);
    (void)sd_event_loop(event.get());
    sd_bus_slot_unref(request);
    sd_bus_slot_unref(object);
    if (bus) sd_bus_detach_event(bus.get());
    bus.reset();  // the bus drops the name with the connection
  }
};

InstanceService::InstanceService(std::string bus_name, std::function<void(const std::string&)> show)
    : state_(std::make_unique<State>()) {
  state_->bus_name = std::move(bus_name);
  state_->show = std::move(show);
  // The loop and its poster are made before the thread that runs them starts, and go after it ended.
  try {
    state_->event = new_event_loop();
    state_->poster.emplace(state_->event.get());
  } catch (const std::exception& e) {
    util::console_line("instance",
                       std::string("A second start cannot bring this window to the front: ") + e.what());
    state_->poster.reset();
    state_->event.reset();
    return;
  }
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

InstanceService::~InstanceService() {
  if (!state_->thread.joinable()) return;
  state_->poster->post([event = state_->event.get()] { sd_event_exit(event, 0); });
  state_->thread.join();
  state_->poster.reset();
  state_->event.reset();
}

HandOver ask_to_show_window(const std::string& bus_name, std::chrono::milliseconds timeout,
                            std::string* error, const std::string& startup_id) {
  // Opened here rather than through open_session_bus: the caller's line says there is no session bus, and
  // wants only the reason.
  sd_bus* opened = nullptr;
  const int opened_r = sd_bus_open_user(&opened);
  if (opened_r < 0) {
    if (error) *error = bus_error_text(nullptr, opened_r);
    return HandOver::no_bus;
  }
  const BusPtr bus(opened);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool activate = true;  // until a program of an older version says it has no such method
  while (true) {
    sd_bus_error failure = SD_BUS_ERROR_NULL;
    const int r = call_instance(bus.get(), bus_name, activate, startup_id, &failure);
    if (r >= 0) return HandOver::shown;
    if (activate && sd_bus_error_has_name(&failure, SD_BUS_ERROR_UNKNOWN_METHOD)) {
      activate = false;
      sd_bus_error_free(&failure);
      continue;
    }
    // The running program may not have taken its name yet: it holds the lock from its first moment.
    const bool not_there_yet = sd_bus_error_has_name(&failure, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                               sd_bus_error_has_name(&failure, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    if (!not_there_yet || std::chrono::steady_clock::now() >= deadline) {
      if (error) *error = bus_error_text(&failure, r);
      sd_bus_error_free(&failure);
      return HandOver::no_answer;
    }
    sd_bus_error_free(&failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kelo::platform
