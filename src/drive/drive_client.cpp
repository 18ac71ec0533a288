// Drive API v3 over net::send: JSON in and out, retries with backoff, and the resumable-upload protocol
// (session, 308 + Range, status query, restart of a forgotten session, MD5 check of the result).
#include "drive/drive_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "store/store.h"
#include "util/crypto.h"
#include "util/env.h"
#include "util/text.h"

namespace kelo::drive {

namespace {

using json = store::Json;

constexpr std::chrono::milliseconds METADATA_TIMEOUT{60000};
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{15000};
// A chunk may take long on a slow line, but not stand still: under 1 KiB/s for a minute counts as dead.
constexpr long CHUNK_LOW_SPEED_BYTES = 1024;
constexpr std::chrono::seconds CHUNK_LOW_SPEED_TIME{60};
constexpr const char* UPLOAD_FIELDS = "id,md5Checksum,size";
// The most files.list hands back a page (a day folder of many files is read in few requests).
constexpr int LIST_PAGE_SIZE = 1000;
// Ids asked of files.generateIds at a time (the most it gives).
constexpr int GENERATED_IDS = 1000;

std::string status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unexpected answer";
  }
}

// Drive's text goes into a status line and an error box: one line, of sensible length.
std::string clean_text(const std::string& text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  if (out.size() > 300) out.resize(300);
  return out;
}

struct ErrorInfo {
  std::string reason;
  std::string message;
};

ErrorInfo parse_error(const net::Response& response) {
  ErrorInfo info;
  json body = store::parse_json(response.body).value_or(json());
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const json& error = body["error"];
    if (error.contains("message") && error["message"].is_string()) info.message = error["message"];
    if (error.contains("errors") && error["errors"].is_array() && !error["errors"].empty()) {
      const json& first = error["errors"][0];
      if (first.is_object() && first.contains("reason") && first["reason"].is_string())
        info.reason = first["reason"];
    }
  }
  if (info.message.empty()) info.message = status_text(response.status);
  info.reason = clean_text(info.reason);
  info.message = clean_text(info.message);
  return info;
}

DriveError error_from(const net::Response& response) {
  ErrorInfo info = parse_error(response);
  return DriveError(response.status, info.reason, info.message);
}

bool retryable(const net::Response& response) {
  if (response.status == 429 || response.status >= 500) return true;
  if (response.status != 403) return false;
  std::string reason = parse_error(response).reason;
  return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form HTTP dates are sent in.
std::optional<std::chrono::system_clock::time_point> http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t seconds = timegm(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

json parse_answer(const net::Response& response) {
  json body = store::parse_json(response.body).value_or(json());
  if (!body.is_object()) throw std::runtime_error("Drive API answer could not be read");
  return body;
}

// Local names need not be valid UTF-8; JSON must be. Bytes that are not become U+FFFD rather than an error.
std::string metadata_text(const json& metadata) {
  return metadata.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The metadata of a new file with its id, as metadata_text writes it; names of plain ASCII (most of
// them) without building the tree.
std::string create_metadata(const std::string& id, const std::string& name, const std::string& parent_id) {
  if (util::json_plain_text(id) && util::json_plain_text(name) && util::json_plain_text(parent_id)) {
    std::string text;
    text.reserve(36 + id.size() + name.size() + parent_id.size());
    text.append("{\"id\":\"").append(id).append("\",\"name\":\"").append(name);
    text.append("\",\"parents\":[\"").append(parent_id).append("\"]}");
    return text;
  }
  return metadata_text(json{{"id", id}, {"name", name}, {"parents", json::array({parent_id})}});
}

std::string string_field(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A size as Drive sends int64 values: a JSON string of its digits.
std::optional<std::uint64_t> size_text_value(const std::string& text) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (!text.empty() && end && *end == '\0') return value;
  return std::nullopt;
}

DriveFile parse_file(const json& object) {
  DriveFile file;
  file.id = string_field(object, "id");
  file.name = string_field(object, "name");
  file.mime_type = string_field(object, "mimeType");
  file.md5_checksum = string_field(object, "md5Checksum");
  file.modified_time = string_field(object, "modifiedTime");
  if (auto it = object.find("parents"); it != object.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) file.parents.push_back(p);
  if (auto it = object.find("size"); it != object.end()) {
    if (it->is_string()) {
      file.size = size_text_value(it->get_ref<const std::string&>());
    } else if (it->is_number_unsigned()) {
      file.size = it->get<std::uint64_t>();
    }
  }
  return file;
}

// The answer to an upload as Drive writes it, read in one pass: one object whose members are all strings
// of printable ASCII without escapes, each key once. Nullopt for anything else (another value, an escape,
// a byte beyond ASCII, a key given twice), which the general reader then judges; what both read is the
// same file. The general reader's tree costs more than the rest of the answer's handling.
std::optional<DriveFile> parse_plain_file(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  };
  // A string's contents, from just past its opening quote; nullopt for anything but plain ASCII.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    const std::size_t start = i;
    while (i < text.size() && text[i] != '"') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++i;
    }
    if (i >= text.size()) return std::nullopt;
    return text.substr(start, i++ - start);
  };
  DriveFile file;
  unsigned seen = 0;  // the members parse_file reads, each a bit
  skip_space();
  if (i >= text.size() || text[i++] != '{') return std::nullopt;
  skip_space();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= text.size() || text[i++] != '"') return std::nullopt;
      const std::optional<std::string_view> key = plain_string();
      if (!key) return std::nullopt;
      skip_space();
      if (i >= text.size() || text[i++] != ':') return std::nullopt;
      skip_space();
      if (i >= text.size() || text[i++] != '"') return std::nullopt;
      const std::optional<std::string_view> value = plain_string();
      if (!value) return std::nullopt;
      static constexpr std::string_view kKeys[] = {"id",           "name", "mimeType", "md5Checksum",
                                                   "modifiedTime", "size", "parents"};
      for (unsigned k = 0; k < std::size(kKeys); ++k) {
        if (*key != kKeys[k]) continue;
        if (seen & (1u << k)) return std::nullopt;
        seen |= 1u << k;
        std::string member(*value);
        switch (k) {
          case 0:
            file.id = std::move(member);
            break;
          case 1:
            file.name = std::move(member);
            break;
          case 2:
            file.mime_type = std::move(member);
            break;
          case 3:
            file.md5_checksum = std::move(member);
            break;
          case 4:
            file.modified_time = std::move(member);
            break;
          case 5:
            file.size = size_text_value(member);
            break;
          default:
            break;  // parents that are not a list name none
        }
      }
      skip_space();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  if (i != text.size()) return std::nullopt;
  return file;
}

