// The browser sign-in: loopback listener, consent URL, redirect checks, code exchange, and the thread body
// that reports it all to the window.
#include <httplib.h>

#include "account/login.h"

#include "account/oauth_util.h"
#include "net/http.h"
#include "platform/platform.h"
#include "store/store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelo::account {

namespace {

using namespace std::chrono;

constexpr milliseconds kExchangeLimit{30000};

// The listener takes connections from any program on this computer, and one that sends its request a byte
// at a time would hold a worker for as long as it likes. A browser sends its request at once, so a read
// that waits longer than this ends the connection, and one that sends nothing goes after the idle limit.
// Enough workers serve the others meanwhile that the browser's connection is not queued behind such ones.
constexpr time_t kListenerReadLimitUsec = 500000;
constexpr time_t kListenerIdleLimitSec = 2;
constexpr std::size_t kListenerThreads = 32;
// The redirect is a GET; nothing sent to this address needs a body.
constexpr std::size_t kListenerBodyLimit = 16 * 1024;

std::string base64url(const unsigned char* data, std::size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    while (count >= 6) {
      out += alphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

std::string random_text(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("no random numbers");
  return base64url(raw.data(), raw.size());
}

std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return base64url(digest, size);
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void answer_page(httplib::Response& res, int status, const std::string& title, const std::string& message) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kelo Driftkeep</title>"
      "<style>body{font-family:sans-serif;max-width:36em;margin:4em auto;color:#212529}"
      "h1{font-size:1.4em}</style></head><body><h1>" +
          html_escape(title) + "</h1><p>" + html_escape(message) + "</p></body></html>",
      "text/html; charset=utf-8");
}

void failure_page(httplib::Response& res, const std::string& reason) {
  answer_page(res, 200, "Sign-in failed",
              "Kelo Driftkeep is not connected: " + reason +
                  ". You may close this tab and try again from Kelo Driftkeep.");
}

// An OAuth error code from outside, reduced to its own alphabet before it goes anywhere.
std::string error_code_text(const std::string& code) {
  std::string out;
  for (char c : code.substr(0, 64))
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
  return out.empty() ? "unknown" : out;
}

CredentialRecord exchange_code(const ClientConfig& config, const std::string& code,
                               const std::string& verifier, const std::string& redirect_uri) {
  net::Request request;
  request.method = "POST";
  request.url = config.token_uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = net::form_encode({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", redirect_uri},
                                   {"client_id", config.client_id},
                                   {"client_secret", config.client_secret},
                                   {"code_verifier", verifier}});
  request.total_timeout = kExchangeLimit;
  auto now = time_point_cast<microseconds>(Clock::now());
  net::Response response = net::send(request);
  if (response.status != 200)
    throw std::runtime_error("the token endpoint refused the sign-in: " + detail::endpoint_error(response));

  Json body = store::parse_json(response.body).value_or(Json());
  if (!body.is_object()) throw std::runtime_error("the token endpoint sent an answer that is not JSON");
  CredentialRecord record;
  record.token = detail::answer_text(body, "access_token");
  if (record.token.empty()) throw std::runtime_error("the token endpoint sent no access token");
  record.refresh_token = detail::answer_text(body, "refresh_token");
  record.token_uri = config.token_uri;
  record.client_id = config.client_id;
  record.client_secret = config.client_secret;
  record.scopes = detail::split_spaces(detail::answer_text(body, "scope"));
  if (record.scopes.empty()) record.scopes = SCOPES;
  auto lifetime = detail::token_lifetime(body);
  if (!lifetime) throw std::runtime_error("the token endpoint sent an unreadable \"expires_in\"");
  record.expiry = now + seconds(*lifetime);
  return record;
}

std::string joined_scopes() {
  std::string out;
  for (const auto& scope : SCOPES) out += (out.empty() ? "" : " ") + scope;
  return out;
}

// One sign-in attempt: what the listener's handler and the waiting thread share.
struct Attempt {
  ClientConfig config;
  std::string state;
  std::string verifier;
  std::string redirect_uri;

  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::optional<CredentialRecord> record;
  std::string error;

  void finish(std::optional<CredentialRecord> result, std::string failure) {
    record = std::move(result);
    error = std::move(failure);
    finished = true;
    finished_cv.notify_all();
  }

