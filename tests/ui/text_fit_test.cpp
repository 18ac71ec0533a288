// Shortening a text in the middle to the room it has, here a number of characters.
#include "ui/text_fit.h"

#include <gtest/gtest.h>

namespace kelo::testing {
namespace {

std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;
  return count;
}

TEST(ShortenedToFit, KeepsTheMostCharactersFromBothEndsAroundAnEllipsis) {
  struct Case {
    const char* text;
    std::size_t room;  // characters, the ellipsis counted
    const char* shown;
  };
  const Case cases[] = {
      {"ada.lovelace@example.com", 24, "ada.lovelace@example.com"},  // fits: whole
      {"ada.lovelace@example.com", 100, "ada.lovelace@example.com"},
      {"ada.lovelace@example.com", 23, "ada.lovelac…example.com"},
      {"ada.lovelace@example.com", 12, "ada.lo…e.com"},  // one more from the start
      {"abcdefghij", 2, "a…"},
      {"abcdefghij", 1, "…"},
      {"abcdefghij", 0, "…"},                // not even the ellipsis fits: it is all that is left
      {"Ärger über Öl.txt", 8, "Ärge…txt"},  // characters, never part of one
      {"😀😁😂😃😄😅", 4, "😀😁…😅"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.room));
    int asked = 0;
    std::string shown = ui::shortened_to_fit(c.text, [&](const std::string& text) {
      ++asked;
      return characters(text) <= c.room;
    });
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(asked, 8) << "the room is searched, not tried character by character";
  }
}

}  // namespace
}  // namespace kelo::testing
