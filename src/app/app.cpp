// Start-up order, the application object's operations, and the entry point.
#include "app/app.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "account/account.h"
#include "account/login.h"
#include "backup/resume_record.h"
#include "drive/about.h"
#include "drive/drive_client.h"
#include "drive/folder_resolver.h"
#include "platform/instance.h"
#include "platform/keyring.h"
#include "platform/platform.h"
#include "platform/version.h"
#include "store/store.h"
#include "ui/focus.h"
#include "ui/sign_in_window.h"
#include "ui/window_icon.h"
#include "update/update.h"
#include "util/console.h"
#include "util/env.h"

namespace kelo::app {

namespace {

bool has_arg(const std::vector<std::string>& args, const char* wanted) {
  for (const auto& a : args)
    if (a == wanted) return true;
  return false;
}

// How long the window waits for a notification area before a hidden start shows it anyway.
std::chrono::milliseconds tray_wait() {
  if (const char* ms = util::env_value("KELO_TRAY_WAIT_MS")) {
    try {
      return std::chrono::milliseconds(std::stoll(ms));
    } catch (const std::exception&) {
    }
  }
  return std::chrono::milliseconds(15000);
}

// A second start on the same application folder: the running program shows its window, this one ends.
// The launcher's startup id goes with the request: it is the running program's window that the user's
// launch meant to bring forward.
int hand_over(const std::string& bus_name, bool silent, const std::string& startup_id) {
  if (silent) return 0;
  std::string error;
  switch (platform::ask_to_show_window(bus_name, std::chrono::seconds(10), &error, startup_id)) {
    case platform::HandOver::shown:
      break;
    case platform::HandOver::no_bus:
      util::console_line("instance", "Kelo Driftkeep is already running; without a session bus (" + error +
                                         ") it cannot be asked to show its window.");
      break;
    case platform::HandOver::no_answer:
      util::console_line("instance", "Kelo Driftkeep is already running but did not answer: " + error);
      break;
  }
  return 0;
}

constexpr const char* USAGE =
    "Usage: kelo-driftkeep [--silent]\n"
    "Backs up the files of one folder to your own Google Drive.\n"
    "\n"
    "  --silent   start with the window hidden, as at logon\n"
    "  --help     show this help and end\n"
    "  --version  show the version and end\n";

// What the command line asks for: a run (nothing else to do here), or an answer and the exit code.
std::optional<int> answer_command_line(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("Kelo Driftkeep %s\n", APP_VERSION);
      return 0;
    }
  }
  for (const auto& a : args) {
    if (a == "--silent") continue;
    std::fprintf(stderr, "kelo-driftkeep: unknown %s '%s'\n", a.rfind('-', 0) == 0 ? "option" : "argument",
                 a.c_str());
    std::fputs(USAGE, stderr);
    return 2;
  }
  return std::nullopt;
}

// The log goes where the user's state files go, never into the application folder, so that a folder that
// is refused below is not written to.
void open_the_log() {
  const std::optional<std::filesystem::path> file = util::default_log_file();
  if (!file) return;
  std::string error;
  if (!util::open_log(*file, &error)) util::console_line("log", error);
}

// The box that says why the program does not start: the toolkit's own, with no main window behind it.
// Without a display the console line alone says it.
void show_refusal(const store::AppFolderRefused& refused) {
  try {
    ui::Interp interp;
    interp.call({"wm", "withdraw", "."});
    interp.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", "Kelo Driftkeep", "-message",
                 "Kelo Driftkeep cannot use its folder", "-detail",
                 refused.folder().string() + "\n\nThe reason: " + refused.reason() +
                     ".\n\nThe folder holds your account's sign-in, so the program does not start. Remove "
                     "the folder or make it yours with mode 0700, then start the program again."});
  } catch (const std::exception&) {
  }
}

bool token_file_exists() {
  std::error_code ec;
  return std::filesystem::exists(store::token_file(), ec);
}

// Whose Drive a fresh record opens: about.get at the Drive API root the runs use.
std::string drive_account_of(const account::CredentialRecord& record) {
  return drive::about_user(drive::drive_api_root(), record.token).email_address;
}

}  // namespace

