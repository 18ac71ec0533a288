// Modal boxes and the folder chooser (behind one seam so tests can answer them), and the footer's
// information dialogs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/tk.h"

namespace kelo::ui {

// Each of these runs on the UI thread and returns when the user has answered.
struct Dialogs {
  std::function<void(const std::string& title, const std::string& message)> warning;
  std::function<void(const std::string& title, const std::string& message)> error;
  std::function<void(const std::string& title, const std::string& message)> info;
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;
  // A question whose Yes cannot be undone (Disconnect): No is the default answer, which Return gives.
  std::function<bool(const std::string& title, const std::string& message)> ask_destructive;
  // The chosen folder, or nothing when the user cancels. The chooser opens in `initial_dir` when that is
  // an existing folder.
  std::function<std::optional<std::string>(const std::string& title, const std::string& initial_dir)>
      choose_folder;
};

// The toolkit's own boxes (tk_messageBox, tk_chooseDirectory), parented to the main window. Each message
// box first brings the main window back and waits until it is on the screen, then opens as its transient,
// centred on it and above it, and is brought forward with the keyboard focus on its default button;
// Escape answers No (or OK).
Dialogs tk_dialogs(Interp& interp);

// Builds and shows one information dialog centred over the main window, holding the input grab, and
// returns its window path at once. It comes forward with the keyboard focus on its button, and closes
// through that button (a click, Space or Return), Escape, or its close box.
std::string create_modern_popup(Interp& interp, const std::string& title, const std::string& header_title,
                                const std::string& content_text);
std::string show_about(Interp& interp);
std::string show_privacy(Interp& interp);

std::string about_text();
std::string privacy_text();

}  // namespace kelo::ui
