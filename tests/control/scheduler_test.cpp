// The auto-sync scheduler through its hooks: seconds are counted by the sleep hook, so a whole hour passes
// in moments. Countdown texts, the first run after start-up, the request at zero and its guard, a run in
// progress, an interval change; and the countdown text and stored-interval rules on their own.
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

// One scheduler on the test's own thread, on a clock of the test's own. A wait moves the clock on a second
// at a time up to its deadline, and `on_sleep` lets a test act at each second on the way (a wait ends early
// once the test has changed the state); the loop ends when `stop` is set. `waits` keeps every deadline the
// scheduler asked for, as seconds since the start (-1 for a wait without one): each is a wake-up.
class SchedulerTest : public ::testing::Test {
 protected:
  using Clock = control::SharedState::Clock;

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
      events.push_back(text);
      texts_at.push_back(elapsed / 1s);
    };
    hooks.start_thread = [this] {
      events.push_back("start at " + std::to_string(elapsed / 1s) + " s");
      texts_at.push_back(elapsed / 1s);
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
  // What the window's mapping and unmapping do.
  void set_shown(bool shown) {
    state.countdown_shown = shown;
    state.changed();
  }
  // The start requests alone.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind("start", 0) == 0) out.push_back(e);
    return out;
  }
  std::size_t index_of(const std::string& text) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i] == text) return i;
    return events.size();
  }

  control::SharedState state;
  bool token = true;
  std::string folder = "/home/me/photos";
  bool start_runs = false;
  bool stop = false;
  std::chrono::milliseconds elapsed{0};
  std::vector<long long> waits;
  std::vector<std::string> events;
  std::vector<long long> texts_at;  // the second of each event
  std::function<void()> on_sleep;

  void SetUp() override { state.countdown_shown = true; }
};

TEST_F(SchedulerTest, FirstRunComesThreeSecondsAfterStartThenAnHourIsCountedDown) {
  run_until([this] { return elapsed >= 3s + 3601s; });
  EXPECT_EQ(waits.at(0), 3);
  // Then one wake-up a second for the countdown.
  EXPECT_EQ(waits.at(1), 4);
  EXPECT_EQ(waits.at(2), 5);
  ASSERT_GE(events.size(), 3601u);
  EXPECT_EQ(texts_at[1], 4);
  EXPECT_EQ(texts_at[3600], 3603);
  EXPECT_EQ(events[0], "start at 3 s");
  EXPECT_EQ(events[1], "Next Auto-Sync in: 01:00:00 hrs");
  EXPECT_EQ(events[2], "Next Auto-Sync in: 59:59 mins");
  EXPECT_EQ(events[3600], "Next Auto-Sync in: 00:01 mins");
  // The run is asked for one second after the last display, and the next count starts at once.
  EXPECT_EQ(events.at(3601), "start at 3603 s");
  EXPECT_THAT(starts(), ElementsAre("start at 3 s", "start at 3603 s"));
}