KeloDriftkeepApp::KeloDriftkeepApp(ui::Interp& root, const std::vector<std::string>& args, AppSeams seams)
    : root_(root),
      learn_account_at_start_(seams.learn_account.value_or(seams.start_threads)),
      login_time_limit_(seams.login_time_limit),
      login_address_after_(seams.login_address_after) {
  try {
    store::get_appdata_dir();  // the application folder exists from the start
  } catch (const std::exception& e) {
    util::console_line("settings", std::string("Failed to create the application folder: ") + e.what());
  }
  root_.call({"wm", "title", ".", std::string("Kelo Driftkeep Pro (v") + APP_VERSION + ")"});
  root_.call({".", "configure", "-bg", "#e9ecef"});
  // Hidden from the start: building the window settles its geometry, which would map it once otherwise.
  if (has_arg(args, "--silent")) root_.call({"wm", "withdraw", "."});

  settings_ = store::load_settings();
  const ui::WindowPictures* pictures = seams.pictures.valid() ? &seams.pictures.get() : nullptr;
  try {
    if (pictures && pictures->icon)
      ui::set_window_icon(root_, *pictures->icon);
    else
      ui::set_window_icon(root_, store::resource_path("app_icon.ico"));
  } catch (const std::exception&) {
    // The toolkit's default icon stays.
  }

  auto interval = settings_.find("sync_interval");
  state_.auto_sync_interval = interval == settings_.end() ? 3600 : control::sanitize_interval(*interval);

  ui::MainWindowActions actions;
  actions.toggle_login = [this] { toggle_login(); };
  actions.start_thread = [this] { controller_->start_thread(); };
  actions.pause_sync = [this] { controller_->pause_sync(); };
  actions.resume_sync = [this] { controller_->resume_sync(); };
  actions.on_interval_change = [this] { on_interval_change(); };
  actions.auto_sync_interval = [this] { return state_.auto_sync_interval.load(); };
  window_ = std::make_unique<ui::MainWindow>(root_, seams.dialogs ? *seams.dialogs : ui::tk_dialogs(root_),
                                             settings_, interval_box(state_.auto_sync_interval.load()),
                                             std::move(actions),
                                             pictures && pictures->logo ? &*pictures->logo : nullptr);
  ui::Poster poster = root_.poster();
  sync_context_.is_running = &state_.is_running;
  sync_context_.is_paused = &state_.is_paused;
  sync_context_.folder_path = [this] { return window_->folder_mirror().get(); };
  sync_context_.post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
  sync_context_.post_progress = [this, poster](std::function<void()> fn) {
    poster.post_latest(&sync_context_, std::move(fn));
  };
  sync_context_.update_ui = [this](int pct, const std::string& text, const std::string& color) {
    // While paused the paused text stays: a chunk already on its way when Pause was pressed still
    // reports its progress, and its "Uploading..." would make the paused run look as if it went on.
    if (state_.is_paused.load()) {
      window_->set_progress(pct);
      return;
    }
    window_->update_ui(pct, text, color);
  };
  sync_context_.error_box = [this](const std::string& title, const std::string& message) {
    window_->dialogs().error(title, message);
  };
  sync_context_.reset_buttons = [this] { controller_->reset_buttons(); };
  sync_context_.token_path = store::token_file();
  controller_ = std::make_unique<control::SyncController>(run_view(*window_), state_, token_file_exists,
                                                          [this] { backup::run_sync(sync_context_); });

  sign_in_window_ = std::make_unique<ui::SignInWindow>(root_, [this] {
    if (login_) login_->cancel();
  });
  check_account_status();
  started_silent_ = has_arg(args, "--silent");
  root_.create_command("kelo_hide_window", [this](const auto&) {
    hide_window();
    return std::string();
  });
  root_.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", "kelo_hide_window"});
  root_.create_command("kelo_window_mapped", [this](const std::vector<std::string>& args) {
    if (args.empty() || args[0] != ".") return std::string();
    if (timer_stale_) {
      timer_stale_ = false;
      window_->set_timer_text(timer_text_);
    }
    state_.countdown_shown = true;
    draw_count();
    return std::string();
  });
  root_.call({"bind", ".", "<Map>", "+kelo_window_mapped %W"});
  // Withdrawn or iconified, nobody sees the countdown: it is not redrawn every second.
  root_.create_command("kelo_window_unmapped", [this](const std::vector<std::string>& args) {
    if (args.empty() || args[0] != ".") return std::string();
    state_.countdown_shown = false;
    tick_.cancel();
    return std::string();
  });
  root_.call({"bind", ".", "<Unmap>", "+kelo_window_unmapped %W"});
  // The window may be on the screen already: its size is settled with it while it is made.
  state_.countdown_shown = root_.call({"winfo", "ismapped", "."}) == "1";

  // The logon entry and the threads wait until the window is on the screen. Tk maps the window in an idle
  // task queued when the window was made, so an idle task queued now runs after it; from there `after 0`
  // lets the event loop send the map request to the X server before the rest begins.
  root_.create_command("kelo_finish_start_up", [this, with_threads = seams.start_threads](const auto&) {
    finish_start_up(with_threads);
    return std::string();
  });
  root_.call({"after", "idle", "after", "0", "kelo_finish_start_up"});
}

