// The first backup of a folder of small files at two sizes (1,000 and 20,000 by default) to the stand-in
// (in a child process) over real HTTP on 127.0.0.1, beside a bare libcurl client that makes the same
// requests (one multipart upload per file, ids from generateIds a thousand at a time) to a stand-in of its
// own. Prints files per second against the bare client (goal: at least 0.9 of its rate), the bytes this
// process had written to disk (/proc/self/io write_bytes) per file, how time and bytes grow from the small
// size to the large one, Drive requests per file and the resident memory before and after each run. A
// second baseline adds to the bare client what durability per file costs: one synced line per file (the
// program syncs its journal in groups instead). Exits non-zero when a run did not end with its summary.
//
// Each size is backed up in a few rounds (3; BENCH_FIRST_BACKUP_ROUNDS changes it), the same files dated
// to a new day each round; the bare client and the program take turns within a round, and the figure is
// the median of the rounds' ratios.
//
//   bench_first_backup [small] [large]
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <vector>

#include "bare_client.h"
#include "bench_common.h"

namespace kelo::bench {
namespace {

namespace fs = std::filesystem;

const std::time_t kNoon = 1772712000;  // 2026-03-05 12:00 UTC: one day folder for all

std::uint64_t write_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<std::string> make_folder(const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "note_%05zu.txt", i);
    const std::size_t size = 512 + (i * 977) % 7680;  // 0.5 to 8 KiB
    write_small_file(folder / name, size, static_cast<unsigned>(i),
                     kNoon + static_cast<std::time_t>(i % 600));
  }
  // As the program sees them: in the order the file system lists them.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Round `round` backs the same files up as if they were new: their times move to a day of their own, so
// the program makes a new day folder for them (known to be empty) as for any first backup.
void date_files(const fs::path& folder, const std::vector<std::string>& names, int round) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::time_t t = kNoon + round * 86400 + static_cast<std::time_t>(i % 600);
    timespec times[2] = {{t, 0}, {t, 123000000}};
    utimensat(AT_FDCWD, (folder / names[i]).c_str(), times, 0);
  }
}

struct Figures {
  std::size_t files = 0;
  std::vector<double> ms, bare_ms, ratios;  // one of each a round
  std::vector<double> cpu_ms, bare_cpu_ms;  // CPU time of the run's thread, a round
  std::vector<double> sys_ms, bare_sys_ms;  // the part of it spent in the kernel
  double synced_ms = 0;          // the bare client with one synced journal line per file, as the run keeps
  std::uint64_t bytes = 0;       // written by this process during the last run
  std::uint64_t bare_bytes = 0;  // written during the last bare client's run
  std::size_t requests = 0;      // Drive requests of the last run
  long rss_before = 0, rss_after = 0;
  bool ok = true;
};

// CPU time of this thread so far (user and system), in milliseconds: the run and the bare client both run
// on the main thread, so this says what each costs apart from waiting for the stand-in.
double thread_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// The kernel's part of it (system calls, the network stack on this thread's behalf).
double thread_sys_ms() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare client's backup of the files into a folder of its own; with `synced`, one synced journal line
// per file as well. Milliseconds.
double bare_backup(StandInProcess& bare_drive, const fs::path& folder, const std::vector<std::string>& names,
                   const std::string& parent_name, const fs::path& journal, bool synced, std::uint64_t* bytes,
                   double* cpu_ms = nullptr, double* sys_ms = nullptr) {
  BareClient bare(bare_drive.base_url());
  const std::string parent = bare.create_folder(parent_name);
  const int fd =
      synced ? ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600) : -1;
  const std::uint64_t written = write_bytes();
  const double cpu = thread_cpu_ms();
  const double sys = thread_sys_ms();
  const auto start = Clock::now();
  for (const auto& name : names) {
    bare.upload_in_one(folder / name, name, parent);
    if (fd < 0) continue;
    const std::string line =
        store::dump_json(store::Json::array({(folder / name).string(), 1772712000.5})) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0)
      throw std::runtime_error("bare journal write failed");
  }
  const double ms = ms_since(start);
  if (cpu_ms) *cpu_ms = thread_cpu_ms() - cpu;
  if (sys_ms) *sys_ms = thread_sys_ms() - sys;
  if (bytes) *bytes = write_bytes() - written;
  if (fd >= 0) ::close(fd);
  return ms;
}

// The program's first backup of the files. Milliseconds, or a negative number when it did not end with the
// summary and a history of every file.
double program_backup(Stage& stage, StandInProcess& program_drive, const fs::path& folder, std::size_t count,
                      Figures& f) {
  std::filesystem::remove(store::sync_history_file());
  QueueUi ui;
  backup::SyncContext ctx = stage.context(folder.string(), ui);
  ctx.api_root = program_drive.base_url();
  drive::clear_folder_cache();
  program_drive.clear_request_log();
  ::malloc_trim(0);
  f.rss_before = rss_kib();
  const std::uint64_t written = write_bytes();
  const double cpu = thread_cpu_ms();
  const double sys = thread_sys_ms();
  const auto start = Clock::now();
  backup::run_sync(ctx);
  ui.wait_reset();
  const double ms = ms_since(start);
  f.cpu_ms.push_back(thread_cpu_ms() - cpu);
  f.sys_ms.push_back(thread_sys_ms() - sys);
  f.bytes = write_bytes() - written;
  f.rss_after = rss_kib();
  f.requests = program_drive.request_count();
  const std::string expected = "✅ Sync Complete! (Uploaded: " + std::to_string(count) + ", Skipped: 0)";
  bool ok = ui.last_text() == expected;
  if (!ok) std::printf("unexpected last message at %zu files: %s\n", count, ui.last_text().c_str());
  const std::size_t history = backup::load_sync_history().size();
  if (history != count) {
    std::printf("history holds %zu entries, not %zu\n", history, count);
    ok = false;
  }
  return ok ? ms : -1;
}

