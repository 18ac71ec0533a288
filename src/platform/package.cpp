// dpkg and dpkg-query, asked as programs: the package database is theirs to read.
#include "platform/package.h"

#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kelo::platform {
namespace {

// Runs outside programs with a time limit and reads answers out of what they print. The dpkg
// queries go through run_tool, which gathers both output streams until they close or the deadline
// passes, and then pick the text apart. A tool that cannot be started arrives as an exception, a
// failed one as a non-zero status; the two lookups turn both into an empty answer, while
// dpkg_architecture throws. Opening a file for the desktop uses start_and_wait instead, which
// keeps no output and may leave its child running.
constexpr std::chrono::seconds DPKG_LIMIT{30};

// Owns one descriptor, with -1 for none. It cannot be copied, since two owners would close the
// same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps the destructor from closing it again after an early reset, when
    // it may already belong to another open file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Text of nothing but blanks gives an empty string; " amd64\n" has begin 1 and end 5, so five
// characters are kept.
std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// Starts argv (PATH searched) in a session of its own with the standard streams on /dev/null, and waits up
// to `limit` for it: its exit code, -1 when it could not be started, or nothing while it still runs (it
// is then left running and reaped when it ends).
std::optional<int> start_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = spawn_program(argv, actions, true, true, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // With WNOHANG the result is 0 while the child runs. The child is looked at before the clock,
    // so even a limit of zero gets one check.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The child outlives this call, so a detached thread waits for it; otherwise it would stay a
  // zombie once it ended.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, int fd3) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Each pair gets its owners at once, so that a throw further down closes it.
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // A copy above the standard numbers, so that making it the child's 3 is always a real dup2.
  Fd fd3_copy(fd3 >= 0 ? ::fcntl(fd3, F_DUPFD_CLOEXEC, 10) : -1);
  if (fd3 >= 0 && fd3_copy.get() < 0) throw std::runtime_error(std::string("dup: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (fd3_copy.get() >= 0) posix_spawn_file_actions_adddup2(&actions, fd3_copy.get(), 3);
  // Actions run in the order they were added: closing earlier would take away the pipe ends before
  // they are duplicated. With an fd3 the closing starts at 4 to spare the child's 3.
  posix_spawn_file_actions_addclosefrom_np(&actions, fd3_copy.get() >= 0 ? 4 : 3);
  pid_t pid = 0;
  const int rc = spawn_program(argv, actions, true, false, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("Cannot start " + argv[0] + ": " + std::strerror(rc));
  // While this process holds a write end, the read end never reports end of file and the loop
  // below would run to its deadline.
  out_write.reset();
  err_write.reset();
  fd3_copy.reset();

  ToolResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    // Worked out anew each turn, so a tool that keeps printing cannot stretch the limit. The cast
    // drops fractions: 0.6 ms left counts as 0 and ends the run.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll skips a negative descriptor, so a finished stream drops out. Both are watched together
    // because a child blocked on one full pipe would never finish the other.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed or signalled tool keeps the default -1, though the output gathered so far is still
  // returned.
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> packages_owning(const fs::path& file) {
  std::vector<std::string> owners;
  ToolResult answer;
  try {
    answer = run_tool({"dpkg-query", "-S", file.string()}, DPKG_LIMIT);
  } catch (const std::exception&) {
    return owners;  // no dpkg on this system: nothing is a package's
  }
  if (answer.status != 0) return owners;
  // "pkg1, pkg2: /path" (a diversion line starts with "diversion by"; it names no owner).
  std::istringstream lines(answer.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("diversion ", 0) == 0) continue;
    auto colon = line.find(": ");
    // dpkg-query -S searches by pattern and may list other paths, so only an exact match counts.
    // In "a:amd64, b: /x" the first ": " is the one after b, and the names come out as "a" and
    // "b".
    if (colon == std::string::npos || line.substr(colon + 2) != file.string()) continue;
    std::istringstream names(line.substr(0, colon));
    for (std::string name; std::getline(names, name, ',');) {
      name = trimmed(name);
      // A multi-arch package is named "pkg:arch".
      auto arch = name.find(':');
      if (arch != std::string::npos) name.erase(arch);
      if (!name.empty()) owners.push_back(name);
    }
  }
  return owners;
}

std::string dpkg_architecture() {
  ToolResult answer;
  try {
    answer = run_tool({"dpkg", "--print-architecture"}, DPKG_LIMIT);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot tell this machine's architecture: ") + e.what());
  }
  std::string arch = trimmed(answer.out);
  if (answer.status != 0 || arch.empty())
    throw std::runtime_error("Cannot tell this machine's architecture: " + trimmed(answer.err));
  return arch;
}

std::optional<fs::path> package_program(const std::string& package, const std::string& program) {
  ToolResult answer;
  try {
    answer = run_tool({"dpkg-query", "-L", package}, DPKG_LIMIT);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (answer.status != 0) return std::nullopt;
  // The leading slash makes the directory and the name match whole: "/usr/bin/foo" fits "foo", but
  // "/usr/sbin/foo" and "/usr/bin/xfoo" do not.
  const std::string ending = "/bin/" + program;
  std::istringstream lines(answer.out);
  for (std::string line; std::getline(lines, line);) {
    // The length is tested first because the unsigned subtraction would wrap on a shorter line.
    if (line.size() < ending.size() || line.compare(line.size() - ending.size(), ending.size(), ending) != 0)
      continue;
    std::error_code ec;
    if (fs::is_regular_file(line, ec)) return fs::path(line);
  }
  return std::nullopt;
}

bool open_with_desktop(const fs::path& file) {
  const std::string path = fs::absolute(file).string();
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"gio", "open", path}, std::vector<std::string>{"xdg-open", path}}) {
    std::optional<int> status = start_and_wait(argv, std::chrono::seconds(10));
    // No status means the handler is still running, which counts as success; -1 or another
    // non-zero status moves on to the next program.
    if (!status || *status == 0) return true;
  }
  return false;
}

}  // namespace kelo::platform
