// The program's console: one line per message on standard output, as "[tag] text", and the same lines
// with their date and time in the log file, where a user finds them when the program was started at logon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::util {

// Writes "[tag] text" and a line break to standard output as one piece and flushes it; while a log is
// open, the same line goes there too after the local date and time ("2026-12-21 09:30:05 +0100 "). Callable
// from any thread: lines from different threads never mix.
void console_line(std::string_view tag, std::string_view text);

// A log grows to about this size; then it is kept as "<log>.1" (replacing an older one) and a new one begins.
inline constexpr std::uintmax_t LOG_LIMIT = 1024 * 1024;

// $XDG_STATE_HOME/kelo-driftkeep/kelo-driftkeep.log, with ~/.local/state for XDG_STATE_HOME when that is
// unset, empty or not an absolute path; nullopt when HOME is not known either.
std::optional<std::filesystem::path> default_log_file();

// Opens `file` as the log, to be appended to: its folder is created with mode 0700 (missing parents too)
// and closed up to 0700 when it is the user's own, the file is 0600. False when the log cannot be opened;
// `*error` then says why, and the console goes on alone. Opening another log closes the one before.
bool open_log(const std::filesystem::path& file, std::string* error = nullptr,
              std::uintmax_t limit = LOG_LIMIT);
// Console lines go to standard output alone again.
void close_log();

}  // namespace kelo::util
