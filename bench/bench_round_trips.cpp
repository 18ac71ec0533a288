// A first backup of small files to the stand-in through a loopback proxy that holds every byte 50 ms each
// way (a 100 ms round trip, as to a real Drive far away), beside two bare libcurl clients through the same
// proxy: one in the way of the earlier versions (a same-name query, a session and its chunk: three round
// trips per file), one in the program's way (one multipart request per file). Prints files a second of
// each, the program's against the earlier way (goal: at least 2.5x) and against the bare client, and the
// Drive requests per new file (goal: at most 1.1). Exits non-zero when the run did not end with its summary.
//
//   bench_round_trips [files] [round trip ms]
#include <malloc.h>

#include <cstdio>
#include <vector>

#include "bare_client.h"
#include "bench_common.h"
#include "delay_proxy.h"

namespace kelo::bench {
namespace {

namespace fs = std::filesystem;

const std::time_t kNoon = 1772712000;  // 2026-03-05 12:00 UTC: one day folder for all

std::vector<std::string> make_folder(const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "note_%05zu.txt", i);
    write_small_file(folder / name, 512 + (i * 977) % 7680, static_cast<unsigned>(i),
                     kNoon + static_cast<std::time_t>(i % 600));
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

int port_of(const std::string& base_url) {
  return std::stoi(base_url.substr(base_url.rfind(':') + 1));
}

int run(int argc, char** argv) {
  // The stand-ins are forked before this process starts a thread.
  StandInProcess program_drive, bare_drive;
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const long rtt = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100;
  if (count == 0 || rtt < 0) {
    std::fprintf(stderr, "usage: bench_round_trips [files] [round trip ms]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::chrono::milliseconds one_way(rtt / 2);
  DelayProxy to_program_drive(port_of(program_drive.base_url()), one_way);
  DelayProxy to_bare_drive(port_of(bare_drive.base_url()), one_way);
  const std::string program_root = "http://127.0.0.1:" + std::to_string(to_program_drive.port());
  const std::string bare_root = "http://127.0.0.1:" + std::to_string(to_bare_drive.port());

  Scratch scratch;
  Stage stage(scratch.path(), program_root);
  const fs::path folder = scratch.path() / "notes";
  const std::vector<std::string> names = make_folder(folder, count);

  auto bare_run = [&](bool in_one) {
    BareClient bare(bare_root);
    const std::string parent = bare.create_folder(in_one ? "one request" : "three requests");
    const auto start = Clock::now();
    for (const auto& name : names) {
      if (in_one)
        bare.upload_in_one(folder / name, name, parent);
      else
        bare.upload_in_three(folder / name, name, parent);
    }
    return ms_since(start);
  };
  const double three_ms = bare_run(false);
  const double one_ms = bare_run(true);

  QueueUi ui;
  backup::SyncContext ctx = stage.context(folder.string(), ui);
  drive::clear_folder_cache();
  program_drive.clear_request_log();
  const auto start = Clock::now();
  backup::run_sync(ctx);
  ui.wait_reset();
  const double program_ms = ms_since(start);
  const std::size_t requests = program_drive.request_count();
  const std::size_t stored = program_drive.file_count();

  const std::string expected = "✅ Sync Complete! (Uploaded: " + std::to_string(count) + ", Skipped: 0)";
  const bool ok = ui.last_text() == expected && stored == count;
  if (!ok) std::printf("unexpected end: %s (%zu files on Drive)\n", ui.last_text().c_str(), stored);

  auto rate = [&](double ms) { return static_cast<double>(count) / (ms / 1000.0); };
  // Three folders found and made (two requests each) belong to the tree, not to the files.
  const double per_file = static_cast<double>(requests) / static_cast<double>(count);
  std::printf("%zu new files of 0.5 to 8 KiB, %ld ms round trip through the proxy\n", count, rtt);
  std::printf("earlier way (3 requests a file): %8.0f ms, %6.2f files/s\n", three_ms, rate(three_ms));
  std::printf("bare client, 1 request a file:   %8.0f ms, %6.2f files/s\n", one_ms, rate(one_ms));
  std::printf("program:                         %8.0f ms, %6.2f files/s\n", program_ms, rate(program_ms));
  std::printf("program against the earlier way: %.2fx (goal >= 2.5x); against the bare client: %.2fx\n",
              three_ms / program_ms, one_ms / program_ms);
  std::printf("Drive requests: %zu = %.3f per new file (goal <= 1.1), of which %.3f beyond the tree's six\n",
              requests, per_file,
              static_cast<double>(requests > 6 ? requests - 6 : 0) / static_cast<double>(count));
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::main_of("bench_round_trips", kelo::bench::run, argc, argv);
}
