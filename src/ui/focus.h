// Bringing the program's windows forward with the keyboard focus, under every window manager, and the keys
// every button and dialog answers.
#pragma once

#include <chrono>
#include <string>

#include "ui/tk.h"

namespace kelo::ui {

// Return (and the keypad's Enter) on a focused button does what Space does, on every button the program
// makes. Calling it again does nothing.
void bind_button_keys(Interp& interp);

// Asks the window manager to make the viewable top-level window `path` the active one, the way pagers and
// task bars ask for it as the user's own request: a _NET_ACTIVE_WINDOW message to the root window with
// source indication 2 and the X server's present time (later than any of the user's own events), which
// also de-iconifies it; then raises it. Tk's focus within the window follows when the window manager
// gives it the focus. An activation token from the notification area or a launcher's startup id
// (`token`) goes with it as the window's _NET_STARTUP_ID, through which GNOME's mutter lets the window
// that the user's click meant take the focus, and the launch it stands for is then reported finished
// (end_launch). Without a window manager that follows these conventions the window is only raised.
void bring_forward(Interp& interp, const std::string& path, const std::string& token = {});

// Every time the top-level window `path` is mapped, it is brought forward: a dialog the program opens comes
// up on top and takes the keyboard. Calling it again for the same window does nothing.
void bring_forward_when_mapped(Interp& interp, const std::string& path);
// The same for every message box and the folder chooser (the toolkit's boxes, classes Dialog and
// TkChooseDir).
void bring_boxes_forward(Interp& interp);

// The notification area (or a second start) handed over the token of the user's click or launch: the
// next present_main_window uses it.
void keep_activation_token(Interp& interp, const std::string& token);

// Tells the desktop that the launch with startup id `startup_id` is over (the startup-notification
// "remove" message on the root window), so that the launcher stops showing it as busy.
void end_launch(Interp& interp, const std::string& startup_id);

// Brings the main window "." back and forward: a withdrawn or iconified one is shown (de-iconified by the
// window manager) and brought forward once it is mapped, one on the screen at once; the boxes and
// dialogs open over it stay above it, and the topmost of them keeps the keyboard.
void present_main_window(Interp& interp);

// What a message box waits for before it opens: the main window back on the screen (also an iconified
// one, which the window manager is asked to de-iconify), so that the box can be its transient. False
// when `limit` passed first.
bool main_window_back_for_box(Interp& interp, std::chrono::milliseconds limit);

}  // namespace kelo::ui
