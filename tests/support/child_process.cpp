/*
 * Runs programs under posix_spawnp, each leading a process group of its own, and ends them through
 * that group. Child builds the argument and environment arrays, spawns, and throws if the start
 * fails. Its status() collects the exit without blocking and remembers it, and wait_exit() and
 * both destructors build on that. Daemon passes its child the write end of a pipe as descriptor 3
 * and does not finish constructing until a whole line has come back.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Drops each variable named in `changes` before adding the ones with a value, so a replaced name
// does not appear twice.
std::vector<std::string> environment_with(const Environment& changes) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    auto eq = v.find('=');
    if (eq != std::string::npos && changes.count(v.substr(0, eq))) continue;
    vars.push_back(std::move(v));
  }
  for (const auto& [name, value] : changes)
    if (value) vars.push_back(name + "=" + *value);
  return vars;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Environment& env,
             const std::filesystem::path& output, const std::filesystem::path& cwd, int fd3) {
  std::vector<std::string> vars = environment_with(env);
  std::vector<char*> envp;
  // These pointers reach into the strings in `vars`, which must therefore not change or go away
  // before the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added: a relative `output` is resolved before the
  // change to `cwd`, and descriptor 2 copies 1 once that is the log.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The copy made by dup2 loses close-on-exec, so it survives into the program.
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid, which is why signalling -pid_ reaches the child and its
  // descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  int rc = posix_spawnp(&pid_, cargs[0], &actions, &attr, cargs.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  if (!status()) {
    kill_group(SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else {
    // The leader is gone; whatever it left behind in its group goes too.
    ::kill(-pid_, SIGKILL);
  }
}

std::optional<int> Child::status() {
  if (status_) return status_;
  int st = 0;
  // A child can be reaped only once, hence the stored result. Death by SIGKILL (9) gives 137.
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status();
}

void Child::kill_group(int signal) {
  ::kill(-pid_, signal);
}

Daemon::Daemon(const std::vector<std::string>& argv) {
  const auto log = scratch_ / "log.txt";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    child_ = std::make_unique<Child>(argv, Environment{}, log, std::filesystem::path(), fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With the parent's copy closed, read() returns 0 if the daemon dies early, instead of waiting
  // out the deadline.
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line_.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line_.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (line_.find('\n') == std::string::npos)
    throw std::runtime_error(argv[0] + " did not say it was ready: " + read_file(log));
  line_.resize(line_.find('\n'));
}

Daemon::~Daemon() {
  if (child_->status()) return;
  child_->kill_group(SIGTERM);
  // If it outlasts this wait, destroying child_ kills the group.
  child_->wait_exit(std::chrono::seconds(5));
}

}  // namespace kelo::testing