// The file an answer describes (an object, else the answer cannot be read).
DriveFile parse_file_answer(const net::Response& response) {
  if (std::optional<DriveFile> file = parse_plain_file(response.body)) return std::move(*file);
  return parse_file(parse_answer(response));
}

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme_end + 3);
  return util::ascii_lower(url.substr(0, end));
}

// MD5 of a byte stream, computed on its own thread so that hashing runs beside the network instead of
// between its writes. Bytes are copied into a small ring; a full ring holds the sender back. A small
// stream is hashed as it is sent: starting a thread costs more than hashing it (a first backup of many
// small files spent most of its time there).
class StreamHasher {
 public:
  // `expected` (the stream's length) keeps the ring small for small files.
  explicit StreamHasher(std::uint64_t expected)
      : inline_(expected <= INLINE_LIMIT),
        capacity_(
            inline_ ? 0 : static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 64 * 1024, MAX_RING))),
        ring_(inline_ ? nullptr : new char[capacity_]),
        md5_(std::in_place, util::DigestKind::md5) {
    if (!inline_) thread_ = std::thread([this] { run(); });
  }
  ~StreamHasher() {
    if (inline_) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    data_ready_.notify_all();
    thread_.join();
  }
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  void add(const char* data, std::size_t size) {
    if (inline_) {
      util::Digest* md5 = digest();
      failed_ = failed_ || !md5 || !md5->update(data, size);
      return;
    }
    while (size > 0) {
      std::size_t start, length;
      {
        std::unique_lock lock(mutex_);
        space_free_.wait(lock, [&] { return written_ - hashed_ < capacity_; });
        start = static_cast<std::size_t>(written_ % capacity_);
        length =
            std::min({size, static_cast<std::size_t>(capacity_ - (written_ - hashed_)), capacity_ - start});
      }
      // The hasher reads only below `written_`, so this part of the ring is ours until published.
      std::memcpy(ring_.get() + start, data, length);
      {
        std::lock_guard lock(mutex_);
        written_ += length;
      }
      data_ready_.notify_one();
      data += length;
      size -= length;
    }
  }

  // Waits for every byte added so far and returns the lowercase hex digest; what is added afterwards goes
  // into a new digest, started when the first byte comes (an upload ends with its digest, and starting
  // one costs as much as hashing a small file).
  std::string finish() {
    std::unique_lock lock(mutex_);
    if (!inline_) space_free_.wait(lock, [&] { return hashed_ == written_; });
    if (failed_) throw std::runtime_error("MD5 digest failed");
    util::Digest* md5 = digest();
    if (!md5) throw std::runtime_error("MD5 digest failed");
    const std::string bytes = md5->finish();
    md5_.reset();
    return util::hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

 private:
  // Big enough that hashing and sending don't wait on each other on a fast link.
  static constexpr std::uint64_t MAX_RING = 4 * 1024 * 1024;
  static constexpr std::uint64_t INLINE_LIMIT = 256 * 1024;

  // The digest being fed, started when first needed; null when it cannot be started, which fails the
  // stream as a failed update does. Only the thread that feeds it (the sender's, or the hasher's) and
  // finish(), once everything added is hashed, use it.
  util::Digest* digest() noexcept {
    if (!md5_) {
      try {
        md5_.emplace(util::DigestKind::md5);
      } catch (...) {
        return nullptr;
      }
    }
    return &*md5_;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      data_ready_.wait(lock, [&] { return stop_ || written_ > hashed_; });
      if (written_ == hashed_) return;  // stopping, nothing left
      std::size_t start = static_cast<std::size_t>(hashed_ % capacity_);
      std::size_t length = std::min(static_cast<std::size_t>(written_ - hashed_), capacity_ - start);
      lock.unlock();
      util::Digest* md5 = digest();
      bool ok = md5 && md5->update(ring_.get() + start, length);
      lock.lock();
      failed_ = failed_ || !ok;
      hashed_ += length;
      space_free_.notify_all();
    }
  }

  const bool inline_;
  const std::size_t capacity_;
  std::unique_ptr<char[]> ring_;  // not zero-filled: only what is used gets touched
  std::optional<util::Digest> md5_;
  std::mutex mutex_;
  std::condition_variable data_ready_, space_free_;
  std::uint64_t written_ = 0, hashed_ = 0;
  bool stop_ = false, failed_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// "bytes=0-M" -> M+1; nullopt when the header is missing or malformed.
