// The local Google stand-in: one real HTTP server on 127.0.0.1 (port chosen by the OS) that the parts of
// Google the program talks to (Drive, OAuth, the update server) install their routes on.
//
//   kelo::fake::FakeGoogle google;            // owns the server and the shared token registry
//   kelo::fake::FakeDrive drive(google);       // each part installs its routes in its constructor
//   kelo::fake::FakeOAuth oauth(google);
//   google.start();                           // from here on requests are served on a thread
//   ... google.base_url() ...                 // "http://127.0.0.1:PORT"
//
// The core owns the server's pre- and post-routing handlers (request log, dropped answers); parts install
// only routes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelo::fake {

// Access tokens the stand-in has issued; Drive accepts exactly these while they live.
class TokenRegistry {
 public:
  // Issues a new random access token valid for `lifetime`.
  std::string issue(std::chrono::seconds lifetime);
  // Makes `token` valid for `lifetime` (tests that hand-craft a token file).
  void add(const std::string& token, std::chrono::seconds lifetime);
  bool valid(const std::string& token) const;
  void revoke(const std::string& token);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> expiry_;
};

// One logged request, for tests that count or inspect what the program sent.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;                           // raw query string
  std::map<std::string, std::string> headers;  // lower-case names
  std::size_t body_size = 0;
};

// A fault the stand-in plays for matching requests, so tests can see how the program copes with a bad
// network or a busy Google. Parts call `FakeGoogle::apply_fault` at the top of their route handlers.
// A request goes to the first pending fault (in the order added) that matches it, which either counts it
// off its `skip` or plays on it.
struct Fault {
  std::string method;                  // empty: any method
  std::string path_prefix;             // empty: any path
  int skip = 0;                        // matching requests let through untouched before the fault starts
  int times = 1;                       // matching requests the fault then applies to
  std::chrono::milliseconds delay{0};  // wait this long before anything else
  bool hold = false;   // wait until release_held() instead (at most `delay`, when that is set)
  int status = 0;      // answer with this status instead of the route (0: the route answers)
  std::string body;    // with `status`: the body; empty gives Google's error JSON for the status
  std::string reason;  // with `status` and no `body`: the reason in that JSON ("" picks a usual one)
  std::map<std::string, std::string> headers;  // with `status`: headers of the answer (a 308's Range)
  bool drop_request = false;  // cut the connection without running the route (the request is lost)
  bool drop_answer = false;   // run the route, then cut the connection instead of answering
};

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  httplib::Server& server() { return server_; }
  TokenRegistry& tokens() { return tokens_; }

  // Binds 127.0.0.1 on `port` (0: the OS chooses) and serves on a thread. Throws when it cannot bind.
  void start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // Requests are logged once their body has been read (the log holds its size).
  std::vector<LoggedRequest> request_log() const;
  void clear_request_log();

  void add_fault(Fault fault);
  void clear_faults();
  std::size_t pending_faults() const;  // faults with requests left to affect
  // Requests a `hold` fault keeps waiting right now, and the call that lets them go on. From stop() on,
  // nothing is held any more.
  std::size_t held_requests() const;
  void release_held();
  // For route handlers: plays the first pending fault that matches `req`. True when the fault has
  // answered (or dropped) the request and the handler must return at once.
  bool apply_fault(const httplib::Request& req, httplib::Response& res);

  // Google's JSON error body: {"error": {"code", "message", "errors": [{"domain", "reason", "message"}],
  // "status"}}.
  static std::string error_json(int status, const std::string& reason, const std::string& message);
  // Makes `res` cut the connection after the status line and headers instead of sending a body.
  static void cut_connection(httplib::Response& res);

 private:
  httplib::Server server_;
  TokenRegistry tokens_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex log_mutex_;
  std::vector<LoggedRequest> log_;
  mutable std::mutex fault_mutex_;
  std::vector<Fault> faults_;
  std::condition_variable hold_cv_;
  std::size_t held_ = 0;
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
};

}  // namespace kelo::fake
