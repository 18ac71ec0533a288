// The real program's run over a folder of unchanged files with a complete history, measured from outside
// the program, against a plain C loop that lists the folder with readdir and stats every file (goal: the
// run at most 2x the loop), at 50,000 and 200,000 files by default.
//
// The program (../kelo-driftkeep beside this benchmark, or the one BENCH_SCAN_PROGRAM names) runs with an
// application folder of its own, the local Drive stand-in (in a child process) and a run every few seconds.
// A run is the life of the thread the program starts for it, from its first appearance in
// /proc/PID/task to its end: the credentials, the top folder asked of the stand-in, the history, the
// listing and every file's stat and lookup, the messages to the window and the memory handed back. The
// C loop runs between the program's runs, so that both meet the same caches and the same load.
//
// The program runs hidden in the tray (--silent) and with its window shown, one after the other. Exits
// non-zero when a run did not end as a run over unchanged files ends (no upload, no error on the console).
//
//   bench_scan [files ...] (needs DISPLAY; BENCH_SCAN_RUNS=N runs per program, 5 by default;
//                           BENCH_SCAN_OUTPUT=1 prints what the program wrote on its console)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include "bench_common.h"

extern char** environ;

namespace kelo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// The baseline: a plain C loop that lists the folder with readdir and stats every entry by its path. With
// `at`, by its name in the open folder (fstatat), as the program asks.
double c_loop(const fs::path& folder, std::size_t expected, bool at = false) {
  const auto start = Clock::now();
  std::size_t n = 0;
  DIR* dir = opendir(folder.c_str());
  char path[4096];
  while (const dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (at) {
      if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) ++n;
      continue;
    }
    std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), entry->d_name);
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  if (dir) closedir(dir);
  const double ms = ms_since(start);
  if (n != expected) std::printf("the C loop saw %zu files\n", n);
  return ms;
}

// The program's environment: an application folder of its own, an update server that answers nothing, the
// stand-in for Drive, no session bus (no tray, no keyring: the token key goes to the key file), and a start
// with --silent that never gives up waiting for a notification area, so that the window stays hidden.
std::vector<std::string> program_env(const fs::path& root, const std::string& drive) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("APPDATA=", 0) && v.rfind("XDG_CONFIG_HOME=", 0) && v.rfind("XDG_STATE_HOME=", 0) &&
        v.rfind("KELO_", 0) && v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0))
      env.push_back(v);
  }
  env.push_back("APPDATA=" + (root / "appdata").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_STATE_HOME=" + (root / "state").string());
  env.push_back("KELO_UPDATE_URL=http://127.0.0.1:9/version.json");
  env.push_back("KELO_TRAY_WAIT_MS=100000000");
  env.push_back("KELO_DRIVE_API_ROOT=" + drive);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  env.push_back("TZ=UTC");
  return env;
}

// The program's threads by id.
std::set<long> threads(pid_t pid) {
  std::set<long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') out.insert(std::strtol(entry->d_name, nullptr, 10));
    closedir(d);
  }
  return out;
}

bool alive(pid_t pid, long tid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One program with the folder and its complete history, running every few seconds.
class Program {
 public:
  Program(const fs::path& binary, const fs::path& root, const fs::path& folder, const std::string& drive,
          bool shown)
      : root_(root) {
    const fs::path appdata = root / "appdata" / "Kelo_Driftkeep";
    fs::create_directories(appdata);
    // A run every few seconds after the last one ends: time for the C loop between two runs.
    std::ofstream(appdata / "kelo_settings.json")
        << store::dump_json(store::Json{{"folder_path", folder.string()}, {"sync_interval", kInterval}});
    account::CredentialRecord record;
    record.token = BENCH_TOKEN;
    record.refresh_token = "1//bench";
    record.token_uri = drive + "/token";
    record.client_id = "bench.apps.googleusercontent.com";
    record.client_secret = "bench-secret";
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) +
                    std::chrono::hours(2);
    std::ofstream(appdata / "token.json") << account::record_to_json(record).dump();
    // A complete history, written the way the program writes it.
    std::string text = "{";
    for (const auto& name : backup::list_backup_files(folder)) {
      const std::string key = backup::file_key(folder.string(), name);
      if (text.size() > 1) text += ", ";
      text += store::dump_json(store::Json(key)) + ": " +
              store::dump_json(store::Json(backup::modification_time(key)));
    }
    text += "}";
    history_ = appdata / "sync_history.json";
    store::write_file_atomic(history_, text);
    history_text_ = text;
    std::vector<std::string> argv{binary.string()};
    if (!shown) argv.push_back("--silent");
    pid_ = spawn(argv, program_env(root, drive), root / "output.txt");
    // Started up and idle: the window drawn, the scheduler counting towards the first run.
    std::this_thread::sleep_for(1500ms);
    idle_ = threads(pid_);
  }
  ~Program() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  static constexpr int kInterval = 6;

  pid_t pid() const { return pid_; }

  // Waits for the next run and times it, in milliseconds; negative when none came or it did not end.
  double next_run() {
    const auto until = Clock::now() + std::chrono::seconds(kInterval + 30);
    long tid = -1;
    Clock::time_point start;
    while (tid < 0 && Clock::now() < until) {
      for (long t : threads(pid_)) {
        if (!idle_.count(t)) {
          // The run's thread comes before any other the run makes (the network library's unloader).
          start = Clock::now();
          tid = t;
          break;
        }
      }
      if (tid < 0) std::this_thread::sleep_for(50us);
    }
    if (tid < 0) return -1;
    while (alive(pid_, tid) && Clock::now() < until) std::this_thread::sleep_for(50us);
    const double ms = ms_since(start);
    if (alive(pid_, tid)) return -1;
    // Until the network library's unloader has gone too: the next run begins from the same idle.
    const std::size_t before = idle_.size();
    const auto quiet = Clock::now() + 10s;
    while (threads(pid_).size() > before && Clock::now() < quiet) std::this_thread::sleep_for(5ms);
    idle_ = threads(pid_);
    return ms;
  }

  std::string output() const { return slurp(root_ / "output.txt"); }

  // What a run over unchanged files leaves: no line of the run or the history on the console, the
  // history as it was.
  std::string trouble() const {
    std::string out;
    std::istringstream console(slurp(root_ / "output.txt"));
    for (std::string line; std::getline(console, line);)
      if (line.rfind("[sync]", 0) == 0 || line.rfind("[history]", 0) == 0) out += line + "\n";
    if (slurp(history_) != history_text_) out += "\nthe history changed";
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) out += "\nthe program ended";
    return out;
  }

 private:
  fs::path root_;
  fs::path history_;
  std::string history_text_;
  pid_t pid_ = -1;
  std::set<long> idle_;
};

