// The HTTP client behind net/http.h: pooled curl easy handles, bodies streamed through callbacks, and
// error texts that name only the host.
#include "net/http.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "net/curl_library.h"
#include "platform/version.h"
#include "util/text.h"

namespace kelo::net {

namespace {

using detail::CurlLease;
using Api = detail::CurlApi;

// Each of these frees what it holds through the functions of the lease it was made under.
struct SlistDeleter {
  const Api* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  const Api* api;
  void operator()(CURLU* url) const { api->url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  const Api* api;
  void operator()(char* text) const { api->free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct ParsedUrl {
  std::string scheme;
  std::string host;
};

// Text holding a NUL is no address (curl would read only up to it).
bool set_url(const Api& api, CURLU* handle, std::string_view url) {
  const std::string text(url);
  return text.find('\0') == std::string::npos &&
         api.url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
  CurlLease lease;
  const Api& api = lease.api();
  UrlHandle handle(api.url(), UrlDeleter{&api});
  if (!handle || !set_url(api, handle.get(), url)) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  if (api.url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme_owner(scheme, CurlStringDeleter{&api});
  if (api.url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlString host_owner(host, CurlStringDeleter{&api});
  return ParsedUrl{util::ascii_lower(scheme), util::ascii_lower(host)};
}

// Whether curl's parser takes `rest` (an address past its scheme and host) as it is: it refuses control
// characters and spaces, and nothing else there changes which scheme and host the address names.
bool plain_rest(std::string_view rest) {
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// parse_url, remembering on each thread the scheme and host of the last origin ("https://host:port", the
// text before the path) that it read: the requests of a run go to one or two origins, and curl's parser
// costs as much as the rest of the preparation of a small request. An address whose remainder the parser
// could refuse is always parsed whole.
std::optional<ParsedUrl> parse_request_url(std::string_view url) {
  struct Last {
    std::string origin;
    ParsedUrl parsed;
  };
  thread_local Last last;
  const std::size_t scheme_end = url.find("://");
  const std::size_t origin_end =
      scheme_end == std::string_view::npos ? scheme_end : url.find_first_of("/?#", scheme_end + 3);
  if (origin_end == std::string_view::npos) return parse_url(url);
  const std::string_view origin = url.substr(0, origin_end);
  const bool plain = plain_rest(url.substr(origin_end));
  if (plain && !last.origin.empty() && origin == last.origin) return last.parsed;
  std::optional<ParsedUrl> parsed = parse_url(url);
  if (parsed && plain) last = Last{std::string(origin), *parsed};
  return parsed;
}

// An address curl connects to without a name lookup.
bool numeric_host(const std::string& host) {
  in_addr v4{};
  return (!host.empty() && host.front() == '[') || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// curl looks names up on a thread of its own. A lookup that came back, with an address or without one
// (an unknown name fails at once with no lookup time at all), has ended and been joined; only a transfer cut
// short (a time-out, a stop) before its lookup came back leaves that thread running inside the library.
bool lookup_may_still_run(const Api& api, CURL* handle, CURLcode code, const std::string& host) {
  if (numeric_host(host)) return false;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OUT_OF_MEMORY:
      break;
    default:
      return false;
  }
  curl_off_t looked_up = 0;
  api.easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &looked_up);
  return looked_up == 0;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Everything one transfer needs in its callbacks.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;

  // Request body: `prefix`, then the file's range (or `memory_body`), then `suffix`.
  std::string_view memory_body;
  File file;
  int fd = -1;  // a descriptor the caller keeps open (FileRange::fd)
  std::string_view prefix, suffix;
  std::uint64_t body_length = 0;
  std::uint64_t body_position = 0;  // next byte of the body curl will get
  std::uint64_t reported = 0;       // bytes already handed to on_body_sent (each byte once)
  std::string read_failure;
  // A POST body small enough to go out in the same write as the request's headers, whole in memory: the
  // framing and the file's range read into it beforehand, or the caller's own body.
  std::string inline_body;
  bool body_inline = false;
  int sends = 0;                // times curl has started sending this request
  bool resend_refused = false;  // a body from a file would have gone a second time

  // Response.
  bool headers_delivered = false;
  bool aborted_by_caller = false;
  bool excess_body = false;  // the server sent more than its Content-Length
  bool too_large = false;    // a 2xx body passed Request::max_body
  std::string callback_failure;

  bool from_file() const { return file || fd >= 0; }
};

// curl reads exactly Content-Length bytes and drops the rest with no more than an informational line (it
// also closes the connection). A body longer than announced means the answer is not what the server said
// it is, so that line is watched for and the transfer fails.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type == CURLINFO_TEXT && std::string_view(data, size).rfind("Excess found", 0) == 0) {
    static_cast<Transfer*>(user)->excess_body = true;
  }
  return 0;
}

void deliver_headers(Transfer& t) {
  if (t.headers_delivered) return;
  t.headers_delivered = true;
  if (t.request->on_headers) t.request->on_headers(t.response->status, t.response->headers);
}

// The framing around a file body: what of `text`, which starts at `text_start` of the body, goes into
// `buffer` at the body's `position` (at most `room` bytes).
std::size_t copy_framing(std::string_view text, std::uint64_t text_start, std::uint64_t position,
                         char* buffer, std::size_t room) {
  if (position < text_start || position >= text_start + text.size()) return 0;
  const auto at = static_cast<std::size_t>(position - text_start);
  const std::size_t n = std::min(room, text.size() - at);
  std::memcpy(buffer, text.data() + at, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::uint64_t left = t.body_length - t.body_position;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  // Hands the bytes of `block`, which hold the content from `start` on, to on_body_sent, each byte once,
  // also after a rewind.
  auto report = [&t](const char* block, std::size_t n, std::uint64_t start) {
    const std::uint64_t end = start + n;
    if (!t.request->on_body_sent || end <= t.reported) return true;
    const auto skip = static_cast<std::size_t>(t.reported > start ? t.reported - start : 0);
    try {
      t.request->on_body_sent(block + skip, n - skip);
    } catch (const std::exception& e) {
      t.callback_failure = e.what();
      return false;
    }
    t.reported = end;
    return true;
  };
  if (!t.from_file()) {
    std::memcpy(buffer, t.memory_body.data() + t.body_position, want);
    const std::uint64_t start = t.body_position;
    t.body_position += want;
    return report(buffer, want, start) ? want : CURL_READFUNC_ABORT;
  }
  // The framing before the file's bytes, as much of them as fits, and the framing after.
  const std::uint64_t file_start = t.prefix.size();
  const std::uint64_t file_end = t.body_length - t.suffix.size();
  std::size_t got = copy_framing(t.prefix, 0, t.body_position, buffer, want);
  t.body_position += got;
  if (got < want && t.body_position >= file_start && t.body_position < file_end) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want - got, file_end - t.body_position));
    char* block = buffer + got;
    if (t.fd >= 0) {
      const auto at = static_cast<off_t>(t.request->file_body->offset + (t.body_position - file_start));
      for (std::size_t done = 0; done < n;) {
        const ssize_t r = ::pread(t.fd, block + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          t.read_failure = r < 0 ? std::strerror(errno) : "the file is shorter than expected";
          return CURL_READFUNC_ABORT;
        }
        done += static_cast<std::size_t>(r);
      }
    } else if (std::fread(block, 1, n, t.file.get()) < n) {
      t.read_failure = std::ferror(t.file.get()) ? std::strerror(errno) : "the file is shorter than expected";
      return CURL_READFUNC_ABORT;
    }
    // In the file's own offsets: on_body_sent sees the content alone.
    if (!report(block, n, t.body_position - file_start)) return CURL_READFUNC_ABORT;
    got += n;
    t.body_position += n;
  }
  const std::size_t tail = copy_framing(t.suffix, file_end, t.body_position, buffer + got, want - got);
  got += tail;
  t.body_position += tail;
  return got;
}

// curl rewinds when it has to send the body again (a reused connection that turned out to be closed).
// A body from memory is sent again as it is. A body from a file is not: part of it may have arrived, and
// only the server can say how much (an upload asks before it sends more), so the request fails instead.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body_length)
    return CURL_SEEKFUNC_CANTSEEK;
  if (t.from_file() && static_cast<std::uint64_t>(offset) != t.body_position) return CURL_SEEKFUNC_CANTSEEK;
  t.body_position = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A body sent from memory with its headers needs no rewind, so curl would send it again on a fresh
// connection without asking; for a body read from a file that second send is refused here, as on_seek
// refuses it for a body read as it goes.
int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  if (++t.sends > 1 && t.from_file()) {
    t.resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Reads the file's range of `t`'s request into its inline body between the framing, and hands the file's
// bytes to on_body_sent. False, with the cause in `t`, when the file cannot be read to the end of the range.
bool read_inline_body(Transfer& t) {
  const FileRange& range = *t.request->file_body;
  std::string& body = t.inline_body;
  body.reserve(static_cast<std::size_t>(t.body_length));
  body.assign(t.prefix);
  const std::size_t file_start = body.size();
  body.resize(file_start + static_cast<std::size_t>(range.length));
  char* block = body.data() + file_start;
  const auto n = static_cast<std::size_t>(range.length);
  if (t.fd >= 0) {
    for (std::size_t done = 0; done < n;) {
      const ssize_t r = ::pread(t.fd, block + done, n - done, static_cast<off_t>(range.offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        t.read_failure = r < 0 ? std::strerror(errno) : "the file is shorter than expected";
        return false;
      }
      done += static_cast<std::size_t>(r);
    }
  } else if (std::fread(block, 1, n, t.file.get()) < n) {
    t.read_failure = std::ferror(t.file.get()) ? std::strerror(errno) : "the file is shorter than expected";
    return false;
  }
  body.append(t.suffix);
  if (t.request->on_body_sent && n > 0) {
    try {
      t.request->on_body_sent(block, n);
    } catch (const std::exception& e) {
      t.callback_failure = e.what();
      return false;
    }
  }
  t.reported = n;
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue, for example) starts the header set again.
    t.response->headers.clear();
    auto space = line.find(' ');
    if (space != std::string_view::npos)
      t.response->status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.response->headers.push_back({std::string(name), std::string(value)});
  return total;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t total = size * count;
  try {
    deliver_headers(t);
    if (t.request->on_body_block) {
      if (!t.request->on_body_block(data, total)) {
        t.aborted_by_caller = true;
        return 0;
      }
    } else {
      const int status = t.response->status;
      const bool success = status >= 200 && status < 300;
      const std::size_t limit = success ? t.request->max_body : t.request->max_error_body;
      std::string& body = t.response->body;
      if (total > limit - std::min(limit, body.size())) {
        // Returning short stops curl at once; nothing more of this answer is read.
        if (success) {
          t.too_large = true;
        } else {
          body.append(data, limit - std::min(limit, body.size()));
          t.response->body_cut = true;
        }
        return 0;
      }
      body.append(data, total);
    }
  } catch (const std::exception& e) {
    t.callback_failure = e.what();
    return 0;
  }
  return total;
}

bool header_value_safe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string os_cause(const Api& api, CURL* handle, CURLcode code) {
  long os_errno = 0;
  api.easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) return std::strerror(static_cast<int>(os_errno));
  return api.easy_strerror(code);
}

[[noreturn]] void throw_transport(const Api& api, CURL* handle, CURLcode code, const std::string& host,
                                  Transfer& t) {
  using Kind = HttpError::Kind;
  if (!t.callback_failure.empty()) throw HttpError(Kind::other, t.callback_failure);
  if (!t.read_failure.empty()) {
    std::string name = t.request->file_body ? t.request->file_body->path.filename().string() : "body";
    throw HttpError(Kind::file, "Could not read " + name + ": " + t.read_failure);
  }
  if (t.aborted_by_caller) throw HttpError(Kind::aborted, "Transfer from " + host + " was stopped");
  if (t.resend_refused)
    throw HttpError(Kind::transfer,
                    "Connection to " + host + " failed: " + os_cause(api, handle, CURLE_SEND_FAIL_REWIND));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw HttpError(Kind::connect, "Could not resolve host " + host);
    case CURLE_COULDNT_CONNECT:
      throw HttpError(Kind::connect, "Could not connect to " + host + ": " + os_cause(api, handle, code));
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      api.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
      throw HttpError(Kind::timeout,
                      connected == 0 ? "Timed out connecting to " + host : "Timed out waiting for " + host);
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:
      throw HttpError(Kind::transfer, "Connection to " + host + " failed: " + os_cause(api, handle, code));
    case CURLE_SSL_CONNECT_ERROR: {
      long os_errno = 0;
      api.easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
      // A reset during the handshake is the network, not the certificate.
      if (os_errno == ECONNRESET || os_errno == EPIPE)
        throw HttpError(Kind::transfer, "Connection to " + host + " failed: " + std::strerror(int(os_errno)));
      throw HttpError(Kind::tls, "Secure connection to " + host + " failed: " + api.easy_strerror(code));
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      throw HttpError(Kind::tls, "Secure connection to " + host + " failed: " + api.easy_strerror(code));
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      throw HttpError(Kind::aborted, "Transfer from " + host + " was stopped");
    // The address was checked before sending: here these mean the peer's answer was not HTTP.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      throw HttpError(Kind::transfer, "Connection to " + host + " failed: the answer was not HTTP");
    case CURLE_URL_MALFORMAT:
      throw HttpError(Kind::refused_url, "Invalid address for " + host);
    default:
      throw HttpError(Kind::other, "Request to " + host + " failed: " + api.easy_strerror(code));
  }
}

// "8 MiB", "64 KiB", "100 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// curl sends a POST body from memory in the same write as the headers when it is shorter than this
// (MAX_INITIAL_POST_SIZE in its http.c).
constexpr std::uint64_t kInlineBodyLimit = 64 * 1024;

template <typename T>
void set(const Api& api, CURL* handle, CURLoption option, T value) {
  if (api.easy_setopt(handle, option, value) != CURLE_OK)
    throw HttpError(HttpError::Kind::other, "The network library refused an option");
}

Response perform(CurlLease& lease, CURL* handle, const Request& request, const std::string& host,
                 bool loopback) {
  const Api& api = lease.api();
  Response response;
  Transfer t;
  t.request = &request;
  t.response = &response;

  api.easy_reset(handle);
  set(api, handle, CURLOPT_URL, request.url.c_str());
  set(api, handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(api, handle, CURLOPT_FOLLOWLOCATION, 0L);
  set(api, handle, CURLOPT_NOSIGNAL, 1L);
  set(api, handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(api, handle, CURLOPT_SSL_VERIFYHOST, 2L);
  set(api, handle, CURLOPT_TCP_KEEPALIVE, 1L);
  set(api, handle, CURLOPT_USERAGENT, (std::string("Kelo-Driftkeep/") + APP_VERSION).c_str());
  // A proxy from the environment must never see traffic meant for this computer.
  if (loopback) set(api, handle, CURLOPT_PROXY, "");
  set(api, handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    set(api, handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
    set(api, handle, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    set(api, handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }

  Slist headers(nullptr, SlistDeleter{&api});
  auto add_header = [&](const std::string& line) {
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError(HttpError::Kind::other, "Out of memory building a request");
    headers.release();
    headers.reset(next);
  };
  for (const auto& h : request.headers) {
    // A line break in a value (a damaged token file, say) must not smuggle in headers of its own.
    if (h.name.empty() || !header_value_safe(h.name) || !header_value_safe(h.value) ||
        h.name.find_first_of(": ") != std::string::npos)
      throw HttpError(HttpError::Kind::other, "Invalid request header");
    // "Name;" is curl's way to send a header with an empty value.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (request.read_until_close) add_header("Connection: close");

  // No 100-continue round trip: Drive and the stand-in answer the request as a whole.
  add_header("Expect:");

  const std::string& method = request.method;
  bool has_body = request.file_body.has_value() || !request.body.empty();
  if (request.file_body) {
    const FileRange& range = *request.file_body;
    if (range.fd >= 0) {
      t.fd = range.fd;
    } else {
      t.file.reset(std::fopen(range.path.c_str(), "rb"));
      if (!t.file)
        throw HttpError(HttpError::Kind::file,
                        "Could not open " + range.path.filename().string() + ": " + std::strerror(errno));
      if (fseeko(t.file.get(), static_cast<off_t>(range.offset), SEEK_SET) != 0)
        throw HttpError(HttpError::Kind::file,
                        "Could not read " + range.path.filename().string() + ": " + std::strerror(errno));
    }
    t.prefix = request.body_prefix;
    t.suffix = request.body_suffix;
    t.body_length = t.prefix.size() + range.length + t.suffix.size();
  } else {
    t.memory_body = request.body;
    t.body_length = request.body.size();
  }

  if (method == "GET") {
    if (has_body) throw HttpError(HttpError::Kind::other, "A GET request cannot carry a body");
    set(api, handle, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    set(api, handle, CURLOPT_POST, 1L);
    set(api, handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
    // A small body goes out in one write with the headers (one send, one wake-up of the server) instead
    // of being read in a second round; curl does so for a body in memory below this size.
    t.body_inline = t.body_length < kInlineBodyLimit;
  } else if (method == "PUT" || method == "PATCH") {
    set(api, handle, CURLOPT_UPLOAD, 1L);
    set(api, handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_length));
    if (method == "PATCH") set(api, handle, CURLOPT_CUSTOMREQUEST, "PATCH");
  } else {
    throw HttpError(HttpError::Kind::other, "Unsupported request method " + method);
  }
  if (t.body_inline) {
    if (t.from_file()) {
      if (!read_inline_body(t)) throw_transport(api, handle, CURLE_OK, host, t);
    } else if (request.on_body_sent && !request.body.empty()) {
      try {
        request.on_body_sent(request.body.data(), request.body.size());
      } catch (const std::exception& e) {
        throw HttpError(HttpError::Kind::other, e.what());
      }
    }
    const std::string& body = t.from_file() ? t.inline_body : request.body;
    set(api, handle, CURLOPT_POSTFIELDS, body.data());
    set(api, handle, CURLOPT_PREREQFUNCTION, &on_prereq);
    set(api, handle, CURLOPT_PREREQDATA, static_cast<void*>(&t));
  } else if (method != "GET") {
    set(api, handle, CURLOPT_READFUNCTION, &on_read);
    set(api, handle, CURLOPT_READDATA, static_cast<void*>(&t));
    set(api, handle, CURLOPT_SEEKFUNCTION, &on_seek);
    set(api, handle, CURLOPT_SEEKDATA, static_cast<void*>(&t));
    // Bigger blocks from disk and onto the socket for long uploads.
    if (t.body_length > 1024 * 1024) set(api, handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  }
  set(api, handle, CURLOPT_HTTPHEADER, headers.get());
  set(api, handle, CURLOPT_HEADERFUNCTION, &on_header);
  set(api, handle, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(api, handle, CURLOPT_WRITEFUNCTION, &on_write);
  set(api, handle, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (request.read_until_close) set(api, handle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  set(api, handle, CURLOPT_DEBUGFUNCTION, &on_debug);
  set(api, handle, CURLOPT_DEBUGDATA, static_cast<void*>(&t));
  set(api, handle, CURLOPT_VERBOSE, 1L);

  CURLcode code = api.easy_perform(handle);
  if (lookup_may_still_run(api, handle, code, host)) lease.keep_for_good();
  // Don't leave pointers to this frame's objects in the reused handle.
  api.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  if (t.too_large) {
    throw HttpError(HttpError::Kind::too_large,
                    "The answer from " + host + " is too large (over " + size_text(request.max_body) + ")");
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.body_cut))
    throw_transport(api, handle, code, host, t);
  if (t.excess_body) {
    throw HttpError(HttpError::Kind::other, "The answer from " + host + " was longer than it announced");
  }
  long status = 0;
  api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  try {
    deliver_headers(t);
  } catch (const std::exception& e) {
    throw HttpError(HttpError::Kind::other, e.what());
  }
  return response;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (util::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

void wait_before_retry(const RetryPolicy& policy, int failed_tries, std::minstd_rand& jitter) {
  const auto base = policy.base_delay;
  const auto backoff = base * (1LL << std::clamp(failed_tries - 1, 0, 5));
  std::uniform_int_distribution<long long> spread(0, std::max<long long>(base.count(), 0));
  const auto delay = std::chrono::milliseconds(backoff.count() + spread(jitter));
  if (policy.sleep)
    policy.sleep(delay);
  else
    std::this_thread::sleep_for(delay);
}

bool url_allowed(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return false;
  if (parsed->scheme == "https") return true;
  return parsed->scheme == "http" && loopback_host(parsed->host);
}

std::string url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return "an invalid address";
  return parsed->host;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  CurlLease lease;
  const Api& api = lease.api();
  UrlHandle handle(api.url(), UrlDeleter{&api});
  if (!handle || !set_url(api, handle.get(), base)) return std::nullopt;
  if (!reference.empty() && reference.front() == '#') {
    // curl 7.88 takes a fragment alone as a path ("#s" against "https://a/b/c/d;p?q" gives
    // "https://a/b/c/#s"): only the fragment changes.
    const std::string fragment(reference.substr(1));
    if (fragment.find('\0') != std::string::npos ||
        api.url_set(handle.get(), CURLUPART_FRAGMENT, fragment.empty() ? nullptr : fragment.c_str(), 0) !=
            CURLUE_OK)
      return std::nullopt;
  } else if (!set_url(api, handle.get(), reference)) {
    // Setting a second address on a handle that holds one resolves it against the first.
    return std::nullopt;
  }
  char* resolved = nullptr;
  if (api.url_get(handle.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
  CurlString owner(resolved, CurlStringDeleter{&api});
  return std::string(resolved);
}

std::string url_encode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += url_encode(name);
    out += '=';
    out += url_encode(value);
  }
  return out;
}

Response send(const Request& request) {
  CurlLease lease;
  auto parsed = parse_request_url(request.url);
  if (!parsed || parsed->host.empty())
    throw HttpError(HttpError::Kind::refused_url, "Invalid address: not an http(s) URL with a host");
  if (parsed->scheme != "https" && parsed->scheme != "http")
    throw HttpError(HttpError::Kind::refused_url,
                    "Refusing to use " + parsed->scheme + ": only https is allowed");
  bool loopback = loopback_host(parsed->host);
  if (parsed->scheme == "http" && !loopback)
    throw HttpError(HttpError::Kind::refused_url, "Refusing plain HTTP to " + parsed->host +
                                                      ": only https is allowed outside this computer");

  // A callback that sends a request of its own gets another handle: this one is not in the pool.
  CURL* handle = lease.take_handle();
  struct GiveBack {
    CurlLease& lease;
    CURL* handle;
    ~GiveBack() { lease.give_back(handle); }
  } give_back{lease, handle};
  return perform(lease, handle, request, parsed->host, loopback);
}

}  // namespace kelo::net
