// Loads libraries on demand and keeps the list of shared objects each load mapped, so that what stays
// mapped afterwards can give its clean pages back (read from /proc/self/smaps, dropped with madvise).
#include "util/library.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "util/file.h"

namespace kelo::util {

namespace {

struct Loaded {
  std::mutex mutex;
  std::set<std::string> objects;  // files of the shared objects the loads brought in
};

// Never destroyed: a worker may still load or release while the process ends.
Loaded& loaded() {
  static Loaded* value = new Loaded;
  return *value;
}

// "start-end perms offset dev inode path": the path, or empty for an anonymous mapping.
std::string mapping_path(const std::string& line) {
  const auto slash = line.find('/');
  return slash == std::string::npos ? std::string() : line.substr(slash);
}

bool is_shared_object(const std::string& path) {
  const auto name = path.rfind('/');
  return path.find(".so", name == std::string::npos ? 0 : name) != std::string::npos;
}

std::set<std::string> mapped_objects() {
  std::set<std::string> out;
  std::istringstream maps(read_file("/proc/self/maps").value_or(""));
  std::string line;
  while (std::getline(maps, line)) {
    std::string path = mapping_path(line);
    if (!path.empty() && is_shared_object(path)) out.insert(std::move(path));
  }
  return out;
}

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool writable = true;
  std::string path;
  long rss = 0, anonymous = -1, swap = -1, private_dirty = -1;
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::istringstream smaps(read_file("/proc/self/smaps").value_or(""));
  std::string line;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    // A mapping's first line starts with its address range; the others are "Key:   value kB".
    if (dash != std::string::npos && (colon == std::string::npos || dash < colon) && dash > 0 &&
        line.find(' ') > dash) {
      Mapping m;
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      m.start = std::stoull(range.substr(0, dash), nullptr, 16);
      m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
      m.writable = perms.size() < 2 || perms[1] != '-';
      m.path = mapping_path(line);
      out.push_back(std::move(m));
      continue;
    }
    if (out.empty() || colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    long* field = key == "Rss"             ? &out.back().rss
                  : key == "Anonymous"     ? &out.back().anonymous
                  : key == "Swap"          ? &out.back().swap
                  : key == "Private_Dirty" ? &out.back().private_dirty
                                           : nullptr;
    if (field) *field = std::stol(line.substr(colon + 1));
  }
  return out;
}

}  // namespace

void* load_library(const char* soname, std::string* error) {
  Loaded& l = loaded();
  std::lock_guard lock(l.mutex);
  const std::set<std::string> before = mapped_objects();
  dlerror();
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    if (error) *error = why ? why : "unknown error";
    return nullptr;
  }
  for (const std::string& path : mapped_objects())
    if (!before.count(path)) l.objects.insert(path);
  return handle;
}

void* find_symbol(void* handle, const char* name) {
  return dlsym(handle, name);
}

std::size_t release_library_pages() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mutex);
  // Each object is held open while its pages are dropped, so that none can be unmapped, and its addresses
  // used for something else, in the meantime. One that is not loaded any more is left out.
  std::vector<void*> held;
  std::set<std::string> present;
  for (const std::string& path : l.objects) {
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      held.push_back(handle);
      present.insert(path);
    }
  }
  std::size_t released = 0;
  for (const Mapping& m : mappings()) {
    // Only pages that are the file's own: a mapping that was ever written holds copies (Anonymous), which
    // dropping would lose.
    if (m.writable || m.rss <= 0 || m.anonymous != 0 || m.swap != 0 || m.private_dirty != 0 ||
        !present.count(m.path))
      continue;
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0)
      released += static_cast<std::size_t>(m.rss);
  }
  for (void* handle : held) dlclose(handle);
  return released;
}

}  // namespace kelo::util
