// Reading the desktop's DPI from its X resources text, as xrdb leaves it in RESOURCE_MANAGER.
#include "ui/scale.h"

#include <gtest/gtest.h>

namespace kelo::testing {
namespace {

TEST(XftDpi, IsReadFromItsOwnLineOnlyWhenItIsAPositiveNumber) {
  struct Case {
    const char* resources;
    std::optional<double> dpi;
  };
  const Case cases[] = {
      {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 192},
      {"Xft.dpi: 122.88", 122.88},             // GNOME's text scale 1.28
      {"  Xft.dpi :\t 120 \r\n", 120},         // spaces around the name and the value
      {"Xft.dpi:\t96\nXft.dpi:\t144\n", 144},  // the later line wins
      {"", std::nullopt},
      {"Xcursor.size:\t48\n", std::nullopt},
      {"*dpi:\t192\nXft.dpiX:\t192\nxft.dpi:\t192\n", std::nullopt},  // other names
      {"Xft.dpi:\t0\n", std::nullopt},
      {"Xft.dpi:\t-96\n", std::nullopt},
      {"Xft.dpi:\t192dpi\n", std::nullopt},
      {"Xft.dpi:\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    EXPECT_EQ(ui::xft_dpi_in(c.resources), c.dpi);
  }
}

}  // namespace
}  // namespace kelo::testing
