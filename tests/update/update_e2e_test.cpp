// The real program against the local update server, on a private X server: Yes in its question box hands
// over to the downloaded installer and the program ends with 0; No downloads nothing and the offer comes
// again at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.h"
#include "fake_google.h"
#include "fake_updates.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kelo::fake::FakeGoogle;
using kelo::fake::FakeUpdates;
using kelo::testing::Child;
using kelo::testing::read_file;
using kelo::testing::run_program;
using kelo::testing::wait_for;
using namespace std::chrono_literals;

const char* QUESTION_TITLE = "^Update Available!$";

class UpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "resources");
    google.start();
  }
  void TearDown() override {
    program.reset();
    updates.set_manifest_delay(0ms);
    google.stop();
  }

  fs::path appdata() const { return dir / "appdata"; }
  fs::path installer() const { return appdata() / "Kelo_Driftkeep" / "Kelo_Driftkeep_Update_Setup.exe"; }

  // Starts the program. Unless `at_once`, the manifest is held back until the main window is on the
  // screen, so that these tests see the answer's effects whatever the start-up order.
  void launch(bool at_once = false) {
    program.reset();
    updates.set_manifest_delay(at_once ? 0ms : 60s);
    program.emplace(std::vector<std::string>{std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"},
                    kelo::testing::Environment{
                        {"DISPLAY", display.display()},
                        {"HOME", (dir / "home").string()},
                        {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
                        {"APPDATA", appdata().string()},
                        {"KELO_RESOURCE_DIR", (dir / "resources").string()},
                        {"KELO_UPDATE_URL", updates.manifest_url()},
                        // A port nothing listens on: nothing reaches the internet.
                        {"KELO_DRIVE_API_ROOT", no_drive.url()},
                        // No session bus, so no notification area is waited for long.
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                        {"KELO_TRAY_WAIT_MS", "200"},
                        // Nothing of the caller's desktop or browser.
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"XAUTHORITY", std::nullopt},
                        {"BROWSER", std::nullopt},
                    },
                    output);
    if (at_once) return;
    EXPECT_TRUE(wait_for(
        [&] {
          return xdotool({"search", "--onlyvisible", "--name", "^Kelo Driftkeep Pro \\(v"}) == 0;
        },
        20s))
        << "no main window; program output:\n"
        << read_file(output);
    updates.set_manifest_delay(0ms);
  }

  int xdotool(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display.display(), "xdotool"});
    std::string ignored;
    return run_program(args, out ? out : &ignored);
  }

  bool question_shown(std::string* id = nullptr) {
    std::string out;
    if (xdotool({"search", "--onlyvisible", "--name", QUESTION_TITLE}, &out) != 0) return false;
    if (id) *id = out.substr(0, out.find('\n'));
    return true;
  }

  // The question box's window, once the program shows it.
  std::string wait_for_question() {
    std::string id;
    bool shown = wait_for([&] { return question_shown(&id) && !id.empty(); }, 20s);
    EXPECT_TRUE(shown) << "no question box; program output:\n" << read_file(output);
    return id;
  }

  // Presses `key` in the question box (Return takes its default, Yes; Escape answers No). The box may be
  // mapped a moment before it takes the keyboard, so the key is pressed again while the box stays open.
  void answer(const std::string& window, const std::string& key) {
    bool closed = false;
    for (int attempt = 0; attempt < 10 && !closed; ++attempt) {
      xdotool({"windowfocus", "--sync", window});
      xdotool({"key", key});
      closed = wait_for([&] { return !question_shown(); }, 1s);
    }
    EXPECT_TRUE(closed) << "the question box stayed open";
  }

  kelo::testing::TempDir dir;
  fs::path output = dir / "program-output.txt";
  kelo::testing::PrivateX display;
  FakeGoogle google;
  FakeUpdates updates{google};
  kelo::testing::RefusingPort no_drive;
  std::optional<Child> program;
};

