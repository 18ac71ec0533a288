// The real program against the local update server, on a private X server: Yes in its question box hands
// over to the downloaded installer and the program ends with 0; No downloads nothing and the offer comes
// again at the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_google.h"
#include "fake_updates.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelo::fake::FakeGoogle;
using kelo::fake::FakeUpdates;
using kelo::testing::read_file;
using kelo::testing::run_program;
using kelo::testing::wait_for;
using namespace std::chrono_literals;

const char* QUESTION_TITLE = "^Update Available!$";

// A child process started without a shell, killed by its pid if a test leaves it running.
class Child {
 public:
  // Descriptors without close-on-exec are inherited as they are.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output,
        int stop_signal = SIGKILL)
      : stop_signal_(stop_signal) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + signal when killed), or nothing while it runs.
  std::optional<int> status() {
    if (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

  void stop() {
    if (pid_ > 0 && !status()) {
      kill(pid_, stop_signal_);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = 128 + stop_signal_;
    }
  }

 private:
  int stop_signal_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The caller's environment without anything that would lead the program to the user's desktop, files or
// real servers, plus `extra`.
std::vector<std::string> clean_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool drop = false;
    for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "DBUS_SESSION_BUS_ADDRESS=",
                             "BROWSER=", "HOME=", "APPDATA=", "XDG_CONFIG_HOME=", "KELO_"})
      drop = drop || v.rfind(name, 0) == 0;
    if (!drop) env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A private X server, so that the program's windows are the only ones and tests never share a display.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const fs::path& log) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                             "0", "1024x768x24", "-nolisten", "tcp"},
                    clean_environment({}), log, SIGTERM);  // SIGTERM lets it remove its lock file
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[16];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos)
      throw std::runtime_error("Xvfb did not start: " + read_file(log));
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
};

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
                    clean_environment({
                        "DISPLAY=" + display.name(),
                        "HOME=" + (dir / "home").string(),
                        "XDG_CONFIG_HOME=" + (dir / "home" / "config").string(),
                        "APPDATA=" + appdata().string(),
                        "KELO_RESOURCE_DIR=" + (dir / "resources").string(),
                        "KELO_UPDATE_URL=" + updates.manifest_url(),
                        // A closed port: nothing reaches the internet.
                        "KELO_DRIVE_API_ROOT=http://127.0.0.1:9",
                        // No session bus, so no notification area is waited for long.
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                        "KELO_TRAY_WAIT_MS=200",
                    }),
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
    args.insert(args.begin(), {"env", "DISPLAY=" + display.name(), "xdotool"});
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
  PrivateDisplay display{dir / "xvfb.log"};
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
    program->stop();
  }
  EXPECT_EQ(updates.manifest_requests(), 2);
  EXPECT_EQ(updates.installer_requests(), 0);
  EXPECT_FALSE(fs::exists(installer()));
}

}  // namespace
