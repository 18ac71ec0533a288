// Start-up and idle footprint of the program beside a bare Tk window (`wish` showing a 600x740 window), in
// the same run on the same X server: the time from exec to the main window being mapped (watched on the
// server), and the resident and proportional set sizes (/proc/PID/smaps_rollup) once the process idles.
// The baseline the start-up is held to is wish drawing a window of the program's make: each round starts
// the three one after the other (the program and that window in turns first), and the program's time over
// that window's in the same round is a ratio of its own; the median of those ratios is printed, with the
// medians of each, the program's largest mappings and which of the libraries it loads on demand are mapped.
// Every process gets a session bus of the bench's own, as in a desktop session (the program's tray and
// single-instance name use it at once), with no notification area on it.
//
//   bench_startup [rounds] [program]     (needs DISPLAY and dbus-daemon; defaults 15, ../kelo-driftkeep)
#include "bench_common.h"  // before the X11 headers (httplib)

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
using kelo::bench::SessionBus;

constexpr const char* kTitle = "Kelo Driftkeep Pro (v2.7)";
constexpr const char* kWishTitle = "bench wish";
constexpr const char* kLikeTitle = "bench wish window";

// A second baseline: plain Tk drawing a window of the program's make (the same theme, fonts, emoji texts,
// logo and kinds of widgets), so that the cost of Tk drawing such a window shows apart from the program's.
constexpr const char* kLikeScript = R"tcl(
wm title . {bench wish window}
wm geometry . 600x740
. configure -bg #e9ecef
ttk::style theme use clam
foreach {n s w} {f22b 22 bold f11 11 normal f10 10 normal f10b 10 bold f9 9 normal f9b 9 bold f8 8 normal} {
  font create $n -family {Segoe UI} -size $s -weight $w
}
frame .card -bg white -highlightbackground #dee2e6 -highlightthickness 1
pack .card -fill both -expand 1 -padx 25 -pady 25
catch {
  image create photo full -file $logo
  image create photo logo
  logo copy full -subsample 2 2
  image delete full
  label .card.logo -image logo -bg white
  pack .card.logo -pady {20 5}
}
label .card.title -text {Kelo Driftkeep} -font f22b -bg white -fg #212529
label .card.sub -text {Automated Drive Backup System} -font f10 -bg white -fg #6c757d
pack .card.title .card.sub
frame .card.acc -bg #f8f9fa
pack .card.acc -fill x -padx 20 -pady 10 -ipady 8
label .card.acc.l -text {Checking Account...} -font f10b -bg #f8f9fa
button .card.acc.b -text {Login / Logout} -font f9b -bg #0d6efd -fg white -relief flat
pack .card.acc.l -side left -padx 15
pack .card.acc.b -side right -padx 15
label .card.fl -text {Target Backup Folder:} -font f10b -bg white
pack .card.fl -anchor w -padx 20
frame .card.row -bg white
pack .card.row -fill x -padx 20
entry .card.row.e -font f10 -relief solid -bd 1
button .card.row.b -text "\U1F4C1 Browse" -font f9b -bg #6c757d -fg white -relief flat
pack .card.row.e -side left -fill x -expand 1 -ipady 5
pack .card.row.b -side right
frame .card.iv -bg white
pack .card.iv -fill x -padx 20 -pady 10
label .card.iv.l -text "\u23F1\uFE0F Auto-Sync Interval:" -font f10b -bg white
ttk::combobox .card.iv.c -values {{15 Minutes} {30 Minutes} {1 Hour} {6 Hours}} -font f9 -state readonly -width 15
.card.iv.c set {1 Hour}
pack .card.iv.l .card.iv.c -side left -padx 5
label .card.st -text {Ready to sync...} -font f11 -bg white -fg #6c757d
ttk::progressbar .card.pr -orient horizontal -length 480 -mode determinate
label .card.pc -text 0% -font f10b -bg white -fg #adb5bd
pack .card.st .card.pr .card.pc -pady 5
frame .card.bt -bg white
pack .card.bt -pady 10
set c 0
foreach {t bg} [list "\U1F504 Force Sync Now" #198754 "\u23F8 Pause" #ffc107 "\u23EF Resume" #17a2b8] {
  button .card.bt.b$c -text $t -font f10b -bg $bg -fg white -relief flat -pady 5
  grid .card.bt.b$c -row 0 -column $c -padx 8
  incr c
}
label .card.tm -text {Preparing Auto-Sync...} -font f10b -bg white -fg #0dcaf0
pack .card.tm -pady 5
frame .foot -bg #e9ecef
pack .foot -side bottom -fill x -pady 10 -before .card
button .foot.a -text "\u2139\uFE0F About App" -font f9b -bg #e9ecef -fg #6c757d -relief flat -bd 0
button .foot.p -text "\U1F6E1\uFE0F Privacy & Security" -font f9b -bg #e9ecef -fg #6c757d -relief flat -bd 0
label .foot.c -text {Kelo Driftkeep Team | kelo-driftkeep.example} -font f8 -bg #e9ecef -fg #adb5bd
pack .foot.a .foot.p -side left -padx 15
pack .foot.c -pady {10 0}
)tcl";
// How long a process is left alone after its window appeared before its memory is read: the program's
// start-up work (tray, update check) is done by then, and the network library it used is unloaded two
// seconds after its last use.
constexpr auto kSettle = std::chrono::milliseconds(4000);

