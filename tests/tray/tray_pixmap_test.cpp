// The tray icon's images: scaling the logo to the offered sizes, byte order, and the plain fallback.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "png_writer.h"
#include "test_support.h"
#include "tray/tray.h"

namespace {

using kelo::testing::TempDir;
using kelo::tray::IconPixmap;
using Argb = std::array<int, 4>;

// Pixels lie row by row, four bytes each in the order alpha, red, green, blue. Nothing checks x
// and y against the buffer, so compare an image's size before reading from it. The cast makes the
// offset a std::size_t before it is multiplied.
Argb pixel(const IconPixmap& img, int x, int y) {
  const auto* p = img.argb.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A square image split into four coloured quadrants of `side`/2 pixels each.
std::vector<std::uint8_t> quadrants(int side) {
  auto base = kelo::testing::quadrants_rgba();
  std::vector<std::uint8_t> px;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Numbers the quadrants 0 and 1 across the top, 2 and 3 across the bottom. With side 96, x =
      // 50 and y = 10 give 0 + 1 = 1, so bytes 4 to 7 of the base are copied.
      int q = (y < side / 2 ? 0 : 2) + (x < side / 2 ? 0 : 1);
      px.insert(px.end(), base.begin() + q * 4, base.begin() + q * 4 + 4);
    }
  return px;
}

TEST(TrayPixmap, QuadrantsKeepColoursOrientationAndByteOrderAtEverySize) {
  TempDir dir;
  for (int side : {2, 96}) {  // scaled up and scaled down
    SCOPED_TRACE("source side " + std::to_string(side));
    kelo::testing::write_png(dir / "logo.png", side, side, quadrants(side));
    auto images = kelo::tray::icon_pixmaps_from_png(dir / "logo.png");
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(images.size(), kelo::tray::TRAY_ICON_SIZES.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto& img = images[i];
      int n = kelo::tray::TRAY_ICON_SIZES[i];
      ASSERT_EQ(img.width, n);
      ASSERT_EQ(img.height, n);
      ASSERT_EQ(img.argb.size(), static_cast<std::size_t>(n) * n * 4);
      EXPECT_EQ(pixel(img, 0, 0), (Argb{255, 255, 0, 0}));
      EXPECT_EQ(pixel(img, n - 1, 0), (Argb{255, 0, 255, 0}));
      EXPECT_EQ(pixel(img, 0, n - 1), (Argb{255, 0, 0, 255}));
      // Alpha is 128 while the colour stays at 255: the channels are not premultiplied.
      EXPECT_EQ(pixel(img, n - 1, n - 1), (Argb{128, 255, 255, 255}));
      // A point well inside the top left quadrant, which must still be unblended red.
      EXPECT_EQ(pixel(img, n / 4, n / 4), (Argb{255, 255, 0, 0}));
    }
  }
}

TEST(TrayPixmap, TransparentPixelsLeaveNoFringe) {
  // Columns of opaque red and fully transparent green: halving must give half-transparent pure red.
  TempDir dir;
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      // Each output pixel covers one red and one clear column. Alpha averages to 127.5, rounded to
      // 128. Colour has to be weighted by alpha, so green counts for nothing; a plain average
      // would give 128, 128, 0.
      if (x % 2 == 0)
        px.insert(px.end(), {255, 0, 0, 255});
      else
        px.insert(px.end(), {0, 255, 0, 0});
    }
  kelo::testing::write_png(dir / "logo.png", 44, 44, px);
  auto images = kelo::tray::icon_pixmaps_from_png(dir / "logo.png");
  // Only at 22 is the 44 pixel source halved exactly, which the expected values depend on.
  ASSERT_EQ(images.front().width, 22);
  for (int y = 0; y < 22; ++y)
    for (int x = 0; x < 22; ++x)
      ASSERT_EQ(pixel(images.front(), x, y), (Argb{128, 255, 0, 0})) << x << "," << y;
}

TEST(TrayPixmap, AWideLogoKeepsItsShapeCentredOnTransparency) {
  TempDir dir;
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 4 * 2; ++i) px.insert(px.end(), {0, 0, 255, 255});
  kelo::testing::write_png(dir / "logo.png", 4, 2, px);
  for (const auto& img : kelo::tray::icon_pixmaps_from_png(dir / "logo.png")) {
    SCOPED_TRACE(img.width);
    // At twice as wide as high, the logo fills the width and half the height. For 22 that is 11
    // rows with top = 5, so rows 5 to 15 are blue, with 5 clear rows above and 6 below.
    int rows = static_cast<int>(std::lround(img.height / 2.0));
    int top = (img.height - rows) / 2;
    for (int y = 0; y < img.height; ++y) {
      Argb want = (y >= top && y < top + rows) ? Argb{255, 0, 0, 255} : Argb{0, 0, 0, 0};
      EXPECT_EQ(pixel(img, 0, y), want) << "row " << y;
      EXPECT_EQ(pixel(img, img.width - 1, y), want) << "row " << y;
    }
  }
}

TEST(TrayPixmap, AnUnreadableLogoGivesThePlainBlueSquare) {
  TempDir dir;
  // A real PNG cut short: its header reads, its pixels do not.
  std::vector<std::uint8_t> noise;
  for (int i = 0; i < 64 * 64; ++i)
    noise.insert(noise.end(), {static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i * 13),
                               static_cast<std::uint8_t>(i * 31), 255});
  kelo::testing::write_png(dir / "full.png", 64, 64, noise);
  std::string full = kelo::testing::read_file(dir / "full.png");
  kelo::testing::write_file(dir / "cut.png", full.substr(0, full.size() / 2));
  kelo::testing::write_file(dir / "text.png", "not an image\n");
  kelo::testing::write_file(dir / "empty.png", "");

  // No file is written under the first name.
  for (const char* name : {"missing.png", "cut.png", "text.png", "empty.png"}) {
    SCOPED_TRACE(name);
    // The strict loader reports the failure by throwing; tray_icon_pixmaps must turn the same
    // failure into a single image.
    EXPECT_THROW(kelo::tray::icon_pixmaps_from_png(dir / name), std::runtime_error);
    auto images = kelo::tray::tray_icon_pixmaps(dir / name);
    ASSERT_EQ(images.size(), 1u);
    ASSERT_EQ(images[0].width, 64);
    ASSERT_EQ(images[0].height, 64);
    ASSERT_EQ(images[0].argb.size(), 64u * 64 * 4);
    for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(pixel(images[0], i % 64, i / 64), (Argb{255, 13, 110, 253}));
  }
}

}  // namespace
