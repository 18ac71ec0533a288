// The first backup of a folder of small files at two sizes (1,000 and 20,000 by default) to the stand-in
// (in a child process) over real HTTP on 127.0.0.1, beside a bare libcurl client that makes the same
// requests (one multipart upload per file, ids from generateIds a thousand at a time) to a stand-in of its
// own. Prints files per second against the bare client (goal: at least 0.9 of its rate), the bytes this
// process had written to disk (/proc/self/io write_bytes) per file, how time and bytes grow from the small
// size to the large one, Drive requests per file and the resident memory before and after each run. A
// second baseline adds to the bare client what durability per file costs: one synced line per file (the
// program syncs its journal in groups instead). Exits non-zero when a run did not end with its summary.
//
//   bench_first_backup [small] [large]
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>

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

struct Figures {
  std::size_t files = 0;
  double ms = 0;
  double bare_ms = 0;
  double synced_ms = 0;          // the bare client with one synced journal line per file, as the run keeps
  std::uint64_t bytes = 0;       // written by this process during the run
  std::uint64_t bare_bytes = 0;  // written during the bare client's run
  std::size_t requests = 0;
  std::size_t history = 0;
  long rss_before = 0, rss_after = 0;
  bool ok = false;
};

Figures measure(std::size_t count, const fs::path& scratch, Stage& stage, StandInProcess& program_drive,
                StandInProcess& bare_drive) {
  Figures f;
  f.files = count;
  const fs::path folder = scratch / ("documents_" + std::to_string(count));
  const std::vector<std::string> names = make_folder(folder, count);
  ::sync();  // the files made above reach the disk before anything is counted

  for (const bool synced : {false, true}) {
    BareClient bare(bare_drive.base_url());
    const std::string parent = bare.create_folder(synced ? "bare-synced" : "bare");
    const fs::path journal = scratch / "bare.journal";
    const int fd =
        synced ? ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600) : -1;
    const std::uint64_t written = write_bytes();
    const auto start = Clock::now();
    for (const auto& name : names) {
      bare.upload_in_one(folder / name, name, parent);
      if (fd < 0) continue;
      const std::string line =
          store::dump_json(store::Json::array({(folder / name).string(), 1772712000.5})) + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0)
        throw std::runtime_error("bare journal write failed");
    }
    (synced ? f.synced_ms : f.bare_ms) = ms_since(start);
    if (!synced) f.bare_bytes = write_bytes() - written;
    if (fd >= 0) ::close(fd);
  }

  std::filesystem::remove(store::sync_history_file());
  QueueUi ui;
  backup::SyncContext ctx = stage.context(folder.string(), ui);
  ctx.api_root = program_drive.base_url();
  drive::clear_folder_cache();
  ::malloc_trim(0);
  f.rss_before = rss_kib();
  const std::uint64_t written = write_bytes();
  const auto start = Clock::now();
  backup::run_sync(ctx);
  ui.wait_reset();
  f.ms = ms_since(start);
  f.bytes = write_bytes() - written;
  f.rss_after = rss_kib();

  const std::string expected = "✅ Sync Complete! (Uploaded: " + std::to_string(count) + ", Skipped: 0)";
  f.ok = ui.last_text() == expected;
  if (!f.ok) std::printf("unexpected last message at %zu files: %s\n", count, ui.last_text().c_str());
  f.requests = program_drive.request_count();
  f.history = backup::load_sync_history().size();
  if (f.history != count) {
    std::printf("history holds %zu entries, not %zu\n", f.history, count);
    f.ok = false;
  }
  return f;
}

void print(const Figures& f) {
  const double rate = static_cast<double>(f.files) / (f.ms / 1000.0);
  const double bare_rate = static_cast<double>(f.files) / (f.bare_ms / 1000.0);
  std::printf("%6zu files: %8.0f ms, %6.0f files/s | bare client %8.0f ms, %6.0f files/s | ratio %.2fx\n",
              f.files, f.ms, rate, f.bare_ms, bare_rate, rate / bare_rate);
  std::printf(
      "              bare client with one synced line per file: %8.0f ms, %6.0f files/s | ratio %.2fx\n",
      f.synced_ms, static_cast<double>(f.files) / (f.synced_ms / 1000.0), f.synced_ms / f.ms);
  std::printf("              written %.2f MiB = %.0f bytes per file (bare client: %" PRIu64
              " bytes) | %.3f Drive requests per file | RSS %ld -> %ld KiB\n",
              static_cast<double>(f.bytes) / 1048576.0,
              static_cast<double>(f.bytes) / static_cast<double>(f.files), f.bare_bytes,
              static_cast<double>(f.requests) / static_cast<double>(f.files), f.rss_before, f.rss_after);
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
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Scratch scratch;
  Stage stage(scratch.path(), small_drive.base_url());

  const Figures a = measure(small, scratch.path(), stage, small_drive, small_bare);
  print(a);
  const Figures b = measure(large, scratch.path(), stage, large_drive, large_bare);
  print(b);
  const double n = static_cast<double>(large) / static_cast<double>(small);
  std::printf("growth from %zu to %zu files (%.1fx the files): time %.2fx, bytes written %.2fx\n", small,
              large, n, b.ms / a.ms,
              static_cast<double>(b.bytes) / static_cast<double>(std::max<std::uint64_t>(a.bytes, 1)));
  std::printf("peak RSS: %ld MiB (the stand-ins run in processes of their own)\n", peak_rss_kib() / 1024);
  return a.ok && b.ok ? 0 : 1;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  try {
    return kelo::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_first_backup: %s\n", e.what());
    return 1;
  }
}
