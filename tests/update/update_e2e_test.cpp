// The real program against the local update server, on a private X server: Yes in its question box hands
// over to the downloaded installer and the program ends with 0; No downloads nothing and the offer comes
// again at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

  // Starts the program. The manifest is held back until the main window is on the screen: on a bare X
  // server a question box that opens while the window is still being mapped can be left ignoring all
  // input, a start-up race of its own that these tests are not about.
  void launch() {
    program.reset();
    updates.set_manifest_delay(60s);
    program.emplace(std::vector<std::string>{std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"},
                    kelo::testing::Environment{
                        {"DISPLAY", display.display()},
                        {"HOME", (dir / "home").string()},
                        {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
                        {"APPDATA", appdata().string()},
                        {"KELO_RESOURCE_DIR", (dir / "resources").string()},
                        {"KELO_UPDATE_URL", updates.manifest_url()},
                        // A closed port: nothing reaches the internet.
                        {"KELO_DRIVE_API_ROOT", "http://127.0.0.1:9"},
                        // No session bus, so no notification area is waited for long.
                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                        {"KELO_TRAY_WAIT_MS", "200"},
                        // Nothing of the caller's desktop or browser.
                        {"WAYLAND_DISPLAY", std::nullopt},
                        {"XAUTHORITY", std::nullopt},
                        {"BROWSER", std::nullopt},
                    },
                    output);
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
    // A Yes would have fetched the installer at once.
    EXPECT_FALSE(wait_for([&] { return updates.installer_requests() > 0; }, 1s));
    EXPECT_FALSE(program->status().has_value()) << "the program ended; output:\n" << read_file(output);
    program.reset();
  }
  EXPECT_EQ(updates.manifest_requests(), 2);
  EXPECT_EQ(updates.installer_requests(), 0);
  EXPECT_FALSE(fs::exists(installer()));
}

}  // namespace
