// The sign-in's address window: for a user whose browser did not open Google's consent page, the address in
// a read-only entry to select and copy, a Copy button and Cancel.
#pragma once

#include <functional>
#include <string>

#include "ui/tk.h"

namespace kelo::ui {

class SignInWindow {
 public:
  static constexpr const char* PATH = ".signin";

  // `on_cancel` runs (on the UI thread) when the user presses Cancel; the window closes first.
  SignInWindow(Interp& interp, std::function<void()> on_cancel);
  SignInWindow(const SignInWindow&) = delete;
  SignInWindow& operator=(const SignInWindow&) = delete;

  // Shows `url`: makes the window, or brings it back in front when it is there (closed with its close box,
  // or behind others). UI thread.
  void show(const std::string& url);
  // Takes the window away (the sign-in ended). Nothing when it is not there.
  void close();
  bool is_open() const;

 private:
  void build();

  Interp& interp_;
  std::function<void()> on_cancel_;
  std::string url_;
};

}  // namespace kelo::ui
