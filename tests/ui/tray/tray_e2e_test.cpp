// The real program's tray icon, driven the way a panel drives it: on a private bus with a stand-in
// watcher, and a private X server on which the program's windows are the only ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/version.h"
#include "png_writer.h"
#include "test_support.h"
#include "tray_test_env.h"
#include "x_windows.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::FakeWatcher;
using kelo::testing::Reply;
using kelo::testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string MAIN_TITLE = std::string("Kelo Driftkeep Pro (v") + kelo::APP_VERSION + ")";

// The program under test, started without a shell; killed by its pid if a test leaves it running.
class Program {
 public:
  // Builds the environment and argument list first, then spawns the binary. A caller's variable
  // that env also names is left out before env's own is added; the "=" in the comparison keeps
  // HOME from matching a longer name such as HOMEPAGE.
  Program(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
          const std::filesystem::path& output) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || v.rfind(name + "=", 0) == 0;
      // Nothing of the caller's desktop, browser or endpoints may leak into the program.
      for (const char* drop : {"WAYLAND_DISPLAY=", "BROWSER=", "XAUTHORITY="})
        replaced = replaced || v.rfind(drop, 0) == 0;
      if (!replaced) vars.push_back(v);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    // envp and cargs hold pointers into the strings of vars and argv, so neither vector may change
    // from here until posix_spawn has returned. Both pointer lists must end in a null.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptor 1 is opened on the output file first, then 2 is made a copy of it,
    // so that stdout and stderr share one file and one write position.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn searches no PATH, hence the full path in cargs[0], and it returns its error
    // number instead of setting errno.
    int rc = posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Program() {
    // Once status() has reaped the child, its pid may belong to another process, so it must not be
    // signalled. A child still unreaped is killed and then waited for, which leaves no zombie.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nothing while it still runs.
  std::optional<int> status() {
    // A child can be reaped once; a later waitpid would fail, so the first result is kept and
    // returned from then on.
    if (status_) return status_;
    int st = 0;
    // With WNOHANG a running child gives 0, not its pid, and status_ stays empty. A child killed
    // by SIGKILL, signal 9, gives 128 + 9 = 137.
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::vector<std::string> tray_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[tray]", 0) == 0) lines.push_back(line);
  return lines;
}

// Runs the program against a private bus and display while the test plays the panel. A test
// creates watcher_ before launch() if a notification area is to exist, calls wait_for_icon(), then
// sends clicks over client_ and looks at the windows through x_.
class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context becomes the thread's default before the connection is made, so that GDBus
    // callbacks set up on this thread are delivered here and run when pump() iterates it.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    client_ = kelo::testing::connect(bus_.address());
    std::filesystem::create_directories(home_ / "res");
    std::filesystem::create_directories(home_ / "config");
    kelo::testing::write_png(home_ / "res" / "logo.png", 2, 2, kelo::testing::quadrants_rgba());
  }
  void TearDown() override {
    // The picture is taken first, while the program's windows are still on the display.
    if (::testing::Test::HasFailure()) screenshot();
    program_.reset();
    watcher_.reset();
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
    // Runs what closing the connection left queued, before the context is popped and released.
    pump();
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  void launch(std::vector<std::string> args, std::chrono::milliseconds tray_wait) {
    // Taken before the spawn, so the time measured from here is no shorter than the program's own
    // wait.
    started_ = Clock::now();
    program_ = std::make_unique<Program>(args,
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"DISPLAY", display_.name()},
                                             {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                             {"HOME", home_.path().string()},
                                             {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                             {"APPDATA", (home_ / "appdata").string()},
                                             {"KELO_RESOURCE_DIR", (home_ / "res").string()},
                                             {"KELO_TRAY_WAIT_MS", std::to_string(tray_wait.count())},
                                             // Closed ports on this machine: nothing reaches the internet.
                                             {"KELO_UPDATE_URL", "http://127.0.0.1:9/version.json"},
                                             {"KELO_DRIVE_API_ROOT", "http://127.0.0.1:9"},
                                         },
                                         home_ / "output.txt");
  }
  std::string tray_name() const { return kelo::testing::tray_name_of(program_->pid()); }
  void pump() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }
  // Passes pump() to the wait, so that bus events are handled while done is being polled; without
  // it the watcher's registrations could stay undelivered.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return kelo::testing::wait_for(done, timeout, [this] { pump(); });
  }
  // Up when the icon is on the bus and, with a watcher, registered with it.
  void wait_for_icon() {
    // An early exit ends this wait as well, so a program that fails at start is reported with its
    // output instead of after ten seconds. A failed ASSERT leaves just this function, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(
        until([&] { return kelo::testing::name_has_owner(client_, tray_name()) || program_->status(); }));
    ASSERT_FALSE(program_->status()) << output();
    if (watcher_) {
      ASSERT_TRUE(until([&] { return !watcher_->registrations.empty(); }));
      EXPECT_EQ(watcher_->registrations.back().service, tray_name());
    }
  }
  Reply activate() {
    return kelo::testing::call(client_, tray_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 0, 0));
  }
  // The arguments are the menu item's id, the event's name, its data and a timestamp. The tests
  // use id 1 for Open, 2 for Sync Now and 3 for Exit.
  Reply click(int id) {
    return kelo::testing::call(client_, tray_name(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }
  // The main window on screen and above the cover.
  bool window_in_front(unsigned long cover) {
    auto main = x_.viewable(MAIN_TITLE);
    if (!main) return false;
    // A higher stack_position is nearer the front. If the cover is not among the top-level windows
    // the answer is false, so a lost cover cannot pass for a raised window.
    for (const auto& t : x_.tops())
      if (t.id == cover) return main->stack_position > t.stack_position;
    return false;
  }
  std::string output() { return kelo::testing::read_file(home_ / "output.txt"); }
  void screenshot() {
    const char* dir = std::getenv("KELO_ARTIFACTS_DIR");
    if (!dir) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    kelo::testing::run_program({"import", "-display", display_.name(), "-window", "root",
                                std::string(dir) + "/tray_" + info->name() + ".png"});
  }

  kelo::testing::PrivateBus bus_;
  kelo::testing::PrivateDisplay display_;
  // Initialised from display_, which must therefore stay declared above it.
  kelo::testing::XWindows x_{display_.name()};
  TempDir home_;
  GMainContext* ctx_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<Program> program_;
  Clock::time_point started_;
};

TEST_F(TrayProgram, AClickOnTheIconAndOpenShowAndRaiseTheHiddenWindow) {
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  // The 60 s wait outlasts the 10 s limit of until(), so a window that shows up in time comes from
  // the click and not from the fallback for a missing notification area.
  launch({"--silent"}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  EXPECT_FALSE(x_.viewable(MAIN_TITLE));
  unsigned long cover = x_.cover(0, 0, 1280, 1024);  // another program's window over everything

  ASSERT_TRUE(activate().value);
  ASSERT_TRUE(until([&] { return window_in_front(cover); })) << "the click on the icon";

  // The close box hides it (a panel is there to bring it back) ...
  x_.close(x_.viewable(MAIN_TITLE)->id);
  ASSERT_TRUE(until([&] { return !x_.viewable(MAIN_TITLE); }));
  // Puts the cover on top again, so that the menu item has to raise the window itself and cannot
  // profit from the earlier click.
  x_.raise(cover);
  // ... and the menu's first item brings it back in front.
  ASSERT_TRUE(click(1).value);
  ASSERT_TRUE(until([&] { return window_in_front(cover); })) << "Open Kelo Driftkeep";
  EXPECT_FALSE(program_->status());
}

TEST_F(TrayProgram, SyncNowWithoutAFolderBringsTheWindowBackWithTheWarning) {
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({"--silent"}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  EXPECT_FALSE(x_.viewable(MAIN_TITLE));

  // The window is hidden at this point, so the click must bring up both it and the box.
  ASSERT_TRUE(click(2).value);
  // No folder is set, which the start checks before anything else: the box is the folder warning.
  EXPECT_TRUE(until([&] { return x_.viewable("Warning") && x_.viewable(MAIN_TITLE); }));
  EXPECT_FALSE(program_->status());
}

TEST_F(TrayProgram, ExitEndsTheProgramAtOnceWithExitCodeZero) {
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(until([&] { return x_.viewable(MAIN_TITLE).has_value(); }));

  // Taken before the call, so the one-second limit includes the time spent on the reply.
  auto clicked = Clock::now();
  click(3);  // the reply may or may not beat the end of the process
  ASSERT_TRUE(until([&] { return program_->status().has_value(); }, 1s))
      << "still running a second after Exit";
  EXPECT_LT(Clock::now() - clicked, 1s);
  EXPECT_EQ(*program_->status(), 0) << output();
  // With a watcher present the program has nothing to say about the tray; the last test shows the
  // line it prints without one.
  EXPECT_TRUE(tray_lines(output()).empty()) << output();
}

TEST_F(TrayProgram, WithoutANotificationAreaTheSilentWindowAppearsAfterTheWait) {
  // No watcher is created, so wait_for_icon() checks just that the icon's name is on the bus.
  launch({"--silent"}, 1500ms);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  // On a slow machine the icon may take so long that the window is rightly up already; the check
  // is made only with 300 ms or more of the wait left.
  if (Clock::now() - started_ < 1200ms) {
    EXPECT_FALSE(x_.viewable(MAIN_TITLE)) << "shown before the wait was over";
  }
  ASSERT_TRUE(until([&] { return x_.viewable(MAIN_TITLE).has_value(); }));
  EXPECT_GE(Clock::now() - started_, 1500ms);

  // The menu answers on the bus even without a watcher, so Exit works here too.
  click(3);
  ASSERT_TRUE(until([&] { return program_->status().has_value(); }, 1s));
  EXPECT_EQ(*program_->status(), 0);
  EXPECT_EQ(tray_lines(output()),
            std::vector<std::string>{"[tray] No notification area found; the window stays available."});
}

}  // namespace
