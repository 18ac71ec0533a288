// The program as it lives in the tray for months, measured from outside like any other process:
//
// 1. Wake-ups: the voluntary context switches of every thread (/proc/PID/task/*/status) over a minute, with
//    the window hidden and shown, beside `wish` hidden, showing a window, and showing one that redraws a
//    countdown line once a second, all five in the same minute.
// 2. Memory that comes back: the resident set (/proc/PID/smaps_rollup) of the real program idle before a
//    backup of many small files, idle after it, and after further runs over the same (unchanged) files.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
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

std::vector<std::string> base_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("APPDATA=", 0) && v.rfind("XDG_CONFIG_HOME=", 0) && v.rfind("KELO_", 0) &&
        v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0))
      env.push_back(v);
  }
  return env;
}

// The program's environment: an application folder of its own, an update server that answers nothing, no
// session bus (no tray, no keyring: the token key goes to the key file), and a start with --silent that
// never gives up waiting for a notification area, so that the window stays hidden.
std::vector<std::string> program_env(const fs::path& root) {
  std::vector<std::string> env = base_env();
  env.push_back("APPDATA=" + (root / "appdata").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("KELO_UPDATE_URL=http://127.0.0.1:9/version.json");
  env.push_back("KELO_TRAY_WAIT_MS=100000000");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  env.push_back("TZ=UTC");
  return env;
}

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

void wakeups(const fs::path& program, const fs::path& scratch, int seconds) {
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
      spawn({program.string(), "--silent"}, program_env(scratch / "hidden"), scratch / "hidden.txt"));
  pids.push_back(spawn({"/usr/bin/wish", hidden_tcl.string()}, base_env()));
  pids.push_back(spawn({program.string()}, program_env(scratch / "shown"), scratch / "shown.txt"));
  pids.push_back(spawn({"/usr/bin/wish", shown_tcl.string()}, base_env()));
  pids.push_back(spawn({"/usr/bin/wish", countdown_tcl.string()}, base_env()));
  // Past start-up: the first run's moment (3 s), the update check and the network library's unloading.
  std::this_thread::sleep_for(10s);
  const auto w = count_wakeups(pids, seconds);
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

// Waits until the program's threads are back to `idle` for a second and a half (a run's thread and the
// network library's unloader have ended). False after `limit`.
bool wait_idle(pid_t pid, std::size_t idle, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  auto quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    if (thread_count(pid) > idle) quiet_since = Clock::now();
    if (Clock::now() - quiet_since >= 1500ms) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits for a run's thread to appear. False after `limit`.
bool wait_run(pid_t pid, std::size_t idle, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (thread_count(pid) > idle) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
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

int memory(StandInProcess& google, const fs::path& program, const fs::path& scratch, int files,
           int runs_after) {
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

  std::vector<std::string> env = program_env(root);
  env.push_back("KELO_DRIVE_API_ROOT=" + google.base_url());
  const pid_t pid = spawn({program.string(), "--silent"}, env, root / "output.txt");
  // The first run comes 3 s after start, over the still empty folder; then the program idles.
  std::this_thread::sleep_for(9s);
  const std::size_t idle = thread_count(pid);
  const auto before = rollup(pid);
  const auto maps_before = mappings(pid);
  fs::remove(folder);
  fs::rename(staging, folder);
  const auto started = Clock::now();
  bool ok = wait_run(pid, idle, 60s) && wait_idle(pid, idle, 3600s);
  const double run_s = ms_since(started) / 1000.0;
  const std::size_t stored = google.file_count();
  std::this_thread::sleep_for(2s);
  const auto after = rollup(pid);
  const auto maps_after = mappings(pid);
  std::vector<std::map<std::string, long>> later, later_maps;
  for (int i = 0; ok && i < runs_after; ++i) {
    ok = wait_run(pid, idle, 120s) && wait_idle(pid, idle, 3600s);
    std::this_thread::sleep_for(2s);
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
    std::printf("  idle after run %zu over the same files: RSS %.1f MiB, %+.1f MiB\n", i + 2,
                mib(later[i].at("Rss")), mib(later[i].at("Rss") - before.at("Rss")));
    print_growth(i == 0 ? maps_after : later_maps[i - 1], later_maps[i]);
  }
  if (!ok || stored < static_cast<std::size_t>(files)) {
    std::printf("  the runs did not finish as expected; the program said:\n%s\n", output.c_str());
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
  wakeups(program, scratch.path(), seconds);
  return memory(google, program, scratch.path(), files, runs_after);
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::main_of("bench_idle", kelo::bench::run, argc, argv);
}
