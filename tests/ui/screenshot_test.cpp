// A screenshot of the main window for people to look at (not compared pixel by pixel). It runs alone on
// the display so that no other test's window covers it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "store/store.h"
#include "ui/main_window.h"
#include "ui_fixture.h"

namespace kelo::testing {
namespace {

using MainWindowScreenshot = TkFixture;

// Width and height from a PNG's header; {0, 0} for anything else.
std::pair<int, int> png_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char bytes[24] = {};
  if (!in.read(bytes, sizeof bytes) || std::string(bytes + 12, 4) != "IHDR") return {0, 0};
  const auto be32 = [&](int at) {
    int v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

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
  // README shows a copy of this picture (docs/main_window.png): a window of another size means the copy no
  // longer shows the program as it is, and is to be taken again from this one.
  EXPECT_EQ(png_size(out / "main_window.png"),
            png_size(std::string(KELO_SOURCE_DIR) + "/docs/main_window.png"))
      << "copy " << (out / "main_window.png") << " to docs/main_window.png";
}

}  // namespace
}  // namespace kelo::testing
