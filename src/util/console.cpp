#include "util/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "util/env.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace kelo::util {
namespace {

struct Log {
  std::mutex mutex;  // held for every line: standard output and the log get the lines in one order
  int fd = -1;
  fs::path file;
  std::uintmax_t limit = LOG_LIMIT;
};

Log& log_state() {
  static Log log;
  return log;
}

int open_log_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // A log left readable by others from elsewhere is closed up; one that is not a plain file is not used.
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0)
    err = errno;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

// Called with the mutex held before a line of `size` bytes is written: a log that would grow past its limit
// becomes "<log>.1" and a new one begins. Another program on the same log (a second start) may have done so
// already; its new file is then simply taken up.
void rotate_if_full(Log& log, std::size_t size) {
  struct stat open_st {
  }, named_st{};
  if (::fstat(log.fd, &open_st) != 0) return;
  const bool renamed = ::stat(log.file.c_str(), &named_st) != 0 || named_st.st_ino != open_st.st_ino ||
                       named_st.st_dev != open_st.st_dev;
  if (!renamed) {
    if (static_cast<std::uintmax_t>(open_st.st_size) + size <= log.limit || open_st.st_size == 0) return;
    fs::path older = log.file;
    older += ".1";
    if (::rename(log.file.c_str(), older.c_str()) != 0) return;  // the log goes on growing rather than stop
  }
  const int fd = open_log_file(log.file);
  if (fd < 0) return;
  ::close(log.fd);
  log.fd = fd;
}

// The local date and time with its offset from UTC, as the log's lines begin.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[40];
  if (!::localtime_r(&now, &local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z ", &local) == 0)
    return "? ";
  return text;
}

}  // namespace

void console_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  Log& log = log_state();
  std::lock_guard lock(log.mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (log.fd < 0) return;
  const std::string entry = timestamp() + line;
  rotate_if_full(log, entry.size());
  write_all(log.fd, entry);  // a full disk costs the log a line, never the program its work
}

std::optional<fs::path> default_log_file() {
  fs::path state;
  const char* xdg = env_value("XDG_STATE_HOME");
  // The base directory rules: a relative path in the variable is not to be used.
  if (xdg && xdg[0] == '/')
    state = xdg;
  else if (const char* home = env_value("HOME"))
    state = fs::path(home) / ".local" / "state";
  else
    return std::nullopt;
  return state / "kelo-driftkeep" / "kelo-driftkeep.log";
}

bool open_log(const fs::path& file, std::string* error, std::uintmax_t limit) {
  const auto failed = [&](const std::string& what, int err) {
    if (error) *error = what + " " + file.parent_path().string() + ": " + std::strerror(err);
    return false;
  };
  const fs::path dir = file.parent_path();
  if (!make_private_folders(dir)) return failed("Cannot create the log's folder", errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return failed("Cannot close up the log's folder", errno);
  const int fd = open_log_file(file);
  if (fd < 0) {
    const int err = errno;
    if (error) *error = "Cannot open the log " + file.string() + ": " + std::strerror(err);
    return false;
  }
  Log& log = log_state();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) ::close(log.fd);
  log.fd = fd;
  log.file = file;
  log.limit = limit;
  return true;
}

void close_log() {
  Log& log = log_state();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
}

}  // namespace kelo::util
