// The flat image: a photo laid over a solid colour once shows the very pixels the photo shows on that
// colour, partly transparent ones included.
#include <gtest/gtest.h>
#include <tk.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "desktop_session.h"
#include "ui/flat_image.h"
#include "ui_fixture.h"

namespace kelo::testing {
namespace {

using FlatImage = TkFixture;

// One row per colour, one column per opacity, from none to full.
void put_test_pixels(ui::Interp& interp, const char* photo) {
  const std::uint32_t colours[] = {0x0d6efd, 0xff0000, 0x123456, 0xfedcba, 0x000000, 0xffffff};
  const unsigned char alphas[] = {0, 1, 37, 100, 128, 200, 254, 255};
  const int width = 8, height = 6;
  std::vector<unsigned char> rgba;
  for (std::uint32_t colour : colours)
    for (unsigned char alpha : alphas)
      rgba.insert(rgba.end(),
                  {static_cast<unsigned char>(colour >> 16), static_cast<unsigned char>(colour >> 8),
                   static_cast<unsigned char>(colour), alpha});
  Tk_PhotoImageBlock block{rgba.data(), width, height, width * 4, 4, {0, 1, 2, 3}};
  Tk_PhotoHandle handle = Tk_FindPhoto(interp.raw(), photo);
  ASSERT_NE(handle, nullptr);
  // Each pixel eight times over in both directions, so that each one covers many screen pixels.
  ASSERT_EQ(Tk_PhotoPutZoomedBlock(interp.raw(), handle, &block, 0, 0, width * 8, height * 8, 8, 8, 1, 1,
                                   TK_PHOTO_COMPOSITE_SET),
            TCL_OK);
}

TEST_F(FlatImage, ShowsThePixelsOfThePhotoOnTheSameBackground) {
  interp->call({"image", "create", "photo", "source"});
  put_test_pixels(*interp, "source");
  XScreen x(std::getenv("DISPLAY"));
  for (const char* background : {"#ffffff", "#336699"}) {
    SCOPED_TRACE(background);
    ASSERT_TRUE(ui::flatten_photo(*interp, "source", "flat", background));
    EXPECT_EQ(interp->call({"image", "width", "flat"}), "64");
    EXPECT_EQ(interp->call({"image", "height", "flat"}), "48");
    for (const char* path : {".photo", ".flat"}) {
      interp->call({"label", path, "-image", path == std::string(".photo") ? "source" : "flat", "-bg",
                    background, "-bd", 0, "-highlightthickness", 0, "-padx", 0, "-pady", 0});
      interp->call({"pack", path, "-side", "left"});
    }
    auto grab = [&](const char* path) {
      return x.grab(std::stoul(interp->call({"winfo", "id", path}), nullptr, 0));
    };
    // Drawn once both are on the screen: a pixel of full opacity shows its own colour.
    ASSERT_TRUE(wait([&] {
      if (interp->call({"winfo", "viewable", ".flat"}) != "1") return false;
      const Image photo = grab(".photo"), flat = grab(".flat");
      return photo.width == 64 && flat.width == 64 && photo.at(60, 4) == 0x0d6efd &&
             flat.at(60, 4) == 0x0d6efd;
    }));
    const Image photo = grab(".photo"), flat = grab(".flat");
    ASSERT_EQ(flat.height, photo.height);
    for (int row = 0; row < 6; ++row)
      for (int column = 0; column < 8; ++column)
        EXPECT_EQ(flat.at(column * 8 + 4, row * 8 + 4), photo.at(column * 8 + 4, row * 8 + 4))
            << std::hex << "row " << row << ", column " << column;
    EXPECT_EQ(flat.pixels, photo.pixels);
    interp->call({"destroy", ".photo", ".flat"});
    interp->call({"image", "delete", "flat"});
  }
}

TEST_F(FlatImage, RefusesWhatIsNotAPhoto) {
  EXPECT_THROW(ui::flatten_photo(*interp, "nothing", "flat", "#ffffff"), ui::TclError);
  interp->call({"image", "create", "photo", "source", "-width", 2, "-height", 2});
  EXPECT_THROW(ui::flatten_photo(*interp, "source", "flat", "white"), ui::TclError);
  EXPECT_EQ(interp->call({"lsearch", "-exact", interp->call({"image", "names"}), "flat"}), "-1");
}

}  // namespace
}  // namespace kelo::testing
