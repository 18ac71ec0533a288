// The sync controller on a real main window: the state table with its buttons and colours, the two
// guards and their warnings, one run at a time, and a reset that comes while a run goes on.
#include "control/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ui/ui_fixture.h"
#include "app/app.h"
#include "util/crypto.h"

#include <fstream>
#include <sstream>

namespace kelo::testing {
namespace {

using ::testing::ElementsAre;

struct Buttons {
  std::string start_state, start_bg, pause_state, resume_state;
  bool operator==(const Buttons&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Buttons& b) {
  return out << "start " << b.start_state << " " << b.start_bg << ", pause " << b.pause_state << ", resume "
             << b.resume_state;
}

const Buttons IDLE{"normal", "#198754", "disabled", "disabled"};
const Buttons RUNNING{"disabled", "#adb5bd", "normal", "disabled"};
const Buttons PAUSED{"disabled", "#adb5bd", "disabled", "normal"};

class ControllerTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (HasFatalFailure()) return;
    dialogs.warning = [this](const std::string& t, const std::string& m) { boxes.push_back(t + ": " + m); };
    ui::MainWindowActions actions;
    actions.auto_sync_interval = [] { return 3600LL; };
    window = std::make_unique<ui::MainWindow>(*interp, dialogs, store::Json::object(),
                                              app::interval_box(3600), actions);
    controller = std::make_unique<control::SyncController>(
        app::run_view(*window), state, [this] { return token.load(); }, [this] { body(); });
    interp->set_var("folder_var", "/home/me/photos");
  }
  void TearDown() override {
    release = true;
    end_thread = true;
    // The controller waits for its run's thread; the run's body must be let go first.
    EXPECT_TRUE(wait_for([this] { return !controller || !controller->run_active(); }));
    controller.reset();
    window.reset();
    TkFixture::TearDown();
  }

  // A run's body: counts itself, waits until the test lets it end, then hands the controls back by
  // posting, as the real run does; with `linger` its thread then goes on until the test lets it end too.
  void body() {
    if (during_run) during_run();
    ++runs;
    wait_for([this] { return release.load(); }, std::chrono::seconds(20));
    if (post_reset) {
      control::SyncController* c = controller.get();
      interp->post([c] { c->reset_buttons(); });
    }
    if (linger) wait_for([this] { return end_thread.load(); }, std::chrono::seconds(20));
    body_ended = true;
  }

  Buttons buttons() {
    return {cget(".card.buttons.start_btn", "-state"), cget(".card.buttons.start_btn", "-bg"),
            cget(".card.buttons.pause_btn", "-state"), cget(".card.buttons.resume_btn", "-state")};
  }
  std::string status() { return cget(".card.status_lbl", "-text") + " " + cget(".card.status_lbl", "-fg"); }
  std::string progress() {
    return cget(".card.progress", "-value") + " " + cget(".card.percent_lbl", "-text");
  }

  ui::Dialogs dialogs;
  std::vector<std::string> boxes;
  std::unique_ptr<ui::MainWindow> window;
  control::SharedState state;
  std::unique_ptr<control::SyncController> controller;
  std::atomic<bool> token{true};
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  bool post_reset = true;
  bool linger = false;
  std::atomic<bool> end_thread{false};
  std::atomic<bool> body_ended{false};
  std::function<void()> during_run;
};

// Resident KiB of libcrypto's mappings that were never written (read-only, no Anonymous pages); -1 when
// it is not mapped.
long libcrypto_clean_kib() {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long total = -1;
  bool ours = false, writable = false;
  long rss = 0;
  auto close = [&] {
    if (ours && !writable) total = std::max(total, 0L) + rss;
  };
  while (std::getline(in, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ') && line.find(':') > dash) {
      close();
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      ours = line.find("/libcrypto.so") != std::string::npos;
      writable = perms[1] == 'w';
      rss = 0;
      if (ours && total < 0) total = 0;
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      rss = std::stol(line.substr(4));
    } else if (ours && line.rfind("Anonymous:", 0) == 0 && std::stol(line.substr(10)) > 0) {
      writable = true;  // written: its pages stay
    }
  }
  close();
  return total;
}

TEST_F(ControllerTest, StartPauseResumeAndResetFollowTheStateTable) {
  EXPECT_EQ(buttons(), IDLE);
  window->update_ui(42, "Earlier text", "#495057");

  controller->start_thread();
  EXPECT_EQ(buttons(), RUNNING);
  EXPECT_TRUE(state.is_running);
  EXPECT_FALSE(state.is_paused);
  EXPECT_EQ(cget(".card.progress", "-value"), "0");
  EXPECT_EQ(status(), "Earlier text #495057");  // the run's first message replaces it
  ASSERT_TRUE(wait_for([this] { return runs == 1; }));

  window->update_ui(37, "Uploading (05.03.2026) (1/1): video.mp4", "#495057");
  controller->pause_sync();
  EXPECT_EQ(buttons(), PAUSED);
  EXPECT_TRUE(state.is_paused);
  EXPECT_EQ(status(), "⚠️ Sync paused... #ffc107");
  EXPECT_EQ(progress(), "37 37%");

  controller->resume_sync();
  EXPECT_EQ(buttons(), RUNNING);
  EXPECT_FALSE(state.is_paused);
  EXPECT_EQ(status(), "▶ Resuming sync... #0d6efd");
  EXPECT_EQ(progress(), "37 37%");

  // A pause the run no longer meets stays set after the reset, with Resume disabled, until the next start.
  controller->pause_sync();
  window->update_ui(100, "✅ Up to date! (Skipped all 3 files)", "#198754");
  release = true;
  ASSERT_TRUE(wait([this] { return !state.is_running; }));
  EXPECT_EQ(buttons(), IDLE);
  EXPECT_TRUE(state.is_paused);
  EXPECT_EQ(status(), "✅ Up to date! (Skipped all 3 files) #198754");
  EXPECT_EQ(progress(), "100 100%");

  ASSERT_TRUE(wait_for([this] { return !controller->run_active(); }));
  release = false;
  controller->start_thread();
  EXPECT_FALSE(state.is_paused);
  EXPECT_EQ(buttons(), RUNNING);
  ASSERT_TRUE(wait_for([this] { return runs == 2; }));
}

// A run's body uses what the controller's owner holds (the program's run uses the application object):
// the controller does not go while the run's thread is still going.
TEST_F(ControllerTest, TheControllerGoesOnlyAfterItsRunsThreadHasEnded) {
  post_reset = false;
  linger = true;
  controller->start_thread();
  ASSERT_TRUE(wait_for([this] { return runs == 1; }));
  release = true;
  std::thread ender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end_thread = true;
  });
  controller.reset();
  EXPECT_TRUE(body_ended);
  ender.join();
}