std::optional<std::uint64_t> confirmed_bytes(const net::Response& response) {
  auto range = response.header("Range");
  if (!range) return std::nullopt;
  std::string_view text = *range;
  if (text.substr(0, 8) != "bytes=0-") return std::nullopt;
  std::string last(text.substr(8));
  char* end = nullptr;
  unsigned long long value = std::strtoull(last.c_str(), &end, 10);
  if (last.empty() || !end || *end != '\0') return std::nullopt;
  return value + 1;
}

}  // namespace

std::string drive_api_root() {
  const char* env = util::env_value("KELO_DRIVE_API_ROOT");
  std::string root = env ? env : DEFAULT_DRIVE_API_ROOT;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string drive_query_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::chrono::milliseconds> retry_after(const net::Response& response,
                                                     std::chrono::system_clock::time_point now) {
  if (response.status != 429 && response.status != 503) return std::nullopt;
  const std::optional<std::string> header = response.header("Retry-After");
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::chrono::milliseconds wait{0};
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    // More digits than any sensible wait: the limit.
    wait = text.size() > 6 ? std::chrono::milliseconds(RETRY_AFTER_LIMIT)
                           : std::chrono::seconds(std::stol(std::string(text)));
  } else if (const auto date = http_date(std::string(text))) {
    wait = *date > now ? std::chrono::duration_cast<std::chrono::milliseconds>(*date - now)
                       : std::chrono::milliseconds(0);
  } else {
    return std::nullopt;
  }
  return std::min<std::chrono::milliseconds>(wait, RETRY_AFTER_LIMIT);
}

DriveError::DriveError(int status, std::string reason, const std::string& message)
    : std::runtime_error("Drive API " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + ": " +
                         message),
      status_(status),
      reason_(std::move(reason)) {}

DriveClient::DriveClient(std::string api_root, std::string access_token, RetryPolicy retry)
    : api_root_(std::move(api_root)),
      access_token_(std::move(access_token)),
      retry_(std::move(retry)),
      jitter_(std::random_device{}()) {
  while (!api_root_.empty() && api_root_.back() == '/') api_root_.pop_back();
  if (retry_.max_tries < 1) retry_.max_tries = 1;
}

void DriveClient::set_access_token(std::string access_token) {
  access_token_ = std::move(access_token);
}

bool DriveClient::same_origin(const std::string& url) const {
  std::string origin = origin_of(url);
  return !origin.empty() && origin == origin_of(api_root_);
}

void DriveClient::wait_before_retry(int failed_tries, const net::Response* response) {
  if (response) {
    if (const auto asked = retry_after(*response, std::chrono::system_clock::now())) {
      if (retry_.sleep)
        retry_.sleep(*asked);
      else
        std::this_thread::sleep_for(*asked);
      return;
    }
  }
  net::wait_before_retry(retry_, failed_tries, jitter_);
}

net::Response DriveClient::send_once(net::Request request) {
  if (same_origin(request.url)) request.headers.push_back({"Authorization", "Bearer " + access_token_});
  return net::send(request);
}

void DriveClient::set_token_refresher(TokenRefresher refresher) {
  refresher_ = std::move(refresher);
}

bool DriveClient::refresh_after_401(const std::string& url, const net::Response& response, bool& refreshed) {
  if (response.status != 401 || refreshed || !refresher_ || !same_origin(url)) return false;
  refreshed = true;
  access_token_ = refresher_();
  return true;
}