TEST_F(UpdateProgram, YesInstallsTheVerifiedUpdateAndEndsWithZero) {
  const fs::path marker = dir / "installer-ran";
  const std::string script = "#!/bin/sh\necho \"started with $# arguments\" > '" + marker.string() + "'\n";
  updates.set_installer(script);
  updates.offer("2.8");
  launch();
  std::string question = wait_for_question();
  ASSERT_FALSE(question.empty());
  answer(question, "Return");

  ASSERT_TRUE(wait_for([&] { return program->status().has_value(); }, 20s))
      << "the program kept running; output:\n"
      << read_file(output);
  EXPECT_EQ(*program->status(), 0);
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10s));
  EXPECT_EQ(read_file(marker), "started with 0 arguments\n");
  EXPECT_EQ(read_file(installer()), script);
  EXPECT_EQ(fs::status(installer()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(updates.installer_requests(), 1);
  EXPECT_EQ(read_file(output).find("[update]"), std::string::npos) << read_file(output);
}

TEST_F(UpdateProgram, NoDownloadsNothingAndTheOfferComesAgainAtTheNextStart) {
  updates.set_installer("#!/bin/sh\nexit 0\n");
  updates.offer("2.8");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    launch();
    std::string question = wait_for_question();
    ASSERT_FALSE(question.empty());
    answer(question, "Escape");
    // That No fetches nothing, also later, the update flow test shows with the check's thread ended.
    EXPECT_EQ(updates.installer_requests(), 0);
    EXPECT_FALSE(program->status().has_value()) << "the program ended; output:\n" << read_file(output);
    program.reset();
  }
  EXPECT_EQ(updates.manifest_requests(), 2);
  EXPECT_EQ(updates.installer_requests(), 0);
  EXPECT_FALSE(fs::exists(installer()));
}

struct StartCase {
  const char* name;
  bool window_manager;
  int starts;
};

class UpdateProgramAtStart : public UpdateProgram, public ::testing::WithParamInterface<StartCase> {};

// A server that answers at once: the question comes while the main window is still being mapped. It must
// open over the window (transient for it, centred on it, above it) and take the answer, every time. With
// openbox the window manager's stacking list and focus say so; on a bare display the answer alternates
// between Escape and a click on No.
TEST_P(UpdateProgramAtStart, TheQuestionOpensOverTheWindowAndTakesTheAnswer) {
  const StartCase& c = GetParam();
  std::optional<kelo::testing::WindowManager> wm;
  if (c.window_manager) wm.emplace(display.display());
  kelo::testing::XScreen x(display.display());
  const std::string main_title = "Kelo Driftkeep Pro (v2.7)";
  updates.set_installer("#!/bin/sh\nexit 0\n");
  updates.offer("2.8");
  for (int start = 1; start <= c.starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    launch(true);
    ASSERT_TRUE(wait_for([&] { return x.client("Update Available!") && x.client(main_title); }, 20s))
        << read_file(output);
    // The main window, when it comes up late, has had its turn to be stacked over the box by now.
    wait_for([] { return false; }, 500ms);
    unsigned long box = *x.client("Update Available!");
    unsigned long main = *x.client(main_title);
    EXPECT_EQ(x.transient_for(box), main) << "the question is not tied to the main window";
    std::vector<unsigned long> order = x.client_stacking();
    if (!c.window_manager) {
      order.clear();
      for (const auto& t : x.tops()) order.push_back(t.id);
    }
    auto box_at = std::find(order.begin(), order.end(), box) - order.begin();
    auto main_at = std::find(order.begin(), order.end(), main) - order.begin();
    EXPECT_GT(box_at, main_at) << "the main window is stacked over the question";
    auto box_rect = x.geometry(box), main_rect = x.geometry(main);
    ASSERT_TRUE(box_rect && main_rect);
    EXPECT_NEAR(box_rect->centre_x(), main_rect->centre_x(), 4) << "not centred on the main window";
    EXPECT_NEAR(box_rect->centre_y(), main_rect->centre_y(), c.window_manager ? 40 : 4);

    if (c.window_manager) {
      EXPECT_EQ(x.active_window(), box) << "the question does not have the focus";
      x.key("Escape");
    } else if (start % 2 == 0) {
      // Yes and No are the lowest parts of the box; No is the right one.
      auto parts = x.inner_windows(box);
      std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) {
        return std::make_pair(a.second.y, a.second.x) > std::make_pair(b.second.y, b.second.x);
      });
      ASSERT_GE(parts.size(), 2u);
      x.click(parts[0].first, parts[0].second.width / 2, parts[0].second.height / 2);
    } else {
      x.point_at(box, box_rect->width / 2, box_rect->height / 2);  // keys go to the window under it
      x.key("Escape");
    }
    EXPECT_TRUE(wait_for([&] { return !x.client("Update Available!"); }, 10s))
        << "the question took no answer";
    EXPECT_FALSE(program->status().has_value()) << read_file(output);
    program.reset();
  }
  EXPECT_EQ(updates.installer_requests(), 0) << "No was taken for Yes";
}

INSTANTIATE_TEST_SUITE_P(Desktops, UpdateProgramAtStart,
                         ::testing::Values(StartCase{"Bare", false, 6}, StartCase{"Openbox", true, 2}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
