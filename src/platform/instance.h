// One program per application folder: an advisory lock on a file in that folder (the kernel drops it when
// the process ends, however it ends), and a method on the session bus through which a second start asks
// the running program to show its window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelo::platform {

// "instance.lock" in the application folder.
inline constexpr const char* INSTANCE_LOCK_FILE = "instance.lock";

// An exclusive flock() on one file, held for the object's life. Not inherited by programs started later.
class InstanceLock {
 public:
  // Takes the lock on `path` (created with mode 0600 when missing). nullopt when another process holds it;
  // throws std::runtime_error when the file cannot be opened or locked for another reason.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& path);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The session-bus name of the program that runs on application folder `app_dir`, its own for each folder:
// "org.kelo.Driftkeep.Folder_" and 16 hex digits of the folder's path.
std::string instance_bus_name(const std::filesystem::path& app_dir);

// What a launcher hands a program it starts, in its environment: the startup-notification id
// (DESKTOP_STARTUP_ID, X11) or else the activation token (XDG_ACTIVATION_TOKEN, Wayland), through which
// the window manager lets the window that the user's launch meant come forward. Both are taken out of the
// environment, so that the programs this one starts (the browser, the installed update) cannot take them up.
// Empty when the launcher gave none.
std::string take_startup_id();

// Offers Activate(a{sv} platform_data) and ShowWindow() (object /org/kelo/Driftkeep, interface
// org.kelo.Driftkeep.Instance) under `bus_name` on a connection and a thread of its own; `show` runs on that
// thread for every call, with the caller's startup id ("desktop-startup-id", else "activation-token" in the
// platform data; empty for ShowWindow or none). Without a session bus it offers nothing and says nothing
// (the tray reports the missing bus).
class InstanceService {
 public:
  InstanceService(std::string bus_name, std::function<void(const std::string& startup_id)> show);
  ~InstanceService();
  InstanceService(const InstanceService&) = delete;
  InstanceService& operator=(const InstanceService&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class HandOver {
  shown,      // the running program took the call
  no_bus,     // no session bus to ask it on
  no_answer,  // no program answered under that name within the time given
};
// Asks the program that owns `bus_name` to show its window, handing over this start's `startup_id` (see
// take_startup_id) when there is one; a program of an older version, which knows only ShowWindow, is asked
// that way. A program that holds the lock but has not taken its name yet (it is still starting) is asked
// again until `timeout`. `*error` gets the reason for anything but `shown`.
HandOver ask_to_show_window(const std::string& bus_name, std::chrono::milliseconds timeout,
                            std::string* error, const std::string& startup_id = {});

}  // namespace kelo::platform
