// The auto-sync scheduler through its hooks: seconds are counted by the sleep hook, so a whole hour passes
// in moments. The counts it hands to the window, the first run after start-up, the request at zero and its
// guard, a run in progress, an interval change, its wake-ups; and the countdown's texts and moments, and the
// stored-interval rules, on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "control/controller.h"
#include "store/store.h"
#include "test_support.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(TimeLeftText, HoursWhenThereAreAnyElseMinutes) {
  const std::pair<long long, const char*> cases[] = {
      {86400, "24:00:00 hrs"}, {3661, "01:01:01 hrs"}, {3600, "01:00:00 hrs"}, {3599, "59:59 mins"},
      {900, "15:00 mins"},     {61, "01:01 mins"},     {1, "00:01 mins"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(control::time_left_text(seconds), text) << seconds;
}

TEST(IntervalTable, LabelsInOrderAndTheLabelOfAStoredIntervalOrOneHour) {
  EXPECT_THAT(control::interval_labels(), ElementsAre("15 Minutes", "30 Minutes", "1 Hour", "2 Hours",
                                                      "6 Hours", "12 Hours", "24 Hours"));
  const std::pair<long long, const char*> cases[] = {
      {900, "15 Minutes"}, {3600, "1 Hour"}, {86400, "24 Hours"}, {600, "1 Hour"}};
  for (const auto& [seconds, label] : cases)
    EXPECT_EQ(control::interval_label_for(seconds), label) << seconds;
}

TEST(SanitizeInterval, KeepsPositiveWholeSecondsAndOtherwiseTakesAnHour) {
  const std::pair<const char*, long long> cases[] = {
      {"600", 600},
      {"86400", 86400},
      {"600.0", 600},
      {"1", 1},
      {"0", 3600},
      {"-5", 3600},
      {"600.5", 3600},
      {"0.5", 3600},
      {"\"600\"", 3600},
      {"true", 3600},
      {"null", 3600},
      {"[600]", 3600},
      {"18446744073709551615", 3600},
      {"1e300", 3600},
  };
  for (const auto& [json, seconds] : cases)
    EXPECT_EQ(control::sanitize_interval(store::Json::parse(json)), seconds) << json;
}

using Clock = control::SharedState::Clock;

Clock::time_point at(std::chrono::milliseconds since_start) {
  return Clock::time_point(since_start);
}

// What the window shows at each moment of a count of 900 s that started 3 s after the clock's start.
TEST(Countdown, EachSecondOfTheCountShowsWhatIsLeftAndSecondZeroShowsNothing) {
  const control::Count count{at(3s), 900};
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {0s, ""},
      {3s, ""},
      {3999ms, ""},
      {4s, "Next Auto-Sync in: 15:00 mins"},
      {4500ms, "Next Auto-Sync in: 15:00 mins"},
      {5s, "Next Auto-Sync in: 14:59 mins"},
      {902999ms, "Next Auto-Sync in: 00:02 mins"},
      {903s, "Next Auto-Sync in: 00:01 mins"},
      {5000s, "Next Auto-Sync in: 00:01 mins"},
  };
  for (const auto& [now, text] : cases)
    EXPECT_EQ(control::countdown_text(count, at(now)), text) << now.count();
  const control::Count hour{at(0s), 3600};
  EXPECT_EQ(control::countdown_text(hour, at(1s)), "Next Auto-Sync in: 01:00:00 hrs");
  EXPECT_EQ(control::countdown_text(hour, at(2s)), "Next Auto-Sync in: 59:59 mins");
}

TEST(Countdown, TheNextChangeIsTheStartOfTheNextSecondUntilTheLast) {
  const control::Count count{at(3s), 900};
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
      {0s, 4s}, {3s, 4s}, {3001ms, 4s}, {4s, 5s}, {4999ms, 5s}, {902500ms, 903s},
  };
  for (const auto& [now, next] : cases)
    EXPECT_EQ(control::next_countdown_change(count, at(now)), at(next)) << now.count();
  EXPECT_EQ(control::next_countdown_change(count, at(903s)), Clock::time_point::max());
  EXPECT_EQ(control::next_countdown_change(count, at(9000s)), Clock::time_point::max());
}

