// The application object: the main window, the shared flags, and the threads started at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/sync_run.h"
#include "control/controller.h"
#include "tray/tray.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/png.h"
#include "ui/tk.h"

namespace kelo::account {
class LoginControl;
}
namespace kelo::ui {
class SignInWindow;
}

namespace kelo::app {

// Stand-ins that tests pass in; the program uses the real ones.
struct AppSeams {
  std::optional<ui::Dialogs> dialogs;  // message boxes and the folder chooser
  bool start_threads = true;           // tray, update check, scheduler
  // Asks whose account an older token file opens (one without its address) once the window is shown;
  // by default only with the threads.
  std::optional<bool> learn_account;
  // How long a sign-in waits at most, and when it offers its address for copying (the sign-in's defaults
  // when not set).
  std::optional<std::chrono::milliseconds> login_time_limit;
  std::optional<std::chrono::milliseconds> login_address_after;
  // The window's icon and logo decoded already (the program decodes them while Tcl and Tk start); without
  // them the window reads their files itself.
  std::shared_future<ui::WindowPictures> pictures;
};

class KeloDriftkeepApp {
 public:
  KeloDriftkeepApp(ui::Interp& root, const std::vector<std::string>& args, AppSeams seams = {});
  ~KeloDriftkeepApp();
  KeloDriftkeepApp(const KeloDriftkeepApp&) = delete;
  KeloDriftkeepApp& operator=(const KeloDriftkeepApp&) = delete;

  void check_account_status();
  // Connect (a sign-in, or while one waits its address window), or Disconnect.
  void toggle_login();
  void on_interval_change();
  void show_window() { window_->show_window(); }
  // The same for a launch of the program the user made (a second start, or this start from a launcher):
  // the launch's startup id goes with the request to the window manager, and the launch is reported
  // finished. Any thread.
  void show_window_for(const std::string& startup_id);
  // A launch whose window stays hidden (--silent) is reported finished all the same. Any thread.
  void end_launch(const std::string& startup_id);
  // The scheduler's countdown. While the window is hidden the label is left alone (nobody would see it
  // redrawn every second) and shows the latest text once the window is mapped again.
  void show_timer_text(const std::string& text);
  // A count the scheduler started: while the window is shown one timer redraws it at each new second,
  // armed for that moment; hidden, nothing is armed and the window shows the current second once mapped.
  void show_count(const control::Count& count);
  // True while the countdown's next redraw is armed.
  bool countdown_ticking() const { return tick_.armed(); }
  // Runs `fn` on the UI thread once the window has been put on the screen, after the program's own
  // start-up work that waits for it (logon entry, tray, update check, scheduler).
  void after_shown(std::function<void()> fn);
  void hide_window() { window_->hide_window(); }
  // How the update hands over to the installed version: gives up the instance lock and the bus name. Runs
  // on the UI thread.
  void on_release_instance(std::function<void()> fn) { release_instance_ = std::move(fn); }
  // The tray's Exit: ends the process at once with exit code 0.
  [[noreturn]] void quit_app();
  // Tk's main loop. Should it ever return (the last window gone), the process ends there as quit_app
  // ends it: the threads started at start-up use this object and must never see it destroyed.
  [[noreturn]] void run();

  ui::MainWindow& window() { return *window_; }
  control::SyncController& controller() { return *controller_; }
  control::SharedState& state() { return state_; }
  const store::Json& settings() const { return settings_; }

 private:
  void start_threads();
  void start_login();
  void disconnect();
  // Reads whose account the token file opens, asking Drive when the file does not say (older files).
  void learn_account();
  // What the user does not see waits until the window is on the screen.
  void finish_start_up(bool with_threads);
  // Draws the count's current second and arms the redraw for the next one.
  void draw_count();

  ui::Interp& root_;
  store::Json settings_;
  control::SharedState state_;
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<control::SyncController> controller_;
  std::unique_ptr<tray::TrayIcon> icon_;
  std::string timer_text_;
  bool timer_stale_ = false;
  std::optional<control::Count> count_;  // the count the window shows, if any
  ui::Timer tick_{[this] { draw_count(); }};
  bool started_up_ = false;
  bool started_silent_ = false;
  std::function<void()> release_instance_;
  std::vector<std::function<void()>> after_shown_;
  backup::SyncContext sync_context_;  // shared by every run; lives as long as the program
  bool learn_account_at_start_ = false;
  std::optional<std::chrono::milliseconds> login_time_limit_, login_address_after_;
  // Whose Drive the token file opens ("" when not known), and a count of sign-ins and disconnects, so that
  // a late answer about an earlier account is not shown.
  std::string account_address_;
  unsigned account_generation_ = 0;
  // The sign-in that waits, if any, and its consent address once known.
  std::shared_ptr<account::LoginControl> login_;
  std::string login_url_;
  std::unique_ptr<ui::SignInWindow> sign_in_window_;
};

// The controller's view of `window`: its folder field, warnings, run buttons, bar and status line.
control::RunView run_view(ui::MainWindow& window);

// The interval box of the scheduler's intervals, showing the one of `seconds`.
ui::IntervalBox interval_box(long long seconds);

// The entry point's body: returns the process's exit code.
int run_main(int argc, char** argv);

}  // namespace kelo::app