struct Series {
  std::vector<double> runs, loops, ratios, at_loops;
};

void print(const char* what, const Series& s) {
  std::vector<double> r = s.ratios;
  std::sort(r.begin(), r.end());
  std::printf(
      "  %-22s run %7.1f ms (median of %zu), C loop %7.1f ms: %.2fx (goal <= 2x); ratios %.2f to %.2f:", what,
      median(s.runs), s.runs.size(), median(s.loops), median(s.ratios), r.front(), r.back());
  for (double x : s.ratios) std::printf(" %.2f", x);
  std::printf("\n  %-22s (a C loop with fstatat by name in the open folder: %.1f ms, the run %.2fx that)\n",
              "", median(s.at_loops), median(s.runs) / median(s.at_loops));
}

int measure(const fs::path& binary, StandInProcess& drive, std::size_t count, int runs) {
  Scratch scratch;
  const fs::path folder = scratch.path() / "photos";
  fs::create_directories(folder);
  const std::time_t base = 1772712000;  // 2026-03-05 12:00 UTC
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%06zu.jpg", i);
    write_small_file(folder / name, 64, static_cast<unsigned>(i), base + static_cast<std::time_t>(i));
  }
  c_loop(folder, count);  // the folder in the caches
  std::printf("%zu files (load average %.2f at the start):\n", count, load_average());
  int failed = 0;
  for (const bool shown : {false, true}) {
    Program program(binary, scratch.path() / (shown ? "shown" : "hidden"), folder, drive.base_url(), shown);
    Series s;
    double first = -1;
    drive.clear_request_log();
    for (int i = 0; i <= runs; ++i) {
      const double ms = program.next_run();
      if (ms < 0) {
        std::printf("  a run did not come or did not end\n");
        ++failed;
        break;
      }
      // The first run in a new process loads what later ones find loaded.
      if (i == 0) {
        first = ms;
        continue;
      }
      // Between this run and the next, as the program idles.
      std::vector<double> loops;
      for (int k = 0; k < 3; ++k) loops.push_back(c_loop(folder, count));
      const double loop = median(loops);
      loops.clear();
      for (int k = 0; k < 3; ++k) loops.push_back(c_loop(folder, count, true));
      s.at_loops.push_back(median(loops));
      s.runs.push_back(ms);
      s.loops.push_back(loop);
      s.ratios.push_back(ms / loop);
    }
    const std::size_t requests = drive.request_count();
    if (std::getenv("BENCH_SCAN_OUTPUT")) std::printf("%s", program.output().c_str());
    if (const std::string trouble = program.trouble(); !trouble.empty()) {
      std::printf("  the program said:\n%s\n", trouble.c_str());
      ++failed;
    }
    if (s.runs.empty()) continue;
    print(shown ? "window shown:" : "hidden in the tray:", s);
    std::printf("  %-22s first run in the process %.1f ms; Drive requests %.1f a run\n", "", first,
                static_cast<double>(requests) / static_cast<double>(s.runs.size() + 1));
  }
  std::printf("  load average at the end %.2f\n", load_average());
  return failed;
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The stand-in is forked before this process starts any thread.
  StandInProcess drive;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {50000, 200000};
  const char* runs_env = std::getenv("BENCH_SCAN_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
  const char* program_env_value = std::getenv("BENCH_SCAN_PROGRAM");
  const fs::path binary = program_env_value
                              ? fs::path(program_env_value)
                              : fs::read_symlink("/proc/self/exe").parent_path() / ".." / "kelo-driftkeep";
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_scan needs an X server (DISPLAY)\n");
    return 2;
  }
  int failed = 0;
  for (std::size_t count : sizes) failed += measure(binary, drive, count, runs);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::main_of("bench_scan", kelo::bench::run, argc, argv);
}
