// The Google Drive API v3 client: files.list, folder create, and resumable uploads driven one chunk at a
// time. Every request carries the caller's access token, transient failures are retried with backoff, and
// Drive's own errors surface as DriveError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"

namespace kelo::drive {

inline constexpr const char* DEFAULT_DRIVE_API_ROOT = "https://www.googleapis.com";
inline constexpr const char* FOLDER_MIME_TYPE = "application/vnd.google-apps.folder";
inline constexpr std::uint64_t UPLOAD_CHUNK_SIZE = 5242880;
// The content type of an upload whose type is not known.
inline constexpr const char* UPLOAD_CONTENT_TYPE = "application/octet-stream";

// KELO_DRIVE_API_ROOT when set and non-empty, else Google's; without a trailing slash.
std::string drive_api_root();

// A string literal of Drive's query language: single-quoted, each \ and ' inside preceded by \.
// Every query the program sends builds its values with this.
std::string drive_query_quote(std::string_view value);

// An error answer from Drive. what() is "Drive API {status} {reason}: {message}" with Drive's own reason and
// message, e.g. "Drive API 403 storageQuotaExceeded: The user's Drive storage quota has been exceeded."
// (without a reason: "Drive API {status}: {message}").
class DriveError : public std::runtime_error {
 public:
  DriveError(int status, std::string reason, const std::string& message);
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string reason_;
};

// A failure of one upload's own file, not of Drive or the network: its size could not be read, or what
// Drive stored does not match what was sent (its MD5 or its length). Other files can still be sent.
class UploadFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How transient failures are retried: connection failures, time-outs and resets, 429, 5xx, and 403 with
// reason rateLimitExceeded or userRateLimitExceeded. Before try n+1 (n = 1, 2, ...) the client waits
// min(base_delay * 2^(n-1), 32 * base_delay) plus a random 0..base_delay (see net/http.h); after a 429 or
// 503 that carries Retry-After (seconds or an HTTP date) it waits that long instead, at most
// RETRY_AFTER_LIMIT. Either way the wait counts as one of the tries.
using RetryPolicy = net::RetryPolicy;
inline constexpr std::chrono::seconds RETRY_AFTER_LIMIT{180};

// The wait a 429 or 503 answer asks for with Retry-After, seen at `now`, at most RETRY_AFTER_LIMIT (a date
// in the past: none). Nullopt for other answers and for a header that is neither seconds nor an HTTP date.
std::optional<std::chrono::milliseconds> retry_after(const net::Response& response,
                                                     std::chrono::system_clock::time_point now);

// How an upload sends a file of at most UPLOAD_CHUNK_SIZE bytes: through a resumable session and its one
// chunk (two requests in a row), or as one multipart request (uploadType=multipart: the metadata and the
// content together), which has nothing to resume. Larger files always go through a resumable session.
enum class UploadMethod { resumable, one_request_when_small };

// The parts of a Drive file the program asks for; what the `fields` of a request did not name stays empty.
struct DriveFile {
  std::string id;
  std::string name;
  std::string mime_type;
  std::vector<std::string> parents;
  std::string md5_checksum;
  std::optional<std::uint64_t> size;
  std::string modified_time;  // RFC 3339, as Drive sends it
};

// One Drive account's API, reached at `api_root` ("https://www.googleapis.com" or the stand-in's base URL).
// Errors: DriveError for Drive's answers, net::HttpError for transport failures that outlived the retries
// (and for a plain-HTTP root that is not this computer), std::runtime_error for answers that make no sense.
// Not for use from two threads at once.
class DriveClient {
 public:
  DriveClient(std::string api_root, std::string access_token, RetryPolicy retry = {});

  // How far files.list reads: every page, or up to the first page that holds a match. Drive may answer
  // an empty or partial page before the end of a list, so an empty page is not the end.
  enum class Listing { whole, first_match };
  // files.list with `query`, spaces "drive" and `fields` (e.g. "files(id, name)"), following
  // nextPageToken (asked for along with `fields`) to the end of the list, or to the first page with a
  // match; pages of up to 1000 files. An answer without "files" is an empty page.
  std::vector<DriveFile> list_files(const std::string& query, const std::string& fields,
                                    Listing until = Listing::whole);
  // files.get of the file `file_id`'s metadata, with `fields` (e.g. "md5Checksum,size").
  DriveFile get_file(const std::string& file_id, const std::string& fields);
  // files.create of a folder named `name`, inside `parent_id` when given; returns its id.
  std::string create_folder(const std::string& name, const std::optional<std::string>& parent_id);
  // An id for a file not created yet, from files.generateIds (fetched a thousand at a time): a create that
  // carries it cannot make a second file when it is sent again.
  std::string generated_file_id();

