// The real program over hundreds of runs, as a laptop lives with it for months, measured from outside:
// a private X server, a private session bus with a notification area (and the test keyring when
// gnome-keyring-daemon is installed), and the local Google stand-in on 127.0.0.1 playing the faults of a
// real network between the runs: 5xx and 429 answers, Drive's rate limit, dropped requests and answers, a
// cut chunk of a large resumable upload, a large file rewritten while it is sent, an MD5 that does not
// match, an access token refused before it expires and a token endpoint that is busy, a file that turns
// into a pipe, and a network that goes away for a whole run or comes back in the middle of one. Between
// the runs small files are rewritten, added and removed, and a heartbeat file changes, so that every run
// sends something.
//
// Runs start the way a user's runs start: the stored interval (8 s here) and the notification area's
// "Sync Now" (dbusmenu), by turns; now and then a second start of the program brings the window back.
// Every box a failed run shows is answered and the window closed back into the tray, as a user would.
//
// After each run, once the program is idle again (its threads back to the idle count for 1.5 s), it
// samples the resident set (/proc/PID/smaps_rollup: Rss, Private_Dirty, Anonymous), the open descriptors,
// the threads and the mappings. It prints them every 25 runs, the growth per 100 runs, the first and last
// idle RSS and the least-squares slope, and at the end checks that Drive holds every local file as it is
// now (by MD5, in the day folder of its modification time).
//
//   bench_soak [runs] [program]      (defaults 300, ../kelo-driftkeep; needs Xvfb and dbus-daemon)
//
// BENCH_SOAK_LOG=FILE writes one line for each run there (what it met, how it began, its samples).
// BENCH_SOAK_HOLD=N keeps the program idle for N seconds after the last run (its process id is printed at
// the start), to look at it with other tools.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "desktop_session.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "fake_oauth.h"
#include "platform/version.h"
#include "store/store.h"
#include "test_support.h"
#include "tray_test_env.h"

namespace kelo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string MAIN_TITLE = std::string("Kelo Driftkeep Pro (v") + APP_VERSION + ")";
constexpr const char* ERROR_TITLE = "Google API Error";
constexpr int INTERVAL_S = 8;
constexpr int SMALL_FILES = 300;
constexpr std::size_t BIG_SIZE = 12u << 20;    // three chunks
constexpr std::time_t BASE_TIME = 1767225600;  // 1 January 2026, 00:00 UTC

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- The program seen from outside ----

struct Sample {
  int run = 0;
  long rss = 0, private_dirty = 0, anonymous = 0;  // KiB
  std::size_t fds = 0, threads = 0, mappings = 0;
};

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::set<long> thread_ids(pid_t pid) {
  std::set<long> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ids.insert(std::atol(it->path().filename().c_str()));
  return ids;
}

Sample sample(pid_t pid, int run) {
  Sample s;
  s.run = run;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream rollup(slurp(proc + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key == "Rss") s.rss = std::stol(line.substr(colon + 1));
    if (key == "Private_Dirty") s.private_dirty = std::stol(line.substr(colon + 1));
    if (key == "Anonymous") s.anonymous = std::stol(line.substr(colon + 1));
  }
  s.fds = entries_in(proc + "/fd");
  s.threads = entries_in(proc + "/task");
  std::istringstream maps(slurp(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) ++s.mappings;
  return s;
}

// ---- Local files ----

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 16);
  }
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes, std::time_t mtime) {
  const fs::path temporary = path.string() + ".new";
  std::ofstream(temporary, std::ios::binary) << bytes;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, temporary.c_str(), times, 0);
  fs::rename(temporary, path);
}

