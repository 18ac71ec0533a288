// Starting, pausing and resuming sync runs (one at a time), and the automatic interval countdown.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace kelo::control {

// The values the UI thread shares with the workers; each is one atomic value. Whoever changes one that the
// scheduler waits on (a run's start or end, the interval, the window shown or hidden) calls changed(), so
// that the scheduler looks again at once instead of polling.
struct SharedState {
  using Clock = std::chrono::steady_clock;

  std::atomic<bool> is_running{false};
  std::atomic<bool> is_paused{false};
  std::atomic<bool> timer_reset_flag{false};
  std::atomic<long long> auto_sync_interval{3600};
  // The main window is on the screen, so the countdown is seen and redrawn every second (on the UI
  // thread, which alone reads and writes it).
  std::atomic<bool> countdown_shown{false};

  void changed();
  // How many times changed() has been called.
  unsigned long changes() const;
  // Returns at `deadline` (Clock::time_point::max(): never), or earlier once changes() differs from `seen`.
  void wait_for_change(unsigned long seen, Clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  unsigned long changes_ = 0;
};

// A stored interval that is not a positive whole number of seconds counts as an hour (600 and 600.0 are
// 600 seconds; 0, -5, 600.5, "600" and true are an hour).
long long sanitize_interval(const store::Json& value);

struct IntervalChoice {
  const char* label;
  long long seconds;
};

// The automatic intervals in the order the interval box lists them.
inline constexpr std::array<IntervalChoice, 7> interval_map{{{"15 Minutes", 900},
                                                             {"30 Minutes", 1800},
                                                             {"1 Hour", 3600},
                                                             {"2 Hours", 7200},
                                                             {"6 Hours", 21600},
                                                             {"12 Hours", 43200},
                                                             {"24 Hours", 86400}}};
// The labels of interval_map, in its order.
std::vector<std::string> interval_labels();
// The first label whose seconds equal `seconds`, or "1 Hour".
std::string interval_label_for(long long seconds);

// What the controller drives in the window. Every call comes on the UI thread, except show_window, which
// may be called from any thread.
struct RunView {
  std::function<std::string()> folder_text;
  std::function<void()> show_window;
  std::function<void(const std::string& title, const std::string& message)> warning;
  std::function<void(bool enabled, const std::string& background)> set_start_button;
  std::function<void(bool enabled)> set_pause_button;
  std::function<void(bool enabled)> set_resume_button;
  std::function<void(int pct)> set_progress;
  std::function<void(const std::string& text, const std::string& color)> set_status;
};

class SyncController {
 public:
  // `run_sync` is the body of a run's thread; `token_exists` tells whether an account is connected.
  SyncController(RunView view, SharedState& state, std::function<bool()> token_exists,
                 std::function<void()> run_sync);
  // Waits for a run's thread that is still going: `run_sync` may use what the controller's owner holds.
  ~SyncController();
  SyncController(const SyncController&) = delete;
  SyncController& operator=(const SyncController&) = delete;

  // All four run on the UI thread.
  void start_thread();
  void pause_sync();
  void resume_sync();
  void reset_buttons();

  // True while a run's thread has not ended (also after a reset that came from elsewhere).
  bool run_active() const;
  // Run threads started so far.
  unsigned runs_started() const;
  // How long a start waits for the last run's thread to end (250 ms), and a call made when a start begins
  // that wait. Tests lengthen the wait and let the thread end from the call.
  void set_run_end_wait(std::chrono::milliseconds limit, std::function<void()> waiting = {});

 private:
  // Shared with the run's thread, which may outlive the controller.
  struct RunGate {
    std::mutex mutex;
    std::condition_variable ended;
    bool active = false;
    unsigned started = 0;
  };

  RunView view_;
  SharedState& state_;
  std::function<bool()> token_exists_;
  std::function<void()> run_sync_;
  std::shared_ptr<RunGate> gate_ = std::make_shared<RunGate>();
  std::thread thread_;  // the last run's
  std::chrono::milliseconds run_end_wait_{250};
  std::function<void()> run_end_waiting_;
};

// "01:00:00 hrs" for 3600, "59:59 mins" for 3599.
std::string time_left_text(long long remaining);

// One count of the automatic interval: `total` seconds from `start` on the scheduler's clock. Second k of
// it (1 to total) shows what is left, total - k + 1 seconds, and the run is asked for at its last one; in
// second 0 the text before it stays.
struct Count {
  SharedState::Clock::time_point start;
  long long total = 0;
};
// The countdown's text at `now`: "Next Auto-Sync in: ..." from the first second on, empty before.
std::string countdown_text(const Count& count, SharedState::Clock::time_point now);
// When the text next changes after `now` (the start of the next second of the count), or
// Clock::time_point::max() once the last second has come.
SharedState::Clock::time_point next_countdown_change(const Count& count, SharedState::Clock::time_point now);

struct SchedulerHooks {
  // The clock the count runs on and the wait for a moment on it (SharedState::wait_for_change's contract).
  // Empty: the steady clock and SharedState::wait_for_change. Tests pass a clock of their own.
  std::function<SharedState::Clock::time_point()> now;
  std::function<void(unsigned long seen, SharedState::Clock::time_point deadline)> wait;
  std::function<void(std::function<void()>)> post;  // to the UI thread
  std::function<bool()> token_exists;
  std::function<std::string()> folder_text;                // the folder field's copy
  std::function<void(const std::string&)> set_timer_text;  // UI thread
  // A count has started (UI thread): the window draws its seconds itself, while it is shown.
  std::function<void(const Count&)> show_count;
  std::function<void()> start_thread;  // UI thread
  // Tests end the loop through this; the program's loop runs for ever.
  std::function<bool()> keep_going = [] { return true; };
};

// The scheduler thread's body: a first run about 3 s after start, then a countdown of the interval that
// asks for a run when it reaches zero and starts again after each run or interval change. The count is
// measured from its start on the clock, not by ticks, and handed to the window once (show_count), which
// redraws its seconds: the thread wakes only at the count's end and when the state changes.
void auto_sync_loop(SharedState& state, const SchedulerHooks& hooks);

// The interval box's selection handler: the new interval, saved with the folder text, restarts the count.
void on_interval_change(SharedState& state, const std::string& label, const std::string& folder_text);

}  // namespace kelo::control
