// The application object's start-up: autostart entry, settings into the window, --silent, the close box,
// the account state, and the interval change.
#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "../ui/ui_fixture.h"
#include "desktop_session.h"
#include "platform/platform.h"
#include "store/store.h"

namespace kelo::testing {
namespace {

class AppTest : public TkFixture {
 protected:
  std::unique_ptr<app::KeloDriftkeepApp> start(std::vector<std::string> args = {},
                                               std::shared_future<ui::WindowPictures> pictures = {}) {
    app::AppSeams seams;
    seams.pictures = std::move(pictures);
    ui::Dialogs dialogs;
    dialogs.warning = [this](const std::string& t, const std::string& m) { boxes.push_back(t + ": " + m); };
    seams.dialogs = dialogs;
    seams.start_threads = false;
    return std::make_unique<app::KeloDriftkeepApp>(*interp, args, seams);
  }
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  std::vector<std::string> boxes;
};

TEST_F(AppTest, AMainLoopThatEndsEndsTheProcessWithCodeZero) {
  // A child process of its own (run again from the start, display and all): only there may it end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = start();
        interp->post([this] { interp->call({"destroy", "."}); });
        app->run();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AppTest, StartsWithTitleSizeAutostartEntryAndAppFolder) {
  auto app = start();
  interp->call({"update"});
  EXPECT_EQ(interp->call({"wm", "title", "."}), "Kelo Driftkeep Pro (v2.7)");
  EXPECT_EQ(interp->call({"wm", "geometry", "."}).substr(0, 7), "600x740");
  EXPECT_EQ(interp->call({".", "cget", "-bg"}), "#e9ecef");
  EXPECT_EQ(interp->call({"wm", "state", "."}), "normal");
  EXPECT_TRUE(std::filesystem::exists(platform::autostart_file()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "appdata" / "Kelo_Driftkeep"));
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "❌ Account: Not Connected");
}

// The program decodes the window's pictures while Tk starts: the window shows those, not its files.
TEST_F(AppTest, PicturesDecodedBeforehandAreTheWindowsIconAndLogo) {
  auto plain = [](int width, int height, unsigned char red) {
    ui::Pixels pixels{width, height, {}};
    for (int i = 0; i < width * height; ++i) pixels.rgba.insert(pixels.rgba.end(), {red, 0, 0, 255});
    return pixels;
  };
  std::promise<ui::WindowPictures> decoded;
  decoded.set_value({std::vector<ui::Pixels>{plain(6, 6, 200), plain(3, 3, 100)}, plain(20, 12, 50)});
  auto app = start({}, decoded.get_future().share());
  const std::string logo = cget(".card.logo_img", "-image");
  EXPECT_EQ(interp->call({"image", "width", logo}), "10");
  EXPECT_EQ(interp->call({"image", "height", logo}), "6");
  // A title of this test's own: other tests' windows on the same display carry the program's.
  const std::string title = "icon test " + std::to_string(getpid());
  interp->call({"wm", "title", ".", title});
  interp->call({"update"});
  XScreen x(std::getenv("DISPLAY"));
  const std::optional<unsigned long> window = x.find(title);
  ASSERT_TRUE(window);
  const std::vector<unsigned long> icon = x.net_wm_icon(*window);
  ASSERT_GE(icon.size(), 2u + 36 + 2 + 9);
  EXPECT_EQ(icon[0], 6u);
  EXPECT_EQ(icon[1], 6u);
  EXPECT_EQ(icon[2] & 0xffffffu, 0xc80000u);
  EXPECT_EQ(icon[2 + 36], 3u);
}

TEST_F(AppTest, SilentStartsHiddenAndTheCloseBoxHides) {
  auto app = start({"--silent"});
  interp->call({"update"});
  EXPECT_EQ(interp->call({"wm", "state", "."}), "withdrawn");
  app->show_window();
  ASSERT_TRUE(wait([&] { return interp->call({"wm", "state", "."}) == "normal"; }));
  // The close box runs the window manager protocol handler, which hides and never ends the program.
  interp->call({interp->call({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
  EXPECT_EQ(interp->call({"wm", "state", "."}), "withdrawn");
  EXPECT_EQ(interp->call({"winfo", "exists", ".card"}), "1");
}

TEST_F(AppTest, TheCountdownIsNotRedrawnWhileTheWindowIsHiddenAndIsCurrentWhenItComesBack) {
  auto app = start({"--silent"});
  interp->call({"update"});
  const std::string shown = cget(".card.timer_lbl", "-text");
  app->show_timer_text("Next Auto-Sync in: 00:59:59");
  app->show_timer_text("Next Auto-Sync in: 00:59:58");
  EXPECT_EQ(cget(".card.timer_lbl", "-text"), shown);
  app->show_window();
  ASSERT_TRUE(wait([&] { return cget(".card.timer_lbl", "-text") == "Next Auto-Sync in: 00:59:58"; }));
  app->show_timer_text("Next Auto-Sync in: 00:59:57");
  EXPECT_EQ(cget(".card.timer_lbl", "-text"), "Next Auto-Sync in: 00:59:57");
}

// The window draws the scheduler's count itself: one timer, armed for the next second, only while the
// window is mapped. Hidden, nothing is armed; shown again, the current second is drawn at once.
TEST_F(AppTest, TheCountdownIsDrawnEverySecondOnlyWhileTheWindowIsShown) {
  using Clock = control::SharedState::Clock;
  {
    // Tk maps a new window while it is being made, before the program's own handlers are there.
    auto app = start();
    interp->call({"update"});
    EXPECT_TRUE(app->state().countdown_shown.load());
    app.reset();
    interp.reset();
    interp = std::make_unique<ui::Interp>();
  }
  auto app = start({"--silent"});
  interp->call({"update"});
  EXPECT_FALSE(app->state().countdown_shown.load());
  const std::string before = cget(".card.timer_lbl", "-text");
  const control::Count count{Clock::now() - std::chrono::milliseconds(100500), 3600};
  app->show_count(count);
  EXPECT_EQ(cget(".card.timer_lbl", "-text"), before);
  EXPECT_FALSE(app->countdown_ticking());
  app->show_window();
  ASSERT_TRUE(wait([&] { return app->state().countdown_shown.load(); }));
  ASSERT_TRUE(
      wait([&] { return cget(".card.timer_lbl", "-text") == control::countdown_text(count, Clock::now()); }));
  EXPECT_TRUE(app->countdown_ticking());
  // The next second is drawn by the timer alone.
  const std::string first = cget(".card.timer_lbl", "-text");
  ASSERT_TRUE(wait([&] { return cget(".card.timer_lbl", "-text") != first; }));
  EXPECT_EQ(cget(".card.timer_lbl", "-text").rfind("Next Auto-Sync in: 58:", 0), 0u);
  // Withdrawn (an iconified window is unmapped the same way, by the window manager).
  app->hide_window();
  ASSERT_TRUE(wait([&] { return !app->state().countdown_shown.load(); }));
  EXPECT_FALSE(app->countdown_ticking());
  app->show_window();
  ASSERT_TRUE(wait([&] { return app->state().countdown_shown.load(); }));
  EXPECT_TRUE(app->countdown_ticking());
  // A run's text ends the count.
  app->show_timer_text("🔄 Sync in progress...");
  EXPECT_FALSE(app->countdown_ticking());
  EXPECT_EQ(cget(".card.timer_lbl", "-text"), "🔄 Sync in progress...");
}

TEST_F(AppTest, StoredIntervalOutsideTheTableIsKeptWhileTheBoxShowsOneHour) {
  std::filesystem::create_directories(dir / "appdata" / "Kelo_Driftkeep");
  write_file(store::settings_file(),
             R"({"folder_path": "/srv/photos", "sync_interval": 600, "theme": "dark"})");
  auto app = start();
  EXPECT_EQ(app->state().auto_sync_interval.load(), 600);
  EXPECT_EQ(app->window().interval_text(), "1 Hour");
  EXPECT_EQ(app->window().folder_text(), "/srv/photos");
}

TEST_F(AppTest, UnusableStoredIntervalsCountAsAnHour) {
  std::filesystem::create_directories(dir / "appdata" / "Kelo_Driftkeep");
  for (const char* interval : {"0", "-5", "1.5", "\"900\"", "null", "true"}) {
    SCOPED_TRACE(interval);
    write_file(store::settings_file(), std::string(R"({"sync_interval": )") + interval + "}");
    interp.reset();
    interp = std::make_unique<ui::Interp>();
    auto app = start();
    EXPECT_EQ(app->state().auto_sync_interval.load(), 3600);
  }
}

TEST_F(AppTest, AccountPanelFollowsTheTokenFile) {
  std::filesystem::create_directories(dir / "appdata" / "Kelo_Driftkeep");
  write_file(store::token_file(), "not even JSON");  // only the file's existence counts
  auto app = start();
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "✅ Account: Connected");
  std::filesystem::remove(store::token_file());
  app->check_account_status();
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "❌ Account: Not Connected");
}

TEST_F(AppTest, PickingAnIntervalSavesItWithTheFolderTextAndRestartsTheCount) {
  auto app = start();
  interp->set_var("folder_var", "/typed/folder");
  interp->call({".card.interval.interval_cb", "current", 1});
  interp->call({"event", "generate", ".card.interval.interval_cb", "<<ComboboxSelected>>"});
  EXPECT_EQ(app->state().auto_sync_interval.load(), 1800);
  EXPECT_TRUE(app->state().timer_reset_flag.load());
  auto saved = store::load_settings();
  EXPECT_EQ(saved["folder_path"], "/typed/folder");
  EXPECT_EQ(saved["sync_interval"], 1800);
}

TEST_F(AppTest, StartWithoutFolderWarnsEvenWithoutAccount) {
  auto app = start({"--silent"});
  interp->call({".card.buttons.start_btn", "invoke"});
  EXPECT_EQ(boxes, std::vector<std::string>{"Warning: Please select a folder to backup!"});
  EXPECT_FALSE(app->state().is_running.load());
  ASSERT_TRUE(wait([&] { return interp->call({"wm", "state", "."}) == "normal"; }));
}

}  // namespace
}  // namespace kelo::testing