Figures measure(std::size_t count, int rounds, const fs::path& scratch, Stage& stage,
                StandInProcess& program_drive, StandInProcess& bare_drive) {
  Figures f;
  f.files = count;
  const fs::path folder = scratch / ("documents_" + std::to_string(count));
  const std::vector<std::string> names = make_folder(folder, count);
  const fs::path journal = scratch / "bare.journal";
  ::sync();  // the files made above reach the disk before anything is counted
  // The bare client and the program take turns, the first one changing from round to round, so that
  // both meet the same load; each round's ratio compares the two runs next to each other.
  for (int round = 0; round < rounds; ++round) {
    date_files(folder, names, round);
    double bare = 0, program = 0, bare_cpu = 0, bare_sys = 0;
    const std::string parent = "bare-" + std::to_string(round);
    if (round % 2 == 0)
      bare =
          bare_backup(bare_drive, folder, names, parent, journal, false, &f.bare_bytes, &bare_cpu, &bare_sys);
    program = program_backup(stage, program_drive, folder, count, f);
    if (round % 2 == 1)
      bare =
          bare_backup(bare_drive, folder, names, parent, journal, false, &f.bare_bytes, &bare_cpu, &bare_sys);
    if (program < 0) {
      f.ok = false;
      return f;
    }
    f.bare_cpu_ms.push_back(bare_cpu);
    f.bare_sys_ms.push_back(bare_sys);
    f.ms.push_back(program);
    f.bare_ms.push_back(bare);
    f.ratios.push_back(bare / program);
  }
  f.synced_ms = bare_backup(bare_drive, folder, names, "bare-synced", journal, true, nullptr);
  return f;
}

void print(const Figures& f) {
  if (f.ms.empty()) return;
  const double ms = median(f.ms), bare_ms = median(f.bare_ms);
  const double rate = static_cast<double>(f.files) / (ms / 1000.0);
  const double bare_rate = static_cast<double>(f.files) / (bare_ms / 1000.0);
  std::vector<double> r = f.ratios;
  std::sort(r.begin(), r.end());
  std::printf(
      "%6zu files: %8.0f ms, %6.0f files/s | bare client %8.0f ms, %6.0f files/s (medians of %zu) | ratio "
      "%.2fx (goal >= 0.9x)\n",
      f.files, ms, rate, bare_ms, bare_rate, f.ms.size(), median(f.ratios));
  std::printf("              each round's ratio, the two runs side by side:");
  for (double x : f.ratios) std::printf(" %.2f", x);
  std::printf(" (%.2f to %.2f)\n", r.front(), r.back());
  std::printf(
      "              CPU time of the thread: the run %.0f ms (system %.0f), the bare client %.0f ms (system "
      "%.0f) (%.1f us a file more)\n",
      median(f.cpu_ms), median(f.sys_ms), median(f.bare_cpu_ms), median(f.bare_sys_ms),
      (median(f.cpu_ms) - median(f.bare_cpu_ms)) * 1000.0 / static_cast<double>(f.files));
  std::printf(
      "              bare client with one synced line per file:     %8.0f ms, %6.0f files/s | the program "
      "%.2fx its rate\n",
      f.synced_ms, static_cast<double>(f.files) / (f.synced_ms / 1000.0), f.synced_ms / ms);
  std::printf("              written %.2f MiB = %.0f bytes per file (bare client: %" PRIu64
              " bytes) | %.3f Drive requests per file | RSS %ld -> %ld KiB\n",
              static_cast<double>(f.bytes) / 1048576.0,
              static_cast<double>(f.bytes) / static_cast<double>(f.files), f.bare_bytes,
              static_cast<double>(f.requests) / static_cast<double>(f.files), f.rss_before, f.rss_after);
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

int run(int argc, char** argv) {
  // Every stand-in is forked before this process starts a thread.
  StandInProcess small_drive, small_bare, large_drive, large_bare;
  const std::size_t small = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t large = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  if (small == 0 || large <= small) {
    std::fprintf(stderr, "usage: bench_first_backup [small] [large] (large > small > 0)\n");
    return 2;
  }
  const char* rounds_env = std::getenv("BENCH_FIRST_BACKUP_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Scratch scratch;
  Stage stage(scratch.path(), small_drive.base_url());

  std::printf("load average at the start %.2f\n", load_average());
  const Figures a = measure(small, rounds, scratch.path(), stage, small_drive, small_bare);
  print(a);
  const Figures b = measure(large, rounds, scratch.path(), stage, large_drive, large_bare);
  print(b);
  if (a.ok && b.ok) {
    const double n = static_cast<double>(large) / static_cast<double>(small);
    std::printf("growth from %zu to %zu files (%.1fx the files): time %.2fx, bytes written %.2fx\n", small,
                large, n, median(b.ms) / median(a.ms),
                static_cast<double>(b.bytes) / static_cast<double>(std::max<std::uint64_t>(a.bytes, 1)));
  }
  std::printf("load average at the end %.2f\n", load_average());
  std::printf("peak RSS: %ld MiB (the stand-ins run in processes of their own)\n", peak_rss_kib() / 1024);
  return a.ok && b.ok ? 0 : 1;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::main_of("bench_first_backup", kelo::bench::run, argc, argv);
}
