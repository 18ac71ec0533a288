// Loads libcurl on first use and unloads it once nobody has used it for the idle delay. libcurl brings
// some thirty libraries of its own (TLS, Kerberos, LDAP, SSH, IDN...), several MB of memory and a good
// part of the start-up time; a program that idles between backups has no need for them.
#include "net/curl_library.h"

#include <dlfcn.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "util/crypto.h"
#include "util/library.h"

namespace kelo::net {

namespace {

using Clock = std::chrono::steady_clock;

#ifndef KELO_CURL_SONAME
#error "KELO_CURL_SONAME (libcurl's soname) comes from the build"
#endif
constexpr const char* kLibrary = KELO_CURL_SONAME;
// Idle handles kept for their open connections; more are cleaned up at once.
constexpr std::size_t kPooledHandles = 4;

struct State {
  std::mutex mutex;
  std::condition_variable wake;
  void* library = nullptr;
  detail::CurlApi api;
  int users = 0;
  bool keep = false;  // never unload (see CurlLease::keep_for_good)
  bool unloader_running = false;
  Clock::time_point last_use;
  std::chrono::milliseconds idle_delay{2000};
  std::vector<CURL*> idle_handles;
};

// Never destroyed: threads may still return leases while the process ends.
State& state() {
  static State* s = new State;
  return *s;
}

void unload_locked(State& s) {
  for (CURL* handle : s.idle_handles) s.api.easy_cleanup(handle);
  s.idle_handles.clear();
  s.api.global_cleanup();
  dlclose(s.library);
  s.library = nullptr;
  s.api = {};
}

void unloader() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  while (s.library && !s.keep) {
    if (s.users > 0) {
      s.wake.wait(lock);
      continue;
    }
    const auto due = s.last_use + s.idle_delay;
    if (Clock::now() >= due) {
      unload_locked(s);
      // What the library and its TLS stack had allocated goes back to the system, not just to the heap,
      // and so do the code pages of what it brought in that cannot be unloaded (OpenSSL, p11-kit).
      util::end_thread_crypto();
      util::release_library_pages();
      // Last, so that what the two above allocated and freed goes back as well.
      ::malloc_trim(0);
      break;
    }
    s.wake.wait_until(lock, due);
  }
  s.unloader_running = false;
}

void load_locked(State& s) {
  std::string why;
  void* library = util::load_library(kLibrary, &why);
  if (!library)
    throw HttpError(HttpError::Kind::other,
                    std::string("Could not load the network library ") + kLibrary + ": " + why);
  detail::CurlApi api;
  std::string missing;
  util::resolve_symbol(library, "curl_global_init", api.global_init, missing);
  util::resolve_symbol(library, "curl_global_cleanup", api.global_cleanup, missing);
  util::resolve_symbol(library, "curl_easy_init", api.easy_init, missing);
  util::resolve_symbol(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  util::resolve_symbol(library, "curl_easy_reset", api.easy_reset, missing);
  util::resolve_symbol(library, "curl_easy_setopt", api.easy_setopt, missing);
  util::resolve_symbol(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  util::resolve_symbol(library, "curl_easy_perform", api.easy_perform, missing);
  util::resolve_symbol(library, "curl_easy_strerror", api.easy_strerror, missing);
  util::resolve_symbol(library, "curl_slist_append", api.slist_append, missing);
  util::resolve_symbol(library, "curl_slist_free_all", api.slist_free_all, missing);
  util::resolve_symbol(library, "curl_url", api.url, missing);
  util::resolve_symbol(library, "curl_url_cleanup", api.url_cleanup, missing);
  util::resolve_symbol(library, "curl_url_get", api.url_get, missing);
  util::resolve_symbol(library, "curl_url_set", api.url_set, missing);
  util::resolve_symbol(library, "curl_free", api.free, missing);
  if (!missing.empty()) {
    dlclose(library);
    throw HttpError(HttpError::Kind::other,
                    std::string("The network library ") + kLibrary + " is too old: it has no " + missing);
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(library);
    throw HttpError(HttpError::Kind::other, "Could not initialise the network library");
  }
  s.library = library;
  s.api = api;
  if (!s.keep && !s.unloader_running) {
    try {
      std::thread(unloader).detach();
      s.unloader_running = true;
    } catch (const std::system_error&) {
      s.keep = true;  // no thread to unload it: it simply stays
    }
  }
}

void release_user() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (--s.users == 0) {
    s.last_use = Clock::now();
    s.wake.notify_all();
  }
}

}  // namespace

namespace detail {

CurlLease::CurlLease() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.library) load_locked(s);
  ++s.users;
  api_ = s.api;
}

CurlLease::~CurlLease() {
  release_user();
}

CURL* CurlLease::take_handle() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (!s.idle_handles.empty()) {
      CURL* handle = s.idle_handles.back();
      s.idle_handles.pop_back();
      return handle;
    }
  }
  CURL* handle = api_.easy_init();
  if (!handle) throw HttpError(HttpError::Kind::other, "Could not initialise the network library");
  return handle;
}

void CurlLease::give_back(CURL* handle) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.idle_handles.size() < kPooledHandles) {
      s.idle_handles.push_back(handle);
      return;
    }
  }
  api_.easy_cleanup(handle);
}

void CurlLease::keep_for_good() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.keep = true;
  s.wake.notify_all();
}

}  // namespace detail

NetworkUse::NetworkUse() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.users;
}

NetworkUse::~NetworkUse() {
  release_user();
}

bool network_library_loaded() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.library != nullptr;
}

void set_network_idle_unload(std::chrono::milliseconds delay) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.idle_delay = delay;
  s.wake.notify_all();
}

}  // namespace kelo::net
