// Small helpers shared by the tests: a temporary folder, environment overrides, polling with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the object. setenv is not safe
// while another thread reads the environment (curl reads its proxy variables on every transfer, GLib and
// Tcl read theirs): make it before the test starts a thread (declare it before fakes that serve on one)
// and let it end after they have ended.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback TCP port the OS gave this object and nothing listens on: the socket is bound, so no other
// program takes the port while the object lives, but it never listens, so every connection is refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP connection to `port` on 127.0.0.1: its socket, or -1 when the connection was refused.
int connect_loopback(int port);

// The program's log, opened in a folder of the object's own for its life, so that a test can search what
// went there as it searches the console (for secrets, say). Closed again at the end.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string text() const;

 private:
  TempDir dir_;
};

// Polls `done` every few milliseconds, running `pump` (for example the Tcl event loop) in between,
// until it returns true or `timeout` passes. Returns the last value of `done`.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
              const std::function<void()>& pump = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Runs a program (no shell) and returns its exit status; output goes to `output` when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace kelo::testing