  // A fresh token for later requests (after a refresh).
  void set_access_token(std::string access_token);
  // Returns a fresh access token, or throws (the request then fails with that error).
  using TokenRefresher = std::function<std::string()>;
  // What to do when Drive answers 401 to a request that carried the token (revoked early, a clock that is
  // off): as Google's own clients do, the client gets a fresh token once and repeats the request (an upload
  // asks its session where it stands first); a second 401 is Drive's answer. Without one, a 401 is final.
  void set_token_refresher(TokenRefresher refresher);
  const std::string& api_root() const { return api_root_; }
  const RetryPolicy& retry_policy() const { return retry_; }

 private:
  friend class ResumableUpload;
  // One request, retried while it fails transiently; returns the last answer whatever its status (a
  // retryable status that persists included). Transport failures that persist throw net::HttpError.
  net::Response call(net::Request request);
  // One try, with the token added when `request` goes to the API root's origin.
  net::Response send_once(net::Request request);
  // After `response` to a request sent to `url`: true when it was a 401 to the token, no refresh has been
  // made for this request yet (`refreshed`), and a fresh token is now in place to repeat it with.
  bool refresh_after_401(const std::string& url, const net::Response& response, bool& refreshed);
  // The backoff after `failed_tries` failed tries, or what `response` asks for with Retry-After.
  void wait_before_retry(int failed_tries, const net::Response* response = nullptr);
  // The token goes only to the API root's own scheme, host and port (an upload session elsewhere is its
  // own credential).
  bool same_origin(const std::string& url) const;

  // A run's requests keep the network library and their connections between them.
  net::NetworkUse network_;
  std::string api_root_;
  std::string access_token_;
  TokenRefresher refresher_;
  RetryPolicy retry_;
  std::minstd_rand jitter_;
  std::vector<std::string> spare_ids_;  // from files.generateIds, not used yet
};

// A local file opened once for the whole of its upload (read only and non-blocking, so that a named pipe
// put in its place cannot hold the program): every chunk and every byte hashed is read from this one
// descriptor, never from the path again. What fstat said at the opening is kept, to be compared with what
// it says once the last chunk has been read: a file replaced or rewritten in between may be on Drive as a
// version that never existed on disk.
class LocalFile {
 public:
  // Throws UploadFileError "Could not read {name}: {cause}"; the cause for anything but a regular file
  // (after symbolic links) is "it is no longer a regular file".
  static std::shared_ptr<LocalFile> open(const std::filesystem::path& path, const std::string& name);
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }
  // At the opening.
  std::uint64_t size() const;
  // At the opening: seconds since 1970 plus nanoseconds * 1e-9.
  double modification_time() const;
  // Takes what fstat and the path say now as the end of the upload (the last chunk has been read).
  void note_end();
  // True when the end (noted, or else now) differs from the opening in size, modification time, change
  // time or inode, or the path no longer names the file that was opened.
  bool changed() const;

  // What is compared of what fstat says.
  struct Stat {
    std::uint64_t device = 0, inode = 0, size = 0;
    long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const Stat&) const = default;
  };

 private:
  LocalFile(int fd, std::filesystem::path path, std::string name, const Stat& opened);
  // What fstat says of the descriptor now, and whether the path names the same file.
  std::pair<std::optional<Stat>, bool> look() const;

  int fd_;
  std::filesystem::path path_;
  std::string name_;
  Stat opened_;
  std::optional<std::pair<std::optional<Stat>, bool>> end_;
};

// An upload session as it can be kept across runs. `url` is a credential for this one upload: it goes
// nowhere but Drive's upload host and is never printed.
struct UploadSession {
  std::string url;
  bool is_update = false;
  std::string target_id;  // update: the Drive file; create: the folder the new file goes into
  std::uint64_t total = 0;
};

