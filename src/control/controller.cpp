// The sync controller's state table and the auto-sync countdown.
#include "control/controller.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <thread>

#include "util/console.h"
#include "util/crypto.h"
#include "util/library.h"

namespace kelo::control {

void SharedState::changed() {
  {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  wake_.notify_all();
}

unsigned long SharedState::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void SharedState::wait_for_change(unsigned long seen, Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  auto moved = [&] { return changes_ != seen; };
  if (deadline == Clock::time_point::max())
    wake_.wait(lock, moved);
  else
    wake_.wait_until(lock, deadline, moved);
}

long long sanitize_interval(const store::Json& value) {
  if (value.is_number_unsigned()) {
    const auto seconds = value.get<unsigned long long>();
    if (seconds > 0 && seconds <= static_cast<unsigned long long>(LLONG_MAX))
      return static_cast<long long>(seconds);
  } else if (value.is_number_integer()) {
    const auto seconds = value.get<long long>();
    if (seconds > 0) return seconds;
  } else if (value.is_number_float()) {
    // A hand-edited 600.0 is still a whole number of seconds.
    const double seconds = value.get<double>();
    if (seconds >= 1 && seconds < 1e15 && std::floor(seconds) == seconds)
      return static_cast<long long>(seconds);
  }
  return 3600;
}

std::vector<std::string> interval_labels() {
  std::vector<std::string> labels;
  for (const auto& choice : interval_map) labels.emplace_back(choice.label);
  return labels;
}

std::string interval_label_for(long long seconds) {
  for (const auto& choice : interval_map) {
    if (choice.seconds == seconds) return choice.label;
  }
  return "1 Hour";
}

SyncController::SyncController(RunView view, SharedState& state, std::function<bool()> token_exists,
                               std::function<void()> run_sync)
    : view_(std::move(view)),
      state_(state),
      token_exists_(std::move(token_exists)),
      run_sync_(std::move(run_sync)) {}

SyncController::~SyncController() {
  if (thread_.joinable()) thread_.join();
}

void SyncController::start_thread() {
  if (view_.folder_text().empty()) {
    view_.show_window();
    view_.warning("Warning", "Please select a folder to backup!");
    return;
  }
  if (!token_exists_()) {
    view_.show_window();
    view_.warning("Warning", "Please connect your Google Drive first!");
    return;
  }
  if (state_.is_running.load()) return;
  {
    // The last run's thread ends a moment after its own reset has run here, so a start right after a
    // run waits for it briefly. A run whose controls were handed back early (a failed update resets
    // them) may go on for long: a second run beside it would race it over the same files, so that
    // request is dropped like any other request during a run.
    std::unique_lock lock(gate_->mutex);
    if (gate_->active && run_end_waiting_) run_end_waiting_();
    if (!gate_->ended.wait_for(lock, run_end_wait_, [this] { return !gate_->active; })) return;
    gate_->active = true;
    ++gate_->started;
  }

  state_.is_running = true;
  state_.is_paused = false;
  state_.changed();
  view_.set_start_button(false, "#adb5bd");
  view_.set_pause_button(true);
  view_.set_progress(0);
  // The last run's thread has left its gate: it ends at once.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([run = run_sync_, gate = gate_] {
    try {
      run();
    } catch (const std::exception& e) {
      util::console_line("sync", std::string("Error: ") + e.what());
    }
    // What the run held (its listing, the history, the answers from Drive) was freed into this thread's
    // heap, which keeps it for the next run: it goes back to the system instead, so that the idle program
    // is as small after a run of any size as before it. So do the code pages of the libraries the run
    // loaded and that stay loaded (libcrypto and libsecret for the token, when nothing went to the network).
    util::end_thread_crypto();
    util::release_library_pages();
    // Last, so that what the two above allocated and freed goes back as well.
    ::malloc_trim(0);
    {
      std::lock_guard lock(gate->mutex);
      gate->active = false;
    }
    gate->ended.notify_all();
  });
}

bool SyncController::run_active() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->active;
}

unsigned SyncController::runs_started() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->started;
}