void KeloDriftkeepApp::finish_start_up(bool with_threads) {
  if (started_up_) return;
  started_up_ = true;
  // The main window has been mapped (or withdrawn) by now, so the X server holds its icon.
  ui::lighten_default_icon(root_);
  try {
    platform::add_to_startup(platform::executable_path());
  } catch (const std::exception&) {
    // Logon start is a convenience; start-up goes on without it.
  }
  if (with_threads) start_threads();
  if (learn_account_at_start_) learn_account();
  for (auto& fn : std::exchange(after_shown_, {})) fn();
}

void KeloDriftkeepApp::after_shown(std::function<void()> fn) {
  if (started_up_)
    fn();
  else
    after_shown_.push_back(std::move(fn));
}

void KeloDriftkeepApp::show_count(const control::Count& count) {
  count_ = count;
  draw_count();
}

void KeloDriftkeepApp::draw_count() {
  tick_.cancel();
  if (!count_ || !state_.countdown_shown.load()) return;
  const auto now = control::SharedState::Clock::now();
  const std::string text = control::countdown_text(*count_, now);
  if (!text.empty()) {
    timer_text_ = text;
    timer_stale_ = false;
    window_->set_timer_text(text);
  }
  const auto next = control::next_countdown_change(*count_, now);
  if (next != control::SharedState::Clock::time_point::max()) tick_.arm(next);
}

void KeloDriftkeepApp::show_window_for(const std::string& startup_id) {
  if (!startup_id.empty()) {
    root_.poster().post([this, startup_id] { ui::keep_activation_token(root_, startup_id); });
  }
  window_->show_window();
}

void KeloDriftkeepApp::end_launch(const std::string& startup_id) {
  if (startup_id.empty()) return;
  root_.poster().post([this, startup_id] { ui::end_launch(root_, startup_id); });
}

void KeloDriftkeepApp::show_timer_text(const std::string& text) {
  count_.reset();
  tick_.cancel();
  timer_text_ = text;
  if (root_.call({"winfo", "ismapped", "."}) == "1") {
    timer_stale_ = false;
    window_->set_timer_text(text);
  } else {
    timer_stale_ = true;
  }
}

KeloDriftkeepApp::~KeloDriftkeepApp() {
  // A run still going uses this object: it stops at its next pause point, posting nothing more, and its
  // thread is waited for before anything it uses goes away.
  state_.is_running = false;
  state_.is_paused = true;
  controller_.reset();
  if (icon_) icon_->stop();
}

void KeloDriftkeepApp::quit_app() {
  state_.is_running = false;
  if (icon_) icon_->stop();
  std::fflush(stdout);
  _exit(0);
}

void KeloDriftkeepApp::run() {
  root_.run();
  quit_app();
}

void KeloDriftkeepApp::check_account_status() {
  const bool connected = token_file_exists();
  window_->set_account(connected, account_address_);
  if (icon_) {
    icon_->set_tooltip(!connected                 ? "Account: Not Connected"
                       : account_address_.empty() ? "Account: Connected"
                                                  : "Account: " + account_address_);
  }
}

void KeloDriftkeepApp::learn_account() {
  if (!token_file_exists()) return;
  ui::Poster poster = root_.poster();
  std::thread([this, poster, generation = account_generation_, path = store::token_file()] {
    std::string address = account::ensure_account_known(path, drive_account_of);
    poster.post([this, generation, address] {
      if (generation != account_generation_ || address.empty()) return;
      account_address_ = address;
      check_account_status();
    });
  }).detach();
}

void KeloDriftkeepApp::toggle_login() {
  if (login_) {
    // A sign-in waits already: its address window comes back instead of a second listener.
    if (!login_url_.empty()) sign_in_window_->show(login_url_);
    return;
  }
  if (token_file_exists())
    disconnect();
  else
    start_login();
}

void KeloDriftkeepApp::disconnect() {
  if (!window_->dialogs().ask_destructive(
          "Disconnect",
          "Are you sure you want to log out of your Google account? This will revoke "
          "access completely.")) {
    return;
  }
  // Runs here on the UI thread: the window waits up to the revocation's 10-second limit.
  auto outcome = account::disconnect(
      store::token_file(), account::configured_revoke_uri(store::resource_path("credentials.json")), [] {
        drive::clear_folder_cache();
        // An unfinished upload's session would still write into that account's Drive.
        backup::remove_resume_record();
      });
  ++account_generation_;
  account_address_.clear();
  check_account_status();
  if (outcome.revocation == account::DisconnectOutcome::Revocation::not_confirmed)
    window_->dialogs().warning("Disconnected", account::disconnect_unconfirmed_text(outcome));
  else
    window_->dialogs().info("Success", "Disconnected and Access Revoked successfully!");
}