  // Runs on the listener's threads, one request at a time.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (finished) {
      answer_page(res, 200, "Sign-in already finished",
                  "Kelo Driftkeep has its answer. You may close this tab.");
      return;
    }
    const bool has_code = req.has_param("code");
    const bool has_error = req.has_param("error");
    if (!has_code && !has_error) {
      answer_page(res, 400, "Nothing to do here",
                  "This address only takes the answer of Google's sign-in page.");
      return;
    }
    if (!req.has_param("state") || req.get_param_value("state") != state) {
      // Not this attempt's answer (a stale tab, another program): ignored, the right one may still come.
      answer_page(
          res, 400, "Unknown sign-in answer",
          "This answer does not belong to the sign-in Kelo Driftkeep is waiting for, so it was ignored. "
          "Please finish the sign-in in the tab Kelo Driftkeep opened.");
      return;
    }
    if (has_error) {
      std::string code = error_code_text(req.get_param_value("error"));
      std::string reason = code == "access_denied" ? "access was denied in the browser (access_denied)"
                                                   : "the sign-in page reported an error (" + code + ")";
      failure_page(res, reason);
      finish(std::nullopt, reason);
      return;
    }
    if (req.has_param("scope")) {
      // Granular consent lets the user untick the Drive permission.
      auto granted = detail::split_spaces(req.get_param_value("scope"));
      for (const auto& needed : SCOPES) {
        if (std::find(granted.begin(), granted.end(), needed) == granted.end()) {
          std::string reason = "access to the program's files on Google Drive was not granted";
          failure_page(res, reason);
          finish(std::nullopt, reason);
          return;
        }
      }
    }
    // The code is single-use: whatever the exchange brings ends this attempt.
    try {
      CredentialRecord result = exchange_code(config, req.get_param_value("code"), verifier, redirect_uri);
      answer_page(res, 200, "Connected",
                  "Kelo Driftkeep is now connected to your Google Drive. You may close this tab.");
      finish(std::move(result), "");
    } catch (const std::exception& e) {
      failure_page(res, e.what());
      finish(std::nullopt, e.what());
    }
  }
};

std::string consent_url(const Attempt& a) {
  std::string url = a.config.auth_uri;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += net::form_encode({{"response_type", "code"},
                           {"client_id", a.config.client_id},
                           {"redirect_uri", a.redirect_uri},
                           {"scope", joined_scopes()},
                           {"state", a.state},
                           {"code_challenge", s256(a.verifier)},
                           {"code_challenge_method", "S256"},
                           {"access_type", "offline"},
                           {"prompt", "consent"}});
  return url;
}

}  // namespace

CredentialRecord run_login_flow(const ClientConfig& config, const BrowserOpener& open_browser) {
  Attempt attempt;
  attempt.config = config;
  attempt.state = random_text(32);
  attempt.verifier = random_text(64);  // 86 characters, inside the 43..128 that PKCE allows

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kListenerThreads); };
  // One request per connection and short read limits, so that no connection holds a worker for long and
  // stopping never waits long on one.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(kListenerIdleLimitSec);
  server.set_read_timeout(0, kListenerReadLimitUsec);
  server.set_write_timeout(2, 0);
  server.set_payload_max_length(kListenerBodyLimit);
  server.Get("/",
             [&attempt](const httplib::Request& req, httplib::Response& res) { attempt.handle(req, res); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot listen for the browser's answer on 127.0.0.1");
  attempt.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::atomic<bool> listener_ended{false};
  std::thread listener([&] {
    server.listen_after_bind();
    listener_ended = true;
  });
  // stop() before the loop has started would be lost and leave the listener running for ever.
  while (!server.is_running() && !listener_ended) std::this_thread::sleep_for(milliseconds(1));
  if (listener_ended) {
    listener.join();
    throw std::runtime_error("cannot listen for the browser's answer on 127.0.0.1");
  }
  auto stop = [&] {
    server.stop();
    listener.join();
  };

  try {
    open_browser(consent_url(attempt));
  } catch (...) {
    stop();
    throw;
  }
  {
    // No time limit: the user may take as long as they like in the browser.
    std::unique_lock lock(attempt.mutex);
    attempt.finished_cv.wait(lock, [&] { return attempt.finished; });
  }
  stop();
  if (!attempt.record) throw std::runtime_error(attempt.error);
  return std::move(*attempt.record);
}

void perform_login(const LoginHooks& hooks) {
  if (hooks.set_status) hooks.set_status("Opening secure browser...");
  try {
    auto credentials =
        hooks.credentials_path.empty() ? store::resource_path("credentials.json") : hooks.credentials_path;
    ClientConfig config = load_client_config(credentials);
    BrowserOpener opener = hooks.open_browser;
    if (!opener) opener = [](const std::string& url) { platform::open_browser(url); };
    CredentialRecord record = run_login_flow(config, opener);
    auto token_path = hooks.token_path;
    if (token_path.empty()) {
      store::get_appdata_dir();  // creates the folder on a first sign-in
      token_path = store::token_file();
    }
    write_token_file(token_path, record);
  } catch (const std::exception& e) {
    if (hooks.update_status) hooks.update_status(std::string("Connection Error: ") + e.what(), "#dc3545");
    return;
  }
  if (hooks.check_account_status) hooks.check_account_status();
  if (hooks.update_status) hooks.update_status("✅ Connected Successfully!", "#198754");
}

}  // namespace kelo::account