net::Response DriveClient::call(net::Request request) {
  bool refreshed = false;
  for (int tries = 1;; ++tries) {
    try {
      net::Response response = send_once(request);
      if (refresh_after_401(request.url, response, refreshed)) {
        --tries;  // the repeat is not a retry: it goes at once and counts no try
        continue;
      }
      if (!retryable(response) || tries >= retry_.max_tries) return response;
      wait_before_retry(tries, &response);
      continue;
    } catch (const net::HttpError& e) {
      if (!e.transient() || tries >= retry_.max_tries) throw;
    }
    wait_before_retry(tries);
  }
}

std::vector<DriveFile> DriveClient::list_files(const std::string& query, const std::string& fields,
                                               Listing until) {
  const std::string first_url = api_root_ + "/drive/v3/files?q=" + net::url_encode(query) +
                                "&spaces=drive&pageSize=" + std::to_string(LIST_PAGE_SIZE) +
                                "&fields=" + net::url_encode(fields + ",nextPageToken");
  std::vector<DriveFile> files;
  std::string page_token;
  while (true) {
    net::Request request;
    request.url = first_url + (page_token.empty() ? "" : "&pageToken=" + net::url_encode(page_token));
    request.connect_timeout = CONNECT_TIMEOUT;
    request.total_timeout = METADATA_TIMEOUT;
    net::Response response = call(std::move(request));
    if (response.status != 200) throw error_from(response);
    json body = parse_answer(response);
    if (auto it = body.find("files"); it != body.end() && it->is_array())
      for (const auto& entry : *it)
        if (entry.is_object()) files.push_back(parse_file(entry));
    if (until == Listing::first_match && !files.empty()) return files;
    std::string next = string_field(body, "nextPageToken");
    if (next.empty()) return files;
    // A list that hands back the page it was asked for would never end.
    if (next == page_token) throw std::runtime_error("Drive API listing does not come to an end");
    page_token = std::move(next);
  }
}

DriveFile DriveClient::get_file(const std::string& file_id, const std::string& fields) {
  net::Request request;
  request.url =
      api_root_ + "/drive/v3/files/" + net::url_encode(file_id) + "?fields=" + net::url_encode(fields);
  request.connect_timeout = CONNECT_TIMEOUT;
  request.total_timeout = METADATA_TIMEOUT;
  net::Response response = call(std::move(request));
  if (response.status != 200) throw error_from(response);
  return parse_file_answer(response);
}

std::string DriveClient::generated_file_id() {
  if (spare_ids_.empty()) {
    net::Request request;
    request.url = api_root_ + "/drive/v3/files/generateIds?count=" + std::to_string(GENERATED_IDS) +
                  "&space=drive&fields=ids";
    request.connect_timeout = CONNECT_TIMEOUT;
    request.total_timeout = METADATA_TIMEOUT;
    net::Response response = call(std::move(request));
    if (response.status != 200) throw error_from(response);
    json body = parse_answer(response);
    if (auto it = body.find("ids"); it != body.end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) spare_ids_.push_back(id);
    if (spare_ids_.empty()) throw std::runtime_error("Drive API gave no file ids");
    // Handed out in the order Drive gave them.
    std::reverse(spare_ids_.begin(), spare_ids_.end());
  }
  std::string id = std::move(spare_ids_.back());
  spare_ids_.pop_back();
  return id;
}

std::string DriveClient::create_folder(const std::string& name, const std::optional<std::string>& parent_id) {
  json metadata = {{"name", name}, {"mimeType", FOLDER_MIME_TYPE}};
  if (parent_id) metadata["parents"] = json::array({*parent_id});
  net::Request request;
  request.method = "POST";
  request.url = api_root_ + "/drive/v3/files?fields=id";
  request.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
  request.body = metadata_text(metadata);
  request.connect_timeout = CONNECT_TIMEOUT;
  request.total_timeout = METADATA_TIMEOUT;
  net::Response response = call(std::move(request));
  if (response.status != 200) throw error_from(response);
  std::string id = string_field(parse_answer(response), "id");
  if (id.empty()) throw std::runtime_error("Drive API answer has no folder id");
  return id;
}

// ---------------------------------------------------------------------------------------------------------

struct ResumableUpload::State {
  DriveClient* client = nullptr;
  std::shared_ptr<LocalFile> source;
  std::string name;  // for messages
  std::string content_type;
  bool is_update = false;
  std::string file_id;
  std::string parent_id;
  std::uint64_t total = 0;

  std::string session_url;
  std::uint64_t confirmed = 0;  // bytes Drive has stored
  bool resume_needed = false;   // the last chunk failed: ask the session where it stands first
  bool adopted = false;         // a session from an earlier run whose state is not known yet
  bool done = false;
  int restarts = 0;
  int stalled_chunks = 0;