TEST_F(SchedulerTest, FifteenMinutesCountDownToOneSecondThenARunIsAskedFor) {
  state.auto_sync_interval = 900;
  run_until([this] { return elapsed >= 3s + 901s; });
  std::vector<std::string> expected = {"start at 3 s"};
  for (long long r = 900; r >= 1; --r) expected.push_back("Next Auto-Sync in: " + control::time_left_text(r));
  expected.push_back("start at 903 s");
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + static_cast<long>(expected.size())),
            expected);
  EXPECT_EQ(expected[1], "Next Auto-Sync in: 15:00 mins");
  EXPECT_EQ(expected[2], "Next Auto-Sync in: 14:59 mins");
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
    EXPECT_EQ(events.at(0), "Next Auto-Sync in: 00:05 mins");
    EXPECT_EQ(events.at(5), "Next Auto-Sync in: 00:05 mins");  // counted again from the top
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
  EXPECT_EQ(events.at(0), "start at 3 s");
  // While the run goes on the scheduler waits for its end: no texts, no wake-ups.
  EXPECT_EQ(waits.at(1), -1);
  EXPECT_EQ(events.at(1), "Next Auto-Sync in: 10:00 mins");
  EXPECT_EQ(texts_at.at(1), 304);
  EXPECT_EQ(events.at(9), "Next Auto-Sync in: 09:52 mins");
  EXPECT_EQ(events.at(10), "🔄 Sync in progress...");
  EXPECT_EQ(events.at(11), "Next Auto-Sync in: 10:00 mins");
  EXPECT_EQ(texts_at.at(10), 313);  // at once
  EXPECT_EQ(texts_at.at(11), 324);
  EXPECT_EQ(events.size(), 14u);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), -1), 2);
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
  EXPECT_EQ(events.at(100), "Next Auto-Sync in: 58:21 mins");  // the 100th second of the hour
  EXPECT_EQ(events.at(101), "Next Auto-Sync in: 15:00 mins");  // within a second of the change
  EXPECT_EQ(texts_at.at(101), 104);
  EXPECT_EQ(events.at(200), "Next Auto-Sync in: 13:21 mins");
  EXPECT_EQ(events.at(201), "Next Auto-Sync in: 15:00 mins");
  EXPECT_THAT(starts(), ElementsAre("start at 3 s"));
  const store::Json settings = store::load_settings();
  EXPECT_EQ(settings.at("folder_path"), "/home/me/photos");
  EXPECT_EQ(settings.at("sync_interval"), 900);
}

TEST_F(SchedulerTest, StoredIntervalOutsideTheTableIsCountedAsItStands) {
  state.auto_sync_interval = 600;
  run_until([this] { return elapsed >= 3s + 601s; });
  EXPECT_EQ(events.at(1), "Next Auto-Sync in: 10:00 mins");
  EXPECT_THAT(starts(), ElementsAre("start at 3 s", "start at 603 s"));
}

// Hidden in the tray with nothing due, the scheduler sleeps from the count's start to its end: one wake-up
// an hour, not one a second. A run, an interval change or the window shown wake it early.
TEST_F(SchedulerTest, HiddenItWakesOnlyAtTheCountsEndOrWhenTheStateChanges) {
  state.countdown_shown = false;
  run_until([this] { return elapsed >= 3s + 2 * 3600s + 1s; });
  EXPECT_THAT(starts(), ElementsAre("start at 3 s", "start at 3603 s", "start at 7203 s"));
  EXPECT_EQ(events.size(), 3u);  // no countdown texts
  EXPECT_THAT(waits, ElementsAre(3, 3603, 7203, 10803));
}

TEST_F(SchedulerTest, ShownAgainItTellsTheCurrentSecondAtOnceAndThenEverySecond) {
  state.countdown_shown = false;
  on_sleep = [this] {
    if (elapsed == 3s + 1000s) set_shown(true);
    if (elapsed == 3s + 1003s) set_shown(false);
  };
  run_until([this] { return elapsed >= 3s + 1010s; });
  // The 1000th second of the hour shows what the window would have shown all along.
  EXPECT_THAT(events, ElementsAre("start at 3 s", "Next Auto-Sync in: 43:21 mins",
                                  "Next Auto-Sync in: 43:20 mins", "Next Auto-Sync in: 43:19 mins"));
  EXPECT_THAT(texts_at, ElementsAre(3, 1003, 1004, 1005));
  // Hidden again at 1006 s: back to sleep until the count's end.
  EXPECT_THAT(waits, ElementsAre(3, 3603, 1004, 1005, 1006, 3603));
}

TEST_F(SchedulerTest, HiddenARunStartedFromTheTrayIsToldAtOnceAndItsEndStartsAFullCount) {
  state.countdown_shown = false;
  state.auto_sync_interval = 900;
  on_sleep = [this] {
    if (elapsed == 3s + 100s) set_running(true);
    if (elapsed == 3s + 400s) set_running(false);
  };
  run_until([this] { return elapsed >= 3s + 400s + 901s; });
  EXPECT_THAT(events, ElementsAre("start at 3 s", "🔄 Sync in progress...", "start at 1303 s"));
  EXPECT_THAT(texts_at, ElementsAre(3, 103, 1303));
  EXPECT_THAT(waits, ElementsAre(3, 903, -1, 1303, 2203));
}

}  // namespace
}  // namespace kelo::testing
