// Shortening a text in the middle to the room it has.
#include "ui/text_fit.h"

#include <vector>

#include "util/text.h"

namespace kelo::ui {

namespace {

// The text as a list of characters (UTF-8 sequences), so that a cut never splits one.
std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = util::decode_utf8(text, i).length;
    chars.push_back(text.substr(i, length));
    i += length;
  }
  return chars;
}

// `chars` with `keep` of them left, from both ends around an ellipsis (more from the start).
std::string shortened(const std::vector<std::string>& chars, std::size_t keep) {
  std::string out;
  for (std::size_t i = 0; i < (keep + 1) / 2; ++i) out += chars[i];
  out += "…";
  for (std::size_t i = chars.size() - keep / 2; i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace

std::string shortened_to_fit(const std::string& text, const std::function<bool(const std::string&)>& fits) {
  if (fits(text)) return text;
  const auto chars = characters_of(text);
  // The most characters that fit: fewer than all of them, since the whole text does not.
  std::size_t low = 0, high = chars.empty() ? 0 : chars.size() - 1;
  while (low < high) {
    std::size_t mid = (low + high + 1) / 2;
    if (fits(shortened(chars, mid)))
      low = mid;
    else
      high = mid - 1;
  }
  return shortened(chars, low);
}

}  // namespace kelo::ui
