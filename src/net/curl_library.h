// libcurl, loaded while the program talks to the network and unloaded when it has been idle for a while.
// Used by http.cpp alone; everyone else goes through net/http.h.
#pragma once

#include <curl/curl.h>

namespace kelo::net::detail {

// The libcurl functions the client calls.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_global_cleanup) global_cleanup = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_free) free = nullptr;
};

// Holds the library loaded (loading it first if need be) for as long as it lives, and is the only way to
// its functions: they can be called only while the library cannot be unloaded. Throws HttpError when
// libcurl cannot be loaded.
class CurlLease {
 public:
  CurlLease();
  ~CurlLease();
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;

  // The loaded functions, valid for as long as this lease lives.
  const CurlApi& api() const { return api_; }

  // An easy handle of the shared pool (which keeps connections open between requests), or a new one.
  CURL* take_handle();
  void give_back(CURL* handle);
  // Something of the library's goes on after the call that started it (curl leaves a name lookup that
  // was cut short running on a thread of its own): the library may never be unloaded.
  void keep_for_good();

 private:
  CurlApi api_;  // taken under the library's lock when the lease began
};

}  // namespace kelo::net::detail
