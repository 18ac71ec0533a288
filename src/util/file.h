// Whole-file reads and complete writes to a file descriptor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::util {

// The whole content of `path`, or nullopt when it cannot be opened or read (also for a folder); then
// `*error`, when given, holds the errno value that says why.
std::optional<std::string> read_file(const std::filesystem::path& path, int* error = nullptr);

// Writes all of `bytes` to `fd`, going on after interruptions and short writes. False when a write
// fails; errno then says why (EIO for a write that took nothing).
bool write_all(int fd, std::string_view bytes);

// mkdir -p with mode 0700 for every folder it creates, whatever the umask. Folders that are there are left
// as they are. False when a folder cannot be made or a part of the path is not a folder; errno then says why.
bool make_private_folders(const std::filesystem::path& dir);

}  // namespace kelo::util
