// Programs a test starts and watches from outside, as a user or a desktop would: a child process with an
// environment of its own, and a helper daemon (an X server, a bus) that says when it is ready.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelo::testing {

// Changes to the caller's environment: a value sets the variable, nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

// A program started without a shell in a process group of its own, stdin from /dev/null, stdout and stderr
// into `output` (emptied first). The destructor kills the whole group if it is still running. `fd3`, when
// given, becomes the child's descriptor 3.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& env, const std::filesystem::path& output,
        const std::filesystem::path& cwd = {}, int fd3 = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nothing while it runs.
  std::optional<int> status();
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_group(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A helper program that writes one line to its descriptor 3 once it takes clients (Xvfb -displayfd 3,
// dbus-daemon --print-address=3), with the caller's environment and its output in a log of its own. It is
// ended with SIGTERM, so that it cleans up after itself (Xvfb removes its lock file), and killed when that
// takes more than a few seconds.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& argv);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // What it wrote, without the newline.
  const std::string& line() const { return line_; }

 private:
  TempDir scratch_;
  std::unique_ptr<Child> child_;
  std::string line_;
};

}  // namespace kelo::testing
