// The program's console: one line per message on standard output, as "[tag] text".
#pragma once

#include <string_view>

namespace kelo::util {

// Writes "[tag] text" and a line break to standard output as one piece and flushes it. Callable from any
// thread: lines from different threads never mix.
void console_line(std::string_view tag, std::string_view text);

}  // namespace kelo::util
