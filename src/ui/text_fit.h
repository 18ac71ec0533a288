// Shortening a text to the room it has on the screen: in the middle, around an ellipsis, so that both its
// start (what happens, whose name) and its end (a file's extension, a domain) stay readable.
#pragma once

#include <functional>
#include <string>

namespace kelo::ui {

// `text` itself when `fits` holds for it; else the most of its characters (never part of one) for which
// `fits` holds, taken from its start and its end around "…" (one more from the start when they are
// odd); "…" alone when not even one character fits. `fits` must hold for fewer characters whenever it
// holds for more.
std::string shortened_to_fit(const std::string& text, const std::function<bool(const std::string&)>& fits);

}  // namespace kelo::ui
