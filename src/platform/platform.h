// The Linux services the program needs: its own path, logon start, the browser, starting a program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// The running executable, resolved from /proc/self/exe.
std::filesystem::path executable_path();

// $XDG_CONFIG_HOME/autostart/Kelo_Driftkeep_Backup.desktop (~/.config when unset or empty).
std::filesystem::path autostart_file();
// Quotes an argument by the Desktop Entry rules: in double quotes, with ", `, $ and \ escaped.
std::string desktop_exec_quote(const std::string& arg);
// Writes the autostart entry for `exe` with " --silent" when it is missing; an existing entry is never
// touched. Every failure is swallowed.
void add_to_startup(const std::filesystem::path& exe);

// Opens `url` in the user's browser: $BROWSER when set (a command name, the URL as its one argument),
// else xdg-open. No shell. Throws std::runtime_error when the program cannot be started. `on_failure`, when
// set, is called later from another thread if that program ends with an error (a non-zero status, a
// signal), as xdg-open does when it finds no browser.
void open_browser(const std::string& url, std::function<void()> on_failure = {});

// Starts `program` with `args` (no shell) as a detached process in its own session. Throws
// std::runtime_error when it cannot be started (missing, not executable, not a program).
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args = {});

}  // namespace kelo::platform
