// An image already laid over a solid background, drawn by copying one pixmap. A photo image with partly
// transparent pixels reads the pixels beneath it back from the X server at every redraw, and the first
// one shown on a display asks the server for a colour of each of its 256 shades, one round trip each:
// for the logo on the card's plain white that is work and waiting before the window can appear.
#pragma once

#include <string>

#include "ui/tk.h"

namespace kelo::ui {

// Makes image `name` from photo image `photo` laid over `background` ("#rrggbb"), blended as Tk blends a
// photo's partly transparent pixels, so that it shows the same pixels as the photo on that background.
// Returns false, making nothing, on a display whose colours are not 8 bits each of red, green and blue
// (there the photo is shown as it is). Throws TclError when `photo` is not a photo image.
bool flatten_photo(Interp& interp, const std::string& photo, const std::string& name,
                   const std::string& background);

}  // namespace kelo::ui
