// The local Google stand-in: one real HTTP server on 127.0.0.1 (port chosen by the OS) that the parts of
// Google the program talks to (Drive, OAuth, the update server) install their routes on.
//
//   kelo::fake::FakeGoogle google;            // owns the server and the shared token registry
//   kelo::fake::FakeDrive drive(google);       // each part installs its routes in its constructor
//   kelo::fake::FakeOAuth oauth(google);
//   google.start();                           // from here on requests are served on a thread
//   ... google.base_url() ...                 // "http://127.0.0.1:PORT"
#pragma once

#include <httplib.h>

#include <chrono>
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
  std::string query;  // raw query string
  std::map<std::string, std::string> headers;  // lower-case names
  std::size_t body_size = 0;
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

  std::vector<LoggedRequest> request_log() const;
  void clear_request_log();

 private:
  httplib::Server server_;
  TokenRegistry tokens_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex log_mutex_;
  std::vector<LoggedRequest> log_;
};

}  // namespace kelo::fake
