// The first backup of a folder of small files (2,000 by default; the first argument changes it) to the
// stand-in (in a child process) over real HTTP on 127.0.0.1: files per second, Drive requests per file,
// and this process's peak RSS.
//
//   bench_first_backup [files]
#include "bench_common.h"

namespace kelo::bench {
namespace {

int run(int argc, char** argv) {
  StandInProcess stand_in;
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  Scratch scratch;
  const std::filesystem::path folder = scratch.path() / "documents";
  std::filesystem::create_directories(folder);
  const std::time_t noon = 1772712000;  // 2026-03-05 12:00 UTC: one day folder for all
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "note_%05zu.txt", i);
    const std::size_t size = 512 + (i * 977) % 7680;  // 0.5 to 8 KiB
    bytes += size;
    write_small_file(folder / name, size, static_cast<unsigned>(i), noon + static_cast<std::time_t>(i % 600));
  }
  Stage stage(scratch.path(), stand_in.base_url());
  const long rss_before = peak_rss_kib();

  QueueUi ui;
  const backup::SyncContext ctx = stage.context(folder.string(), ui);
  drive::clear_folder_cache();
  const auto start = Clock::now();
  backup::run_sync(ctx);
  ui.wait_reset();
  const double ms = ms_since(start);

  const std::string expected = "✅ Sync Complete! (Uploaded: " + std::to_string(count) + ", Skipped: 0)";
  if (ui.last_text() != expected) std::printf("unexpected last message: %s\n", ui.last_text().c_str());
  const std::size_t requests = stand_in.request_count();
  const std::size_t history = backup::load_sync_history().size();
  std::printf("files: %zu (%.1f MiB), on Drive: %zu, history entries: %zu\n", count,
              static_cast<double>(bytes) / 1048576.0, stand_in.file_count(), history);
  std::printf("time: %.0f ms, %.0f files/s\n", ms, static_cast<double>(count) / (ms / 1000.0));
  std::printf("Drive requests: %zu in all, %.3f per file (3 folders found or made: 6 of them)\n", requests,
              static_cast<double>(requests) / static_cast<double>(count));
  std::printf("peak RSS: %ld MiB before the run, %ld MiB after (the stand-in runs in a process of its own)\n",
              rss_before / 1024, peak_rss_kib() / 1024);
  return 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::run(argc, argv);
}
