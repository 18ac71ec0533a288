// A run over a folder of unchanged files (50,000 by default; the first argument changes it) with a complete
// history, from the start of the run until the UI thread has shown the summary, against a plain C loop
// that lists the folder with readdir and stats every file (goal: at most 2x). With a display the run is
// also measured as the program runs it: into the real Tk window, through the window's progress post.
//
// Prints the resident memory before and after a run (the run gives back what it held) and exits non-zero
// when a run did not end with its summary.
//
//   bench_scan [files]
#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <vector>

#include "app/app.h"
#include "bench_common.h"
#include "net/http.h"
#include "ui/main_window.h"
#include "ui/tk.h"

namespace kelo::bench {
namespace {

// Set when a run did not end with the summary it should have: the figures mean nothing then.
bool failed = false;

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The baseline: a plain C loop that lists the folder with readdir and stats every entry by its path.
double baseline(const std::filesystem::path& folder, std::size_t expected) {
  const auto start = Clock::now();
  std::size_t n = 0;
  DIR* dir = opendir(folder.c_str());
  char path[4096];
  while (const dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), entry->d_name);
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  if (dir) closedir(dir);
  const double ms = ms_since(start);
  if (n != expected) std::printf("baseline saw %zu files\n", n);
  return ms;
}

double queued_run(Stage& stage, StandInProcess& stand_in, const std::string& folder,
                  const std::string& summary, long* messages) {
  QueueUi ui;
  const backup::SyncContext ctx = stage.context(folder, ui);
  drive::clear_folder_cache();
  stand_in.clear_request_log();
  const auto start = Clock::now();
  // On a thread of its own, as the program runs it (its memory comes from that thread's arena).
  std::thread([&ctx] { backup::run_sync(ctx); }).join();
  ui.wait_reset();
  const double ms = ms_since(start);
  if (ui.last_text() != summary) {
    std::printf("unexpected last message: %s\n", ui.last_text().c_str());
    failed = true;
  }
  *messages = ui.messages();
  return ms;
}

double window_run(Stage& stage, StandInProcess& stand_in, const std::string& folder,
                  const std::string& summary) {
  ui::Interp interp;
  ui::MainWindowActions actions;
  actions.auto_sync_interval = [] { return 3600LL; };
  ui::MainWindow window(interp, ui::Dialogs{}, store::Json::object(), app::interval_box(3600), actions);
  interp.call({"update"});
  std::atomic<bool> reset{false};
  QueueUi unused;
  backup::SyncContext ctx = stage.context(folder, unused);
  ctx.post = [poster = interp.poster()](std::function<void()> fn) { poster.post(std::move(fn)); };
  // As the program posts its progress messages.
  ctx.post_progress = [poster = interp.poster(), &ctx](std::function<void()> fn) {
    poster.post_latest(&ctx, std::move(fn));
  };
  ctx.update_ui = [&window](int pct, const std::string& text, const std::string& color) {
    window.update_ui(pct, text, color);
  };
  ctx.reset_buttons = [&reset] { reset = true; };
  drive::clear_folder_cache();
  stand_in.clear_request_log();
  const auto start = Clock::now();
  std::thread run([&ctx] { backup::run_sync(ctx); });
  while (!reset.load()) interp.pump();
  interp.call({"update", "idletasks"});  // the summary drawn
  const double ms = ms_since(start);
  run.join();
  const std::string shown = interp.call({".card.status_lbl", "cget", "-text"});
  if (shown != summary) {
    std::printf("window shows: %s\n", shown.c_str());
    failed = true;
  }
  return ms;
}

int run(int argc, char** argv) {
  StandInProcess stand_in;
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  Scratch scratch;
  const std::filesystem::path folder = scratch.path() / "photos";
  std::filesystem::create_directories(folder);
  const std::time_t base = 1772712000;  // 2026-03-05 12:00 UTC
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%06zu.jpg", i);
    write_small_file(folder / name, 64, static_cast<unsigned>(i), base + static_cast<std::time_t>(i));
  }
  Stage stage(scratch.path(), stand_in.base_url());

  // A complete history, written the way the program writes it.
  std::string text = "{";
  for (const auto& name : backup::list_backup_files(folder)) {
    const std::string key = backup::file_key(folder.string(), name);
    if (text.size() > 1) text += ", ";
    text += store::dump_json(store::Json(key)) + ": " +
            store::dump_json(store::Json(backup::modification_time(key)));
  }
  text += "}";
  store::write_file_atomic(store::sync_history_file(), text);

  std::size_t loaded = 0;
  auto load = [&loaded] {
    const auto start = Clock::now();
    loaded = backup::load_sync_history().size();
    return ms_since(start);
  };

  const std::string summary = "✅ Up to date! (Skipped all " + std::to_string(count) + " files)";
  std::vector<double> base_ms, run_ms, load_ms;
  long messages = 0;
  baseline(folder, count);  // warm the caches for both
  text.clear();
  text.shrink_to_fit();
  ::malloc_trim(0);
  // Idle RSS before the first run and after each of the first two: a run lets go of the history and the
  // listing when it ends, and the network library goes once it idles, as it does in the program.
  std::vector<long> rss{rss_kib()};
  for (int round = 0; round < 3; ++round) {
    base_ms.push_back(baseline(folder, count));
    run_ms.push_back(queued_run(stage, stand_in, folder.string(), summary, &messages));
    if (round < 2) {
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (net::network_library_loaded() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rss.push_back(rss_kib());
    }
    load_ms.push_back(load());
  }
  const double b = median(base_ms), r = median(run_ms), l = median(load_ms);
  std::printf("files: %zu, history entries: %zu\n", count, loaded);
  std::printf("baseline, a C readdir+stat loop: %.1f ms\n", b);
  std::printf("run to summary (queued UI thread, %ld messages): %.1f ms = %.2f x baseline\n", messages, r,
              r / b);
  std::printf("  of which load_sync_history alone: %.1f ms; the rest: %.1f ms = %.2f x baseline\n", l, r - l,
              (r - l) / b);
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    std::vector<double> window_ms;
    for (int round = 0; round < 3; ++round)
      window_ms.push_back(window_run(stage, stand_in, folder.string(), summary));
    const double w = median(window_ms);
    std::printf(
        "run to summary shown in the Tk window, as the program runs it (median of 3): %.1f ms = %.2f x "
        "baseline "
        "(goal <= 2x)\n",
        w, w / b);
  } else {
    std::printf("no DISPLAY: the Tk window variant was not measured\n");
  }
  std::printf("Drive requests per run (the top folder after start-up): %zu\n", stand_in.request_count());
  std::printf(
      "RSS idle before the first run %ld KiB, after it %ld KiB (%+ld KiB: first use of the keyring,\n"
      "  TLS and hashing code), after the second %ld KiB (%+ld KiB); peak RSS: %ld MiB\n",
      rss[0], rss[1], rss[1] - rss[0], rss[2], rss[2] - rss[1], peak_rss_kib() / 1024);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace kelo::bench

int main(int argc, char** argv) {
  return kelo::bench::run(argc, argv);
}
