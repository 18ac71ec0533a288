// The window icon from an .ico file whose images are stored as PNG (Tk reads PNG, not ICO).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ui/png.h"
#include "ui/tk.h"

namespace kelo::ui {

// The PNG images inside an .ico file's bytes, largest first. Throws std::runtime_error for a file that is
// not an icon file or holds no PNG image.
std::vector<std::string> png_images_in_ico(const std::string& ico_bytes);

// Sets the main window's icon from `ico`; throws on any failure (the caller ignores it).
void set_window_icon(Interp& interp, const std::filesystem::path& ico);
// The same from the icon's images decoded already, largest first.
void set_window_icon(Interp& interp, const std::vector<Pixels>& images);

// Tk keeps the pixels of the icon for the windows made later as one C long a pixel, for the program's
// whole life: 540 KiB with a 256-pixel image. Once the main window's icon is on the X server (Tk puts it
// there as the window is first mapped, withdrawn or not), this leaves the windows made later (the boxes,
// the sign-in window) the images of at most 48 pixels, and Tk lets the larger ones go. True when it did
// so; false, doing nothing, before that or when set_window_icon did not run.
bool lighten_default_icon(Interp& interp);

}  // namespace kelo::ui
