// The folder chooser under real window managers, each on an X server of its own: it comes up on top with the
// keyboard also when another program's window holds the keyboard as it opens. Facts from the X server and
// a real key press.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "desktop_session.h"
#include "test_support.h"
#include "ui/dialogs.h"
#include "ui/tk.h"

namespace kelo::testing {

void PrintTo(WmKind kind, std::ostream* out) {
  *out << wm_name(kind);
}

namespace {

using namespace std::chrono_literals;

constexpr const char* MAIN_TITLE = "Kelo Driftkeep chooser test";
constexpr const char* CHOOSER_TITLE = "Please select a folder to backup";

std::string wm_case_name(const ::testing::TestParamInfo<WmKind>& info) {
  std::string name = wm_name(info.param);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

class FolderChooserFocus : public ::testing::TestWithParam<WmKind> {
 protected:
  bool stacked_below(unsigned long a, unsigned long b) {
    const auto stacking = x->server_stacking();
    const auto at = std::find(stacking.begin(), stacking.end(), a);
    const auto bt = std::find(stacking.begin(), stacking.end(), b);
    return at != stacking.end() && bt != stacking.end() && at < bt;
  }

  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
  PrivateX server;
  std::unique_ptr<XScreen> x = std::make_unique<XScreen>(server.display());
  WindowManager wm{server.display(), GetParam()};
  ScopedEnv display{"DISPLAY", server.display()};
};

TEST_P(FolderChooserFocus, ComesUpOnTopWithTheKeyboardOverTheWindowThatHadIt) {
  ui::Interp interp;
  interp.call({"wm", "title", ".", MAIN_TITLE});
  interp.call({"wm", "geometry", ".", "400x300+100+100"});
  ui::Dialogs dialogs = ui::tk_dialogs(interp);
  std::optional<unsigned long> main;
  ASSERT_TRUE(wait_for([&] { return (main = x->client(MAIN_TITLE)) && x->wm_state(*main) == 1; }, 30s,
                       [&] { interp.pump(); }));
  // Another program's window takes the keyboard, as when the user clicked elsewhere just then.
  const unsigned long other = x->placed_window(600, 0, 680, 1024);
  ASSERT_TRUE(wait_for(
      [&] {
        if (x->active_window() != other) x->activate(other);
        return wait_for([&] { return x->active_window() == other; }, 2s, [&] { interp.pump(); });
      },
      30s, [&] { interp.pump(); }))
      << "the other window never got the keyboard";

  // The chooser waits for its answer in an event loop of its own: from a timer inside it the X server is
  // asked how the chooser came up, and Escape is pressed once it has the keyboard. Past the deadline the
  // wait is ended from there, so that a chooser without the keyboard cannot hold the test.
  bool on_top = false, active = false, keyboard = false, pressed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  interp.create_command("kelo_test_look", [&](const std::vector<std::string>&) {
    if (const auto chooser = x->client(CHOOSER_TITLE)) {
      on_top = stacked_below(other, *chooser);
      active = x->active_window() == *chooser;
      keyboard = x->focus_within(*chooser);
      if (on_top && active && keyboard && !pressed) {
        pressed = true;
        x->key("Escape");
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      interp.call({"set", "::tk::Priv(selectFilePath)", ""});
      return std::string();
    }
    interp.call({"after", 100, "kelo_test_look"});
    return std::string();
  });
  interp.call({"after", 100, "kelo_test_look"});
  const auto chosen = dialogs.choose_folder(CHOOSER_TITLE, dir.path().string());
  interp.call({"after", "cancel", "kelo_test_look"});

  EXPECT_TRUE(on_top) << "the chooser is not above the other program's window";
  EXPECT_TRUE(active) << "the chooser is not the active window";
  EXPECT_TRUE(keyboard) << "the keyboard focus is not in the chooser";
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(chosen.has_value()) << "Escape chose " << *chosen;
  EXPECT_TRUE(std::chrono::steady_clock::now() < deadline) << "Escape did not close the chooser";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, FolderChooserFocus,
                         ::testing::Values(WmKind::openbox, WmKind::fluxbox, WmKind::icewm, WmKind::xfwm4,
                                           WmKind::mutter),
                         wm_case_name);

}  // namespace
}  // namespace kelo::testing
