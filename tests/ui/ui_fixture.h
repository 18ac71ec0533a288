// A Tk interpreter on a real display (Xvfb under the test script) with the application folder and the
// resource folder in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/controller.h"
#include "test_support.h"
#include "ui/main_window.h"
#include "ui/tk.h"

namespace kelo::testing {

// The interval box as the program fills it: the scheduler's intervals, showing the one of `seconds`.
inline ui::IntervalBox program_intervals(long long seconds) {
  return {control::interval_labels(), control::interval_label_for(seconds)};
}

class TkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display these tests must fail, never pass quietly.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no DISPLAY: the window tests need an X server (Xvfb)";
    interp = std::make_unique<ui::Interp>();
  }
  void TearDown() override { interp.reset(); }

  std::string cget(const std::string& path, const std::string& option) {
    return interp->call({path, "cget", option});
  }
  void pump() { interp->pump(); }
  // A deadline for what must happen, generous for a busy machine: it costs nothing when things go well.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for(done, timeout, [this] { pump(); });
  }

  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
  ScopedEnv resources{"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"};
  std::unique_ptr<ui::Interp> interp;
};

}  // namespace kelo::testing
