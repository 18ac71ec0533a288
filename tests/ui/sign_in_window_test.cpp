// The sign-in's address window: the address can be selected and copied but not changed, Copy puts it on
// the clipboard, Cancel closes it and says so, the close box only hides it, and show() brings it back.
#include <gtest/gtest.h>

#include "ui/sign_in_window.h"
#include "ui_fixture.h"

namespace kelo::testing {
namespace {

class SignInWindowTest : public TkFixture {};

TEST_F(SignInWindowTest, ShowsTheAddressToCopyAndCancels) {
  int cancels = 0;
  ui::SignInWindow window(*interp, [&] { ++cancels; });
  EXPECT_FALSE(window.is_open());
  // Characters that mean something to Tcl arrive as they are.
  const std::string url = "http://127.0.0.1:1/o/oauth2/auth?state=[exit]&x=$y;{z}\\";
  window.show(url);
  ASSERT_TRUE(window.is_open());
  ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", ui::SignInWindow::PATH}) == "1"; }));
  EXPECT_EQ(interp->call({".signin.url", "get"}), url);
  EXPECT_EQ(cget(".signin.url", "-state"), "readonly");
  // Typing changes nothing.
  interp->call({".signin.url", "insert", 0, "typed"});
  EXPECT_EQ(interp->call({".signin.url", "get"}), url);

  interp->call({".signin.buttons.copy", "invoke"});
  EXPECT_EQ(interp->call({"clipboard", "get"}), url);
  EXPECT_EQ(interp->call({".signin.url", "selection", "present"}), "1");

  // The close box hides it; show() brings it back with the new address.
  interp->call({"kelo_signin_hide"});
  EXPECT_EQ(interp->call({"wm", "state", ui::SignInWindow::PATH}), "withdrawn");
  window.show(url + "&again=1");
  EXPECT_EQ(interp->call({"wm", "state", ui::SignInWindow::PATH}), "normal");
  EXPECT_EQ(interp->call({".signin.url", "get"}), url + "&again=1");
  EXPECT_EQ(cancels, 0);

  interp->call({".signin.buttons.cancel", "invoke"});
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(window.is_open());
  window.close();  // nothing left to close
}

}  // namespace
}  // namespace kelo::testing
