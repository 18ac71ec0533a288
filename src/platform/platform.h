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
// Where dpkg keeps the list of each installed package's files.
inline constexpr const char* PACKAGE_FILE_LISTS = "/var/lib/dpkg/info";
// Whether `file` is one of the installed kelo-driftkeep package's files, by dpkg's list of them in
// `lists`. installed_package_file asks the machine's own dpkg database.
bool package_holds(const std::filesystem::path& lists, const std::filesystem::path& file);
bool installed_package_file(const std::filesystem::path& file);

// Writes the autostart entry for `exe` with " --silent" when it is missing (its folders made 0700 when
// missing). An entry that is there is left alone, with one exception: when `exe` is the installed
// package's program (`packaged` says so) and the entry's program is gone or is not the package's, the
// entry is rewritten for `exe`, keeping a Hidden=true (or X-GNOME-Autostart-enabled=false) of the user's.
// Every failure is swallowed.
void add_to_startup(
    const std::filesystem::path& exe,
    const std::function<bool(const std::filesystem::path&)>& packaged = installed_package_file);

// Opens `url` in the user's browser: $BROWSER when set (a command name, the URL as its one argument),
// else xdg-open. No shell. Throws std::runtime_error when the program cannot be started. `on_failure`, when
// set, is called later from another thread if that program ends with an error (a non-zero status, a
// signal), as xdg-open does when it finds no browser.
void open_browser(const std::string& url, std::function<void()> on_failure = {});

// Starts `program` with `args` (no shell) as a detached process in its own session. Throws
// std::runtime_error when it cannot be started (missing, not executable, not a program).
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args = {});

}  // namespace kelo::platform
