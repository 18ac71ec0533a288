// Linux stand-ins for the desktop services the program uses: its own path, the autostart entry, the
// browser and starting a downloaded program.
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <functional>
#include <thread>

#include "util/env.h"
#include "util/file.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kelo::platform {
namespace {

// Writes `bytes` as `path` only if no file of that name exists, and never leaves a partial entry behind:
// a truncated autostart entry would count as present and would never be repaired.
void write_new_file(const fs::path& path, std::string_view bytes) {
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0644) == 0 && util::write_all(fd, bytes);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // link() publishes the whole file under its name and fails if one appeared meanwhile.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  ::unlink(tmp.c_str());
}

// A value of the Desktop Entry string type (TryExec): backslash and control characters escaped, nothing
// else, since TryExec is a plain path and not a command line.
std::string desktop_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Starts argv[0] (no shell) and reaps it from a detached thread so that no zombie is left behind.
// `on_failure`, when set, is called on that thread if the program ends with a non-zero status or a signal.
void spawn(const std::vector<std::string>& argv, bool search_path, bool new_session,
           std::function<void()> on_failure = {}) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals this process ignores (a network library may ignore SIGPIPE) would stay ignored in the child.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // The child gets only the standard streams, never our sockets or open files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = search_path ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                             : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string message = "Cannot start " + argv[0] + ": " + std::strerror(rc);
    if (rc == ENOEXEC) message += " (not a program this system can run)";
    throw std::runtime_error(message);
  }
  std::thread([pid, on_failure = std::move(on_failure)] {
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const bool failed = reaped == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (failed && on_failure) on_failure();
  }).detach();
}

}  // namespace

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot find the program's own path: " + ec.message());
  return exe;
}

fs::path autostart_file() {
  fs::path config;
  if (const char* xdg = util::env_value("XDG_CONFIG_HOME"))
    config = xdg;
  else if (const char* home = util::env_value("HOME"))
    config = fs::path(home) / ".config";
  else
    throw std::runtime_error("Neither XDG_CONFIG_HOME nor HOME is set");
  return config / "autostart" / "Kelo_Driftkeep_Backup.desktop";
}

std::string desktop_exec_quote(const std::string& arg) {
  // Two layers: the Exec rules put a backslash before " ` $ and \ inside double quotes, and "%" becomes
  // "%%"; then the string-value rules of the file double every backslash and spell out control characters.
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

void add_to_startup(const fs::path& exe) {
  try {
    const fs::path entry = autostart_file();
    std::error_code ec;
    // Anything under that name, even a broken link, counts as present.
    if (fs::symlink_status(entry, ec).type() != fs::file_type::not_found) return;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return;
    // TryExec lets a desktop skip the entry once that program is gone (uninstalled, or a removed clone).
    const std::string path = fs::absolute(exe).string();
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=Kelo Driftkeep\nExec=" + desktop_exec_quote(path) +
        " --silent\nTryExec=" + desktop_string(path) + "\nX-GNOME-Autostart-enabled=true\n";
    write_new_file(entry, text);
  } catch (const std::exception&) {
    // Logon start is a convenience; the program runs without it.
  }
}

void open_browser(const std::string& url, std::function<void()> on_failure) {
  const char* browser = util::env_value("BROWSER");
  spawn({browser ? browser : "xdg-open", url}, /*search_path=*/true, /*new_session=*/false,
        std::move(on_failure));
}

void spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  spawn(argv, /*search_path=*/false, /*new_session=*/true);
}

}  // namespace kelo::platform