void KeloDriftkeepApp::start_login() {
  ui::Poster poster = root_.poster();
  login_ = std::make_shared<account::LoginControl>();
  login_url_.clear();
  account::LoginHooks hooks;
  hooks.set_status = [this, poster](const std::string& text) {
    poster.post([this, text] { window_->set_status_text(text); });
  };
  hooks.update_status = [this, poster](const std::string& text, const std::string& color) {
    poster.post([this, text, color] { window_->set_status(text, color); });
  };
  hooks.check_account_status = [this, poster] { poster.post([this] { check_account_status(); }); };
  hooks.account_of = drive_account_of;
  hooks.account_known = [this, poster](const std::string& address) {
    poster.post([this, address] {
      ++account_generation_;
      account_address_ = address;
    });
  };
  hooks.flow.control = login_;
  if (login_time_limit_) hooks.flow.timing.time_limit = *login_time_limit_;
  if (login_address_after_) hooks.flow.timing.address_after = *login_address_after_;
  // Posted calls run in order, and the next sign-in starts only after this one's `finished`: what they
  // touch is this sign-in's.
  hooks.flow.consent_url = [this, poster](const std::string& url) {
    poster.post([this, url] { login_url_ = url; });
  };
  hooks.flow.show_address = [this, poster](const std::string& url) {
    poster.post([this, url] {
      if (login_) sign_in_window_->show(url);
    });
  };
  hooks.finished = [this, poster] {
    poster.post([this] {
      login_.reset();
      login_url_.clear();
      sign_in_window_->close();
    });
  };
  std::thread([hooks] { account::perform_login(hooks); }).detach();
}

void KeloDriftkeepApp::on_interval_change() {
  control::on_interval_change(state_, window_->interval_text(), window_->folder_text());
}

void KeloDriftkeepApp::start_threads() {
  ui::Poster poster = root_.poster();

  // Until a notification area shows up, the window is the only way back in: the close box iconifies.
  window_->set_close_iconifies(true);
  tray::TrayOptions tray_options;
  tray_options.logo_png = store::resource_path("logo.png");
  tray_options.no_watcher_wait = tray_wait();
  tray::TrayActions tray_actions;
  tray_actions.show_window = [this] { show_window(); };
  tray_actions.trigger_sync = [this, poster] { poster.post([this] { controller_->start_thread(); }); };
  tray_actions.quit = [this] { quit_app(); };
  tray_actions.activation_token = [this, poster](const std::string& token) {
    poster.post([this, token] { ui::keep_activation_token(root_, token); });
  };
  tray_actions.watcher_changed = [this, poster](bool present) {
    poster.post([this, present] { window_->set_close_iconifies(!present); });
  };
  // A start hidden by --silent has no way in without a notification area: show the window then. A window
  // the user minimised stays as it is.
  tray_actions.no_watcher_timeout = [this, poster] {
    poster.post([this] {
      if (root_.call({"wm", "state", "."}) == "withdrawn") show_window();
    });
  };
  icon_ = std::make_unique<tray::TrayIcon>(tray_options, tray_actions);
  check_account_status();  // the tooltip
  icon_->start();

  update::UpdateUi update_ui;
  update_ui.post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
  update_ui.update_ui = [this](int pct, const std::string& text, const std::string& color) {
    window_->update_ui(pct, text, color);
  };
  update_ui.error_box = [this](const std::string& title, const std::string& message) {
    window_->dialogs().error(title, message);
  };
  update_ui.ask_yes_no = [this](const std::string& title, const std::string& message) {
    return window_->dialogs().ask_yes_no(title, message);
  };
  update_ui.info_box = [this](const std::string& title, const std::string& message) {
    window_->dialogs().info(title, message);
  };
  update_ui.disable_start_button = [this] { window_->set_button(ui::RunButton::start, false); };
  update_ui.reset_buttons = [this] { controller_->reset_buttons(); };
  update_ui.started_hidden = [this] {
    return started_silent_ && root_.call({"wm", "state", "."}) == "withdrawn";
  };
  // Once the update is installed, the new version takes this one's place: the lock and the bus name go
  // first, and this program ends as the tray's Exit ends it.
  update::UpdateHooks update_hooks;
  update_hooks.release_instance = [this] {
    if (release_instance_) release_instance_();
  };
  update_hooks.exit = [this] { quit_app(); };
  std::thread([update_ui, update_hooks] { update::check_for_updates(update_ui, update_hooks); }).detach();

  state_.countdown_shown = root_.call({"winfo", "ismapped", "."}) == "1";
  control::SchedulerHooks hooks;
  hooks.post = [poster](std::function<void()> fn) { poster.post(std::move(fn)); };
  hooks.token_exists = token_file_exists;
  hooks.folder_text = [this] { return window_->folder_mirror().get(); };
  hooks.set_timer_text = [this](const std::string& text) { show_timer_text(text); };
  hooks.show_count = [this](const control::Count& count) { show_count(count); };
  hooks.start_thread = [this] { controller_->start_thread(); };
  std::thread([this, hooks] { control::auto_sync_loop(state_, hooks); }).detach();
}

