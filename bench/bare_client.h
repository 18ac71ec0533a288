// The bare client of the benchmarks: one libcurl handle making the Drive requests of a backup and nothing
// else (no retries, no checks, no history), in the program's way (one multipart request per small file,
// ids from generateIds a thousand at a time) or in the way of the earlier versions (a same-name query, a
// session and its one chunk).
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"
#include "drive/drive_client.h"
#include "store/store.h"

namespace kelo::bench {

// Sends file uploads over a single reused curl handle, blocking until the answer is in and
// throwing on failure. The public methods build the URL, headers and body and pass them to call,
// which sets the handle up from scratch and returns the answer's body. Response headers take a
// side path: on_header leaves a session address in location_, which upload_in_three reads after
// its POST. Ids left over from one upload_in_one serve the next. The handle and these two members
// are shared without a lock, so one object must not be used by two threads at once.
class BareClient {
 public:
  // Paths are appended to root_ with their own leading slash, so root must not end in one.
  explicit BareClient(std::string root) : root_(std::move(root)), curl_(curl_easy_init()) {
    auth_ = std::string("Authorization: Bearer ") + BENCH_TOKEN;
  }
  ~BareClient() { curl_easy_cleanup(curl_); }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  std::string create_folder(const std::string& name) {
    const std::string body = store::Json{{"name", name}, {"mimeType", drive::FOLDER_MIME_TYPE}}.dump();
    const std::string answer =
        call("POST", root_ + "/drive/v3/files?fields=id", {"Content-Type: application/json"}, body);
    return store::Json::parse(answer).at("id").get<std::string>();
  }

  // Three requests in a row: the same-name query, the session, the bytes.
  void upload_in_three(const std::filesystem::path& path, const std::string& name,
                       const std::string& parent) {
    const std::string query = "name = '" + name + "' and '" + parent + "' in parents and trashed = false";
    // The answer is dropped: the query is made only for what it costs.
    call("GET", root_ + "/drive/v3/files?q=" + escape(query) + "&spaces=drive&fields=" + escape("files(id)"),
         {}, "");
    const std::string bytes = read(path);
    const std::string meta = store::Json{{"name", name}, {"parents", {parent}}}.dump();
    // on_header writes location_ only when the header arrives, so an address left from the
    // previous file would pass the check below.
    location_.clear();
    call("POST",
         root_ + "/upload/drive/v3/files?uploadType=resumable&fields=" + escape("id,md5Checksum,size"),
         {"Content-Type: application/json; charset=UTF-8", "X-Upload-Content-Type: application/octet-stream",
          "X-Upload-Content-Length: " + std::to_string(bytes.size())},
         meta);
    if (location_.empty()) throw std::runtime_error("no upload session");
    // The session lives at the address the client talks to (the stand-in names its own, past any proxy).
    const std::size_t at = location_.find("/upload/");
    if (at == std::string::npos) throw std::runtime_error("odd upload session address");
    const std::string url = root_ + location_.substr(at);
    // The range's end is inclusive: 512 bytes are sent as "bytes 0-511/512".
    call("PUT", url,
         {"Content-Type: application/octet-stream",
          "Content-Range: bytes 0-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size())},
         bytes);
  }

  // One multipart request with an id from generateIds (one more request per thousand files).
  void upload_in_one(const std::filesystem::path& path, const std::string& name, const std::string& parent) {
    // With 1000 ids to an answer, files 1 and 1001 pay for the extra request.
    if (ids_.empty()) {
      const std::string answer =
          call("GET", root_ + "/drive/v3/files/generateIds?count=1000&space=drive&fields=ids", {}, "");
      const store::Json ids = store::Json::parse(answer);
      for (const auto& id : ids.at("ids")) ids_.push_back(id.get<std::string>());
    }
    const std::string id = ids_.back();
    // Removed before the upload, so an id is not offered again even when the request throws.
    ids_.pop_back();
    const std::string meta = store::Json{{"id", id}, {"name", name}, {"parents", {parent}}}.dump();
    // The CRLF before the closing boundary belongs to the delimiter, not to the file's bytes.
    const std::string body = "--bench_boundary\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                             meta + "\r\n--bench_boundary\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             read(path) + "\r\n--bench_boundary--\r\n";
    call("POST",
         root_ + "/upload/drive/v3/files?uploadType=multipart&fields=" + escape("id,md5Checksum,size"),
         {"Content-Type: multipart/related; boundary=bench_boundary"}, body);
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string escape(const std::string& text) {
    char* out = curl_easy_escape(curl_, text.data(), static_cast<int>(text.size()));
    std::string result(out);
    curl_free(out);
    return result;
  }

  // Returning anything but the full count makes libcurl abort the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    const std::string line(data, size * n);
    if (line.size() > 10 && strncasecmp(line.c_str(), "location: ", 10) == 0)
      static_cast<BareClient*>(self)->location_ = line.substr(10, line.find_last_not_of("\r\n") - 9);
    return size * n;
  }

  std::string call(const char* method, const std::string& url, const std::vector<std::string>& headers,
                   const std::string& body) {
    // Clears the options, including pointers to the previous call's locals, but keeps open
    // connections for reuse.
    curl_easy_reset(curl_);
    curl_slist* list = curl_slist_append(nullptr, auth_.c_str());
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // An empty value stops libcurl from adding "Expect: 100-continue" to larger bodies and waiting
    // for the server's go-ahead.
    if (std::string(method) != "GET") list = curl_slist_append(list, "Expect:");
    std::string answer;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    if (std::string(method) != "GET") {
      // libcurl does not copy the body, which must live until the transfer ends; the explicit size
      // below lets it hold zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    const CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // The handle only points at the list, so it is freed after the transfer, and before the throw
    // below.
    curl_slist_free_all(list);
    // An HTTP error still gives CURLE_OK, hence the status check; redirects are not followed, so a
    // 3xx throws too.
    if (rc != CURLE_OK || status >= 300)
      throw std::runtime_error(std::string("bare client: ") + method + " " + std::to_string(status) + " " +
                               curl_easy_strerror(rc) + " " + answer.substr(0, 200));
    return answer;
  }

  std::string root_;
  CURL* curl_;
  std::string auth_;
  std::string location_;
  std::vector<std::string> ids_;
};

}  // namespace kelo::bench
