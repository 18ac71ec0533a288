// What the Debian package system knows about this program: which package owns a file, the machine's
// architecture, where a package put its program; and running such a tool to its end with its output.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelo::platform {

// One run of a tool: its exit code (-1 when it was killed or did not end in time) and what it printed.
struct ToolResult {
  int status = -1;
  std::string out, err;
};

// Runs `argv` (the program found on PATH, no shell) to its end, with standard input from /dev/null and its
// output kept; it is killed once `limit` passes. `fd3`, when given, is the child's descriptor 3 (nothing
// else of this process is inherited). Throws std::runtime_error when the program cannot be started.
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, int fd3 = -1);

// The packages that ship `file`, by `dpkg-query -S`: empty when none does, or when dpkg cannot be asked.
std::vector<std::string> packages_owning(const std::filesystem::path& file);

// This machine's architecture as dpkg names it ("amd64"). Throws std::runtime_error when dpkg cannot say.
std::string dpkg_architecture();

// The file of the installed `package` whose path ends in "/bin/" `program`, by `dpkg-query -L`; nothing when
// the package is not installed or ships no such file.
std::optional<std::filesystem::path> package_program(const std::string& package, const std::string& program);

// Opens `file` with the desktop's handler for its type: `gio open`, else `xdg-open` (no shell). True when
// one of them took it (ended with 0, or still runs after a few seconds, as a handler it started in the
// foreground does); false when neither is there or both failed.
bool open_with_desktop(const std::filesystem::path& file);

}  // namespace kelo::platform