void SyncController::set_run_end_wait(std::chrono::milliseconds limit, std::function<void()> waiting) {
  run_end_wait_ = limit;
  run_end_waiting_ = std::move(waiting);
}

void SyncController::pause_sync() {
  state_.is_paused = true;
  view_.set_status("⚠️ Sync paused...", "#ffc107");
  view_.set_pause_button(false);
  view_.set_resume_button(true);
}

void SyncController::resume_sync() {
  state_.is_paused = false;
  view_.set_status("▶ Resuming sync...", "#0d6efd");
  view_.set_pause_button(true);
  view_.set_resume_button(false);
}

void SyncController::reset_buttons() {
  state_.is_running = false;
  state_.changed();
  view_.set_start_button(true, "#198754");
  view_.set_pause_button(false);
  view_.set_resume_button(false);
}

std::string time_left_text(long long remaining) {
  long long h = remaining / 3600;
  long long m = (remaining % 3600) / 60;
  long long s = remaining % 60;
  char text[64];
  if (h > 0)
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld hrs", h, m, s);
  else
    std::snprintf(text, sizeof text, "%02lld:%02lld mins", m, s);
  return text;
}

namespace {

bool may_start(const SharedState& state, const SchedulerHooks& hooks) {
  return !state.is_running.load() && hooks.token_exists() && !hooks.folder_text().empty();
}

}  // namespace

std::string countdown_text(const Count& count, SharedState::Clock::time_point now) {
  if (now < count.start) return {};
  const long long k = std::min<long long>(count.total, (now - count.start) / std::chrono::seconds(1));
  if (k < 1) return {};
  return "Next Auto-Sync in: " + time_left_text(count.total - k + 1);
}

SharedState::Clock::time_point next_countdown_change(const Count& count, SharedState::Clock::time_point now) {
  using std::chrono::seconds;
  if (now < count.start) return count.start + seconds(1);
  const long long k = (now - count.start) / seconds(1);
  if (k >= count.total) return SharedState::Clock::time_point::max();
  return count.start + seconds(k + 1);
}

void auto_sync_loop(SharedState& state, const SchedulerHooks& hooks) {
  using Clock = SharedState::Clock;
  using std::chrono::seconds;
  const auto now = [&] { return hooks.now ? hooks.now() : Clock::now(); };
  const auto wait = [&](unsigned long seen, Clock::time_point deadline) {
    if (hooks.wait)
      hooks.wait(seen, deadline);
    else
      state.wait_for_change(seen, deadline);
  };

  const auto first_run = now() + seconds(3);
  while (now() < first_run) {
    wait(state.changes(), first_run);
    if (!hooks.keep_going()) return;
  }
  if (may_start(state, hooks)) hooks.post(hooks.start_thread);
  while (hooks.keep_going()) {
    unsigned long seen = state.changes();
    if (state.is_running.load()) {
      // Its end (SyncController::reset_buttons) wakes us.
      wait(seen, Clock::time_point::max());
      continue;
    }
    state.timer_reset_flag = false;
    const Count count{now(), state.auto_sync_interval.load()};
    hooks.post([show = hooks.show_count, count] { show(count); });
    const auto end = count.start + seconds(count.total);
    for (;;) {
      if (state.is_running.load()) {
        hooks.post([set = hooks.set_timer_text] { set("🔄 Sync in progress..."); });
        break;
      }
      if (state.timer_reset_flag.load()) break;
      if (now() >= end) {
        if (!state.is_paused.load() && may_start(state, hooks)) hooks.post(hooks.start_thread);
        break;
      }
      if (!hooks.keep_going()) return;
      wait(seen, end);
      seen = state.changes();
    }
  }
}

void on_interval_change(SharedState& state, const std::string& label, const std::string& folder_text) {
  for (const auto& choice : interval_map) {
    if (label == choice.label) {
      state.auto_sync_interval = choice.seconds;
      break;
    }
  }
  store::save_settings(folder_text, state.auto_sync_interval.load());
  state.timer_reset_flag = true;
  state.changed();
}

}  // namespace kelo::control