// A resumable upload of one local file, sent in chunks of UPLOAD_CHUNK_SIZE read from its LocalFile. The
// caller drives it: each next_chunk() sends one chunk (the first call also opens the session) and returns
// true once Drive's final answer has arrived and the content has been verified against its md5Checksum (asked
// for once more with files.get when the final answer has none; without one nothing is verified).
// A chunk that fails in transit is resumed from the offset Drive confirms; a session Drive has forgotten
// (404/410) starts the file again from byte 0. The client must outlive the upload.
// With UploadMethod::one_request_when_small, a file of at most one chunk goes up in one multipart request
// instead: the first next_chunk() sends it and returns true once it is verified the same way. A create
// carries an id from files.generateIds, so that after a try whose outcome is unknown (a dropped
// connection, a 5xx) files.get can tell whether Drive made the file before it is sent again.
class ResumableUpload {
 public:
  // Takes up a session opened earlier, perhaps by an earlier run of the program, for `path` (named `name`
  // on Drive, of `content_type`). Nothing is sent yet. nullopt when the session cannot be ours: its URL is
  // not at the API root's scheme, host and port, or it was opened for another size than the file has now.
  static std::optional<ResumableUpload> resume(DriveClient& client, std::shared_ptr<LocalFile> source,
                                               const std::string& name, const UploadSession& session,
                                               const std::string& content_type = UPLOAD_CONTENT_TYPE);
  // files.create of a new file `name` in `parent_id` with the content of `source`, stored as
  // `content_type`.
  static ResumableUpload create(DriveClient& client, std::shared_ptr<LocalFile> source,
                                const std::string& name, const std::string& parent_id,
                                const std::string& content_type = UPLOAD_CONTENT_TYPE,
                                UploadMethod method = UploadMethod::resumable);
  // files.update: the content of `source` (of `content_type`) replaces that of the file `file_id`; no other
  // metadata changes.
  static ResumableUpload update(DriveClient& client, std::shared_ptr<LocalFile> source,
                                const std::string& file_id,
                                const std::string& content_type = UPLOAD_CONTENT_TYPE,
                                UploadMethod method = UploadMethod::resumable);
  // The same for the file at `path`, opened here (UploadFileError when it cannot be).
  static std::optional<ResumableUpload> resume(DriveClient& client, const std::filesystem::path& path,
                                               const std::string& name, const UploadSession& session,
                                               const std::string& content_type = UPLOAD_CONTENT_TYPE);
  static ResumableUpload create(DriveClient& client, const std::filesystem::path& path,
                                const std::string& name, const std::string& parent_id,
                                const std::string& content_type = UPLOAD_CONTENT_TYPE,
                                UploadMethod method = UploadMethod::resumable);
  static ResumableUpload update(DriveClient& client, const std::filesystem::path& path,
                                const std::string& file_id,
                                const std::string& content_type = UPLOAD_CONTENT_TYPE,
                                UploadMethod method = UploadMethod::resumable);

  ResumableUpload(ResumableUpload&&) noexcept;
  ResumableUpload& operator=(ResumableUpload&&) noexcept;
  ~ResumableUpload();

  // Sends the next chunk. True when the upload is complete and verified; an error throws (DriveError,
  // net::HttpError, UploadFileError "Upload verification failed: {name}", or std::runtime_error). Calling
  // it again after it returned true does nothing and returns true.
  // For an upload taken up with resume(), the first call only asks Drive how much of the file it holds,
  // hashes that part from disk and returns (true when Drive already has it all); an answer that leaves
  // any doubt (404, 410, another refusal, a range past the end) starts the file over in a new session.
  bool next_chunk();
  // Called on the caller's thread each time a session is opened, before any of the file is sent.
  void on_session_opened(std::function<void(const UploadSession&)> hook);
  // The fraction (0 to 1) of the file that Drive has confirmed: the Range of its last 308 answer;
  // 1 once complete.
  double progress() const;
  bool done() const;
  // The Drive file's id: known from the start for an update, after completion for a create.
  std::string file_id() const;
  std::uint64_t total_bytes() const;
  // Once done: whether the local file changed between its opening and the end of its content (see
  // LocalFile::changed), so that what Drive holds may be no version the file ever had.
  bool changed_while_sent() const;

 private:
  struct State;
  explicit ResumableUpload(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelo::drive
