// A screenshot of the main window for people to look at (not compared pixel by pixel). It runs alone on
// the display so that no other test's window covers it.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/store.h"
#include "ui/main_window.h"
#include "ui_fixture.h"

namespace kelo::testing {
namespace {

using MainWindowScreenshot = TkFixture;

TEST_F(MainWindowScreenshot, WrittenToTheArtifactsFolder) {
  ui::MainWindow window(*interp, ui::Dialogs{}, store::Json{{"folder_path", "/home/ana/Documents"}},
                        program_intervals(3600), {});
  window.set_account(true);
  window.update_ui(42, "Uploading (05.03.2026) (2/5): Quarterly report.xlsx");
  window.set_timer_text("Next Auto-Sync in: 59:59 mins");
  interp->call({"wm", "geometry", ".", "600x740+0+0"});
  interp->call({"raise", "."});
  interp->call({"update"});
  const char* artifacts = std::getenv("KELO_ARTIFACTS_DIR");
  std::filesystem::path out = artifacts ? artifacts : std::string(KELO_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(out);
  std::string frame = interp->call({"wm", "frame", "."});
  EXPECT_EQ(run_program({"import", "-window", frame, (out / "main_window.png").string()}), 0);
  EXPECT_TRUE(std::filesystem::exists(out / "main_window.png"));
}

}  // namespace
}  // namespace kelo::testing
