// The main window: account panel, folder field, interval box, status line with progress bar, the three run
// buttons, the countdown line and the footer links. Its actions belong to the application object.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "ui/dialogs.h"
#include "ui/png.h"
#include "ui/tk.h"

namespace kelo::ui {

inline constexpr const char* DEFAULT_STATUS_COLOR = "#495057";

// The folder field's text as worker threads see it: the UI thread updates the copy on every change.
class FolderMirror {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

struct MainWindowActions {
  std::function<void()> toggle_login;
  std::function<void()> start_thread;
  std::function<void()> pause_sync;
  std::function<void()> resume_sync;
  std::function<void()> on_interval_change;  // after the user picked an entry
  std::function<long long()> auto_sync_interval;
};

enum class RunButton { start, pause, resume };

// What the interval box offers: its entries in order and the one it shows first.
struct IntervalBox {
  std::vector<std::string> labels;
  std::string current;
};

class MainWindow {
 public:
  // Builds the whole window in the root ".". `settings` is the record read at start-up. `logo` is the
  // logo's pixels when they were decoded already; without them the logo is read from its file.
  MainWindow(Interp& interp, Dialogs dialogs, const store::Json& settings, IntervalBox intervals,
             MainWindowActions actions, const Pixels* logo = nullptr);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The progress display: bar value, percent label and status text with its colour. UI thread.
  void update_ui(int pct, const std::string& text, const std::string& color = DEFAULT_STATUS_COLOR);
  // The status text alone, its colour left as it is.
  void set_status_text(const std::string& text);
  // The status text and colour; the bar and the percent label keep their values.
  void set_status(const std::string& text, const std::string& color);
  void set_progress(int pct);
  // The account panel; `address` (whose Drive it is) shows beside "✅ Account: Connected", shortened in the
  // middle to the room the panel has.
  void set_account(bool connected, const std::string& address = {});
  void set_button(RunButton button, bool enabled, const std::string& background = {});
  void set_timer_text(const std::string& text);

  std::string folder_text() const;
  const FolderMirror& folder_mirror() const { return folder_; }
  std::string interval_text() const;

  // Browse: the folder chooser, then the settings saved with the current interval.
  void select_folder();
  // The close box: withdraws the window (or only iconifies it while no notification area exists).
  void hide_window();
  // Callable from any thread: posts bringing the window back and forward with the keyboard focus, over
  // other programs' windows (present_main_window).
  void show_window();
  void set_close_iconifies(bool iconify) { close_iconifies_ = iconify; }
  // Fits the content to the window's height again (see fit_content in the source); for a change that
  // makes the content ask for more room, such as a longer account text.
  void fit_content();

  Dialogs& dialogs() { return dialogs_; }
  Interp& interp() { return interp_; }

 private:
  void build(const store::Json& settings, const IntervalBox& intervals, const Pixels* logo);
  std::string font(int size, bool bold);
  // The status text (status_text_) in the room the window has for it, shortened when it needs more.
  void show_status_text();
  int status_lines_allowed() const;
  void fit_status(int height);
  void fit_account_address();
  void show_folder_end();
  // A vertical padding of the layout, in pixels at 96 DPI at full size: "-pady" top and bottom, or
  // "-ipady" (top = bottom) of a packed widget.
  struct VerticalPad {
    std::string path;
    std::string option;
    int top, bottom;
  };
  void pad_y(const std::string& path, int top, int bottom, const char* option = "-pady");
  void apply_pad(const VerticalPad& pad);
  int pad_pixels(const VerticalPad& pad, double tightness) const;
  int pads_height(double tightness, bool with_logo) const;
  // The window's size on this screen, at most the work area's height.
  void place();
  // On the first map, once the window manager's frame is known: the frame inside the work area.
  void keep_on_screen();

  Interp& interp_;
  Dialogs dialogs_;
  MainWindowActions actions_;
  FolderMirror folder_;
  bool close_iconifies_ = false;
  // What the progress display shows now: a run posts one message per file, and most change only the text.
  int shown_pct_ = 0;
  std::string shown_color_ = DEFAULT_STATUS_COLOR;
  bool status_wrapped_ = false;
  std::string account_address_;
  // The status line: the whole message, its height as shown, a line's height and what the label adds.
  std::string status_text_;
  bool status_shortened_ = false;
  bool refitting_status_ = false;
  int status_height_ = 0;
  int status_line_height_ = 0;
  int status_border_ = 0;
  int status_wrap_ = 0;
  // The most height the status line may take (from the last fit; unbounded until the window is placed).
  int status_room_ = 1 << 20;
  // The layout's fit to the window's height: the paddings' share of their full size, the logo's row.
  std::vector<VerticalPad> pads_;
  double tightness_ = 1;
  bool logo_ = false;
  bool logo_shown_ = false;
  int height_ = 0;
  bool placed_ = false;
};

}  // namespace kelo::ui
