// Linux stand-ins for the desktop services the program uses: its own path, the autostart entry, the
// browser and starting a downloaded program.
#include "platform/platform.h"

#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "util/console.h"
#include "util/env.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace kelo::platform {
namespace {

// Writes `bytes` as `path` through a temporary file, so that no partial entry is ever left behind: a
// truncated autostart entry would count as present and would never be repaired. Unless `replace`, only if
// no file of that name exists. False when the entry was not written.
bool write_entry(const fs::path& path, std::string_view bytes, bool replace) {
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 && util::write_all(fd, bytes);
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && replace) {
    ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  } else if (ok) {
    // link() publishes the whole file under its name and fails if one appeared meanwhile.
    ok = ::link(tmp.c_str(), path.c_str()) == 0 ||
         (errno != EEXIST &&
          ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0);
  }
  ::unlink(tmp.c_str());
  return ok;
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

// What a logon entry that is there says: the program it starts (TryExec, else the first word of Exec) and
// whether the user switched it off.
struct StartupEntry {
  std::optional<fs::path> program;
  bool hidden = false;
  bool autostart_disabled = false;
};

// A Desktop Entry string value with its escapes (\s \n \t \r \\) read.
std::string desktop_unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

// The first word of an Exec value (its string escapes already read): quoted by the Exec rules or plain.
std::string first_exec_word(const std::string& exec) {
  std::string word;
  std::size_t i = 0;
  if (!exec.empty() && exec[0] == '"') {
    for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      word += exec[i];
      if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    }
    return word;
  }
  while (i < exec.size() && exec[i] != ' ') word += exec[i++];
  return word;
}

StartupEntry read_startup_entry(const fs::path& path) {
  StartupEntry entry;
  const std::optional<std::string> text = util::read_file(path);
  if (!text) return entry;
  std::string group, exec, try_exec;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '[') {
      group = std::string(line);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (group != "[Desktop Entry]" || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Exec") exec = desktop_unescape(value);
    if (key == "TryExec") try_exec = desktop_unescape(value);
    if (key == "Hidden") entry.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") entry.autostart_disabled = value == "false";
  }
  const std::string program = try_exec.empty() ? first_exec_word(exec) : try_exec;
  if (!program.empty()) entry.program = fs::path(program);
  return entry;
}

// Starts argv[0] (no shell) and reaps it from a detached thread so that no zombie is left behind.
// `on_failure`, when set, is called on that thread if the program ends with a non-zero status or a signal.
void spawn(const std::vector<std::string>& argv, bool search_path, bool new_session,
           std::function<void()> on_failure = {}) {
  // The child gets only the standard streams, never our sockets or open files.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = spawn_program(argv, actions, search_path, new_session, pid);
  posix_spawn_file_actions_destroy(&actions);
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

void add_to_startup(const fs::path& exe, const std::function<bool(const fs::path&)>& packaged) {
  try {
    const fs::path entry = autostart_file();
    std::error_code ec;
    // Anything under that name, even a broken link, counts as present.
    const bool present = fs::symlink_status(entry, ec).type() != fs::file_type::not_found;
    StartupEntry old;
    if (present) {
      // The installed package's program takes over an entry of a clone or another install once that
      // program is gone or is not the package's; any other entry is the user's and stays as it is.
      if (!packaged || !packaged(exe)) return;
      old = read_startup_entry(entry);
      if (old.program && packaged(*old.program) && ::access(old.program->c_str(), X_OK) == 0) return;
    }
    // The config folder and its autostart folder are made private when they are missing, as the base
    // directory rules ask, so that no other user can plant a logon entry in them.
    if (!util::make_private_folders(entry.parent_path())) return;
    // TryExec lets a desktop skip the entry once that program is gone (uninstalled, or a removed clone).
    const std::string path = fs::absolute(exe).string();
    std::string text =
        "[Desktop Entry]\nType=Application\nName=Kelo Driftkeep\nExec=" + desktop_exec_quote(path) +
        " --silent\nTryExec=" + desktop_string(path) +
        "\nX-GNOME-Autostart-enabled=" + (old.autostart_disabled ? "false" : "true") + "\n";
    // The user's way of switching the logon start off goes along.
    if (old.hidden) text += "Hidden=true\n";
    if (write_entry(entry, text, present) && present)
      util::console_line("startup",
                         "The logon entry now starts " + path + " instead of " +
                             (old.program ? old.program->string() : std::string("an unknown program")));
  } catch (const std::exception&) {
    // Logon start is a convenience; the program runs without it.
  }
}

bool installed_package_file(const fs::path& file) {
  return package_holds(PACKAGE_FILE_LISTS, file);
}

bool package_holds(const fs::path& lists, const fs::path& file) {
  std::error_code ec;
  const fs::path wanted = fs::weakly_canonical(file, ec);
  if (ec) return false;
  // One path a line; the package is of one architecture, so its list carries no ":arch" in its name.
  const std::optional<std::string> text = util::read_file(lists / "kelo-driftkeep.list");
  if (!text) return false;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const fs::path listed = text->substr(at, end - at);
    at = end + 1;
    if (listed.filename() != wanted.filename()) continue;
    if (listed == wanted || fs::weakly_canonical(listed, ec) == wanted) return true;
  }
  return false;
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
