// Shared libraries loaded while the program runs (libcrypto, libcurl and what they bring), and handing
// back the memory of those that stay mapped once nothing uses them.
#pragma once

#include <cstddef>
#include <string>

namespace kelo::util {

// dlopen(soname, RTLD_NOW | RTLD_LOCAL), remembering which shared objects the load mapped. The handle, or
// nullptr with `*error` saying why (the loader's message).
void* load_library(const char* soname, std::string* error);

// The address of `name` in the loaded library `handle`, as `slot`'s type; or, when it has no such symbol,
// `slot` left as it is and `name` kept in `missing` (the first one missing), for the caller's message.
void* find_symbol(void* handle, const char* name);
template <typename F>
void resolve_symbol(void* handle, const char* name, F& slot, std::string& missing) {
  if (void* symbol = find_symbol(handle, name))
    slot = reinterpret_cast<F>(symbol);
  else if (missing.empty())
    missing = name;
}

// Some of what load_library brought in can never be unloaded: libcrypto, libssl and p11-kit mark themselves
// so (NODELETE), and stay mapped after the libraries that pulled them in are closed. Their code and
// read-only data are clean copies of their files; this drops those pages from the process, as unloading
// would, and the kernel maps them again from the page cache when they are next used. A mapping the program
// ever wrote to (data, relocations) keeps every page. Returns the KiB dropped.
std::size_t release_library_pages();

}  // namespace kelo::util
