// The shared core of the local Google stand-in: server, thread, token registry and request log.
#include "fake_google.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace kelo::fake {

namespace {

std::string random_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char digits[] = "0123456789abcdef";
  std::string out = "ya29.fake-";
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string TokenRegistry::issue(std::chrono::seconds lifetime) {
  std::string token = random_token();
  add(token, lifetime);
  return token;
}

void TokenRegistry::add(const std::string& token, std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  expiry_[token] = std::chrono::steady_clock::now() + lifetime;
}

bool TokenRegistry::valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = expiry_.find(token);
  return it != expiry_.end() && std::chrono::steady_clock::now() < it->second;
}

void TokenRegistry::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  expiry_.erase(token);
}

FakeGoogle::FakeGoogle() {
  // An idle keep-alive connection would hold stop() for the default 5 s; clients reconnect when it's gone.
  server_.set_keep_alive_timeout(0);
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      entry.headers[lower] = value;
    }
    entry.body_size = req.body.size();
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(entry));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

FakeGoogle::~FakeGoogle() { stop(); }

void FakeGoogle::start(int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake Google: cannot bind 127.0.0.1");
  } else {
    if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("fake Google: cannot bind port");
    port_ = port;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeGoogle::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string FakeGoogle::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<LoggedRequest> FakeGoogle::request_log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

void FakeGoogle::clear_request_log() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
}

}  // namespace kelo::fake
