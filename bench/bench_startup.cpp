// Start-up and idle footprint of the program beside a bare Tk window (`wish` showing a 600x740 window), in
// the same run on the same X server: the time from exec to the main window being mapped (watched on the
// server), and the resident and proportional set sizes (/proc/PID/smaps_rollup) once the process idles.
// Rounds alternate between the two; medians are printed, with the program's largest mappings.
//
//   bench_startup [rounds] [program]     (needs DISPLAY; default program: ../kelo-driftkeep)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Kelo Driftkeep Pro (v2.7)";
constexpr const char* kWishTitle = "bench wish";
// How long a process is left alone after its window appeared before its memory is read: the program's
// start-up work (tray, update check) is done by then, and the network library it used is unloaded two
// seconds after its last use.
constexpr auto kSettle = std::chrono::milliseconds(4000);

struct Sample {
  double map_ms = -1;
  long rss_kib = 0, pss_kib = 0;
  std::size_t libraries = 0;  // shared objects mapped
  bool curl = false;          // libcurl among them
};

// The shared objects `pid` has mapped.
std::set<std::string> libraries(pid_t pid) {
  std::set<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      out.insert(line.substr(slash));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::map<std::string, long> rollup(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    long kib = 0;
    if (words >> key >> kib && key.back() == ':') out[key.substr(0, key.size() - 1)] = kib;
  }
  return out;
}

// The mappings of `pid` by resident size, grouped by what they map (file or [heap], [stack], anonymous).
std::vector<std::pair<long, std::string>> largest_mappings(pid_t pid, std::size_t count) {
  std::map<std::string, std::pair<long, long>> by_name;  // rss, pss
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, name;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      continue;
    }
    std::istringstream words(line);
    std::string key;
    long kib = 0;
    if (!(words >> key >> kib)) continue;
    if (key == "Rss:") by_name[name].first += kib;
    if (key == "Pss:") by_name[name].second += kib;
  }
  std::vector<std::pair<long, std::string>> out;
  for (const auto& [n, sizes] : by_name)
    out.push_back({sizes.first, n + " (PSS " + std::to_string(sizes.second) + " KiB)"});
  std::sort(out.rbegin(), out.rend());
  if (out.size() > count) out.resize(count);
  return out;
}

std::string window_name(Display* display, Window window) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display, window, &name) && name) out = name;
  if (name) XFree(name);
  return out;
}

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

class Watcher {
 public:
  Watcher() : display_(XOpenDisplay(nullptr)) {
    if (!display_) throw std::runtime_error("cannot open the display (DISPLAY unset?)");
    XSetErrorHandler(ignore_errors);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
  }
  ~Watcher() { XCloseDisplay(display_); }

  // Drops what came before.
  void drain() {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
    }
  }

  // Waits for a top-level window titled `title` to be mapped; false after `timeout`.
  bool wait_mapped(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MapNotify && window_name(display_, e.xmap.window) == title) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  Display* display_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

Sample measure(Watcher& watcher, const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& title, std::vector<std::pair<long, std::string>>* mappings) {
  Sample s;
  watcher.drain();
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env);
  if (watcher.wait_mapped(title, std::chrono::seconds(20))) {
    s.map_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(kSettle);
    const auto r = rollup(pid);
    s.rss_kib = r.count("Rss") ? r.at("Rss") : 0;
    s.pss_kib = r.count("Pss") ? r.at("Pss") : 0;
    if (mappings) *mappings = largest_mappings(pid, 14);
    const auto libs = libraries(pid);
    s.libraries = libs.size();
    s.curl = std::any_of(libs.begin(), libs.end(),
                         [](const std::string& l) { return l.find("/libcurl.so") != std::string::npos; });
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return s;
}

int run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path program = argc > 2
                               ? fs::path(argv[2])
                               : fs::read_symlink("/proc/self/exe").parent_path() / ".." / "kelo-driftkeep";
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_startup needs an X server (DISPLAY)\n");
    return 2;
  }

  char pattern[] = "/tmp/kelo-bench-start-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  const fs::path scratch = pattern;
  const fs::path script = scratch / "window.tcl";
  std::ofstream(script) << "wm title . {" << kWishTitle << "}\nwm geometry . 600x740\n";

  // The program signed out, with no folder and an update server that answers nothing: as after
  // installation, and with nothing on the network.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("APPDATA=", 0) && v.rfind("XDG_CONFIG_HOME=", 0) && v.rfind("KELO_", 0)) env.push_back(v);
  }
  std::vector<std::string> program_env = env;
  program_env.push_back("APPDATA=" + (scratch / "appdata").string());
  program_env.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
  program_env.push_back("KELO_UPDATE_URL=http://127.0.0.1:9/version.json");
  program_env.push_back("KELO_TRAY_WAIT_MS=600000");

  Watcher watcher;
  std::vector<double> wish_ms, prog_ms, wish_rss, prog_rss, wish_pss, prog_pss, wish_libs, prog_libs;
  int curl_rounds = 0;
  std::vector<std::pair<long, std::string>> mappings;
  bool failed = false;
  // One of each first, not counted: the files both need are in the page cache afterwards.
  measure(watcher, {"/usr/bin/wish", script.string()}, env, kWishTitle, nullptr);
  measure(watcher, {program.string()}, program_env, kTitle, nullptr);
  for (int i = 0; i < rounds; ++i) {
    const Sample w = measure(watcher, {"/usr/bin/wish", script.string()}, env, kWishTitle, nullptr);
    const Sample p = measure(watcher, {program.string()}, program_env, kTitle, i == 0 ? &mappings : nullptr);
    if (w.map_ms < 0 || p.map_ms < 0) {
      std::printf("round %d: a window never appeared (wish %.0f ms, program %.0f ms)\n", i, w.map_ms,
                  p.map_ms);
      failed = true;
      continue;
    }
    wish_ms.push_back(w.map_ms);
    prog_ms.push_back(p.map_ms);
    wish_rss.push_back(static_cast<double>(w.rss_kib));
    prog_rss.push_back(static_cast<double>(p.rss_kib));
    wish_pss.push_back(static_cast<double>(w.pss_kib));
    prog_pss.push_back(static_cast<double>(p.pss_kib));
    wish_libs.push_back(static_cast<double>(w.libraries));
    prog_libs.push_back(static_cast<double>(p.libraries));
    if (p.curl) ++curl_rounds;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (prog_ms.empty()) return 1;

  const double wm = median(wish_ms), pm = median(prog_ms);
  std::printf(
      "exec to window mapped (median of %zu): wish %.1f ms, program %.1f ms = %.2fx wish (goal <= 1.25x)\n",
      prog_ms.size(), wm, pm, pm / wm);
  std::printf("idle RSS: wish %.1f MiB, program %.1f MiB (goal <= 18 MiB)\n", median(wish_rss) / 1024,
              median(prog_rss) / 1024);
  std::printf("idle PSS: wish %.1f MiB, program %.1f MiB (goal <= 6.5 MiB)\n", median(wish_pss) / 1024,
              median(prog_pss) / 1024);
  std::printf(
      "shared objects mapped when idle: wish %.0f, program %.0f (libcurl still mapped in %d of %zu rounds)\n",
      median(wish_libs), median(prog_libs), curl_rounds, prog_ms.size());
  std::printf("the program's largest mappings by RSS (KiB):\n");
  for (const auto& [kib, name] : mappings) std::printf("  %6ld  %s\n", kib, name.c_str());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_startup: %s\n", e.what());
    return 1;
  }
}