// Rewrites the file in place (same inode), as an editor that saves over the file does.
void rewrite_in_place(const fs::path& path, const std::string& bytes, std::time_t mtime) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string md5_of(const fs::path& path) {
  const std::string bytes = slurp(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// ---- The soak ----

// What one run meets, in a cycle of twenty; the last runs of the soak are plain.
enum class Scenario {
  plain,
  edits,
  server_errors,
  rate_limit,
  dropped,
  cut_chunk,
  token,
  changed_while_sent,
  outage,
  wrong_md5,
  pipe,
  outage_that_ends,
  many_new,
  big_update,
  edits_and_errors,
  edits_and_dropped,
};

constexpr Scenario CYCLE[20] = {
    Scenario::plain,
    Scenario::edits,
    Scenario::server_errors,
    Scenario::rate_limit,
    Scenario::dropped,
    Scenario::cut_chunk,
    Scenario::plain,
    Scenario::token,
    Scenario::changed_while_sent,
    Scenario::edits,
    Scenario::outage,
    Scenario::plain,
    Scenario::wrong_md5,
    Scenario::edits_and_errors,
    Scenario::pipe,
    Scenario::outage_that_ends,
    Scenario::many_new,
    Scenario::plain,
    Scenario::big_update,
    Scenario::edits_and_dropped,
};

const char* scenario_name(Scenario s) {
  switch (s) {
    case Scenario::plain:
      return "plain";
    case Scenario::edits:
      return "edits";
    case Scenario::server_errors:
      return "5xx";
    case Scenario::rate_limit:
      return "429/rate limit";
    case Scenario::dropped:
      return "dropped";
    case Scenario::cut_chunk:
      return "cut chunk";
    case Scenario::token:
      return "token";
    case Scenario::changed_while_sent:
      return "changed while sent";
    case Scenario::outage:
      return "outage";
    case Scenario::wrong_md5:
      return "wrong md5";
    case Scenario::pipe:
      return "pipe";
    case Scenario::outage_that_ends:
      return "outage that ends";
    case Scenario::many_new:
      return "many new";
    case Scenario::big_update:
      return "big update";
    case Scenario::edits_and_errors:
      return "edits+5xx";
    case Scenario::edits_and_dropped:
      return "edits+dropped";
  }
  return "?";
}

class Soak {
 public:
  Soak(fs::path program, int runs) : program_(std::move(program)), runs_(runs) {}

  int go() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    client_ = testing::connect(bus_.address());
    watcher_ = std::make_unique<testing::FakeWatcher>(bus_.address());
    start_keyring();
    set_up_google();
    set_up_files();
    launch();
    const int status = soak();
    program_process_.reset();
    watcher_.reset();
    keyring_.reset();
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
    pump();
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    google_.stop();
    return status;
  }

 private:
  // ---- Set-up ----

  void start_keyring() {
    fs::create_directories(root_ / "home" / ".local" / "share");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    if (testing::run_program({"sh", "-c", "command -v gnome-keyring-daemon >/dev/null"}) != 0) {
      std::printf("no gnome-keyring-daemon: the token key goes to the key file\n");
      return;
    }
    keyring_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"sh", "-c",
                                 "printf kelo-test | exec gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets"},
        keyring_env(), root_ / "keyring.txt");
    if (!until([&] { return testing::name_has_owner(client_, "org.freedesktop.secrets"); }, 10s))
      std::printf("the test keyring did not come up; the program waits for it once\n");
  }

  testing::Environment keyring_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"DISPLAY", std::nullopt}};
  }

  void set_up_google() {
    drive_.set_keep_content(false);
    oauth_.set_access_token_lifetime(std::chrono::seconds(300));
    google_.start();
    port_ = google_.port();
  }

  void set_up_files() {
    appdata_ = root_ / "appdata" / "Kelo_Driftkeep";
    folder_ = root_ / "folder";
    fs::create_directories(appdata_);
    fs::permissions(appdata_, fs::perms::owner_all);
    fs::create_directories(folder_);
    fs::create_directories(root_ / "config");
    for (int i = 0; i < SMALL_FILES; ++i) add_small(i);
    write_file(folder_ / "big_a.bin", pattern(BIG_SIZE, 1), BASE_TIME + 40 * 86400);
    write_file(folder_ / "big_b.bin", pattern(BIG_SIZE, 2), BASE_TIME + 41 * 86400);
    heartbeat(0);
    std::ofstream(appdata_ / "kelo_settings.json")
        << store::dump_json(store::Json{{"folder_path", folder_.string()}, {"sync_interval", INTERVAL_S}});
    account::CredentialRecord record;
    record.token = google_.tokens().issue(std::chrono::seconds(300));
    record.refresh_token = oauth_.issue_refresh_token();
    record.token_uri = oauth_.token_uri();
    record.client_id = oauth_.client_id();
    record.client_secret = oauth_.client_secret();
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) +
                    std::chrono::seconds(300);
    std::ofstream(appdata_ / "token.json") << account::record_to_json(record).dump();
  }

  void add_small(int i) {
    // Thirty days, ten files a day.
    const std::time_t mtime = BASE_TIME + (i % 30) * 86400 + i;
    write_file(small(i), pattern(200 + static_cast<std::size_t>(i * 37 % 3000), static_cast<unsigned>(i)),
               mtime);
    next_small_ = std::max(next_small_, i + 1);
  }
  fs::path small(int i) const {
    char name[32];
    std::snprintf(name, sizeof name, "small_%05d.txt", i);
    return folder_ / name;
  }
  // One file that every run sends again: the stand-in sees each run, and a run always has work.
  void heartbeat(int run) {
    write_file(folder_ / "heartbeat.txt", "run " + std::to_string(run) + "\n", BASE_TIME + 50 * 86400 + run);
  }

  testing::Environment program_env() const {
    return {
        {"DISPLAY", display_.display()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"HOME", (root_ / "home").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_RUNTIME_DIR", (root_ / "run").string()},
        {"APPDATA", (root_ / "appdata").string()},
        {"KELO_DRIVE_API_ROOT", google_.base_url()},
        // A port nothing listens on: there is no update check beyond its refusal.
        {"KELO_UPDATE_URL", no_updates_.url() + "/version.json"},
        {"KELO_TRAY_WAIT_MS", "100000000"},
        {"KELO_RESOURCE_DIR", std::nullopt},
        {"TZ", "UTC"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"BROWSER", std::nullopt},
        {"XAUTHORITY", std::nullopt},
    };
  }

  void launch() {
    program_process_ = std::make_unique<testing::Child>(
        std::vector<std::string>{program_.string(), "--silent"}, program_env(), root_ / "output.txt");
    pid_ = program_process_->pid();
    std::printf("program %s, process %d, stand-in %s\n", program_.c_str(), pid_, google_.base_url().c_str());
    if (!until([&] { return !watcher_->registrations.empty() || program_process_->status(); }, 30s) ||
        program_process_->status())
      throw std::runtime_error("the program's icon did not register: " + slurp(root_ / "output.txt"));
  }

  // ---- Waiting, with the bus served ----

  void pump() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testing::wait_for(done, timeout, [this] { pump(); });
  }
  bool alive() { return !program_process_->status(); }

  // Waits until a run has begun since `before` (a thread the program did not have then, or a request at
  // the stand-in). Thread ids wrap around, so a new one is told by its absence from `before`.
  bool wait_run_start(const std::set<long>& before, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && alive()) {
      pump();
      for (long id : thread_ids(pid_))
        if (!before.count(id)) return true;
      if (!google_.request_log().empty()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Waits until the program has had no thread beyond its idle ones for `quiet` (a run's thread and the
  // network library's unloader have ended); `tick` runs meanwhile. A thread that is still there after
  // `limit` is taken as one of the idle program's from then on, and said.
  bool wait_idle(std::chrono::milliseconds quiet, std::chrono::seconds limit,
                 const std::function<void()>& tick = {}) {
    const auto deadline = Clock::now() + limit;
    auto quiet_since = Clock::now();
    std::set<long> extra;
    while (Clock::now() < deadline && alive()) {
      pump();
      if (tick) tick();
      extra.clear();
      for (long id : thread_ids(pid_))
        if (!idle_threads_.count(id)) extra.insert(id);
      if (!extra.empty()) quiet_since = Clock::now();
      if (Clock::now() - quiet_since >= quiet) return true;
      std::this_thread::sleep_for(10ms);
    }
    for (long id : extra) {
      std::string name = slurp("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(id) + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      std::printf("  a thread stays: %ld (%s)\n", id, name.c_str());
      idle_threads_.insert(id);
    }
    return false;
  }

  // ---- One run ----

  Scenario scenario_for(int run) const {
    if (run > runs_ - 3) return Scenario::plain;  // the last runs catch up on everything
    return CYCLE[run % 20];
  }

  void edit_files(int run, int count) {
    for (int k = 0; k < count; ++k) {
      const int i = (run * 7 + k * 13) % next_small_;
      if (!fs::exists(small(i))) continue;
      const std::time_t mtime = BASE_TIME + (i % 30) * 86400 + 40000 + run;
      if (k % 2)
        rewrite_in_place(small(i), pattern(300 + static_cast<std::size_t>(k * 101), run * 100u + k), mtime);
      else
        write_file(small(i), pattern(300 + static_cast<std::size_t>(k * 101), run * 100u + k), mtime);
    }
    add_small(next_small_);
    add_small(next_small_);
    // One of the added files goes again (Drive keeps its copy).
    const int gone = SMALL_FILES + (run % std::max(1, next_small_ - SMALL_FILES));
    if (gone < next_small_ - 2 && fs::exists(small(gone))) fs::remove(small(gone));
  }

  fake::Fault fault(const std::string& method, const std::string& path, int status, int times = 1) {
    fake::Fault f;
    f.method = method;
    f.path_prefix = path;
    f.status = status;
    f.times = times;
    return f;
  }

  void prepare(Scenario s, int run) {
    heartbeat(run);
    switch (s) {
      case Scenario::plain:
        break;
      case Scenario::edits:
        edit_files(run, 6);
        break;
      case Scenario::server_errors: {
        google_.add_fault(fault("POST", "/upload/drive/v3/files", 500));
        auto busy = fault("GET", "/drive/v3/files", 503);
        busy.headers["Retry-After"] = "1";
        google_.add_fault(busy);
        edit_files(run, 2);
        break;
      }
      case Scenario::rate_limit: {
        auto limited = fault("POST", "/upload/drive/v3/files", 429);
        limited.headers["Retry-After"] = "1";
        google_.add_fault(limited);
        drive_.rate_limit(1, 1);
        edit_files(run, 2);
        break;
      }
      case Scenario::dropped: {
        fake::Fault request;
        request.method = "POST";
        request.path_prefix = "/upload/drive/v3/files";
        request.drop_request = true;
        google_.add_fault(request);
        fake::Fault answer = request;
        answer.drop_request = false;
        answer.drop_answer = true;
        answer.skip = 1;
        google_.add_fault(answer);
        edit_files(run, 3);
        break;
      }
      case Scenario::cut_chunk:
        write_file(folder_ / "big_a.bin", pattern(BIG_SIZE, 1000u + run), BASE_TIME + 40 * 86400 + run);
        drive_.cut_chunk(1, 1u << 20);
        break;
      case Scenario::token: {
        // Drive refuses the access token before its time, and the token endpoint is busy once.
        google_.add_fault(fault("", "/drive/v3/files", 401));
        google_.add_fault(fault("POST", "/token", 503));
        edit_files(run, 1);
        break;
      }
      case Scenario::changed_while_sent: {
        fake::Fault held;
        held.method = "PUT";
        held.path_prefix = "/upload/drive/v3/files";
        held.hold = true;
        held.delay = 10s;
        held.skip = 1;
        google_.add_fault(held);
        write_file(folder_ / "big_b.bin", pattern(BIG_SIZE, 2000u + run), BASE_TIME + 41 * 86400 + run);
        // While the second chunk is held, the file is rewritten in place: Drive gets the new version.
        tick_ = [this, run, done = false]() mutable {
          if (done || google_.held_requests() == 0) return;
          done = true;
          rewrite_in_place(folder_ / "big_b.bin", pattern(BIG_SIZE, 3000u + run),
                           BASE_TIME + 41 * 86400 + run + 1);
          google_.release_held();
        };
        break;
      }
      case Scenario::outage:
        google_.stop();
        down_ = true;
        break;
      case Scenario::outage_that_ends:
        google_.stop();
        down_ = true;
        tick_ = [this, since = Clock::now()] {
          if (down_ && Clock::now() - since > 4s) restore_network();
        };
        break;
      case Scenario::wrong_md5:
        drive_.report_wrong_md5(1);
        edit_files(run, 1);
        break;
      case Scenario::pipe: {
        const fs::path victim = small(run % SMALL_FILES);
        fs::remove(victim);
        mkfifo(victim.c_str(), 0600);
        piped_ = victim;
        break;
      }
      case Scenario::many_new:
        for (int k = 0; k < 40; ++k) add_small(next_small_);
        break;
      case Scenario::big_update:
        write_file(folder_ / "big_a.bin", pattern(BIG_SIZE, 4000u + run), BASE_TIME + 40 * 86400 + run);
        break;
      case Scenario::edits_and_errors:
        edit_files(run, 4);
        google_.add_fault(fault("POST", "/upload/drive/v3/files", 503, 2));
        break;
      case Scenario::edits_and_dropped: {
        edit_files(run, 4);
        fake::Fault answer;
        answer.method = "POST";
        answer.path_prefix = "/upload/drive/v3/files";
        answer.drop_answer = true;
        google_.add_fault(answer);
        break;
      }
    }
  }

  void restore_network() {
    if (!down_) return;
    google_.start(port_);
    down_ = false;
  }

  void after_run() {
    tick_ = {};
    restore_network();
    google_.clear_faults();
    if (!piped_.empty()) {
      fs::remove(piped_);
      write_file(piped_, "back from a pipe\n", BASE_TIME + 45 * 86400);
      piped_.clear();
    }
  }

  // Answers the boxes a failed run shows (the main window comes back with them) and closes the window into
  // the tray again. Returns how many boxes were answered.
  int answer_boxes() {
    int answered = 0;
    // A failed run's box comes with the window brought back first; a run that went well shows neither.
    if (!x_.viewable(MAIN_TITLE) && !until([&] { return x_.viewable(ERROR_TITLE).has_value(); }, 300ms))
      return 0;
    until([&] { return x_.viewable(ERROR_TITLE).has_value(); }, 1500ms);
    for (int guard = 0; guard < 20; ++guard) {
      auto box = x_.viewable(ERROR_TITLE);
      if (!box) {
        // A second box may follow the first.
        if (!until([&] { return x_.viewable(ERROR_TITLE).has_value(); }, 500ms)) break;
        continue;
      }
      x_.close(box->id);
      until([&] { return !x_.viewable(ERROR_TITLE) || x_.viewable(ERROR_TITLE)->id != box->id; }, 5s);
      ++answered;
    }
    hide_window();
    return answered;
  }

  void hide_window() {
    if (!until([&] { return x_.viewable(MAIN_TITLE).has_value(); }, 200ms)) return;
    until(
        [&] {
          if (auto main = x_.viewable(MAIN_TITLE)) x_.close(main->id);
          return until([&] { return !x_.viewable(MAIN_TITLE); }, 1s);
        },
        10s);
  }

  // A second start of the program: it asks this one to show its window and ends.
  void second_start() {
    testing::Child second({program_.string()}, program_env(), root_ / "second.txt");
    const auto status = second.wait_exit(20s);
    if (!status || *status != 0) {
      std::printf("  a second start ended with %s: %s\n",
                  status ? std::to_string(*status).c_str() : "nothing", slurp(root_ / "second.txt").c_str());
      return;
    }
    ++second_starts_;
    until([&] { return x_.viewable(MAIN_TITLE).has_value(); }, 10s);
    hide_window();
  }

  bool click_sync_now() {
    testing::Reply r =
        testing::call(client_, testing::tray_name_of(pid_), "/MenuBar", "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u));
    return r.value != nullptr;
  }

  // ---- The whole soak ----

  int soak() {
    // The first run (3 s after start) sends everything; then the program settles.
    const auto local = local_file_count();
    if (!until([&] { return drive_.file_count() >= local; }, 300s)) {
      std::printf("the first backup did not finish: %zu of %zu files\n", drive_.file_count(), local);
      return 1;
    }
    // Idle: no request for 3 s and the thread count the same over that time.
    std::size_t last_requests = google_.request_log().size(), last_threads = thread_ids(pid_).size();
    auto steady_since = Clock::now();
    until(
        [&] {
          const std::size_t requests = google_.request_log().size(), threads = thread_ids(pid_).size();
          if (requests != last_requests || threads != last_threads) steady_since = Clock::now();
          last_requests = requests;
          last_threads = threads;
          return Clock::now() - steady_since >= 3s;
        },
        60s);
    idle_threads_ = thread_ids(pid_);
    answer_boxes();
    samples_.push_back(sample(pid_, 0));
    print_header();
    print_sample(samples_.back(), "after the first backup");

    const auto started = Clock::now();
    int failed_runs = 0, missed = 0;
    std::map<std::string, int> boxes_by_scenario;
    // BENCH_SOAK_LOG=FILE: one line for each run.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log(
        std::getenv("BENCH_SOAK_LOG") ? std::fopen(std::getenv("BENCH_SOAK_LOG"), "w") : nullptr,
        std::fclose);
    std::size_t said = 0;
    for (int run = 1; run <= runs_ && alive(); ++run) {
      const Scenario s = scenario_for(run);
      const auto run_started = Clock::now();
      google_.clear_request_log();
      const std::set<long> before = thread_ids(pid_);
      prepare(s, run);
      const bool by_click = run % 2 == 1;
      if (by_click && !click_sync_now()) std::printf("  run %d: Sync Now was not answered\n", run);
      if (!wait_run_start(before, std::chrono::seconds(INTERVAL_S * 3))) {
        ++missed;
        std::printf("  run %d (%s): no run began\n", run, scenario_name(s));
      }
      if (!wait_idle(1500ms, 300s, [this] {
            if (tick_) tick_();
          }))
        std::printf("  run %d (%s): the program did not come back to its idle threads\n", run,
                    scenario_name(s));
      const std::vector<fake::LoggedRequest> requested = google_.request_log();
      const std::size_t requests = requested.size();
      after_run();
      const int boxes = answer_boxes();
      if (boxes > 0) {
        ++failed_runs;
        boxes_by_scenario[scenario_name(s)] += boxes;
      }
      if (run % 40 == 20) second_start();
      wait_idle(1500ms, 60s);
      samples_.push_back(sample(pid_, run));
      if (run % 25 == 0 || run == runs_) print_sample(samples_.back(), scenario_name(s));
      if (log) {
        const Sample& n = samples_.back();
        std::fprintf(log.get(),
                     "%d %s %s %.2f s, %zu requests, %d boxes: Rss %ld Private_Dirty %ld Anonymous %ld fds "
                     "%zu threads %zu mappings %zu\n",
                     run, scenario_name(s), by_click ? "click" : "interval",
                     std::chrono::duration<double>(Clock::now() - run_started).count(), requests, boxes,
                     n.rss, n.private_dirty, n.anonymous, n.fds, n.threads, n.mappings);
        if (std::getenv("BENCH_SOAK_REQUESTS"))
          for (const auto& r : requested)
            std::fprintf(log.get(), "  %s %s\n", r.method.c_str(), r.path.c_str());
        // What the program said meanwhile (its console lines).
        const std::string output = slurp(root_ / "output.txt");
        if (output.size() > said) std::fputs(output.substr(said).c_str(), log.get());
        said = output.size();
        std::fflush(log.get());
      }
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
    if (!alive()) {
      std::printf("the program ended: %s\n", slurp(root_ / "output.txt").c_str());
      return 1;
    }
    if (const char* hold = std::getenv("BENCH_SOAK_HOLD")) {
      std::printf("holding process %d for %s s\n", pid_, hold);
      std::fflush(stdout);
      until([] { return false; }, std::chrono::seconds(std::atoi(hold)));
    }
    const bool complete = check_drive();
    report(minutes, failed_runs, missed, boxes_by_scenario);
    return complete && missed == 0 ? 0 : 1;
  }

  std::size_t local_file_count() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

  // Every local file is on Drive in the day folder of its modification time (UTC), with its content.
  bool check_drive() {
    static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
    std::size_t checked = 0, wrong = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (!entry.is_regular_file()) continue;
      ++checked;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      std::tm tm{};
      gmtime_r(&st.st_mtime, &tm);
      char day[16];
      std::strftime(day, sizeof day, "%d.%m.%Y", &tm);
      const std::string path = std::string("Kelo_Driftkeep_Backups/") + months[tm.tm_mon] + " " +
                               std::to_string(tm.tm_year + 1900) + "/" + day + "/" +
                               entry.path().filename().string();
      const auto copy = drive_.find(path);
      if (!copy || copy->md5 != md5_of(entry.path())) {
        if (++wrong <= 5) std::printf("  not on Drive as it is here: %s\n", path.c_str());
      }
    }
    std::printf("Drive after the soak: %zu local files checked by MD5, %zu differ; %zu files on Drive\n",
                checked, wrong, drive_.file_count());
    return wrong == 0;
  }

  static double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

  void print_header() const {
    std::printf("%6s %9s %13s %11s %5s %8s %9s  %s\n", "run", "Rss MiB", "Private_Dirty", "Anonymous", "fds",
                "threads", "mappings", "that run");
  }
  static void print_sample(const Sample& s, const char* what) {
    std::printf("%6d %9.2f %13.2f %11.2f %5zu %8zu %9zu  %s\n", s.run, mib(s.rss), mib(s.private_dirty),
                mib(s.anonymous), s.fds, s.threads, s.mappings, what);
  }

  // Least-squares slope of `value` over the samples from `from` on, in KiB per 100 runs.
  double slope(std::size_t from, long Sample::*value) const {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = from; i < samples_.size(); ++i) {
      const double x = samples_[i].run, y = static_cast<double>(samples_[i].*value);
      n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d * 100.0;
  }

  void report(double minutes, int failed_runs, int missed, const std::map<std::string, int>& boxes) const {
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    std::printf(
        "\nsoak: %d runs in %.1f minutes (%d began by the interval, %d by Sync Now, %d second starts), "
        "%d runs not seen\n",
        last.run, minutes, last.run / 2, last.run - last.run / 2, second_starts_, missed);
    std::printf("  runs that ended with an error box: %d (", failed_runs);
    bool comma = false;
    for (const auto& [name, n] : boxes) {
      std::printf("%s%s %d", comma ? ", " : "", name.c_str(), n);
      comma = true;
    }
    std::printf(")\n");
    std::printf("  growth per 100 runs (idle RSS at the block's start and end):\n");
    for (std::size_t i = 0; i + 1 < samples_.size(); i += 100) {
      const Sample& a = samples_[i];
      const Sample& b = samples_[std::min(samples_.size() - 1, i + 100)];
      std::printf(
          "    runs %4d-%4d: %.2f -> %.2f MiB, %+.2f MiB; Private_Dirty %+.2f MiB, anonymous %+.2f MiB\n",
          a.run, b.run, mib(a.rss), mib(b.rss), mib(b.rss - a.rss), mib(b.private_dirty - a.private_dirty),
          mib(b.anonymous - a.anonymous));
    }
    long rss_min = first.rss, rss_max = first.rss;
    std::size_t fd_min = first.fds, fd_max = first.fds, th_min = first.threads, th_max = first.threads,
                map_min = first.mappings, map_max = first.mappings;
    for (const Sample& s : samples_) {
      rss_min = std::min(rss_min, s.rss), rss_max = std::max(rss_max, s.rss);
      fd_min = std::min(fd_min, s.fds), fd_max = std::max(fd_max, s.fds);
      th_min = std::min(th_min, s.threads), th_max = std::max(th_max, s.threads);
      map_min = std::min(map_min, s.mappings), map_max = std::max(map_max, s.mappings);
    }
    std::printf(
        "  idle RSS after the first backup %.2f MiB, after run %d %.2f MiB (%+.2f MiB; least %.2f, most "
        "%.2f)\n",
        mib(first.rss), last.run, mib(last.rss), mib(last.rss - first.rss), mib(rss_min), mib(rss_max));
    const std::size_t half = samples_.size() / 2;
    std::printf(
        "  slope, KiB per 100 runs: RSS %+.0f (second half %+.0f), Private_Dirty %+.0f (%+.0f), "
        "anonymous %+.0f (%+.0f)\n",
        slope(0, &Sample::rss), slope(half, &Sample::rss), slope(0, &Sample::private_dirty),
        slope(half, &Sample::private_dirty), slope(0, &Sample::anonymous), slope(half, &Sample::anonymous));
    std::printf(
        "  fds %zu..%zu (first %zu, last %zu), threads %zu..%zu (%zu, %zu), mappings %zu..%zu (%zu, %zu)\n",
        fd_min, fd_max, first.fds, last.fds, th_min, th_max, first.threads, last.threads, map_min, map_max,
        first.mappings, last.mappings);
  }

  fs::path program_;
  int runs_;
  testing::TempDir root_;
  testing::PrivateX display_;
  testing::XScreen x_{display_.display()};
  testing::PrivateBus bus_;
  testing::RefusingPort no_updates_;
  GMainContext* ctx_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<testing::FakeWatcher> watcher_;
  std::unique_ptr<testing::Child> keyring_;
  fake::FakeGoogle google_;
  fake::FakeDrive drive_{google_};
  fake::FakeOAuth oauth_{google_};
  int port_ = 0;
  bool down_ = false;
  fs::path appdata_, folder_, piped_;
  int next_small_ = 0;
  std::unique_ptr<testing::Child> program_process_;
  pid_t pid_ = -1;
  std::set<long> idle_threads_;  // the idle program's
  std::function<void()> tick_;
  int second_starts_ = 0;
  std::vector<Sample> samples_;
};

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const fs::path program = argc > 2
                               ? fs::path(argv[2])
                               : fs::read_symlink("/proc/self/exe").parent_path() / ".." / "kelo-driftkeep";
  return Soak(fs::weakly_canonical(program), runs).go();
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  try {
    return kelo::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    return 1;
  }
}
