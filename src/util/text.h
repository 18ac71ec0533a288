// Small text helpers shared by every part of the program: ASCII case, hex digits and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::util {

// True when `a` and `b` are equal ignoring ASCII case (header names, hosts, hex digests).
bool iequals(std::string_view a, std::string_view b);

// `text` with ASCII upper-case letters made lower-case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when `text` goes into a JSON string as it is: printable ASCII without a quote or a backslash.
bool json_plain_text(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex(const unsigned char* data, std::size_t size);

// One character of UTF-8 text.
struct Utf8Char {
  char32_t code_point;  // U+FFFD when not valid
  std::size_t
      length;  // bytes taken: the whole sequence, or for an invalid one its longest valid prefix (>= 1)
  bool valid;
};

// Decodes the character that starts at s[i] (i < s.size()). Overlong forms, UTF-16 surrogates, code
// points above U+10FFFF and cut-off sequences are not valid.
Utf8Char decode_utf8(std::string_view s, std::size_t i);

}  // namespace kelo::util
