/*
 * Reads files, writes to descriptors and creates chains of folders with plain system calls,
 * reporting failure by return value with an errno as the reason. Reading and writing both loop,
 * since one call may move fewer bytes than asked or be interrupted by a signal.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelo::util {

std::optional<std::string> read_file(const std::filesystem::path& path, int* error) {
  const auto failed = [error](int err) -> std::optional<std::string> {
    if (error) *error = err;
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  std::string out;
  char block[65536];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write of zero bytes sets no errno, and trying again could loop for ever.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool make_private_folders(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  const std::filesystem::path parent = dir.parent_path();
  // Parents are made first, each call going one level up until a folder exists. A root is its own
  // parent, which the comparison stops at. For "a/b/" the parent is "a/b", so the last mkdir meets
  // EEXIST, which counts as success.
  if (!parent.empty() && parent != dir && !make_private_folders(parent)) return false;
  // mkdir's mode is narrowed by the umask and never widened, so 0700 stays 0700 even under umask 000.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace kelo::util
