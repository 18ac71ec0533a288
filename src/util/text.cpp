/*
 * Works on single bytes by fixed ASCII and UTF-8 ranges, so no result depends on the locale. The
 * case helpers share one letter mapping, which leaves bytes outside A-Z alone, and the decoder
 * reports bad input in its result instead of throwing.
 */
#include "util/text.h"

namespace kelo::util {
namespace {

char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower_char(c);
  return out;
}

bool json_plain_text(std::string_view text) {
  for (char ch : text) {
    // char may be signed; without the cast, bytes from 0x80 up would compare as negative numbers.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x3f becomes "3f".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t extra = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the first continuation byte
  // 0xc0 and 0xc1 are left out because they could only start overlong forms.
  if (lead >= 0xc2 && lead <= 0xdf) {
    extra = 1;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    extra = 2;
    cp = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;  // no overlong forms
    if (lead == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    extra = 3;
    cp = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return {0xfffd, 1, false};
  }
  for (std::size_t n = 0; n < extra; ++n) {
    const std::size_t k = i + 1 + n;
    // Text that ends early counts the bytes accepted so far: E2 82 at the end gives length 2, and
    // a caller that steps by the length always moves on.
    if (k >= s.size()) return {0xfffd, 1 + n, false};
    const unsigned char c = byte(k);
    const unsigned char min = n == 0 ? lo : 0x80, max = n == 0 ? hi : 0xbf;
    if (c < min || c > max) return {0xfffd, 1 + n, false};
    // Each continuation byte adds six bits. E2 82 AC starts with 0x2, grows to 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, 1 + extra, true};
}

}  // namespace kelo::util
