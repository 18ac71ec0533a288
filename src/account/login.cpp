// The browser sign-in: the loopback listener (one event loop of our own), consent URL, redirect checks,
// code exchange, and the thread body that reports it all to the window.
#include "account/login.h"

#include "account/oauth_util.h"
#include "net/http.h"
#include "platform/platform.h"
#include "store/store.h"
#include "util/console.h"
#include "util/crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace kelo::account {

struct LoginControl::State {
  int wake_fd = -1;  // an eventfd the sign-in's event loop waits on besides its sockets
  std::atomic<bool> cancelled{false};
  std::atomic<bool> browser_failed{false};

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  void drain() {
    std::uint64_t value;
    while (::read(wake_fd, &value, sizeof value) > 0) {
    }
  }
};

LoginControl::LoginControl() : state_(std::make_unique<State>()) {
  state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wake_fd < 0)
    throw std::runtime_error(std::string("cannot wait for the sign-in: ") + std::strerror(errno));
}

LoginControl::~LoginControl() {
  ::close(state_->wake_fd);
}

void LoginControl::cancel() {
  state_->cancelled = true;
  state_->wake();
}

bool LoginControl::cancelled() const {
  return state_->cancelled;
}

void LoginControl::browser_failed() {
  state_->browser_failed = true;
  state_->wake();
}

namespace {

using namespace std::chrono;
using SteadyTime = steady_clock::time_point;

constexpr milliseconds kExchangeLimit{30000};

// The listener takes connections from any program on this computer. A browser sends its request at once,
// so a connection gets this long from its arrival to the end of its request head, and as long again to
// take the answer; whatever is slower is dropped. Past kMaxConnections open at once, the one that sent
// nothing for longest goes to make room, so idle or trickling connections cannot shut the browser out.
constexpr milliseconds kRequestLimit{3000};
constexpr milliseconds kAnswerLimit{3000};
constexpr std::size_t kMaxConnections = 64;
// Connections taken per round of the loop, so that the ones already open are read between floods.
constexpr int kAcceptBatch = 16;
// The redirect is a GET with a short address; the rest of a head is the browser's headers (cookies of
// other programs on 127.0.0.1 among them).
constexpr std::size_t kHeadLimit = 64 * 1024;

std::atomic<int> g_open_listeners{0};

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
  util::random_bytes(raw.data(), raw.size());
  return base64url(raw.data(), raw.size());
}

std::string s256(const std::string& verifier) {
  const std::string digest = util::digest_of(util::DigestKind::sha256, verifier);
  return base64url(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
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

// What the listener answers: a small page, never anything taken from the request unescaped.
struct Page {
  int status = 200;
  std::string title;
  std::string message;
};

std::string page_html(const Page& page) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kelo Driftkeep</title>"
         "<style>body{font-family:sans-serif;max-width:36em;margin:4em auto;color:#212529}"
         "h1{font-size:1.4em}</style></head><body><h1>" +
         html_escape(page.title) + "</h1><p>" + html_escape(page.message) + "</p></body></html>";
}

Page failure_page(const std::string& reason) {
  return {200, "Sign-in failed",
          "Kelo Driftkeep is not connected: " + reason +
              ". You may close this tab and try again from Kelo Driftkeep."};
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

// --- The listener ---

using Query = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> query_value(const Query& query, const char* key) {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding; nullopt for a broken %-escape.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A request as the listener understands it: its status is 0 when the head is a well-formed GET of "/"
// with a readable query, else the answer's status.
struct Request {
  int status = 0;
  Query query;
};

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// `head` is everything before the blank line. Strict: CRLF line ends only, "METHOD SP target SP
// HTTP/1.x", an origin-form target of visible ASCII, header lines of "name:value".
Request parse_request(std::string_view head) {
  Request bad{400, {}};
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t end = head.find("\r\n", at);
    std::string_view line =
        head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.find_first_of("\r\n") != std::string_view::npos) return bad;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == 0 || colon == std::string_view::npos) return bad;
    for (char c : lines[i].substr(0, colon))
      if (!token_char(c)) return bad;
  }
  std::string_view line = lines[0];
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return bad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), token_char)) return bad;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;
  if (target.empty() || target[0] != '/') return bad;
  for (char c : target)
    if (c <= 0x20 || c >= 0x7f || c == '#') return bad;
  if (method != "GET") return {405, {}};
  std::size_t mark = target.find('?');
  if (target.substr(0, mark) != "/") return {404, {}};
  Request request;
  if (mark == std::string_view::npos) return request;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return bad;
    request.query.emplace_back(std::move(*key), std::move(*value));
  }
  return request;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
  }
  return "Error";
}