TEST_F(ControllerTest, GuardsWarnAndStartNothing) {
  struct Case {
    const char* folder;
    bool token;
    const char* warning;
  };
  const Case cases[] = {
      {"", false, "Warning: Please select a folder to backup!"},  // even with no account
      {"", true, "Warning: Please select a folder to backup!"},
      {"/home/me/photos", false, "Warning: Please connect your Google Drive first!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    boxes.clear();
    interp->set_var("folder_var", c.folder);
    token = c.token;
    interp->call({"wm", "withdraw", "."});
    controller->start_thread();
    EXPECT_THAT(boxes, ElementsAre(c.warning));
    // The window comes back first, so a start asked for from the tray or the scheduler is seen.
    EXPECT_TRUE(wait([this] { return interp->call({"wm", "state", "."}) == "normal"; }));
    EXPECT_FALSE(state.is_running);
    EXPECT_EQ(buttons(), IDLE);
  }
  EXPECT_EQ(controller->runs_started(), 0u);
}

TEST_F(ControllerTest, SecondRequestWhileARunIsActiveChangesNothing) {
  controller->start_thread();
  ASSERT_TRUE(wait_for([this] { return runs == 1; }));
  controller->pause_sync();
  // Button, tray and scheduler all reach the same start; none of them may touch the running state.
  controller->start_thread();
  interp->post([this] { controller->start_thread(); });
  pump();
  EXPECT_EQ(buttons(), PAUSED);
  EXPECT_TRUE(state.is_paused);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(controller->runs_started(), 1u);

  // Nothing was kept for later: the run's end starts no other.
  release = true;
  ASSERT_TRUE(wait([this] { return !state.is_running && !controller->run_active(); }));
  pump();
  EXPECT_EQ(controller->runs_started(), 1u);
  EXPECT_EQ(buttons(), IDLE);
}

TEST_F(ControllerTest, ResetFromElsewhereDuringARunDoesNotLetASecondRunStartBesideIt) {
  controller->start_thread();
  ASSERT_TRUE(wait_for([this] { return runs == 1; }));
  // A failed update hands the controls back while the run goes on.
  controller->reset_buttons();
  EXPECT_EQ(buttons(), IDLE);
  controller->start_thread();
  EXPECT_FALSE(state.is_running);
  EXPECT_EQ(buttons(), IDLE);
  EXPECT_EQ(controller->runs_started(), 1u);

  post_reset = false;
  release = true;
  ASSERT_TRUE(wait_for([this] { return !controller->run_active(); }));
  release = false;
  controller->start_thread();
  EXPECT_TRUE(wait_for([this] { return runs == 2; }));
}

TEST_F(ControllerTest, StartRightAfterARunHandedBackStartsTheNextOne) {
  // The run's thread still has work after its reset has run on the UI thread: it ends once the next start
  // waits for it (the wait made long enough for any machine).
  linger = true;
  bool waited = false;
  controller->set_run_end_wait(std::chrono::seconds(20), [this, &waited] {
    waited = true;
    end_thread = true;
  });
  controller->start_thread();
  ASSERT_TRUE(wait_for([this] { return runs == 1; }));
  release = true;
  ASSERT_TRUE(wait([this] { return !state.is_running; }));
  release = false;
  EXPECT_TRUE(controller->run_active());
  controller->start_thread();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(state.is_running);
  EXPECT_EQ(buttons(), RUNNING);
  EXPECT_EQ(controller->runs_started(), 2u);
  EXPECT_TRUE(wait_for([this] { return runs == 2; }));
}

}  // namespace
}  // namespace kelo::testing

namespace kelo::testing {
namespace {

// A run that hashed (as one that reads the token does) but sent nothing leaves libcrypto loaded, since it
// can never be unloaded: its code pages go back as the run's thread ends.
TEST_F(ControllerTest, ARunsThreadGivesBackTheCodePagesOfTheLibrariesTheRunLoaded) {
  ASSERT_EQ(libcrypto_clean_kib(), -1) << "this test must not be linked with libcrypto";
  std::atomic<long> during{0};
  during_run = [&] {
    EXPECT_EQ(util::digest_of(util::DigestKind::sha256, "abc").size(), 32u);
    during = libcrypto_clean_kib();
  };
  release = true;
  controller->start_thread();
  ASSERT_TRUE(wait_for([this] { return runs == 1; }));
  ASSERT_TRUE(wait_for([this] { return !controller->run_active(); }));
  EXPECT_GT(during.load(), 0);
  EXPECT_EQ(libcrypto_clean_kib(), 0);
}

}  // namespace
}  // namespace kelo::testing