  // MD5 of the bytes handed to the network so far, each byte once, in file order.
  std::unique_ptr<StreamHasher> md5;
  std::uint64_t hashed = 0;

  std::function<void(const UploadSession&)> opened;

  bool one_request = false;  // a small file, sent as one multipart request
  std::string new_id;        // a create's id from files.generateIds

  void reset_content() {
    md5 = std::make_unique<StreamHasher>(total);
    hashed = 0;
    confirmed = 0;
    resume_needed = false;
  }

  void open_session();
  net::Response send_chunk();
  net::Response query_status();
  // Handles an answer to a chunk or a status query. True when it ended the upload.
  bool finish(const net::Response& response);
  // Checks what Drive stored (`file`, from the final answer or files.get) against what was sent.
  bool verify(DriveFile file);
  // The whole file in one multipart request, tried again while it fails in passing.
  bool send_in_one_request();
  net::Response multipart_request();
  // After a create whose outcome is unknown: whether Drive holds the file of `new_id`, verified when so.
  bool created_before();
  void take_range(const net::Response& response);
  void restart(const net::Response& response);
  // The first answer of an adopted session. True when it ended the upload.
  bool adopt();
  // Adds the file's bytes from `hashed` up to `end` to the digest, read from disk: the part an earlier run
  // sent.
  void hash_from_disk(std::uint64_t end);
};

void ResumableUpload::State::open_session() {
  net::Request request;
  request.method = is_update ? "PATCH" : "POST";
  request.url = client->api_root() + "/upload/drive/v3/files" +
                (is_update ? "/" + net::url_encode(file_id) : "") +
                "?uploadType=resumable&fields=" + net::url_encode(UPLOAD_FIELDS);
  request.headers.push_back({"X-Upload-Content-Type", content_type});
  request.headers.push_back({"X-Upload-Content-Length", std::to_string(total)});
  if (!is_update) {
    request.headers.push_back({"Content-Type", "application/json; charset=UTF-8"});
    request.body = metadata_text(json{{"name", name}, {"parents", json::array({parent_id})}});
  }
  request.connect_timeout = CONNECT_TIMEOUT;
  request.total_timeout = METADATA_TIMEOUT;
  net::Response response = client->call(std::move(request));
  if (response.status != 200) throw error_from(response);
  auto location = response.header("Location");
  if (!location || location->empty())
    throw std::runtime_error("Drive API gave no upload session for " + name);
  session_url = *location;
  // A session path without scheme and host belongs to the API root.
  if (session_url.front() == '/') session_url = origin_of(client->api_root()) + session_url;
  reset_content();
  if (opened) opened(UploadSession{session_url, is_update, is_update ? file_id : parent_id, total});
}

net::Response ResumableUpload::State::send_chunk() {
  std::uint64_t start = confirmed;
  std::uint64_t length = std::min<std::uint64_t>(UPLOAD_CHUNK_SIZE, total - start);
  net::Request request;
  request.method = "PUT";
  request.url = session_url;
  request.file_body = net::FileRange{source->path(), start, length, source->fd()};
  request.headers.push_back({"Content-Type", content_type});
  // A 0-byte file goes as one empty PUT without a range (there is no valid "bytes 0--1/0").
  if (total > 0)
    request.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(start + length - 1) + "/" +
                                                    std::to_string(total)});
  std::uint64_t position = start;
  request.on_body_sent = [this, &position](const char* data, std::size_t size) {
    std::uint64_t end = position + size;
    if (end > hashed && position <= hashed) {
      std::size_t skip = static_cast<std::size_t>(hashed - position);
      md5->add(data + skip, size - skip);
      hashed = end;
    }
    position = end;
  };
  request.connect_timeout = CONNECT_TIMEOUT;
  request.low_speed_bytes = CHUNK_LOW_SPEED_BYTES;
  request.low_speed_time = CHUNK_LOW_SPEED_TIME;
  return client->send_once(std::move(request));
}

net::Response ResumableUpload::State::query_status() {
  net::Request request;
  request.method = "PUT";
  request.url = session_url;
  request.headers.push_back({"Content-Range", "bytes */" + std::to_string(total)});
  request.connect_timeout = CONNECT_TIMEOUT;
  request.total_timeout = METADATA_TIMEOUT;
  return client->send_once(std::move(request));
}

bool ResumableUpload::State::finish(const net::Response& response) {
  if (response.status != 200 && response.status != 201) return false;
  return verify(parse_file_answer(response));
}