std::string http_answer(const Page& page) {
  std::string body = page_html(page);
  std::string out = "HTTP/1.1 " + std::to_string(page.status) + " " + reason_phrase(page.status) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
  if (page.status == 405) out += "Allow: GET\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

// The pages for requests that never reach the sign-in.
Page protocol_page(int status) {
  switch (status) {
    case 404:
      return {404, "Not found", "Kelo Driftkeep's sign-in has nothing at this address."};
    case 405:
      return {405, "Not allowed", "This address only takes the answer of Google's sign-in page."};
    case 431:
      return {431, "Request too large", "This address only takes the answer of Google's sign-in page."};
  }
  return {400, "Bad request", "This address only takes the answer of Google's sign-in page."};
}

// The loopback listener: a listening socket and the connections it took, served from the caller's thread
// by run_once(), one request per connection.
class LoopbackServer {
 public:
  using Handler = std::function<Page(const Query& query)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, SOMAXCONN) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::string why = std::strerror(errno);
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot listen for the browser's answer on 127.0.0.1: " + why);
    }
    port_ = ntohs(addr.sin_port);
    ++g_open_listeners;
  }
  ~LoopbackServer() { close(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }

  // Stops listening and drops every connection.
  void close() {
    if (fd_ < 0) return;
    for (auto& c : connections_) ::close(c.fd);
    connections_.clear();
    ::close(fd_);
    fd_ = -1;
    --g_open_listeners;
  }

  // Some connection has an answer that is not sent yet.
  bool answering() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const Connection& c) { return c.writing; });
  }

  // Waits until `until` at most (or until `wake_fd` is readable) for something to do, and does it.
  void run_once(SteadyTime until, int wake_fd) {
    SteadyTime now = steady_clock::now();
    for (const auto& c : connections_) until = std::min(until, c.deadline);
    std::vector<pollfd> fds;
    fds.push_back({fd_, POLLIN, 0});
    fds.push_back({wake_fd, POLLIN, 0});
    for (const auto& c : connections_)
      fds.push_back({c.fd, static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
    auto wait = until > now ? ceil<milliseconds>(until - now).count() : 0;
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait, 60000)));
    if (ready < 0) return;  // EINTR: the caller comes round again
    now = steady_clock::now();
    // Connections first (their indices match fds), then new ones.
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      short events = fds[i + 2].revents;
      if (events == 0) continue;
      Connection& c = connections_[i];
      if (c.writing)
        send_some(c);
      else
        read_some(c, now);
    }
    if (fds[0].revents & POLLIN) accept_some(now);
    now = steady_clock::now();
    std::erase_if(connections_, [now](const Connection& c) {
      if (c.fd >= 0 && c.deadline > now) return false;
      if (c.fd >= 0) ::close(c.fd);
      return true;
    });
  }

 private:
  struct Connection {
    int fd = -1;
    SteadyTime deadline;
    SteadyTime last_heard;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool writing = false;
  };

  void drop(Connection& c) {
    ::close(c.fd);
    c.fd = -1;
  }

  void accept_some(SteadyTime now) {
    for (int n = 0; n < kAcceptBatch; ++n) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (live_connections() >= kMaxConnections && !drop_oldest_idle()) {
        ::close(fd);
        continue;
      }
      connections_.push_back({fd, now + kRequestLimit, now, {}, {}, 0, false});
    }
  }

  std::size_t live_connections() const {
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const Connection& c) { return c.fd >= 0; }));
  }

  bool drop_oldest_idle() {
    Connection* oldest = nullptr;
    for (auto& c : connections_)
      if (c.fd >= 0 && !c.writing && (!oldest || c.last_heard < oldest->last_heard)) oldest = &c;
    if (!oldest) return false;
    drop(*oldest);
    return true;
  }

  void read_some(Connection& c, SteadyTime now) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop(c);
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      c.last_heard = now;
      // Only the new bytes and the three before them can complete the blank line.
      const std::size_t from = c.in.size() < 3 ? 0 : c.in.size() - 3;
      c.in.append(buf, static_cast<std::size_t>(n));
      std::size_t end = c.in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (c.in.size() > kHeadLimit) answer(c, protocol_page(431));
        if (c.in.size() > kHeadLimit) return;
        continue;
      }
      Request request = parse_request(std::string_view(c.in).substr(0, end));
      answer(c, request.status == 0 ? handler_(request.query) : protocol_page(request.status));
      return;
    }
  }

  void answer(Connection& c, const Page& page) {
    c.out = http_answer(page);
    c.in.clear();
    c.writing = true;
    // The handler may have taken a while (the code exchange); the answer gets its own time.
    c.deadline = steady_clock::now() + kAnswerLimit;
    send_some(c);
  }

  void send_some(Connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        drop(c);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    // All of it is with the kernel, which delivers it after the close; nothing of the request is left
    // unread, so the close is an orderly one.
    ::shutdown(c.fd, SHUT_WR);
    drop(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<Connection> connections_;
};

// --- One sign-in attempt ---

struct Attempt {
  ClientConfig config;
  std::string state;
  std::string verifier;
  std::string redirect_uri;

  bool finished = false;
  std::optional<CredentialRecord> record;
  std::string error;

  void finish(std::optional<CredentialRecord> result, std::string failure) {
    record = std::move(result);
    error = std::move(failure);
    finished = true;
  }

  // Runs on the listener's loop, one request at a time.
  Page handle(const Query& query) {
    if (finished)
      return {200, "Sign-in already finished", "Kelo Driftkeep has its answer. You may close this tab."};
    auto code = query_value(query, "code");
    auto error_code = query_value(query, "error");
    if (!code && !error_code)
      return {400, "Nothing to do here", "This address only takes the answer of Google's sign-in page."};
    auto given_state = query_value(query, "state");
    if (!given_state || *given_state != state) {
      // Not this attempt's answer (a stale tab, another program): ignored, the right one may still come.
      return {400, "Unknown sign-in answer",
              "This answer does not belong to the sign-in Kelo Driftkeep is waiting for, so it was ignored. "
              "Please finish the sign-in in the tab Kelo Driftkeep opened."};
    }
    if (error_code) {
      std::string text = error_code_text(*error_code);
      std::string reason = text == "access_denied" ? "access was denied in the browser (access_denied)"
                                                   : "the sign-in page reported an error (" + text + ")";
      finish(std::nullopt, reason);
      return failure_page(reason);
    }
    if (auto scope = query_value(query, "scope")) {
      // Granular consent lets the user untick the Drive permission.
      auto granted = detail::split_spaces(*scope);
      for (const auto& needed : SCOPES) {
        if (std::find(granted.begin(), granted.end(), needed) == granted.end()) {
          std::string reason = "access to the program's files on Google Drive was not granted";
          finish(std::nullopt, reason);
          return failure_page(reason);
        }
      }
    }
    // The code is single-use: whatever the exchange brings ends this attempt.
    try {
      CredentialRecord result = exchange_code(config, *code, verifier, redirect_uri);
      finish(std::move(result), "");
      return {200, "Connected",
              "Kelo Driftkeep is now connected to your Google Drive. You may close this tab."};
    } catch (const std::exception& e) {
      finish(std::nullopt, e.what());
      return failure_page(e.what());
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

// "5 minutes", "1 minute", "30 seconds".
std::string duration_text(milliseconds limit) {
  auto plural = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (limit >= minutes(1) && limit % minutes(1) == milliseconds(0))
    return plural(duration_cast<minutes>(limit).count(), "minute");
  return plural(std::max<long long>(1, ceil<seconds>(limit).count()), "second");
}

}  // namespace

int open_login_listeners() {
  return g_open_listeners;
}

CredentialRecord run_login_flow(const ClientConfig& config, const BrowserOpener& open_browser,
                                const LoginFlowHooks& hooks) {
  Attempt attempt;
  attempt.config = config;
  attempt.state = random_text(32);
  attempt.verifier = random_text(64);  // 86 characters, inside the 43..128 that PKCE allows
  auto control = hooks.control ? hooks.control : std::make_shared<LoginControl>();
  LoginControl::State& signal = control->state();

  LoopbackServer server([&attempt](const Query& query) { return attempt.handle(query); });
  attempt.redirect_uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string url = consent_url(attempt);
  if (hooks.consent_url) hooks.consent_url(url);

  // The browser starts on a thread of its own: a stand-in for it may wait for this thread's answer.
  std::mutex opener_mutex;
  std::string opener_error;
  std::thread opener([&] {
    try {
      open_browser(url);
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(opener_mutex);
        opener_error = e.what();
      }
      control->browser_failed();
    }
  });

  const SteadyTime started = steady_clock::now();
  const SteadyTime limit_at = started + hooks.timing.time_limit;
  const SteadyTime address_at = started + hooks.timing.address_after;
  bool address_offered = false;
  std::string failure;
  for (;;) {
    signal.drain();
    const SteadyTime now = steady_clock::now();
    if (attempt.finished) {
      if (!server.answering()) break;
    } else if (signal.cancelled) {
      failure = kLoginCancelledText;
      break;
    } else if (now >= limit_at) {
      failure = "the sign-in was not finished within " + duration_text(hooks.timing.time_limit) +
                "; press Connect Google Drive to try again";
      break;
    } else if (!address_offered && (signal.browser_failed || now >= address_at)) {
      if (!hooks.show_address && signal.browser_failed) {
        // Nobody can see the address: the browser's failure is the answer.
        std::lock_guard lock(opener_mutex);
        failure = opener_error.empty() ? "the browser ended with an error" : opener_error;
        break;
      }
      address_offered = true;
      if (hooks.show_address) hooks.show_address(url);
    }
    server.run_once(attempt.finished || address_offered ? limit_at : std::min(limit_at, address_at),
                    signal.wake_fd);
  }
  server.close();
  opener.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  if (!attempt.record) throw std::runtime_error(attempt.error);
  return std::move(*attempt.record);
}

void perform_login(const LoginHooks& hooks) {
  if (hooks.set_status) hooks.set_status("Opening secure browser...");
  LoginFlowHooks flow = hooks.flow;
  std::string address;
  try {
    if (!flow.control) flow.control = std::make_shared<LoginControl>();
    auto credentials =
        hooks.credentials_path.empty() ? store::resource_path("credentials.json") : hooks.credentials_path;
    ClientConfig config = load_client_config(credentials);
    BrowserOpener opener = hooks.open_browser;
    if (!opener) {
      opener = [control = flow.control](const std::string& url) {
        platform::open_browser(url, [control] { control->browser_failed(); });
      };
    }
    CredentialRecord record = run_login_flow(config, opener, flow);
    if (hooks.account_of) {
      try {
        record.account = hooks.account_of(record);
        address = *record.account;
      } catch (const std::exception& e) {
        util::console_line("login", std::string("Could not ask Drive whose account this is: ") + e.what());
      }
    }
    auto token_path = hooks.token_path;
    if (token_path.empty()) {
      store::get_appdata_dir();  // creates the folder on a first sign-in
      token_path = store::token_file();
    }
    std::lock_guard lock(detail::token_file_mutex());
    // A cancel that came during the exchange still holds: the user no longer wants this account.
    if (flow.control->cancelled()) throw std::runtime_error(kLoginCancelledText);
    write_token_file(token_path, record);
  } catch (const std::exception& e) {
    if (flow.control && flow.control->cancelled()) {
      if (hooks.update_status) hooks.update_status(kLoginCancelledText, "#495057");
    } else if (hooks.update_status) {
      hooks.update_status(std::string("Connection Error: ") + e.what(), "#dc3545");
    }
    if (hooks.finished) hooks.finished();
    return;
  }
  if (hooks.account_known) hooks.account_known(address);
  if (hooks.check_account_status) hooks.check_account_status();
  if (hooks.update_status) hooks.update_status("✅ Connected Successfully!", "#198754");
  if (hooks.finished) hooks.finished();
}

std::string ensure_account_known(
    const std::filesystem::path& token_path,
    const std::function<std::string(const CredentialRecord& record)>& account_of) {
  try {
    CredentialRecord stored = read_token_file(token_path);
    if (stored.account && !stored.account->empty()) return *stored.account;
    if (!account_of) return {};
    RunCredentialsResult creds = load_run_credentials(token_path);
    if (creds.status != CredentialStatus::ready) throw std::runtime_error(credential_failure_text(creds));
    std::string address = account_of(creds.credentials->record);
    std::lock_guard lock(detail::token_file_mutex());
    // Kept only in the record it belongs to: a disconnect or a new sign-in meanwhile wins.
    std::error_code ec;
    if (!std::filesystem::exists(token_path, ec)) return {};
    CredentialRecord now = read_token_file(token_path);
    if (now.refresh_token != stored.refresh_token || now.token != stored.token)
      return now.account.value_or("");
    now.account = address;
    write_token_file(token_path, now);
    return address;
  } catch (const std::exception& e) {
    util::console_line("login", std::string("Could not learn whose account is connected: ") + e.what());
    return {};
  }
}

}  // namespace kelo::account