// Loaded by the program only when it needs them.
constexpr const char* kOnDemand[] = {"libcurl.so", "libcrypto.so", "libssl.so", "libsecret-1.so"};

struct Sample {
  double map_ms = -1;
  long rss_kib = 0, pss_kib = 0;
  std::size_t libraries = 0;        // shared objects mapped
  std::set<std::string> on_demand;  // those of kOnDemand mapped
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
    for (const char* name : kOnDemand)
      if (std::any_of(libs.begin(), libs.end(), [&](const std::string& l) {
            return l.find(std::string("/") + name) != std::string::npos;
          }))
        s.on_demand.insert(name);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return s;
}

int run(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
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
  const fs::path like_script = scratch / "like.tcl";
  const fs::path logo = program.parent_path() / "assets" / "logo.png";
  std::ofstream(like_script) << "set logo {" << logo.string() << "}\n" << kLikeScript;

  // The program signed out, with no folder and an update server that answers nothing: as after
  // installation, and with nothing on the network. Every process is on the bench's session bus.
  const SessionBus bus;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("APPDATA=", 0) && v.rfind("XDG_CONFIG_HOME=", 0) && v.rfind("KELO_", 0) &&
        v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0))
      env.push_back(v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  std::vector<std::string> program_env = env;
  program_env.push_back("APPDATA=" + (scratch / "appdata").string());
  program_env.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
  program_env.push_back("KELO_UPDATE_URL=http://127.0.0.1:9/version.json");
  program_env.push_back("KELO_TRAY_WAIT_MS=600000");

  Watcher watcher;
  std::vector<double> wish_ms, prog_ms, wish_rss, prog_rss, wish_pss, prog_pss, wish_libs, prog_libs;
  std::vector<double> like_ms, like_rss, like_pss;  // wish with a window of the program's make
  std::vector<double> like_ratios;                  // the program's time over that window's, each round
  std::map<std::string, int> on_demand_rounds;      // rounds in which each on-demand library was mapped
  std::vector<std::pair<long, std::string>> mappings;
  bool failed = false;
  // One of each first, not counted: the files both need are in the page cache afterwards.
  measure(watcher, {"/usr/bin/wish", script.string()}, env, kWishTitle, nullptr);
  measure(watcher, {program.string()}, program_env, kTitle, nullptr);
  for (int i = 0; i < rounds; ++i) {
    const Sample w = measure(watcher, {"/usr/bin/wish", script.string()}, env, kWishTitle, nullptr);
    Sample p, l;
    if (i % 2 == 0) {
      p = measure(watcher, {program.string()}, program_env, kTitle, i == 0 ? &mappings : nullptr);
      l = measure(watcher, {"/usr/bin/wish", like_script.string()}, env, kLikeTitle, nullptr);
    } else {
      l = measure(watcher, {"/usr/bin/wish", like_script.string()}, env, kLikeTitle, nullptr);
      p = measure(watcher, {program.string()}, program_env, kTitle, nullptr);
    }
    if (l.map_ms >= 0) {
      like_ms.push_back(l.map_ms);
      like_rss.push_back(static_cast<double>(l.rss_kib));
      like_pss.push_back(static_cast<double>(l.pss_kib));
      if (p.map_ms >= 0) like_ratios.push_back(p.map_ms / l.map_ms);
    }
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
    for (const std::string& name : p.on_demand) ++on_demand_rounds[name];
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (prog_ms.empty()) return 1;

  const double wm = median(wish_ms), pm = median(prog_ms);
  std::printf("each process on a session bus of the bench's own (dbus-daemon, no notification area on it)\n");
  std::printf("exec to window mapped (median of %zu): wish %.1f ms, program %.1f ms = %.2fx wish\n",
              prog_ms.size(), wm, pm, pm / wm);
  if (!like_ms.empty()) {
    std::printf(
        "  wish drawing a window of the program's make: %.1f ms; the program over it, round by round: median "
        "%.2fx (goal: at most 1.00x)\n",
        median(like_ms), median(like_ratios));
  }
  std::printf("idle RSS: program %.1f MiB (goal: at most 20 MiB); wish %.1f MiB", median(prog_rss) / 1024,
              median(wish_rss) / 1024);
  if (!like_rss.empty()) std::printf(", wish drawing the program's window %.1f MiB", median(like_rss) / 1024);
  std::printf("\nidle PSS: program %.1f MiB; wish %.1f MiB", median(prog_pss) / 1024,
              median(wish_pss) / 1024);
  if (!like_pss.empty()) std::printf(", wish drawing the program's window %.1f MiB", median(like_pss) / 1024);
  std::printf(
      "\nshared objects mapped when idle: wish %.0f, program %.0f; of those the program loads on demand:",
      median(wish_libs), median(prog_libs));
  for (const char* name : kOnDemand)
    std::printf(" %s in %d of %zu rounds;", name, on_demand_rounds[name], prog_ms.size());
  std::printf("\n");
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
