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

// One scheduler on the test's own thread. Every sleep is one tick of virtual time, and `on_sleep` lets a
// test act at a given moment; the loop ends when `stop` is set.
class SchedulerTest : public ::testing::Test {
 protected:
  void run_until(std::function<bool()> done) {
    control::SchedulerHooks hooks;
    hooks.sleep = [this, done](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      elapsed += d;
      if (on_sleep) on_sleep();
      if (done()) stop = true;
    };
    hooks.post = [this](std::function<void()> fn) { fn(); };
    hooks.token_exists = [this] { return token; };
    hooks.folder_text = [this] { return folder; };
    hooks.set_timer_text = [this](const std::string& text) { events.push_back(text); };
    hooks.start_thread = [this] {
      events.push_back("start at " + std::to_string(elapsed / 1s) + " s");
      if (start_runs) state.is_running = true;
    };
    hooks.keep_going = [this] { return !stop; };
    control::auto_sync_loop(state, hooks);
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
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> events;
  std::function<void()> on_sleep;
};

TEST_F(SchedulerTest, FirstRunComesThreeSecondsAfterStartThenAnHourIsCountedDown) {
  run_until([this] { return elapsed >= 3s + 3601s; });
  EXPECT_EQ(sleeps.at(0), 3000ms);
  ASSERT_GE(events.size(), 3601u);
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
    if (elapsed == 3s + 300s) state.is_running = false;       // the first run ends after five minutes
    if (elapsed == 3s + 300s + 10s) state.is_running = true;  // the user forces another one
    if (elapsed == 3s + 300s + 20s) state.is_running = false;
  };
  run_until([this] { return elapsed >= 3s + 300s + 20s + 3s; });
  EXPECT_EQ(events.at(0), "start at 3 s");
  // While the run goes on the scheduler only polls: no texts until its end.
  EXPECT_EQ(events.at(1), "Next Auto-Sync in: 10:00 mins");
  EXPECT_EQ(events.at(9), "Next Auto-Sync in: 09:52 mins");
  EXPECT_EQ(events.at(10), "🔄 Sync in progress...");
  EXPECT_EQ(events.at(11), "Next Auto-Sync in: 10:00 mins");
  EXPECT_EQ(events.size(), 14u);
  for (auto d : std::vector<std::chrono::milliseconds>(sleeps.begin() + 1, sleeps.end()))
    EXPECT_EQ(d, 1000ms);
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

}  // namespace
}  // namespace kelo::testing
