#include "util/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kelo::util {

void console_line(std::string_view tag, std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(tag.size() + text.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  line += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelo::util