bool ResumableUpload::State::verify(DriveFile file) {
  // All of the content has been read: what the file is now tells whether it changed while it was sent.
  source->note_end();
  std::string digest = md5->finish();
  if (file.md5_checksum.empty()) {
    // Without a checksum nothing is verified: Drive is asked for the stored file's once.
    const std::string id = is_update ? file_id : file.id;
    if (!id.empty()) {
      DriveFile stored = client->get_file(id, "md5Checksum,size");
      file.md5_checksum = stored.md5_checksum;
      if (!file.size) file.size = stored.size;
    }
  }
  bool whole = hashed == total && (!file.size || *file.size == total);
  if (!whole || file.md5_checksum.empty() || !util::iequals(file.md5_checksum, digest)) {
    // The digest is spent; a later call must not pretend to go on.
    session_url.clear();
    throw UploadFileError("Upload verification failed: " + name);
  }
  if (!is_update) {
    if (file.id.empty()) throw std::runtime_error("Drive API answer has no file id for " + name);
    file_id = file.id;
  }
  confirmed = total;
  done = true;
  return true;
}

void ResumableUpload::State::take_range(const net::Response& response) {
  std::uint64_t stored = confirmed_bytes(response).value_or(0);
  if (stored > hashed || stored > total)
    throw std::runtime_error("Upload of " + name + " failed: Drive confirmed bytes that were never sent");
  confirmed = stored;
}

void ResumableUpload::State::restart(const net::Response& response) {
  // Drive forgot the session (expired or broken): this file starts again from byte 0 in a new one.
  if (++restarts > client->retry_policy().max_tries) throw error_from(response);
  session_url.clear();
}

bool ResumableUpload::State::send_in_one_request() {
  if (!is_update && new_id.empty()) new_id = client->generated_file_id();
  int failures = 0;
  bool refreshed = false;
  // A create that failed in passing may have made the file all the same (only its answer was lost).
  bool in_doubt = false;
  while (true) {
    if (in_doubt && !is_update && created_before()) return true;
    std::optional<net::Response> response;
    try {
      response = multipart_request();
    } catch (const net::HttpError& e) {
      if (!e.transient() || ++failures >= client->retry_policy().max_tries) throw;
      client->wait_before_retry(failures);
      in_doubt = true;
      continue;
    }
    if (finish(*response)) return true;
    if (client->refresh_after_401(client->api_root(), *response, refreshed)) continue;
    if (retryable(*response) && ++failures < client->retry_policy().max_tries) {
      client->wait_before_retry(failures, &*response);
      in_doubt = true;
      continue;
    }
    // A refusal after a try in doubt (the id taken, say) may be the trace of that try's file.
    if (in_doubt && !is_update && created_before()) return true;
    throw error_from(*response);
  }
}

namespace {

// A multipart boundary that no file's content can be expected to hold: 128 random bits from a generator
// that each thread seeds once from the system's randomness (opening that source for every file of a
// first backup was a cost of its own).
std::string new_boundary() {
  thread_local std::mt19937_64 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string boundary = "kelo_driftkeep_";
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t bits = random();
    for (int shift = 60; shift >= 0; shift -= 4) boundary += kDigits[(bits >> shift) & 15];
  }
  return boundary;
}

}  // namespace

net::Response ResumableUpload::State::multipart_request() {
  const std::string boundary = new_boundary();
  net::Request request;
  request.method = is_update ? "PATCH" : "POST";
  request.url = client->api_root() + "/upload/drive/v3/files" +
                (is_update ? "/" + net::url_encode(file_id) : "") +
                "?uploadType=multipart&fields=" + net::url_encode(UPLOAD_FIELDS);
  request.headers.push_back({"Content-Type", "multipart/related; boundary=" + boundary});
  request.body_prefix = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                        (is_update ? std::string("{}") : create_metadata(new_id, name, parent_id)) +
                        "\r\n--" + boundary + "\r\nContent-Type: " + content_type + "\r\n\r\n";
  request.body_suffix = "\r\n--" + boundary + "--\r\n";
  request.file_body = net::FileRange{source->path(), 0, total, source->fd()};
  reset_content();
  request.on_body_sent = [this](const char* data, std::size_t size) {
    md5->add(data, size);
    hashed += size;
  };
  request.connect_timeout = CONNECT_TIMEOUT;
  request.low_speed_bytes = CHUNK_LOW_SPEED_BYTES;
  request.low_speed_time = CHUNK_LOW_SPEED_TIME;
  return client->send_once(std::move(request));
}

bool ResumableUpload::State::created_before() {
  DriveFile stored;
  try {
    stored = client->get_file(new_id, UPLOAD_FIELDS);
  } catch (const DriveError& e) {
    if (e.status() == 404) return false;
    throw;
  }
  // What the lost try sent is the file as it is on disk.
  reset_content();
  hash_from_disk(total);
  if (stored.id.empty()) stored.id = new_id;
  return verify(std::move(stored));
}

