// PNG images decoded outside Tk hold the very pixels Tk's own reader gives, so that the window's icon and
// logo look the same whichever read them.
#include <gtest/gtest.h>
#include <tk.h>

#include <string>
#include <vector>

#include "ui/png.h"
#include "ui/window_icon.h"
#include "ui_fixture.h"
#include "util/file.h"

namespace kelo::testing {
namespace {

using Png = TkFixture;

// The pixels of photo `name` as red, green, blue and alpha, row by row.
std::vector<unsigned char> photo_pixels(ui::Interp& interp, const std::string& name) {
  // The photo must exist, since the result of Tk_FindPhoto goes on unchecked. The block then
  // points into Tk's own storage, so the pixels are copied out before the photo changes or is
  // deleted.
  Tk_PhotoImageBlock block{};
  Tk_PhotoGetImage(Tk_FindPhoto(interp.raw(), name.c_str()), &block);
  std::vector<unsigned char> out;
  // Rows are pitch bytes apart and offset tells where a channel lies within a pixel, so the result
  // is tightly packed RGBA whatever layout Tk uses. With a pitch of 68 and a pixelSize of 4, the
  // pixel at x 2, y 1 starts at byte 68 + 8 = 76.
  for (int y = 0; y < block.height; ++y)
    for (int x = 0; x < block.width; ++x)
      for (int channel = 0; channel < 4; ++channel)
        out.push_back(block.pixelPtr[y * block.pitch + x * block.pixelSize + block.offset[channel]]);
  return out;
}

TEST_F(Png, TheWindowsPicturesDecodeAsTkReadsThem) {
  const std::string assets = std::string(KELO_SOURCE_DIR) + "/assets";
  std::vector<std::string> images{*util::read_file(assets + "/logo.png")};
  for (const std::string& png : ui::png_images_in_ico(*util::read_file(assets + "/app_icon.ico")))
    images.push_back(png);
  // The logo alone would make one image, so this fails when the icon file yields no PNG and the
  // loop would prove nothing about it.
  ASSERT_GE(images.size(), 2u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    const ui::Pixels pixels = ui::decode_png(images[i]);
    interp->call({"image", "create", "photo", "tk", "-format", "png", "-data", ui::Word::bytes(images[i])});
    EXPECT_EQ(std::to_string(pixels.width), interp->call({"image", "width", "tk"}));
    EXPECT_EQ(std::to_string(pixels.height), interp->call({"image", "height", "tk"}));
    // The decoder is compared by itself first; the check after put_photo then shows whether
    // storing the pixels in a photo changed them.
    EXPECT_EQ(pixels.rgba, photo_pixels(*interp, "tk"));
    ui::put_photo(*interp, "ours", pixels);
    EXPECT_EQ(photo_pixels(*interp, "ours"), photo_pixels(*interp, "tk"));
    interp->call({"image", "delete", "tk", "ours"});
  }
}

// The logo at half size is what the window made with Tk before: `copy -subsample 2 2` into an empty photo.
TEST_F(Png, HalfSizeIsWhatTksSubsampledCopyGives) {
  // Taking columns 0, 2 to 16 and rows 0, 2 and 4 gives 9 by 3, so a half size that rounds down, 8
  // by 2, would fail.
  ui::Pixels every_opacity{17, 5, {}};  // an odd width: the last column is taken too
  // Alpha climbs from 0 to 252 in steps of 3. The first pixel has alpha 0 but green 255, so colour
  // under full transparency is compared too.
  for (int i = 0; i < 17 * 5; ++i)
    every_opacity.rgba.insert(every_opacity.rgba.end(),
                              {static_cast<unsigned char>(i * 37), static_cast<unsigned char>(255 - i),
                               static_cast<unsigned char>(i * 11), static_cast<unsigned char>(i * 3)});
  const std::vector<ui::Pixels> cases{
      every_opacity, ui::decode_png(*util::read_file(std::string(KELO_SOURCE_DIR) + "/assets/logo.png"))};
  for (const ui::Pixels& full : cases) {
    SCOPED_TRACE(full.width);
    ui::put_photo(*interp, "full", full);
    interp->call({"image", "create", "photo", "tk"});
    interp->call({"tk", "copy", "full", "-subsample", 2, 2});
    const ui::Pixels half = ui::half_size(full);
    EXPECT_EQ(std::to_string(half.width), interp->call({"image", "width", "tk"}));
    EXPECT_EQ(std::to_string(half.height), interp->call({"image", "height", "tk"}));
    EXPECT_EQ(half.rgba, photo_pixels(*interp, "tk"));
    interp->call({"image", "delete", "full", "tk"});
  }
}

TEST_F(Png, WhatIsNotAWholePngImageIsRefused) {
  const std::string logo = *util::read_file(std::string(KELO_SOURCE_DIR) + "/assets/logo.png");
  // Nothing at all, another format's signature, the 8-byte PNG signature alone, and a real image
  // cut off early and halfway: a valid beginning is not enough.
  for (const std::string& bytes : {std::string(), std::string("GIF89a"), logo.substr(0, 8),
                                   logo.substr(0, 100), logo.substr(0, logo.size() / 2)})
    EXPECT_THROW(ui::decode_png(bytes), std::runtime_error) << bytes.size() << " bytes";
}

TEST_F(Png, PicturesThatCannotBeReadAreLeftToTheWindow) {
  // Missing files come back as empty members, not as an exception.
  const ui::WindowPictures none = ui::read_window_pictures(dir / "missing.ico", dir / "missing.png");
  EXPECT_FALSE(none.icon);
  EXPECT_FALSE(none.logo);
  const std::string assets = std::string(KELO_SOURCE_DIR) + "/assets";
  const ui::WindowPictures both = ui::read_window_pictures(assets + "/app_icon.ico", assets + "/logo.png");
  ASSERT_TRUE(both.icon);
  EXPECT_EQ(both.icon->size(), ui::png_images_in_ico(*util::read_file(assets + "/app_icon.ico")).size());
  ASSERT_TRUE(both.logo);
  EXPECT_EQ(both.logo->width, 256);
}

}  // namespace
}  // namespace kelo::testing
