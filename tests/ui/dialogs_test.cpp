// The About and Privacy dialogs: texts, size, placement over the main window, and the input grab.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include "ui_fixture.h"

namespace kelo::testing {
namespace {

class DialogsTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (HasFatalFailure()) return;
    interp->call({"wm", "geometry", ".", "600x740+100+50"});
    interp->call({"update"});
    // On a busy machine the server's word on the main window's place can come after one update.
    wait([&] {
      return interp->call({"winfo", "viewable", "."}) == "1" &&
             interp->call({"winfo", "width", "."}) == "600" && interp->call({"winfo", "x", "."}) == "100";
    });
  }
};

TEST_F(DialogsTest, AboutAndPrivacyHaveTheirTitlesHeadingsAndTexts) {
  struct Case {
    std::string (*open)(ui::Interp&);
    const char* title;
    const char* heading;
    std::string body;
  };
  const Case cases[] = {
      {ui::show_about, "About App", "Kelo Driftkeep Pro (v2.7)", ui::about_text()},
      {ui::show_privacy, "Privacy & Security", "Privacy Policy & T&C", ui::privacy_text()},
  };
  for (const auto& c : cases) {
    std::string top = c.open(*interp);
    SCOPED_TRACE(top);
    EXPECT_EQ(interp->call({"wm", "title", top}), c.title);
    EXPECT_EQ(cget(top + ".card.header", "-text"), c.heading);
    EXPECT_EQ(cget(top + ".card.icon", "-text"), "✨");
    EXPECT_EQ(cget(top + ".card.body", "-text"), c.body);
    EXPECT_EQ(cget(top + ".card.body", "-wraplength"), "360");
    EXPECT_EQ(cget(top + ".card.body", "-justify"), "left");
    EXPECT_EQ(cget(top + ".card.buttons.ok", "-text"), "Got it!");
    EXPECT_EQ(cget(top, "-bg"), "#e9ecef");
    EXPECT_EQ(interp->call({"wm", "resizable", top}), "0 0");
    EXPECT_EQ(interp->call({"wm", "transient", top}), ".");
    interp->call({top + ".card.buttons.ok", "invoke"});
    EXPECT_EQ(interp->call({"winfo", "exists", top}), "0");
  }
  EXPECT_EQ(ui::about_text().substr(0, 52), "Kelo Driftkeep acts as a secure, direct bridge to au");
  EXPECT_NE(ui::about_text().find("\n\nKey Features:\n• Custom Auto-Sync Intervals\n"), std::string::npos);
  EXPECT_EQ(ui::about_text().substr(ui::about_text().rfind('\n') + 1), "• Auto-Startup at Login");
  EXPECT_NE(ui::privacy_text().find("priority:\n\n1. 100% Privacy:\nNone of your files"), std::string::npos);
}

TEST_F(DialogsTest, OpensCentredOverTheMainWindowWithTheGrab) {
  std::string top = ui::show_about(*interp);
  interp->call({"update"});
  // Tk reports the place once the X server has told it; on a busy machine that takes more than one update.
  wait([&] { return interp->call({"wm", "geometry", top}) == "460x460+170+190"; });
  EXPECT_EQ(interp->call({"wm", "geometry", top}), "460x460+170+190");
  wait_for(
      [&] {
        return interp->call({"grab", "current"}) == top;
      },
      std::chrono::seconds(3), [&] { pump(); });
  EXPECT_EQ(interp->call({"grab", "current"}), top);
  // The main window takes no input while the grab is held.
  EXPECT_EQ(interp->call({"grab", "status", top}), "local");
}

}  // namespace
}  // namespace kelo::testing