// A window redrawing at each change it is told shows every second once, from the whole interval down to
// one second, and then nothing more is due.
TEST(Countdown, FollowingTheChangesShowsEverySecondOnce) {
  const control::Count count{at(3s), 900};
  std::vector<std::string> expected;
  for (long long r = 900; r >= 1; --r) expected.push_back("Next Auto-Sync in: " + control::time_left_text(r));
  std::vector<std::string> shown;
  for (auto now = count.start; now != Clock::time_point::max();
       now = control::next_countdown_change(count, now)) {
    const std::string text = control::countdown_text(count, now);
    if (!text.empty()) shown.push_back(text);
  }
  EXPECT_EQ(shown, expected);
}

// One scheduler on the test's own thread, on a clock of the test's own. A wait moves the clock on a second
// at a time up to its deadline, and `on_sleep` lets a test act at each second on the way (a wait ends early
// once the test has changed the state); the loop ends when `stop` is set. `waits` keeps every deadline the
// scheduler asked for, as seconds since the start (-1 for a wait without one): each is a wake-up.
class SchedulerTest : public ::testing::Test {
 protected:
  void run_until(std::function<bool()> done) {
    control::SchedulerHooks hooks;
    hooks.now = [this] { return Clock::time_point(elapsed); };
    hooks.wait = [this, done](unsigned long seen, Clock::time_point deadline) {
      waits.push_back(
          deadline == Clock::time_point::max()
              ? -1
              : std::chrono::duration_cast<std::chrono::seconds>(deadline.time_since_epoch()).count());
      while (Clock::time_point(elapsed) < deadline) {
        elapsed += std::min<std::chrono::milliseconds>(
            1s, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::time_point(elapsed)));
        if (on_sleep) on_sleep();
        if (done()) {
          stop = true;
          return;
        }
        if (state.changes() != seen) return;
      }
    };
    hooks.post = [this](std::function<void()> fn) { fn(); };
    hooks.token_exists = [this] { return token; };
    hooks.folder_text = [this] { return folder; };
    hooks.set_timer_text = [this](const std::string& text) {
      events.push_back(text + " at " + std::to_string(elapsed / 1s) + " s");
    };
    hooks.show_count = [this](const control::Count& count) {
      events.push_back("count of " + std::to_string(count.total) + " s from " +
                       std::to_string(count.start.time_since_epoch() / 1s) + " s");
    };
    hooks.start_thread = [this] {
      events.push_back("start at " + std::to_string(elapsed / 1s) + " s");
      if (start_runs) set_running(true);
    };
    hooks.keep_going = [this] { return !stop; };
    control::auto_sync_loop(state, hooks);
  }
  // What the controller does at a run's start and end.
  void set_running(bool running) {
    state.is_running = running;
    state.changed();
  }
  // The start requests alone.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("start", 0) == 0) out.push_back(e);
    return out;
  }

  control::SharedState state;
  bool token = true;
  std::string folder = "/home/me/photos";
  bool start_runs = false;
  bool stop = false;
  std::chrono::milliseconds elapsed{0};
  std::vector<long long> waits;
  std::vector<std::string> events;
  std::function<void()> on_sleep;
};

// The window draws the count's seconds itself: the scheduler hands it each count once and sleeps to its
// end, one wake-up an hour whether the window is shown or hidden in the tray. A run, an interval change or
// a changed state wake it early.
TEST_F(SchedulerTest, FirstRunComesThreeSecondsAfterStartThenAnHourIsCountedDownInOneSleep) {
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    state.countdown_shown = shown;
    elapsed = 0s;
    stop = false;
    waits.clear();
    events.clear();
    run_until([this] { return elapsed >= 3s + 2 * 3600s + 1s; });
    EXPECT_THAT(waits, ElementsAre(3, 3603, 7203, 10803));
    EXPECT_THAT(events,
                ElementsAre("start at 3 s", "count of 3600 s from 3 s", "start at 3603 s",
                            "count of 3600 s from 3603 s", "start at 7203 s", "count of 3600 s from 7203 s"));
  }
}

