// The screen's scale and work area. The windows are drawn for a 96 DPI screen; on a denser one (a HiDPI
// laptop, or a desktop that sets a larger text scale through `Xft.dpi`) every pixel size is multiplied by
// the scale, and Tk's point-to-pixel factor follows the same DPI, so text and room for it grow together.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/tk.h"

namespace kelo::ui {

// The value of `Xft.dpi` in X resources text (the RESOURCE_MANAGER property, as xrdb writes it), when it
// is set to a positive number.
std::optional<double> xft_dpi_in(std::string_view resources);

// The DPI the program draws for: `Xft.dpi` of the X resources when set, else the X server's (its screen's
// width in pixels over its width in millimetres), to the nearest whole number.
double screen_dpi(Interp& interp);

// The DPI over 96, at least 1. The first call for an interpreter also sets Tk's scaling (pixels per point)
// to the DPI over 72; named_font calls it before it makes a font, so every font follows.
double screen_scale(Interp& interp);

// A size in pixels at 96 DPI as drawn on this screen, rounded; one that is not 0 stays at least 1.
int px(Interp& interp, int pixels);
// A padding pair ("top bottom" or "left right") in pixels at 96 DPI, as one Tcl word.
Word px_pair(Interp& interp, int first, int second);

// Photo image `target` becomes `source` resized to width x height: each pixel the average of the source's
// area it covers (weighted by opacity), so a logo keeps its smooth edges at any scale.
void resize_photo(Interp& interp, const std::string& source, const std::string& target, int width,
                  int height);

// A rectangle of the screen in root coordinates.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};
// Where windows may go: the window manager's work area of the current desktop (_NET_WORKAREA, the screen
// without its panels) when it sets one, else the whole screen.
ScreenArea work_area(Interp& interp);
// The outer rectangle of toplevel `path` as the user sees it: its window manager's frame when it has
// one, else the window itself. Nothing while it is not on the screen.
std::optional<ScreenArea> outer_rect(Interp& interp, const std::string& path);

}  // namespace kelo::ui
