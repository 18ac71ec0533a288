// The shared core of the local Google stand-in: server, thread, token registry and request log.
#include "fake_google.h"

#include <openssl/rand.h>

#include <algorithm>

#include <nlohmann/json.hpp>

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

// Set by `apply_fault` while a route runs on this server thread; read by the post-routing handler.
thread_local bool drop_this_answer = false;

bool fault_matches(const Fault& f, const httplib::Request& req) {
  if (f.times <= 0) return false;
  if (!f.method.empty() && f.method != req.method) return false;
  return req.path.compare(0, f.path_prefix.size(), f.path_prefix) == 0;
}

std::string usual_reason(int status) {
  switch (status) {
    case 400:
      return "badRequest";
    case 401:
      return "authError";
    case 403:
      return "forbidden";
    case 404:
      return "notFound";
    case 429:
      return "rateLimitExceeded";
    case 500:
      return "backendError";
    case 503:
      return "backendError";
    default:
      return status >= 500 ? "backendError" : "error";
  }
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
  // One request per connection, answered with "Connection: close". With keep-alive the server drops an
  // idle connection after its timeout, and a client that starts its next request just then sees a broken
  // pipe and retries: right, but it makes the request counts the tests check depend on timing. An idle
  // kept-alive connection would also hold stop() for the whole timeout.
  server_.set_keep_alive_max_count(1);
  // Small answers go out at once instead of waiting for the client's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (drop_this_answer) {
      drop_this_answer = false;
      // The server has prepared the headers by now: keep the status, promise one byte, send none.
      res.body.clear();
      cut_connection(res);
      res.headers.erase("Content-Length");
      res.set_header("Content-Length", "1");
    }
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
  });
}

FakeGoogle::~FakeGoogle() {
  stop();
}

void FakeGoogle::start(int port) {
  {
    std::lock_guard lock(fault_mutex_);
    stopping_ = false;
  }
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
  {
    std::lock_guard lock(fault_mutex_);
    stopping_ = true;
    ++releases_;
  }
  hold_cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string FakeGoogle::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<LoggedRequest> FakeGoogle::request_log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

void FakeGoogle::clear_request_log() {
  std::lock_guard lock(log_mutex_);
  log_.clear();
}

void FakeGoogle::add_fault(Fault fault) {
  std::lock_guard lock(fault_mutex_);
  faults_.push_back(std::move(fault));
}

void FakeGoogle::clear_faults() {
  std::lock_guard lock(fault_mutex_);
  faults_.clear();
}

std::size_t FakeGoogle::pending_faults() const {
  std::lock_guard lock(fault_mutex_);
  std::size_t n = 0;
  for (const auto& f : faults_) n += f.times > 0 ? 1 : 0;
  return n;
}

std::size_t FakeGoogle::held_requests() const {
  std::lock_guard lock(fault_mutex_);
  return held_;
}

void FakeGoogle::release_held() {
  {
    std::lock_guard lock(fault_mutex_);
    ++releases_;
  }
  hold_cv_.notify_all();
}

bool FakeGoogle::apply_fault(const httplib::Request& req, httplib::Response& res) {
  drop_this_answer = false;
  Fault fault;
  {
    std::lock_guard lock(fault_mutex_);
    auto it =
        std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) { return fault_matches(f, req); });
    if (it == faults_.end()) return false;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    --it->times;
    fault = *it;
  }
  if (fault.hold) {
    std::unique_lock lock(fault_mutex_);
    const std::uint64_t before = releases_;
    auto released = [&] { return stopping_ || releases_ != before; };
    ++held_;
    if (fault.delay.count() > 0)
      hold_cv_.wait_for(lock, fault.delay, released);
    else
      hold_cv_.wait(lock, released);
    --held_;
  } else if (fault.delay.count() > 0) {
    std::this_thread::sleep_for(fault.delay);
  }
  if (fault.drop_request) {
    cut_connection(res);
    return true;
  }
  if (fault.status != 0) {
    res.status = fault.status;
    for (const auto& [name, value] : fault.headers) res.set_header(name, value);
    if (!fault.body.empty()) {
      res.set_content(fault.body, "application/json; charset=UTF-8");
    } else {
      std::string reason = fault.reason.empty() ? usual_reason(fault.status) : fault.reason;
      res.set_content(error_json(fault.status, reason, "Injected fault: " + reason),
                      "application/json; charset=UTF-8");
    }
    return true;
  }
  drop_this_answer = fault.drop_answer;
  return false;
}

std::string FakeGoogle::error_json(int status, const std::string& reason, const std::string& message) {
  nlohmann::json error = {
      {"code", status},
      {"message", message},
      {"errors", nlohmann::json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}};
  return nlohmann::json{{"error", error}}.dump();
}

void FakeGoogle::cut_connection(httplib::Response& res) {
  // The declared length is never delivered, so the client sees the connection break mid-answer.
  res.set_content_provider(1, "application/octet-stream",
                           [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

}  // namespace kelo::fake
