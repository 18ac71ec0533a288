// The program as it lives in the tray for months, measured from outside like any other process:
//
// 1. Wake-ups: the voluntary context switches of every thread (/proc/PID/task/*/status) over a minute, with
//    the window hidden and shown, beside `wish` hidden, showing a window, and showing one that redraws a
//    countdown line once a second, all five in the same minute.
// 2. Memory that comes back: the resident set (/proc/PID/smaps_rollup) of the real program idle before a
//    backup of many small files, idle after it, and after further runs over the same (unchanged) files.
//
// Every process is on a session bus of the bench's own with a notification area on it, as on a desktop:
// gtk-sni-tray's status-notifier-watcher and its standalone tray as the host. The bus has no keyring, so the
// program keeps its token key in the key file. Both programs' icons must be listed by the watcher before
// anything is measured.
//
// A run of the program is seen by its thread: /proc/PID/task is read every 2 ms from the moment the
// program starts, and the program counts as idle once no thread has come or gone for a few seconds. A run
// is the first thread that was not there when idle nor in an earlier run; it ends when that thread does,
// and the program is idle again once every thread that came during the run (the history's writer, the
// network library's unloader) has gone.
//
// BENCH_IDLE_HOLD=N keeps the program idle for N more seconds after the last run (printing its process id),
// to look at it with other tools.
//
//   bench_idle [seconds] [files] [runs after] [program]   (needs DISPLAY; defaults 60, 200000, 3,
//                                                           ../kelo-driftkeep)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

extern char** environ;

namespace kelo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void end(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Thread id -> (name, voluntary context switches so far).
std::map<std::string, std::pair<std::string, long>> switches(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::istringstream status(slurp(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        out[task.path().filename()] = {name, std::stol(line.substr(24))};
    }
  }
  return out;
}

// CPU time used so far (user + system), in milliseconds.
double cpu_ms(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<std::string, long> rollup(pid_t pid) {
  std::map<std::string, long> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::stol(line.substr(colon + 1));
  }
  return out;
}

// The bench's environment without the program's own variables, on `bus`.
std::vector<std::string> base_env(const std::string& bus) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("APPDATA=", 0) && v.rfind("XDG_CONFIG_HOME=", 0) && v.rfind("KELO_", 0) &&
        v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0))
      env.push_back(v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  return env;
}

