// Shared set-up of the sync benchmarks: the stand-in in a process of its own with a valid token, the
// application folder in a temporary folder, and a UI thread that runs what a sync run posts (a plain queue,
// or the real Tk window when a display is there).
#pragma once

#include <fcntl.h>
#include <httplib.h>  // before any X11 header
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "backup/history.h"
#include "backup/sync_run.h"
#include "drive/folder_resolver.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "store/store.h"

extern char** environ;

namespace kelo::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts `argv` with the environment `env`, its input from /dev/null and both of its outputs to `output`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& output = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// A session bus of the bench's own, as every desktop session has one: dbus-daemon forks into the
// background after it printed its address and process id, and is ended with the bench.
class SessionBus {
 public:
  SessionBus() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon",       "--session",     "--fork",
                          "--print-address=1", "--print-pid=1", nullptr};
    pid_t starter = -1;
    const int rc = posix_spawnp(&starter, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (rc == 0) {
      char buffer[512];
      ssize_t n;
      while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
      waitpid(starter, nullptr, 0);
    }
    close(out[0]);
    std::istringstream lines(text);
    std::getline(lines, address_);
    lines >> daemon_;
    if (rc != 0 || address_.empty() || daemon_ <= 0) throw std::runtime_error("cannot start dbus-daemon");
  }
  ~SessionBus() { kill(daemon_, SIGTERM); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t daemon_ = -1;
};

// A benchmark's main: `run`'s exit code, or 1 with `name` and the reason on stderr when it throws.
inline int main_of(const char* name, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A folder under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The UI thread of the benchmark: runs posted calls in order and notes when the summary arrives.
class QueueUi {
 public:
  QueueUi() : thread_([this] { loop(); }) {}
  ~QueueUi() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  void update_ui(int pct, const std::string& text, const std::string& color) {
    // What the window would keep: the last values.
    pct_ = pct;
    text_ = text;
    color_ = color;
    ++messages_;
  }
  void reset_buttons() { reset_.store(true); }
  void wait_reset() {
    while (!reset_.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    reset_.store(false);
  }
  std::string last_text() const { return text_; }
  long messages() const { return messages_; }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty() && done_) return;
      std::deque<std::function<void()>> batch;
      batch.swap(queue_);
      lock.unlock();
      for (auto& fn : batch) fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool done_ = false;
  std::atomic<bool> reset_{false};
  int pct_ = 0;
  std::string text_, color_;
  long messages_ = 0;
  std::thread thread_;
};

inline constexpr const char* BENCH_TOKEN = "ya29.bench-token";

// The stand-in in a child process of its own, so that the figures of this process are the program's alone.
// Made before this process starts any thread. Commands go down a pipe, one byte each: 'n' answers the
// number of requests and of files stored since the last 'r', 'r' clears the request log, 'q' ends it.
class StandInProcess {
 public:
  StandInProcess() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    base_url_ = "http://127.0.0.1:" + std::to_string(read_number());
  }
  ~StandInProcess() {
    command('q');
    close(to_child_);
    close(from_child_);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& base_url() const { return base_url_; }
  std::size_t request_count() {
    command('n');
    return read_number();
  }
  std::size_t file_count() {
    command('f');
    return read_number();
  }
  void clear_request_log() {
    command('r');
    read_number();
  }

 private:
  static void serve(int in, int out) {
    fake::FakeGoogle google;
    fake::FakeDrive drive(google);
    drive.set_keep_content(false);
    // Google answers at once; without this the stand-in's header and body writes wait for delayed ACKs.
    google.server().set_tcp_nodelay(true);
    google.tokens().add(BENCH_TOKEN, std::chrono::hours(2));
    google.start();
    answer(out, static_cast<std::size_t>(google.port()));
    char c;
    while (read(in, &c, 1) == 1 && c != 'q') {
      if (c == 'n') answer(out, google.request_log().size());
      if (c == 'f') answer(out, drive.file_count());
      if (c == 'r') {
        google.clear_request_log();
        answer(out, 0);
      }
    }
    google.stop();
  }
  static void answer(int out, std::size_t value) {
    const std::string line = std::to_string(value) + "\n";
    if (write(out, line.data(), line.size()) < 0) _exit(1);
  }
  void command(char c) {
    if (write(to_child_, &c, 1) != 1) throw std::runtime_error("stand-in gone");
  }
  std::size_t read_number() {
    std::string line;
    char c;
    while (read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) throw std::runtime_error("stand-in gone");
    return std::stoul(line);
  }
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string base_url_;
};

// The application folder with a plain-JSON token file that the stand-in accepts.
struct Stage {
  Stage(const std::filesystem::path& root, std::string base_url) : base_url(std::move(base_url)) {
    setenv("APPDATA", (root / "appdata").c_str(), 1);
    account::CredentialRecord record;
    record.token = BENCH_TOKEN;
    record.refresh_token = "1//bench";
    record.token_uri = this->base_url + "/token";
    record.client_id = "bench.apps.googleusercontent.com";
    record.client_secret = "bench-secret";
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) +
                    std::chrono::hours(2);
    store::get_appdata_dir();
    std::ofstream(store::token_file()) << account::record_to_json(record).dump();
  }

  backup::SyncContext context(const std::string& folder, QueueUi& ui) {
    backup::SyncContext ctx;
    ctx.is_running = &running;
    ctx.is_paused = &paused;
    ctx.folder_path = [folder] { return folder; };
    ctx.post = [&ui](std::function<void()> fn) { ui.post(std::move(fn)); };
    ctx.update_ui = [&ui](int pct, const std::string& text, const std::string& color) {
      ui.update_ui(pct, text, color);
    };
    ctx.error_box = [](const std::string& title, const std::string& message) {
      std::printf("%s: %s\n", title.c_str(), message.c_str());
    };
    ctx.reset_buttons = [&ui] { ui.reset_buttons(); };
    ctx.token_path = store::token_file();
    ctx.api_root = base_url;
    return ctx;
  }

  std::string base_url;
  std::atomic<bool> running{true};
  std::atomic<bool> paused{false};
};

inline void write_small_file(const std::filesystem::path& path, std::size_t size, unsigned seed,
                             std::time_t mtime) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((seed * 2654435761u + i * 40503u) >> 7);
  std::ofstream(path, std::ios::binary) << bytes;
  timespec times[2] = {{mtime, 0}, {mtime, 123000000}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace kelo::bench