TEST_F(SchedulerTest, WithoutAnAccountOrAFolderTheCountGoesOnAndNothingStarts) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    events.clear();
    elapsed = 0s;
    stop = false;
    token = i != 0;
    folder = i == 0 ? "/home/me/photos" : "";
    state.auto_sync_interval = 5;
    run_until([this] { return elapsed >= 3s + 12s; });
    EXPECT_TRUE(starts().empty());
    // Counted again from the top each time it ends.
    EXPECT_THAT(events,
                ElementsAre("count of 5 s from 3 s", "count of 5 s from 8 s", "count of 5 s from 13 s"));
  }
}

TEST_F(SchedulerTest, PendingPauseOrARunningRunAsksForNoRunAtZero) {
  state.auto_sync_interval = 3;
  state.is_paused = true;
  run_until([this] { return elapsed >= 3s + 7s; });
  // The first start after start-up does not look at the pause; the count's end does.
  EXPECT_THAT(starts(), ElementsAre("start at 3 s"));
}

TEST_F(SchedulerTest, RunInProgressStopsTheCountAndAFullCountFollowsItsEnd) {
  state.auto_sync_interval = 600;
  start_runs = true;  // the posted start sets is_running, as the controller does
  on_sleep = [this] {
    if (elapsed == 3s + 300s) set_running(false);       // the first run ends after five minutes
    if (elapsed == 3s + 300s + 10s) set_running(true);  // the user forces another one
    if (elapsed == 3s + 300s + 20s) set_running(false);
  };
  run_until([this] { return elapsed >= 3s + 300s + 20s + 3s; });
  // While the run goes on the scheduler waits for its end: no count, no wake-ups; one started from
  // elsewhere is told at once.
  EXPECT_THAT(events, ElementsAre("start at 3 s", "count of 600 s from 303 s",
                                  "🔄 Sync in progress... at 313 s", "count of 600 s from 323 s"));
  EXPECT_THAT(waits, ElementsAre(3, -1, 903, -1, 923));
}

TEST_F(SchedulerTest, IntervalChangeRestartsTheCountWithTheNewValueAndIsSaved) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", (dir / "appdata").string());
  on_sleep = [this] {
    if (elapsed == 3s + 100s) control::on_interval_change(state, "15 Minutes", folder);
    if (elapsed == 3s + 200s) control::on_interval_change(state, "15 Minutes", folder);  // the same again
  };
  run_until([this] { return elapsed >= 3s + 210s; });
  EXPECT_EQ(state.auto_sync_interval.load(), 900);
  EXPECT_THAT(events, ElementsAre("start at 3 s", "count of 3600 s from 3 s", "count of 900 s from 103 s",
                                  "count of 900 s from 203 s"));
  EXPECT_THAT(waits, ElementsAre(3, 3603, 1003, 1103));
  const store::Json settings = store::load_settings();
  EXPECT_EQ(settings.at("folder_path"), "/home/me/photos");
  EXPECT_EQ(settings.at("sync_interval"), 900);
}

TEST_F(SchedulerTest, StoredIntervalOutsideTheTableIsCountedAsItStands) {
  state.auto_sync_interval = 600;
  run_until([this] { return elapsed >= 3s + 601s; });
  EXPECT_EQ(events.at(1), "count of 600 s from 3 s");
  EXPECT_THAT(starts(), ElementsAre("start at 3 s", "start at 603 s"));
}

TEST_F(SchedulerTest, ARunStartedFromTheTrayIsToldAtOnceAndItsEndStartsAFullCount) {
  state.auto_sync_interval = 900;
  on_sleep = [this] {
    if (elapsed == 3s + 100s) set_running(true);
    if (elapsed == 3s + 400s) set_running(false);
  };
  run_until([this] { return elapsed >= 3s + 400s + 901s; });
  EXPECT_THAT(events,
              ElementsAre("start at 3 s", "count of 900 s from 3 s", "🔄 Sync in progress... at 103 s",
                          "count of 900 s from 403 s", "start at 1303 s", "count of 900 s from 1303 s"));
  EXPECT_THAT(waits, ElementsAre(3, 903, -1, 1303, 2203));
}

}  // namespace
}  // namespace kelo::testing
