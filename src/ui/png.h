// PNG images decoded outside Tk, so that the window's pictures can be read on another thread while Tcl
// and Tk start, and handed to photo images whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/tk.h"

namespace kelo::ui {

// Pixels of 8-bit red, green, blue and alpha, row by row.
struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// The pixels of a PNG image as Tk's own reader gives them: palettes and grey expanded, a transparent
// colour made transparent, 16-bit samples cut to their high byte, no gamma applied. Throws
// std::runtime_error for data that is not such an image.
Pixels decode_png(std::string_view bytes);

// Every second pixel in both directions, starting with the first, as Tk's `copy -subsample 2 2` leaves
// them in an empty photo image.
Pixels half_size(const Pixels& pixels);

// Photo image `name`, made anew, holding `pixels`.
void put_photo(Interp& interp, const std::string& name, const Pixels& pixels);

// The main window's pictures, decoded from the resource folder's files: the window icon's images (largest
// first) and the logo. One that cannot be read or decoded here is missing; the window then reads its file
// as it always did.
struct WindowPictures {
  std::optional<std::vector<Pixels>> icon;
  std::optional<Pixels> logo;
};
WindowPictures read_window_pictures(const std::filesystem::path& ico, const std::filesystem::path& logo);

}  // namespace kelo::ui
