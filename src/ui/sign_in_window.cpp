// Builds the sign-in's address window and carries out its buttons.
#include "ui/sign_in_window.h"

#include "ui/focus.h"
#include "ui/scale.h"

namespace kelo::ui {

namespace {

constexpr const char* WHITE = "#ffffff";
constexpr const char* WINDOW_CLASS = "KeloSignIn";

std::string child(const char* name) {
  return std::string(SignInWindow::PATH) + "." + name;
}

}  // namespace

SignInWindow::SignInWindow(Interp& interp, std::function<void()> on_cancel)
    : interp_(interp), on_cancel_(std::move(on_cancel)) {
  interp_.create_command("kelo_signin_copy", [this](const auto&) {
    // The address goes to the clipboard as one argument, and the entry shows it selected.
    interp_.call({"clipboard", "clear", "-displayof", PATH});
    interp_.call({"clipboard", "append", "-displayof", PATH, "--", url_});
    interp_.call({child("url"), "selection", "range", 0, "end"});
    interp_.call({child("buttons.copy"), "configure", "-text", "Copied"});
    return std::string();
  });
  interp_.create_command("kelo_signin_cancel", [this](const auto&) {
    close();
    if (on_cancel_) on_cancel_();
    return std::string();
  });
  // Its close box only hides it: the sign-in goes on, and Connect brings the window back.
  interp_.create_command("kelo_signin_hide", [this](const auto&) {
    if (is_open()) interp_.call({"wm", "withdraw", PATH});
    return std::string();
  });
}

bool SignInWindow::is_open() const {
  return interp_.call({"winfo", "exists", PATH}) == "1";
}

void SignInWindow::build() {
  Interp& t = interp_;
  auto p = [&t](int pixels) { return px(t, pixels); };
  // A class of its own: each window built under it comes up on top and with the keyboard, also when a
  // cancelled sign-in's window was destroyed and a later one builds it again.
  t.call({"toplevel", PATH, "-bg", WHITE, "-class", WINDOW_CLASS});
  bring_forward_when_mapped(t, WINDOW_CLASS);
  t.call({"wm", "title", PATH, "Connect Google Drive"});
  t.call({"wm", "protocol", PATH, "WM_DELETE_WINDOW", "kelo_signin_hide"});
  t.call({"label", child("title"), "-text", "Finish the sign-in in your browser", "-font",
          named_font(t, 12, true), "-bg", WHITE, "-fg", "#212529"});
  t.call({"pack", child("title"), "-anchor", "w", "-padx", p(20), "-pady", px_pair(t, 18, 6)});
  t.call({"label", child("message"), "-text",
          "If no browser opened Google's sign-in page, copy this address and open it in a browser on this "
          "computer. Kelo Driftkeep waits for the answer for 5 minutes.",
          "-font", named_font(t, 10, false), "-bg", WHITE, "-fg", "#495057", "-justify", "left",
          "-wraplength", p(440)});
  t.call({"pack", child("message"), "-anchor", "w", "-padx", p(20), "-pady", px_pair(t, 0, 10)});
  // Read-only, yet it can be selected and copied.
  t.call({"entry", child("url"), "-font", named_font(t, 9, false), "-width", 60, "-relief", "solid", "-bd",
          p(1), "-readonlybackground", "#f8f9fa", "-fg", "#212529"});
  t.call({"pack", child("url"), "-fill", "x", "-padx", p(20), "-ipady", p(4)});
  t.call({"frame", child("buttons"), "-bg", WHITE});
  t.call({"pack", child("buttons"), "-anchor", "e", "-padx", p(20), "-pady", p(16)});
  flat_button(t, child("buttons.copy"), "Copy", named_font(t, 10, true), "#0d6efd", "white",
              "kelo_signin_copy", {"-width", 10, "-pady", p(4)});
  flat_button(t, child("buttons.cancel"), "Cancel", named_font(t, 10, true), "#6c757d", "white",
              "kelo_signin_cancel", {"-width", 10, "-pady", p(4)});
  t.call({"pack", child("buttons.copy"), "-side", "left", "-padx", px_pair(t, 0, 10)});
  t.call({"pack", child("buttons.cancel"), "-side", "left"});
}

void SignInWindow::show(const std::string& url) {
  url_ = url;
  if (!is_open()) build();
  const std::string entry = child("url");
  interp_.call({entry, "configure", "-state", "normal"});
  interp_.call({entry, "delete", 0, "end"});
  interp_.call({entry, "insert", 0, url});
  interp_.call({entry, "configure", "-state", "readonly"});
  interp_.call({child("buttons.copy"), "configure", "-text", "Copy"});
  // A withdrawn window comes forward once it is mapped again; one still on the screen (perhaps under
  // another program's window) is brought forward now.
  const bool on_screen = interp_.call({"winfo", "viewable", PATH}) == "1";
  interp_.call({"wm", "deiconify", PATH});
  if (on_screen) bring_forward(interp_, PATH);
}

void SignInWindow::close() {
  if (is_open()) interp_.call({"destroy", PATH});
}

}  // namespace kelo::ui