bool ResumableUpload::State::adopt() {
  int failures = 0;
  while (true) {
    std::optional<net::Response> status;
    try {
      status = query_status();
    } catch (const net::HttpError& e) {
      if (!e.transient() || ++failures >= client->retry_policy().max_tries) throw;
      client->wait_before_retry(failures);
      continue;
    }
    if (retryable(*status)) {
      if (++failures >= client->retry_policy().max_tries) throw error_from(*status);
      client->wait_before_retry(failures, &*status);
      continue;
    }
    adopted = false;
    if (status->status == 308) {
      // No Range: Drive holds nothing yet.
      std::optional<std::uint64_t> stored =
          status->header("Range") ? confirmed_bytes(*status) : std::optional<std::uint64_t>(0);
      if (stored && *stored <= total) {
        hash_from_disk(*stored);
        confirmed = *stored;
        return false;
      }
    } else if (status->status == 200 || status->status == 201) {
      hash_from_disk(total);
      return finish(*status);
    }
    // Whatever else Drive says, what it holds is in doubt: the file starts over in a new session.
    session_url.clear();
    return false;
  }
}

void ResumableUpload::State::hash_from_disk(std::uint64_t end) {
  if (end <= hashed) return;
  std::vector<char> block(1024 * 1024);
  while (hashed < end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - hashed));
    const ssize_t got = ::pread(source->fd(), block.data(), want, static_cast<off_t>(hashed));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    md5->add(block.data(), static_cast<std::size_t>(got));
    hashed += static_cast<std::uint64_t>(got);
  }
  if (hashed < end) throw UploadFileError("Could not read " + name + " to go on with its upload");
}

