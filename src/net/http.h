// A small HTTP client over libcurl. Requests and responses are plain values; curl stays behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::net {

// A transport failure (no HTTP answer at all): refused connection, reset, time-out, TLS failure, a refused
// address; or `file`: the local file of a `file_body` could not be opened or read to the end of its range.
// `what()` names the host (or the file) and the cause, never a query string, a header or a token.
class HttpError : public std::runtime_error {
 public:
  enum class Kind { connect, timeout, transfer, tls, refused_url, aborted, file, too_large, other };
  HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  // Worth another try: the network may do better next time.
  bool transient() const {
    return kind_ == Kind::connect || kind_ == Kind::timeout || kind_ == Kind::transfer;
  }

 private:
  Kind kind_;
};

struct Header {
  std::string name;
  std::string value;
};

// A request body read from a byte range of a file, streamed in small reads. With `fd`, the bytes come from
// that open descriptor (read at their offsets, so its position does not matter, and left open) and `path`
// only names the file in messages; without it the file at `path` is opened for the request.
struct FileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  int fd = -1;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, PATCH
  std::string url;
  std::vector<Header> headers;
  std::string body;                    // used when `file_body` is empty
  std::optional<FileRange> file_body;  // streamed from disk, never read whole
  // With `file_body`: sent just before and just after the file's bytes (the framing of a multipart body
  // around its content).
  std::string body_prefix, body_suffix;
  // Called with every block of the body that the client sends (to hash what goes out); with `file_body`,
  // only with the file's own bytes. A POST body under 64 KiB goes out in the same write as the headers and
  // is handed over whole just before it is sent.
  std::function<void(const char* data, std::size_t size)> on_body_sent;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{0};  // 0: none
  // For long transfers: fail when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // When set, the response body goes here in blocks as it arrives (Response::body stays empty).
  // Return false to abort the transfer (an HttpError of kind `aborted`).
  std::function<bool(const char* data, std::size_t size)> on_body_block;
  // Reads the body until the server closes the connection (asked for with "Connection: close") instead of
  // stopping at its Content-Length, so that a body longer than announced reaches the caller, who can tell
  // (a download whose length vouches for it). HTTP/1.x only; HTTP/2 ends streams itself.
  bool read_until_close = false;
  // Called once the status line and headers are in, before any body block.
  std::function<void(int status, const std::vector<Header>& headers)> on_headers;
  // What is kept of a body collected in Response::body (without `on_body_block`), so that a faulty or
  // hostile server cannot make the program hold an endless answer. A 2xx body longer than `max_body`
  // fails the request (HttpError kind `too_large`) as soon as it passes the limit; the body of any other
  // status is cut at `max_error_body`, the rest is not read, and the Response comes back with
  // `body_cut` set (its status is what counts; the start still holds the server's message).
  std::size_t max_body = 8u << 20;
  std::size_t max_error_body = 64u << 10;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received; names compared case-insensitively by `header`
  std::string body;
  bool body_cut = false;  // an error answer's body was longer than Request::max_error_body
  std::optional<std::string> header(std::string_view name) const;
};

// How a caller retries what failed in passing (which failures those are is the caller's to say). Before
// try n+1 (n = 1, 2, ...) it waits min(base_delay * 2^(n-1), 32 * base_delay) plus a random 0..base_delay.
struct RetryPolicy {
  int max_tries = 5;
  std::chrono::milliseconds base_delay{1000};
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep on this thread
};
// Waits as `policy` says after `failed_tries` failed tries, with the random part drawn from `jitter`.
void wait_before_retry(const RetryPolicy& policy, int failed_tries, std::minstd_rand& jitter);

// True for http(s) URLs that may be used: https anywhere, plain http only to 127.0.0.0/8, ::1 or localhost.
bool url_allowed(std::string_view url);
// The host part of a URL, for error texts.
std::string url_host(std::string_view url);
// The address `reference` (for example a Location header's value) points to, seen from `base`, by the
// rules of RFC 3986: an absolute address stands as it is; "//host/x", "/x", "x", "../x", "?query" and
// "#part" are taken relative to `base`. Nullopt when either cannot be read as an address. Says nothing
// about whether the result may be used (url_allowed does).
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);
// application/x-www-form-urlencoded and query-string escaping.
std::string url_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The network library (libcurl and the thirty-odd libraries it brings, several MB) is loaded on first use
// and unloaded again once nothing has used it for a short while, so that the program holds none of it
// while it idles between backups. A NetworkUse held across many requests (a backup run, a sign-in) keeps
// it loaded in between, and with it the open connections.
class NetworkUse {
 public:
  NetworkUse();
  ~NetworkUse();
  // Each copy is a use of its own.
  NetworkUse(const NetworkUse&) : NetworkUse() {}
  NetworkUse& operator=(const NetworkUse&) { return *this; }
};
bool network_library_loaded();
// How long the library stays loaded after its last use (2 s).
void set_network_idle_unload(std::chrono::milliseconds delay);

// Sends one request and waits for the whole answer. Any HTTP status is a Response; only a transport
// failure throws HttpError. Redirects are not followed. Safe to call from any thread; requests reuse the
// connections of earlier ones while the library stays loaded.
// A POST without a Content-Type header goes out as application/x-www-form-urlencoded. Bodies are sent with
// a Content-Length (never chunked) and without "Expect: 100-continue". `on_body_sent` sees each byte of the
// body once, in order, even when a body from memory has to be resent on a fresh connection. A body from a
// file is never sent a second time on the client's own: where the connection turns out to be dead and
// it would be, the request fails (HttpError kind `transfer`), so that the caller can ask the server what
// it holds first. An answer longer than its Content-Length fails (HttpError kind `other`). A header name or
// value holding a line break is refused (HttpError kind `other`) before anything is sent.
Response send(const Request& request);

}  // namespace kelo::net