// The program's environment: an application folder of its own and an update server that answers nothing,
// on the bench's bus.
std::vector<std::string> program_env(const std::string& bus, const fs::path& root) {
  std::vector<std::string> env = base_env(bus);
  env.push_back("APPDATA=" + (root / "appdata").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("KELO_UPDATE_URL=http://127.0.0.1:9/version.json");
  env.push_back("TZ=UTC");
  return env;
}

// What `command` printed, run by the shell with the bench's bus as the session bus.
std::string shell_output(const std::string& bus, const std::string& command) {
  const std::string line = "DBUS_SESSION_BUS_ADDRESS='" + bus + "' " + command + " 2>/dev/null";
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string watcher_property(const std::string& bus, const std::string& name) {
  return shell_output(bus,
                      "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                      "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                      "org.kde.StatusNotifierWatcher " +
                          name);
}

template <class Done>
bool wait_for(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The bench's session bus with a notification area on it: the watcher, and the standalone tray as its
// host, each with a home of its own under `scratch`.
class NotificationArea {
 public:
  NotificationArea(const SessionBus& bus, const fs::path& scratch) : bus_(bus.address()) {
    const fs::path home = scratch / "tray-home";
    fs::create_directories(home);
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_, "HOME=" + home.string(),
                                    "NO_AT_BRIDGE=1"};
    if (const char* display = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + display);
    for (const char* name : {"PATH", "XAUTHORITY"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    watcher_ = spawn({"/usr/bin/status-notifier-watcher"}, env, scratch / "watcher.log");
    if (!wait_for([&] { return watcher_property(bus_, "IsStatusNotifierHostRegistered").size() > 0; }, 20s))
      throw std::runtime_error("status-notifier-watcher did not come on the bus: " +
                               slurp(scratch / "watcher.log"));
    host_ = spawn({"/usr/bin/gtk-sni-tray-standalone"}, env, scratch / "host.log");
    if (!wait_for(
            [&] {
              return watcher_property(bus_, "IsStatusNotifierHostRegistered").find("true") !=
                     std::string::npos;
            },
            20s))
      throw std::runtime_error("gtk-sni-tray-standalone did not register as the host: " +
                               slurp(scratch / "host.log"));
  }
  ~NotificationArea() {
    end(host_);
    end(watcher_);
  }
  NotificationArea(const NotificationArea&) = delete;
  NotificationArea& operator=(const NotificationArea&) = delete;

  // Waits until the watcher lists the icon of the program `pid`; throws with what it lists if it does not.
  void wait_icon(pid_t pid, const fs::path& output) const {
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    std::string listed;
    if (wait_for(
            [&] {
              listed = watcher_property(bus_, "RegisteredStatusNotifierItems");
              return listed.find(item) != std::string::npos;
            },
            30s))
      return;
    throw std::runtime_error("the watcher does not list the icon of " + std::to_string(pid) + " (it lists " +
                             listed + "); the program said: " + slurp(output));
  }

 private:
  std::string bus_;
  pid_t watcher_ = -1, host_ = -1;
};

// The threads of a process as they come and go: /proc/PID/task read every 2 ms on a thread of the bench,
// from the moment the watch is made. Each thread seen gets a number of its own, in the order they came (a
// thread id may come back for a later thread). A thread that lives less than 2 ms may be missed; a run of
// the program lives far longer.
class ThreadWatch {
 public:
  struct Thread {
    long tid = 0;
    std::string name;
    Clock::time_point came, went;
    bool gone = false;
  };

  explicit ThreadWatch(pid_t pid) : pid_(pid), started_(Clock::now()), last_change_(started_) {
    poll();
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stop_) {
        lock.unlock();
        poll();
        lock.lock();
        wake_.wait_for(lock, 2ms, [this] { return stop_; });
      }
    });
  }
  ~ThreadWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;

  // Waits until at least `after` has passed since the start of the watch and no thread has come or gone
  // for `quiet`; the threads then. Empty after `limit`.
  std::optional<std::set<long>> wait_settled(std::chrono::milliseconds after, std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (now - started_ >= after && now - last_change_ >= quiet) {
          std::set<long> out;
          for (const auto& [tid, seen] : live_) out.insert(seen);
          return out;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The thread that came first of those not in `known`, waiting for one up to `limit`.
  std::optional<long> wait_new(const std::set<long>& known, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
      for (const auto& [seen, t] : threads_)  // in the order they came
        if (!known.count(seen)) return seen;
      if (Clock::now() >= deadline) return std::nullopt;
      wake_.wait_until(lock, deadline);
    }
  }

  // Waits until every thread in `threads` has gone; false after `limit`.
  bool wait_gone(const std::set<long>& threads, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [&] {
      return std::all_of(threads.begin(), threads.end(), [&](long seen) { return threads_.at(seen).gone; });
    });
  }

  // Every thread seen so far that is not in `known`.
  std::set<long> others(const std::set<long>& known) {
    std::lock_guard lock(mutex_);
    std::set<long> out;
    for (const auto& [seen, t] : threads_)
      if (!known.count(seen)) out.insert(seen);
    return out;
  }

  Thread thread(long seen) {
    std::lock_guard lock(mutex_);
    return threads_.at(seen);
  }
  double seconds_since_start(Clock::time_point t) const {
    return std::chrono::duration<double>(t - started_).count();
  }

  // "name (tid), ..." of `threads`, with whether each has gone.
  std::string describe(const std::set<long>& threads) {
    std::lock_guard lock(mutex_);
    std::string out;
    for (long seen : threads) {
      const Thread& t = threads_.at(seen);
      out +=
          (out.empty() ? "" : ", ") + t.name + " (" + std::to_string(t.tid) + (t.gone ? ", gone" : "") + ")";
    }
    return out.empty() ? "none" : out;
  }

 private:
  void poll() {
    std::set<long> now;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      now.insert(std::stol(it->path().filename().string()));
    const auto when = Clock::now();
    std::vector<std::pair<long, std::string>> came;
    {
      std::lock_guard lock(mutex_);
      for (long tid : now)
        if (!live_.count(tid)) came.emplace_back(tid, std::string());
    }
    for (auto& [tid, name] : came) {
      name = slurp("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
    }
    bool changed = !came.empty();
    {
      std::lock_guard lock(mutex_);
      for (auto it = live_.begin(); it != live_.end();) {
        if (now.count(it->first)) {
          ++it;
          continue;
        }
        threads_.at(it->second).gone = true;
        threads_.at(it->second).went = when;
        it = live_.erase(it);
        changed = true;
      }
      for (const auto& [tid, name] : came) {
        const long seen = next_++;
        threads_[seen] = Thread{tid, name, when, {}, false};
        live_[tid] = seen;
      }
      if (changed) last_change_ = when;
    }
    if (changed) wake_.notify_all();
  }

  const pid_t pid_;
  const Clock::time_point started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<long, Thread> threads_;  // by the number each got when it came
  std::map<long, long> live_;       // thread id -> number, of those there at the last reading
  long next_ = 0;
  Clock::time_point last_change_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// Past start-up: the first run's moment (3 s after start), the update check and the network library's
// unloading (2 s after its last use); then nothing comes or goes for 4 s.
constexpr auto kStartUp = 8s;
constexpr auto kQuiet = 4s;

struct Wakeups {
  double per_second = 0;
  double cpu_ms_per_minute = 0;
  std::vector<std::pair<double, std::string>> threads;  // per second, "name (tid)"
};

// Samples the processes over the same `seconds`.
std::vector<Wakeups> count_wakeups(const std::vector<pid_t>& pids, int seconds) {
  std::vector<std::map<std::string, std::pair<std::string, long>>> before;
  std::vector<double> cpu_before;
  for (pid_t pid : pids) {
    before.push_back(switches(pid));
    cpu_before.push_back(cpu_ms(pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<Wakeups> out;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    Wakeups w;
    for (const auto& [tid, after] : switches(pids[i])) {
      const auto was = before[i].find(tid);
      const long n = after.second - (was == before[i].end() ? 0 : was->second.second);
      w.per_second += static_cast<double>(n) / seconds;
      w.threads.emplace_back(static_cast<double>(n) / seconds, after.first + " (" + tid + ")");
    }
    w.cpu_ms_per_minute = (cpu_ms(pids[i]) - cpu_before[i]) * 60.0 / seconds;
    std::sort(w.threads.rbegin(), w.threads.rend());
    out.push_back(w);
  }
  return out;
}

void wakeups(const std::string& bus, const NotificationArea& tray, const fs::path& program,
             const fs::path& scratch, int seconds) {
  const fs::path hidden_tcl = scratch / "hidden.tcl";
  const fs::path shown_tcl = scratch / "shown.tcl";
  std::ofstream(hidden_tcl) << "wm withdraw .\n";
  const fs::path countdown_tcl = scratch / "countdown.tcl";
  std::ofstream(shown_tcl) << "wm title . {bench wish}\nwm geometry . 600x740\n";
  // The same window drawing a countdown line once a second, each redraw at the next whole second, as the
  // program draws its own.
  std::ofstream(countdown_tcl)
      << "wm title . {bench wish countdown}\nwm geometry . 600x740\n"
         "label .l -font {{Segoe UI} 10 bold} -fg #0dcaf0 -bg white\npack .l\nset left 3600\n"
         "proc tick {} {\n  global left\n  .l configure -text \"Next Auto-Sync in: [expr {$left / 60}]:"
         "[format %02d [expr {$left % 60}]] mins\"\n  incr left -1\n"
         "  after [expr {1000 - [clock milliseconds] % 1000}] tick\n}\ntick\n";
  std::vector<pid_t> pids;
  pids.push_back(
      spawn({program.string(), "--silent"}, program_env(bus, scratch / "hidden"), scratch / "hidden.txt"));
  std::optional<ThreadWatch> hidden_threads;
  hidden_threads.emplace(pids.back());
  pids.push_back(spawn({"/usr/bin/wish", hidden_tcl.string()}, base_env(bus)));
  pids.push_back(spawn({program.string()}, program_env(bus, scratch / "shown"), scratch / "shown.txt"));
  std::optional<ThreadWatch> shown_threads;
  shown_threads.emplace(pids.back());
  pids.push_back(spawn({"/usr/bin/wish", shown_tcl.string()}, base_env(bus)));
  pids.push_back(spawn({"/usr/bin/wish", countdown_tcl.string()}, base_env(bus)));
  tray.wait_icon(pids[0], scratch / "hidden.txt");
  tray.wait_icon(pids[2], scratch / "shown.txt");
  for (auto* watch : {&hidden_threads, &shown_threads})
    if (!(*watch)->wait_settled(kStartUp, kQuiet, 120s))
      throw std::runtime_error("the program's threads kept coming and going for two minutes after start");
  // Nothing of the bench's polls while it counts.
  hidden_threads.reset();
  shown_threads.reset();
  const auto w = count_wakeups(pids, seconds);
  std::printf(
      "every process on a session bus of the bench's own with a notification area (status-notifier-watcher, "
      "gtk-sni-tray-standalone); both programs' icons listed by the watcher; no keyring on the bus, so the "
      "program keeps its token key in the key file\n");
  for (pid_t pid : pids) {
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      throw std::runtime_error("a process ended early: " + slurp(scratch / "hidden.txt") +
                               slurp(scratch / "shown.txt"));
    end(pid);
  }
  std::printf("wake-ups over %d s (voluntary context switches of every thread, a second):\n", seconds);
  std::printf("  hidden in the tray: program %.2f/s, wish %.2f/s (goal: at most one every few seconds)\n",
              w[0].per_second, w[1].per_second);
  std::printf("  window shown:       program %.2f/s, wish %.2f/s (goal: about one a second, the countdown)\n",
              w[2].per_second, w[3].per_second);
  std::printf("  wish drawing a countdown line once a second: %.2f/s; the program is %.2fx that\n",
              w[4].per_second, w[4].per_second > 0 ? w[2].per_second / w[4].per_second : 0.0);
  std::printf("  CPU a minute: program hidden %.1f ms, shown %.1f ms; wish hidden %.1f ms, shown %.1f ms\n",
              w[0].cpu_ms_per_minute, w[2].cpu_ms_per_minute, w[1].cpu_ms_per_minute, w[3].cpu_ms_per_minute);
  for (int which : {0, 2, 4}) {
    std::printf("  %s, by thread:", which == 0   ? "program hidden"
                                    : which == 2 ? "program shown"
                                                 : "wish countdown");
    for (const auto& [rate, name] : w[which].threads)
      if (rate > 0) std::printf(" %s %.2f/s", name.c_str(), rate);
    std::printf("\n");
  }
}

// The resident KiB of each mapping ("start-end name").
std::map<std::string, long> mappings(pid_t pid) {
  std::map<std::string, long> out;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(':') > line.find('-')) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, name;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      current = range + " " + (name.empty() ? "[anon]" : name);
    } else if (line.rfind("Rss:", 0) == 0) {
      out[current] = std::stol(line.substr(4));
    }
  }
  return out;
}

// The mappings whose resident size changed most between two readings.
void print_growth(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  std::vector<std::pair<long, std::string>> growth;
  for (const auto& [name, kib] : after) {
    const auto was = before.find(name);
    growth.emplace_back(kib - (was == before.end() ? 0 : was->second), name);
  }
  for (const auto& [name, kib] : before)
    if (!after.count(name)) growth.emplace_back(-kib, name);
  std::sort(growth.begin(), growth.end(),
            [](const auto& a, const auto& b) { return std::abs(a.first) > std::abs(b.first); });
  std::printf("  mappings that changed most (KiB):");
  for (std::size_t i = 0; i < growth.size() && i < 6 && growth[i].first != 0; ++i)
    std::printf(" %+ld %s;", growth[i].first, growth[i].second.c_str());
  std::printf("\n");
}

// The largest resident parts of the idle program, by what they map (a file, [heap], [anon]...).
void print_largest(const std::map<std::string, long>& maps, std::size_t count) {
  std::map<std::string, long> by_name;
  for (const auto& [key, kib] : maps) by_name[key.substr(key.find(' ') + 1)] += kib;
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [name, kib] : by_name) order.emplace_back(kib, name);
  std::sort(order.rbegin(), order.rend());
  std::printf("  largest parts idle (KiB):");
  for (std::size_t i = 0; i < order.size() && i < count; ++i)
    std::printf(" %ld %s;", order[i].first, order[i].second.substr(order[i].second.rfind('/') + 1).c_str());
  std::printf("\n");
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

int memory(StandInProcess& google, const std::string& bus, const NotificationArea& tray,
           const fs::path& program, const fs::path& scratch, int files, int runs_after) {
  const fs::path root = scratch / "memory";
  const fs::path appdata = root / "appdata" / "Kelo_Driftkeep";
  const fs::path folder = root / "folder";
  const fs::path staging = root / "staging";
  fs::create_directories(appdata);
  fs::create_directories(folder);
  fs::create_directories(staging);
  const std::time_t base = 1767225600;  // 1 January 2026
  for (int i = 0; i < files; ++i)
    write_small_file(staging / ("file_" + std::to_string(i) + ".txt"), 64 + i % 512, static_cast<unsigned>(i),
                     base + (i % 400) * 86400 + i % 86400);
  // A run every 20 s after the last one ends (a stored interval is counted as it stands).
  std::ofstream(appdata / "kelo_settings.json")
      << store::dump_json(store::Json{{"folder_path", folder.string()}, {"sync_interval", 20}});
  account::CredentialRecord record;
  record.token = BENCH_TOKEN;
  record.refresh_token = "1//bench";
  record.token_uri = google.base_url() + "/token";
  record.client_id = "bench.apps.googleusercontent.com";
  record.client_secret = "bench-secret";
  record.scopes = account::SCOPES;
  record.expiry =
      std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) + std::chrono::hours(2);
  std::ofstream(appdata / "token.json") << account::record_to_json(record).dump();

  std::vector<std::string> env = program_env(bus, root);
  env.push_back("KELO_DRIVE_API_ROOT=" + google.base_url());
  const pid_t pid = spawn({program.string(), "--silent"}, env, root / "output.txt");
  ThreadWatch threads(pid);
  tray.wait_icon(pid, root / "output.txt");
  // The first run comes 3 s after start, over the still empty folder; then the program idles.
  const auto idle = threads.wait_settled(kStartUp, kQuiet, 120s);
  if (!idle)
    throw std::runtime_error("the program's threads kept coming and going for two minutes after start");
  const double idle_at = threads.seconds_since_start(Clock::now());
  const std::size_t came_and_went = threads.others(*idle).size();
  const auto before = rollup(pid);
  const auto maps_before = mappings(pid);
  fs::remove(folder);
  fs::rename(staging, folder);
  const auto renamed = Clock::now();

  // Runs from here on: each the first thread that is neither one of the idle program's nor of an earlier
  // run, until it ends and every thread that came during it has gone as well.
  std::set<long> known = threads.others({});
  std::string failure;
  int run_number = 0;
  std::vector<std::string> runs_seen;
  struct Run {
    double seconds;
    bool before_filled;
  };
  const auto next_run = [&](std::chrono::milliseconds limit) -> std::optional<Run> {
    ++run_number;
    const auto seen = threads.wait_new(known, limit);
    if (!seen) {
      std::set<long> there;
      for (long t : threads.others({}))
        if (!threads.thread(t).gone) there.insert(t);
      failure = "run " + std::to_string(run_number) + " was not seen: no new thread of the program within " +
                std::to_string(limit.count() / 1000) + " s " +
                (run_number == 1 ? std::string("after the idle reading")
                                 : "after run " + std::to_string(run_number - 1) + " ended") +
                " (its threads now: " + threads.describe(there) + ")";
      return std::nullopt;
    }
    if (!threads.wait_gone({*seen}, 3600s)) {
      failure = "run " + std::to_string(run_number) + " (thread " +
                std::to_string(threads.thread(*seen).tid) + ") did not end within an hour";
      return std::nullopt;
    }
    const auto run = threads.thread(*seen);
    const std::set<long> came = threads.others(known);
    if (!threads.wait_gone(came, 30s))
      std::printf("  threads that came during run %d and stay: %s\n", run_number,
                  threads.describe(came).c_str());
    known.insert(came.begin(), came.end());
    runs_seen.push_back("run " + std::to_string(run_number) + " at " +
                        std::to_string(static_cast<int>(threads.seconds_since_start(run.came))) +
                        " s: thread " + std::to_string(run.tid) + " for " +
                        std::to_string(static_cast<int>(
                            std::chrono::duration<double, std::milli>(run.went - run.came).count())) +
                        " ms, " + std::to_string(came.size() - 1) + " more threads");
    std::this_thread::sleep_for(1s);
    return Run{std::chrono::duration<double>(run.went - run.came).count(), run.came < renamed};
  };
  // A run that began before the folder was filled (a loaded machine settles slowly) is not the first backup.
  std::optional<Run> first = next_run(60s);
  while (first && first->before_filled) {
    std::printf(
        "  a run over the empty folder ended after the idle reading; the next one is the first backup\n");
    --run_number;
    first = next_run(60s);
  }
  const double run_s = first ? first->seconds : 0;
  const std::size_t stored = google.file_count();
  const auto after = rollup(pid);
  const auto maps_after = mappings(pid);
  std::vector<std::map<std::string, long>> later, later_maps;
  std::vector<double> later_s;
  for (int i = 0; first && failure.empty() && i < runs_after; ++i) {
    const auto took = next_run(120s);
    if (!took) break;
    later_s.push_back(took->seconds);
    later.push_back(rollup(pid));
    later_maps.push_back(mappings(pid));
  }
  const std::string output = slurp(root / "output.txt");
  if (std::getenv("BENCH_IDLE_HOLD")) {
    std::printf("holding %d\n", pid);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(std::getenv("BENCH_IDLE_HOLD"))));
  }
  end(pid);

  std::printf("memory of the real program (RSS from smaps_rollup; %d files of 64-575 bytes):\n", files);
  std::printf(
      "  its icon listed by the watcher; idle %.1f s after start with %zu threads (%zu came and went "
      "during start-up: the first run, the update check, the network library's unloader)\n",
      idle_at, idle->size(), came_and_went);
  // No keyring answers on the bench's bus: the token key is kept in the key file beside the token.
  std::istringstream said(output);
  std::string token_line;
  for (std::string line; std::getline(said, line);)
    if (line.rfind("[token]", 0) == 0) token_line = line;
  std::printf("  token key: %s%s%s\n",
              fs::exists(appdata / "token.key") ? "in the key file (token.key)" : "no key file",
              token_line.empty() ? "" : "; the program said: ", token_line.c_str());
  std::printf("  idle before the first backup: RSS %.1f MiB (anonymous %.1f MiB; goal: at most 20 MiB)\n",
              mib(before.at("Rss")), mib(before.at("Anonymous")));
  print_largest(maps_before, 16);
  std::printf(
      "  idle after it (%.0f s, %zu files on the stand-in): RSS %.1f MiB (anonymous %.1f MiB), %+.1f MiB "
      "(goal: within 2 MiB)\n",
      run_s, stored, mib(after.at("Rss")), mib(after.at("Anonymous")),
      mib(after.at("Rss") - before.at("Rss")));
  print_growth(maps_before, maps_after);
  for (std::size_t i = 0; i < later.size(); ++i) {
    std::printf("  idle after run %zu over the same files (%.1f s): RSS %.1f MiB, %+.1f MiB\n", i + 2,
                later_s[i], mib(later[i].at("Rss")), mib(later[i].at("Rss") - before.at("Rss")));
    print_growth(i == 0 ? maps_after : later_maps[i - 1], later_maps[i]);
  }
  std::printf("  runs seen by their threads (seconds since start):");
  for (const std::string& r : runs_seen) std::printf(" %s;", r.c_str());
  std::printf("\n");
  if (failure.empty() && stored < static_cast<std::size_t>(files))
    failure = "the first backup ended with " + std::to_string(stored) + " of " + std::to_string(files) +
              " files on the stand-in";
  if (!failure.empty()) {
    std::printf("  the runs did not finish as expected: %s; the program said:\n%s\n", failure.c_str(),
                output.c_str());
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The stand-in is forked before this process starts any thread.
  StandInProcess google;
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200000;
  const int runs_after = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3;
  const fs::path program = argc > 4
                               ? fs::path(argv[4])
                               : fs::read_symlink("/proc/self/exe").parent_path() / ".." / "kelo-driftkeep";
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_idle needs an X server (DISPLAY)\n");
    return 2;
  }
  Scratch scratch;
  const SessionBus bus;
  const NotificationArea tray(bus, scratch.path());
  wakeups(bus.address(), tray, program, scratch.path(), seconds);
  return memory(google, bus.address(), tray, program, scratch.path(), files, runs_after);
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::main_of("bench_idle", kelo::bench::run, argc, argv);
}