ResumableUpload::ResumableUpload(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResumableUpload::ResumableUpload(ResumableUpload&&) noexcept = default;
ResumableUpload& ResumableUpload::operator=(ResumableUpload&&) noexcept = default;
ResumableUpload::~ResumableUpload() = default;

namespace {

LocalFile::Stat stat_of(const struct stat& st) {
  LocalFile::Stat out;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_s = st.st_mtim.tv_sec;
  out.mtime_ns = st.st_mtim.tv_nsec;
  out.ctime_s = st.st_ctim.tv_sec;
  out.ctime_ns = st.st_ctim.tv_nsec;
  return out;
}

}  // namespace

std::shared_ptr<LocalFile> LocalFile::open(const std::filesystem::path& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw UploadFileError("Could not read " + name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw UploadFileError("Could not read " + name + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw UploadFileError("Could not read " + name + ": it is no longer a regular file");
  }
  return std::shared_ptr<LocalFile>(new LocalFile(fd, path, name, stat_of(st)));
}

LocalFile::LocalFile(int fd, std::filesystem::path path, std::string name, const Stat& opened)
    : fd_(fd), path_(std::move(path)), name_(std::move(name)), opened_(opened) {}

LocalFile::~LocalFile() {
  ::close(fd_);
}

std::uint64_t LocalFile::size() const {
  return opened_.size;
}

double LocalFile::modification_time() const {
  return static_cast<double>(opened_.mtime_s) + static_cast<double>(opened_.mtime_ns) * 1e-9;
}

std::pair<std::optional<LocalFile::Stat>, bool> LocalFile::look() const {
  std::optional<Stat> now;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) now = stat_of(st);
  struct stat named {};
  const bool same_name =
      ::stat(path_.c_str(), &named) == 0 && named.st_dev == opened_.device && named.st_ino == opened_.inode;
  return {now, same_name};
}

void LocalFile::note_end() {
  end_ = look();
}

bool LocalFile::changed() const {
  const auto [now, same_name] = end_ ? *end_ : look();
  return !now || !(*now == opened_) || !same_name;
}

ResumableUpload ResumableUpload::create(DriveClient& client, std::shared_ptr<LocalFile> source,
                                        const std::string& name, const std::string& parent_id,
                                        const std::string& content_type, UploadMethod method) {
  auto state = std::make_unique<State>();
  state->client = &client;
  state->total = source->size();
  state->source = std::move(source);
  state->name = name;
  state->content_type = content_type;
  state->parent_id = parent_id;
  state->one_request = method == UploadMethod::one_request_when_small && state->total <= UPLOAD_CHUNK_SIZE;
  return ResumableUpload(std::move(state));
}

ResumableUpload ResumableUpload::update(DriveClient& client, std::shared_ptr<LocalFile> source,
                                        const std::string& file_id, const std::string& content_type,
                                        UploadMethod method) {
  auto state = std::make_unique<State>();
  state->client = &client;
  state->total = source->size();
  state->name = source->name();
  state->source = std::move(source);
  state->content_type = content_type;
  state->is_update = true;
  state->file_id = file_id;
  state->one_request = method == UploadMethod::one_request_when_small && state->total <= UPLOAD_CHUNK_SIZE;
  return ResumableUpload(std::move(state));
}

std::optional<ResumableUpload> ResumableUpload::resume(DriveClient& client, std::shared_ptr<LocalFile> source,
                                                       const std::string& name, const UploadSession& session,
                                                       const std::string& content_type) {
  // The session URL is a credential: a stored one is used only at Drive's own upload address.
  if (!client.same_origin(session.url) || session.url.rfind(client.api_root() + "/upload/", 0) != 0)
    return std::nullopt;
  if (source->size() != session.total || session.target_id.empty()) return std::nullopt;
  auto state = std::make_unique<State>();
  state->client = &client;
  state->total = source->size();
  state->source = std::move(source);
  state->name = name;
  state->content_type = content_type;
  state->is_update = session.is_update;
  (session.is_update ? state->file_id : state->parent_id) = session.target_id;
  state->session_url = session.url;
  state->reset_content();
  state->adopted = true;
  return ResumableUpload(std::move(state));
}

ResumableUpload ResumableUpload::create(DriveClient& client, const std::filesystem::path& path,
                                        const std::string& name, const std::string& parent_id,
                                        const std::string& content_type, UploadMethod method) {
  return create(client, LocalFile::open(path, name), name, parent_id, content_type, method);
}

ResumableUpload ResumableUpload::update(DriveClient& client, const std::filesystem::path& path,
                                        const std::string& file_id, const std::string& content_type,
                                        UploadMethod method) {
  return update(client, LocalFile::open(path, path.filename().string()), file_id, content_type, method);
}

std::optional<ResumableUpload> ResumableUpload::resume(DriveClient& client, const std::filesystem::path& path,
                                                       const std::string& name, const UploadSession& session,
                                                       const std::string& content_type) {
  return resume(client, LocalFile::open(path, name), name, session, content_type);
}

void ResumableUpload::on_session_opened(std::function<void(const UploadSession&)> hook) {
  state_->opened = std::move(hook);
}

bool ResumableUpload::next_chunk() {
  State& s = *state_;
  if (s.done) return true;
  if (s.adopted) return s.adopt();
  if (s.one_request) return s.send_in_one_request();
  int failures = 0;
  bool refreshed = false;
  // A failed try waits and then asks the session where it stands; Drive's own refusals end the upload.
  auto failed = [&](const net::Response* response) {
    if (++failures >= s.client->retry_policy().max_tries) {
      s.resume_needed = true;
      if (response) throw error_from(*response);
      throw;  // the transport error being handled
    }
    s.client->wait_before_retry(failures, response);
    s.resume_needed = true;
  };
  while (true) {
    if (s.session_url.empty()) s.open_session();  // retries on its own
    try {
      if (s.resume_needed) {
        net::Response status = s.query_status();
        if (status.status == 308) {
          s.take_range(status);
          s.resume_needed = false;
        } else if (s.finish(status)) {
          return true;
        } else if (s.client->refresh_after_401(s.session_url, status, refreshed)) {
          continue;
        } else if (status.status == 404 || status.status == 410) {
          s.restart(status);
          continue;
        } else if (retryable(status)) {
          failed(&status);
          continue;
        } else {
          throw error_from(status);
        }
      }
      std::uint64_t before = s.confirmed;
      net::Response response = s.send_chunk();
      if (response.status == 308) {
        s.take_range(response);
        // Drive taking nothing, chunk after chunk, would otherwise keep the caller looping for ever.
        s.stalled_chunks = s.confirmed > before ? 0 : s.stalled_chunks + 1;
        if (s.stalled_chunks >= s.client->retry_policy().max_tries)
          throw std::runtime_error("Upload of " + s.name + " failed: Drive accepts no more data");
        return false;
      }
      if (s.finish(response)) return true;
      if (s.client->refresh_after_401(s.session_url, response, refreshed)) {
        // Whatever Drive kept of the refused chunk, the session says.
        s.resume_needed = true;
        continue;
      }
      if (response.status == 404 || response.status == 410) {
        s.restart(response);
        continue;
      }
      if (retryable(response)) {
        failed(&response);
        continue;
      }
      throw error_from(response);
    } catch (const net::HttpError& e) {
      if (!e.transient()) throw;
      failed(nullptr);
    }
  }
}

double ResumableUpload::progress() const {
  const State& s = *state_;
  if (s.done) return 1.0;
  if (s.total == 0) return 0.0;
  return static_cast<double>(s.confirmed) / static_cast<double>(s.total);
}

bool ResumableUpload::done() const {
  return state_->done;
}
std::string ResumableUpload::file_id() const {
  return state_->file_id;
}
std::uint64_t ResumableUpload::total_bytes() const {
  return state_->total;
}
bool ResumableUpload::changed_while_sent() const {
  return state_->source->changed();
}

}  // namespace kelo::drive