control::RunView run_view(ui::MainWindow& window) {
  control::RunView view;
  ui::MainWindow* w = &window;
  view.folder_text = [w] { return w->folder_text(); };
  view.show_window = [w] { w->show_window(); };
  view.warning = [w](const std::string& title, const std::string& message) {
    w->dialogs().warning(title, message);
  };
  view.set_start_button = [w](bool enabled, const std::string& background) {
    w->set_button(ui::RunButton::start, enabled, background);
  };
  view.set_pause_button = [w](bool enabled) { w->set_button(ui::RunButton::pause, enabled); };
  view.set_resume_button = [w](bool enabled) { w->set_button(ui::RunButton::resume, enabled); };
  view.set_progress = [w](int pct) { w->set_progress(pct); };
  view.set_status = [w](const std::string& text, const std::string& color) { w->set_status(text, color); };
  return view;
}

ui::IntervalBox interval_box(long long seconds) {
  return {control::interval_labels(), control::interval_label_for(seconds)};
}

int run_main(int argc, char** argv) {
  // One heap for every thread. Each thread would otherwise get an arena of its own, and a run's thread
  // leaves its arena holding what the run freed (the listing, the history, the answers from Drive),
  // pinned by the few things still alive in it; the idle program would grow with each run.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::optional<int> code = answer_command_line(args)) return *code;
  // Taken before anything else can start a program that would inherit it.
  const std::string startup_id = platform::take_startup_id();
  open_the_log();
  std::filesystem::path app_dir;
  try {
    app_dir = store::get_appdata_dir();
  } catch (const store::AppFolderRefused& e) {
    util::console_line("start", e.what());
    show_refusal(e);
    return 1;
  } catch (const std::exception& e) {
    util::console_line("start", std::string("Kelo Driftkeep cannot start: ") + e.what());
    return 1;
  }
  // One program per application folder: two would send the same files twice.
  std::optional<platform::InstanceLock> lock;
  try {
    lock = platform::InstanceLock::acquire(app_dir / platform::INSTANCE_LOCK_FILE);
    if (!lock) return hand_over(platform::instance_bus_name(app_dir), has_arg(args, "--silent"), startup_id);
  } catch (const std::exception& e) {
    // A folder that cannot hold the lock must not keep the program from running.
    util::console_line("instance", std::string("Cannot tell whether the program already runs: ") + e.what());
  }
  // The window's icon and logo are read and decoded while Tcl and Tk start.
  AppSeams seams;
  seams.pictures = std::async(std::launch::async, [] {
                     return ui::read_window_pictures(store::resource_path("app_icon.ico"),
                                                     store::resource_path("logo.png"));
                   }).share();
  std::unique_ptr<ui::Interp> root;
  try {
    root = std::make_unique<ui::Interp>();
  } catch (const std::exception& e) {
    util::console_line("start", std::string("Kelo Driftkeep cannot start: ") + e.what());
    return 1;
  }
  KeloDriftkeepApp app(*root, args, std::move(seams));
  // Answering a second start waits for the window too: until then a second start waits for the answer.
  std::optional<platform::InstanceService> instance;
  // A second start is the user asking for the window: it comes in front and takes the focus, also when it
  // was on the screen already behind other windows.
  app.after_shown([&] {
    instance.emplace(platform::instance_bus_name(app_dir),
                     [&app](const std::string& id) { app.show_window_for(id); });
  });
  // Started from a launcher: its window comes forward as the launch meant, and the launch is over.
  if (!startup_id.empty()) {
    app.after_shown([&app, startup_id, silent = has_arg(args, "--silent")] {
      if (silent)
        app.end_launch(startup_id);
      else
        app.show_window_for(startup_id);
    });
  }
  app.on_release_instance([&] {
    instance.reset();
    lock.reset();
  });
  app.run();
}

}  // namespace kelo::app
