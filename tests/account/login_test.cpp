// The browser sign-in against the local Google stand-in, with a test browser that follows the consent
// page like a user.
#include "account/login.h"

#include "fake_google.h"
#include "fake_oauth.h"
#include "test_browser.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace kelo::account {
namespace {

using namespace std::chrono;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::TestBrowser;
using ::testing::HasSubstr;
using ::testing::Not;

// What the sign-in posted, in order, as "set: text", "update: text | colour", "check".
struct Recorder {
  // Guards add(), since hooks may be called from different threads. The tests read events without
  // it, so they do that only once perform_login has returned.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// GoogleTest builds a new fixture for each TEST_F, so no token file, consent setting or recorded
// event carries over from one test to the next. Tests that loop over several cases inside one body
// have to reset that state themselves.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    google.start();
    oauth.write_credentials_json(dir / "credentials.json");
  }

  // The callbacks capture this, so the returned hooks must not outlive the fixture. Both paths
  // point into the temporary folder; tests take this set and replace just the parts they are
  // about.
  LoginHooks hooks() {
    LoginHooks h;
    h.set_status = [this](const std::string& text) { recorder.add("set: " + text); };
    h.update_status = [this](const std::string& text, const std::string& color) {
      recorder.add("update: " + text + " | " + color);
    };
    h.check_account_status = [this] { recorder.add("check"); };
    h.open_browser = browser.opener();
    h.credentials_path = dir / "credentials.json";
    h.token_path = dir / "token.json";
    return h;
  }

  // Reads the file anew on each call, for the tests that call run_login_flow directly instead of
  // going through perform_login.
  ClientConfig config() { return load_client_config(dir / "credentials.json"); }

  // Members are destroyed in reverse order: oauth, which is built on google, goes before it, and
  // the folder holding the credentials and token files goes last.
  TempDir dir;
  fake::FakeGoogle google;
  fake::FakeOAuth oauth{google};
  TestBrowser browser;
  Recorder recorder;
};

TEST_F(Login, SignInWritesAProtectedTokenFileAndReportsSuccess) {
  // The log and standard output are captured separately and joined below, so that the search for
  // secrets covers both.
  kelo::testing::CapturedLog log;
  ::testing::internal::CaptureStdout();
  perform_login(hooks());
  std::string console = ::testing::internal::GetCapturedStdout() + log.text();

  // The whole list is compared, so order and number count: the account check is posted after the
  // token file can be used and before the success text, and nothing else is posted.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"set: Opening secure browser...", "check",
                                                       "update: ✅ Connected Successfully! | #198754"}));
  ASSERT_TRUE(std::filesystem::exists(dir / "token.json"));
  CredentialRecord record = read_token_file(dir / "token.json");
  EXPECT_TRUE(google.tokens().valid(record.token));
  EXPECT_THAT(record.refresh_token, HasSubstr("1//"));
  EXPECT_EQ(record.token_uri, oauth.token_uri());
  EXPECT_EQ(record.client_id, oauth.client_id());
  EXPECT_EQ(record.client_secret, oauth.client_secret());
  EXPECT_EQ(record.scopes, SCOPES);
  ASSERT_TRUE(record.expiry);
  // The expiry is an absolute time, so a token good for one hour has slightly less than 60 minutes
  // left here. A minute of slack on either side absorbs the run time.
  auto left = *record.expiry - Clock::now();
  EXPECT_GT(left, minutes(59));
  EXPECT_LT(left, minutes(61));

  std::string bytes = read_file(dir / "token.json");
  // With exceptions switched off, parse returns a discarded value for input that is not JSON.
  // Being discarded therefore shows that the file on disk is no longer plain JSON.
  EXPECT_TRUE(Json::parse(bytes, nullptr, false).is_discarded());
  // None of the three secrets may show up as readable text in the token file, in the console and
  // log output, or in a status text.
  for (const std::string& secret : {record.token, record.refresh_token, record.client_secret}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(console.find(secret), std::string::npos);
    for (const auto& e : recorder.events) EXPECT_EQ(e.find(secret), std::string::npos);
  }

  // The browser was told the outcome.
  ASSERT_FALSE(browser.visits.empty());
  EXPECT_EQ(browser.visits.back().status, 200);
  EXPECT_THAT(browser.visits.back().body, HasSubstr("You may close this tab"));
}

TEST_F(Login, ConsentRequestIsTheSafeLoopbackForm) {
  // Two complete sign-ins with the same credentials, so that the values which must be fresh each
  // time can be compared below.
  CredentialRecord first = run_login_flow(config(), browser.opener());
  CredentialRecord second = run_login_flow(config(), browser.opener());
  auto requests = oauth.consent_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The reference is not const because operator[] inserts a missing key. A parameter that was not
  // sent then reads as empty and fails its comparison.
  for (auto& q : requests) {
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["client_id"], oauth.client_id());
    EXPECT_EQ(q["scope"], "https://www.googleapis.com/auth/drive.file");
    EXPECT_EQ(q["access_type"], "offline");
    EXPECT_EQ(q["prompt"], "consent");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    // The S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6
    // bits a character need 43 characters.
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    EXPECT_GE(q["state"].size(), 32u);
    // The address must be the literal loopback IP with a port and the bare path "/". The port is
    // left open in the pattern because it is only known once the listener runs.
    EXPECT_TRUE(std::regex_match(q["redirect_uri"], std::regex(R"(http://127\.0\.0\.1:[0-9]+/)")))
        << q["redirect_uri"];
    // count() is used here because operator[] would create the very key whose absence is being
    // checked.
    EXPECT_EQ(q.count("client_secret"), 0u);
  }
  // A repeated state or challenge would let a redirect or code from one sign-in fit another, so
  // both must differ between the runs.
  EXPECT_NE(requests[0]["state"], requests[1]["state"]);
  EXPECT_NE(requests[0]["code_challenge"], requests[1]["code_challenge"]);
  EXPECT_NE(first.token, second.token);

  // The exchange sent the verifier (the stand-in refuses without one) and the record round-trips.
  auto calls = oauth.token_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].grant_type, "authorization_code");
  EXPECT_EQ(calls[0].error, "");
  write_token_file(dir / "token.json", first);
  EXPECT_EQ(read_token_file(dir / "token.json"), first);
}

TEST_F(Login, ForgedStateAndStrayRequestsAreIgnoredAndTheRightRedirectCompletes) {
  // The hook gets the genuine redirect address before the browser follows it, so these requests
  // reach the listener while it is still waiting for its answer. Each one must be refused without
  // ending the wait.
  browser.before_redirect = [](TestBrowser& b, const std::string& redirect) {
    auto forged = b.get(kelo::testing::with_param(redirect, "state", "forged-state"));
    EXPECT_EQ(forged.status, 400);
    EXPECT_THAT(forged.body, HasSubstr("ignored"));
    // Turns the redirect into an error report with a wrong state: "/?code=abc&state=s" becomes
    // "/?error=access_denied&x=abc&state=forged". If the listener looked at error before state,
    // this request could abort the sign-in.
    auto forged_error = b.get(kelo::testing::with_param(
        std::regex_replace(redirect, std::regex("code="), "error=access_denied&x="), "state", "forged"));
    EXPECT_EQ(forged_error.status, 400);
    auto favicon = b.get(kelo::testing::origin_of(redirect) + "/favicon.ico");
    EXPECT_EQ(favicon.status, 404);
    // The path is the right one but there are no parameters, hence 400 and not the 404 that
    // another path gets.
    auto bare = b.get(kelo::testing::origin_of(redirect) + "/");
    EXPECT_EQ(bare.status, 400);
  };
  perform_login(hooks());
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
  EXPECT_TRUE(std::filesystem::exists(dir / "token.json"));
  // The last visit is the real redirect, made after the hook returned.
  EXPECT_EQ(browser.visits.back().status, 200);
}

// A local program that holds connections to the listener open, sending a byte a second each.
class Trickler {
 public:
  // The thread starts in the initialiser list and uses the other members at once. That works
  // because thread_ is declared last, and members are initialised in the order of their
  // declaration.
  Trickler(int port, std::atomic<bool>& stop) : port_(port), stop_(stop), thread_([this] { run(); }) {}
  // Only joins: the shared stop flag must already be true, or this waits forever.
  ~Trickler() { thread_.join(); }
  // Counts every connection made so far, not those open now. Since run() reconnects only after a
  // hang-up, a value of 2 means the listener has cut this program at least once.
  int connections() const { return connections_; }
  int bytes_sent() const { return bytes_; }

 private:
  int connect_once() {
    const int fd = kelo::testing::connect_loopback(port_);
    if (fd >= 0) ++connections_;
    return fd;
  }
  void run() {
    // The text has no blank line, not even where it wraps from its last byte back to the "G", so
    // the listener never sees the end of the request head.
    const std::string request = "GET /?code=x&state=y HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    int fd = -1;
    std::size_t at = 0;
    while (!stop_) {
      char probe;
      // With MSG_DONTWAIT, recv returns -1 when there is nothing to read and 0 only at the end of
      // the stream, so a quiet connection is kept.
      if (fd >= 0 && ::recv(fd, &probe, 1, MSG_DONTWAIT) == 0) {  // the listener hung up
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) fd = connect_once();
      // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE would
      // end the whole test program. Only bytes the system accepted are counted.
      if (fd >= 0 && ::send(fd, &request[at++ % request.size()], 1, MSG_NOSIGNAL) == 1) ++bytes_;
      // One second in 20 slices of 50 ms, so that a stop is noticed within about one slice.
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(milliseconds(50));
    }
    if (fd >= 0) ::close(fd);
  }

  int port_;
  std::atomic<bool>& stop_;
  // Atomic because run() writes them on its own thread while the test polls them.
  std::atomic<int> connections_{0}, bytes_{0};
  std::thread thread_;
};

// Any program on this computer may connect to the listener. Connections that trickle their request one
// byte a second, more of them than the listener had workers, kept the browser's redirect unanswered for
// as long as they went on; each is now cut after a short wait for its next byte.
TEST_F(Login, TricklingConnectionsDoNotHoldTheBrowsersAnswerBack) {
  // Declared before the tricklers, which keep a reference to it, so it is destroyed after them.
  std::atomic<bool> stop{false};
  // Held by pointer because a Trickler cannot be moved: its thread has captured this, and its
  // counters are atomics.
  std::vector<std::unique_ptr<Trickler>> tricklers;
  std::optional<kelo::testing::Visit> answer;
  browser.before_redirect = [&](TestBrowser&, const std::string& redirect) {
    const int port = std::stoi(std::regex_replace(kelo::testing::origin_of(redirect), std::regex(".*:"), ""));
    // hardware_concurrency() may return 0 when the number is unknown, and 15 is then used. With 32
    // hardware threads it gives 33, one more than there are threads.
    const unsigned count = std::max(15u, std::thread::hardware_concurrency() + 1);
    for (unsigned i = 0; i < count; ++i) tricklers.push_back(std::make_unique<Trickler>(port, stop));
    // Every one of them has been cut at least once: the listener does not wait for them.
    EXPECT_TRUE(kelo::testing::wait_for(
        [&] {
          for (auto& t : tricklers)
            if (t->connections() < 2) return false;
          return true;
        },
        seconds(30)));
    // The browser's request gets its answer while they go on (a generous limit: it takes milliseconds).
    try {
      // An exception must not leave the hook here: it would skip the line that sets stop, and
      // joining the tricklers would then never end.
      answer = kelo::testing::browser_get(redirect, 20);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    for (auto& t : tricklers) EXPECT_GT(t->bytes_sent(), 0);
    stop = true;
  };
  perform_login(hooks());
  // Joins the threads, which can finish because the hook has set stop.
  tricklers.clear();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, HasSubstr("now connected"));
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
}

// A crowd of local connections that each send their request a byte every 0.3 s, from one thread: as soon
// as the listener drops one, it connects again.
class SlowCrowd {
 public:
  // -1 marks a slot without a connection, so the first round of run() connects them all. The
  // thread is started in the body, when every member has been initialised.
  SlowCrowd(int port, int size) : port_(port), fds_(static_cast<std::size_t>(size), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowCrowd() {
    stop_ = true;
    thread_.join();
  }
  // The number of connections open in the last completed round; run() publishes it once per round.
  int open() const { return open_; }
  int connects() const { return connects_; }
  long bytes() const { return bytes_; }

 private:
  int connect_once() {
    const int fd = kelo::testing::connect_loopback(port_);
    if (fd >= 0) ++connects_;
    return fd;
  }
  void run() {
    // The last header is left open on purpose. These 56 bytes are sent first and then "a" without
    // end, so the header value keeps growing and the head is never complete.
    const std::string request = "GET /?code=x&state=y HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    // Each connection has its own position in the request, set back to 0 on a reconnect so that
    // the new one begins with "GET".
    std::vector<std::size_t> at(fds_.size(), 0);
    while (!stop_) {
      int open = 0;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        char probe;
        if (fds_[i] >= 0 && ::recv(fds_[i], &probe, 1, MSG_DONTWAIT) == 0) {  // the listener hung up
          ::close(fds_[i]);
          fds_[i] = -1;
        }
        if (fds_[i] < 0) {
          fds_[i] = connect_once();
          at[i] = 0;
        }
        if (fds_[i] < 0) continue;
        ++open;
        char byte = at[i] < request.size() ? request[at[i]] : 'a';
        ++at[i];
        // One thread serves the whole crowd, so a send must not block: a single full socket would
        // stall all the others.
        if (::send(fds_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++bytes_;
      }
      open_ = open;
      // Six slices of 50 ms make the 0.3 s between bytes and let the destructor's stop take effect
      // quickly.
      for (int i = 0; i < 6 && !stop_; ++i) std::this_thread::sleep_for(milliseconds(50));
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0}, connects_{0};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

int port_of(const std::string& url) {
  return std::stoi(std::regex_replace(kelo::testing::origin_of(url), std::regex(".*:"), ""));
}

// 200 slow local connections at once, more than the listener keeps open: the browser's redirect is
// answered all the same, and the sign-in completes.
TEST_F(Login, TwoHundredSlowConnectionsDoNotKeepTheSignInFromCompleting) {
  std::optional<kelo::testing::Visit> answer;
  milliseconds quiet_took{0}, crowded_took{0};
  browser.before_redirect = [&](TestBrowser&, const std::string& redirect) {
    // Without the crowd first: a request that is refused, for the time it takes.
    const std::string stray = kelo::testing::with_param(redirect, "state", "not-this-one");
    // The stray request carries a wrong state, so it measures a full round trip without using up
    // the sign-in.
    auto start = steady_clock::now();
    EXPECT_EQ(kelo::testing::browser_get(stray, 20).status, 400);
    quiet_took = duration_cast<milliseconds>(steady_clock::now() - start);

    // Lives until the hook returns, so the crowd keeps connecting and sending while the browser's
    // request is answered.
    SlowCrowd crowd(port_of(redirect), 200);
    // At most 200 connections exist at a time, so 400 connects prove that at least 200 were
    // dropped and replaced. The 2000 bytes, 10 per slot on average, show that the crowd is really
    // sending.
    EXPECT_TRUE(kelo::testing::wait_for([&] { return crowd.connects() >= 400 && crowd.bytes() >= 2000; },
                                        seconds(60)))
        << crowd.connects() << " connects, " << crowd.bytes() << " bytes";
    start = steady_clock::now();
    try {
      answer = kelo::testing::browser_get(redirect, 30);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    crowded_took = duration_cast<milliseconds>(steady_clock::now() - start);
    // The two times are printed for the reader and not compared, as they depend on the machine.
    // What the test demands is an answer within the 30 seconds given above.
    std::printf(
        "[ listener ] answer without the crowd %lld ms, among 200 slow connections %lld ms "
        "(%d connects, %ld bytes from the crowd)\n",
        static_cast<long long>(quiet_took.count()), static_cast<long long>(crowded_took.count()),
        crowd.connects(), crowd.bytes());
  };
  perform_login(hooks());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(answer->body, HasSubstr("now connected"));
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
  EXPECT_EQ(open_login_listeners(), 0);
}

// What reaches the listener raw, and what it answers: the status line of its answer.
std::string raw_answer(int port, const std::string& bytes) {
  // The text returned on failure cannot be mistaken for a status line; the time limit test uses it
  // to show that the port is closed.
  const int fd = kelo::testing::connect_loopback(port);
  if (fd < 0) return "no connection";
  // Limits each recv to 20 seconds, so a listener that stays silent leads to a failed comparison
  // instead of a hanging test.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the listener closes the connection, or until an error or the time limit makes recv
  // return -1.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Without a line end, find returns npos and the whole text is returned, so an incomplete answer
  // shows up in the failure message.
  return out.substr(0, out.find("\r\n"));
}

TEST_F(Login, RequestLinesAreReadStrictly) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  browser.before_redirect = [&](TestBrowser&, const std::string& redirect) {
    const int port = port_of(redirect);
    // The path and query of the real redirect, such as "/?code=abc&state=s". Most cases below use
    // it, so a malformed request that got accepted would carry the valid code and end the sign-in
    // early.
    const std::string good_target = redirect.substr(kelo::testing::origin_of(redirect).size());
    const Case cases[] = {
        {"POST", "POST " + good_target + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"another version", "GET " + good_target + " HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"two spaces", "GET  " + good_target + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"absolute form", "GET http://127.0.0.1/?code=x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bare line feed", "GET " + good_target + " HTTP/1.1\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"header without colon", "GET " + good_target + " HTTP/1.1\r\nHost x\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"broken escape", "GET /?code=%zz&state=y HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"control byte", "GET /?code=\x01 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"other path", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"no answer in it", "GET /?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The whole status line is compared, so the version and the reason phrase matter as well as
      // the number.
      EXPECT_EQ(raw_answer(port, c.request), c.status_line);
    }
  };
  perform_login(hooks());
  // None of them was taken for the answer; the real redirect completed the sign-in.
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
}

// A user who never finishes: the sign-in ends by itself, says so, and its listener closes.
TEST_F(Login, EndsByItselfAtItsTimeLimitAndClosesTheListener) {
  LoginHooks h = hooks();
  std::string offered;
  // Only keeps the address, so no redirect ever arrives and the time limit alone can end the wait.
  h.open_browser = [&](const std::string& url) { offered = url; };  // a browser that shows nothing
  // The limit also appears in the message: 2000 ms is reported there as "2 seconds".
  h.flow.timing.time_limit = milliseconds(2000);
  const auto start = steady_clock::now();
  perform_login(h);
  EXPECT_GE(steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(recorder.events.back(),
            "update: Connection Error: the sign-in was not finished within 2 seconds; press Connect Google "
            "Drive to try again | #dc3545");
  EXPECT_EQ(open_login_listeners(), 0);
  ASSERT_FALSE(offered.empty());
  std::smatch port;
  ASSERT_TRUE(
      std::regex_search(offered, port, std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)")))
      << offered;
  EXPECT_EQ(raw_answer(std::stoi(port[1].str()), "GET / HTTP/1.1\r\n\r\n"), "no connection");
  EXPECT_FALSE(std::filesystem::exists(dir / "token.json"));
}

TEST(LoginTiming, DefaultsToFiveMinutes) {
  // The tests above and below shorten these values; this one pins what a sign-in gets when nothing
  // is set.
  EXPECT_EQ(LoginTiming{}.time_limit, minutes(5));
  EXPECT_LE(LoginTiming{}.address_after, seconds(10));
}

// Cancel from another thread (the window's Cancel): the sign-in ends at once, with its listener.
TEST_F(Login, CancelEndsTheSignInAndItsListener) {
  LoginHooks h = hooks();
  h.flow.control = std::make_shared<LoginControl>();
  // Cancelling from inside the hook places it after the sign-in has begun and before any redirect
  // could arrive. The lambda holds its own shared pointer to the control.
  h.open_browser = [control = h.flow.control](const std::string&) { control->cancel(); };
  perform_login(h);
  // Cancelling has its own text and colour, apart from the "Connection Error" and #dc3545 of a
  // failure.
  EXPECT_EQ(recorder.events.back(), "update: Sign-in cancelled. | #495057");
  EXPECT_EQ(open_login_listeners(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "token.json"));
}

// A browser that cannot be started: the address is offered at once, and a user who opens it by hand
// completes the sign-in.
TEST_F(Login, ABrowserThatFailsGetsTheAddressOfferedAtOnce) {
  struct Case {
    const char* name;
    bool throws;  // cannot be started, or reports its failure later
  };
  for (const Case c : {Case{"cannot start", true}, Case{"ends with an error", false}}) {
    SCOPED_TRACE(c.name);
    // Clears what the previous round left, so that its success text and token file cannot stand in
    // for this round's.
    recorder.events.clear();
    std::filesystem::remove(dir / "token.json");
    LoginHooks h = hooks();
    h.flow.control = std::make_shared<LoginControl>();
    h.flow.timing.address_after = minutes(5);  // only the failure can offer it
    std::thread user;
    std::vector<std::string> offered;
    h.open_browser = [&, control = h.flow.control](const std::string&) {
      if (c.throws) throw std::runtime_error("no browser here");
      control->browser_failed();
    };
    h.flow.show_address = [&](const std::string& url) {
      offered.push_back(url);
      // Opening the address runs through to the redirect, which the listener has to answer, so it
      // gets its own thread and show_address returns at once. The address is copied because the
      // reference may not outlive the call.
      user = std::thread([this, url] { browser.open(url); });
    };
    perform_login(h);
    // The thread exists only if the address was offered. It must be joined before it goes out of
    // scope, since destroying a joinable std::thread ends the program.
    if (user.joinable()) user.join();
    // Exactly one offer: a failure reported by either route must not show the address twice.
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_THAT(offered[0], HasSubstr("code_challenge="));
    EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
  }
}

// A browser that seems to start but shows nothing: after a few seconds the address is offered anyway.
TEST_F(Login, TheAddressIsOfferedAfterAFewSecondsInAnyCase) {
  LoginHooks h = hooks();
  h.open_browser = [](const std::string&) {};
  // Shortened to 300 ms to keep the test quick. Nothing reports a failure here, so only this delay
  // can trigger the offer.
  h.flow.timing.address_after = milliseconds(300);
  h.flow.timing.time_limit = seconds(60);
  std::thread user;
  h.flow.show_address = [&](const std::string& url) {
    user = std::thread([this, url] { browser.open(url); });
  };
  perform_login(h);
  if (user.joinable()) user.join();
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
}

// An older record learns whose account it opens once; a disconnect or a new sign-in while Drive is asked
// wins, and a failure to ask changes nothing.
TEST_F(Login, AnOlderRecordLearnsItsAccountUnlessTheFileChangedMeanwhile) {
  const auto path = dir / "token.json";
  // Goes through a whole consent and saves the result. Such a record has no account yet, which is
  // what makes it an older record for ensure_account_known.
  auto signed_in = [&] {
    CredentialRecord record = run_login_flow(config(), browser.opener());
    write_token_file(path, record);
    return record;
  };
  signed_in();
  int asked = 0;
  auto drive_says = [&](const CredentialRecord& record) {
    ++asked;
    EXPECT_TRUE(google.tokens().valid(record.token));
    return std::string("ada@example.com");
  };
  // The first call asks and stores the name in the file. The second takes it from there, so the
  // counter stays at 1.
  EXPECT_EQ(ensure_account_known(path, drive_says), "ada@example.com");
  EXPECT_EQ(read_token_file(path).account, "ada@example.com");
  EXPECT_EQ(ensure_account_known(path, drive_says), "ada@example.com");
  EXPECT_EQ(asked, 1);

  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool file_left;
  };
  const Case cases[] = {
      {"disconnected", [&] { std::filesystem::remove(path); }, false},
      {"signed in again", [&] { signed_in(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialRecord older = signed_in();
    // Changes the file from within the question itself, that is, after the older record was read
    // and before its account could be saved. The name returned then belongs to a record that is no
    // longer current.
    auto changing = [&](const CredentialRecord&) {
      c.meanwhile();
      return std::string("old@example.com");
    };
    EXPECT_EQ(ensure_account_known(path, changing), "");
    EXPECT_EQ(std::filesystem::exists(path), c.file_left);
    if (c.file_left) {
      EXPECT_EQ(read_token_file(path).account, std::nullopt);
      // A different refresh token shows that the newer sign-in is still in the file and was not
      // overwritten with the older record.
      EXPECT_NE(read_token_file(path).refresh_token, older.refresh_token);
    }
  }

  signed_in();
  ::testing::internal::CaptureStdout();
  // The exception is caught inside and reported on the console, so a caller needs no handler of
  // its own and the record stays without an account.
  EXPECT_EQ(ensure_account_known(path,
                                 [](const CredentialRecord&) -> std::string {
                                   throw std::runtime_error("Drive API 403: no");
                                 }),
            "");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, HasSubstr("[login] Could not learn whose account is connected: Drive API 403: no"));
  EXPECT_EQ(read_token_file(path).account, std::nullopt);
}

TEST_F(Login, ConsentPageButtonsWork) {
  oauth.set_consent(fake::FakeOAuth::Consent::page);
  CredentialRecord record = run_login_flow(config(), browser.opener());
  EXPECT_TRUE(google.tokens().valid(record.token));

  browser.page_button = "deny";
  // run_login_flow lets the error out to its caller; perform_login is the one that turns it into a
  // status text.
  EXPECT_THROW(run_login_flow(config(), browser.opener()), std::runtime_error);
}

TEST_F(Login, FailuresEndWithConnectionErrorAndNoTokenFile) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"access denied", [this] { oauth.set_consent(fake::FakeOAuth::Consent::deny); }, "access_denied"},
      {"scope deselected", [this] { oauth.set_granted_scope("openid"); }, "was not granted"},
      {"missing credentials.json", [this] { std::filesystem::remove(dir / "credentials.json"); },
       "credentials.json not found"},
      {"wrong client secret",
       [this] {
         // Replaces just the secret and leaves the client id and addresses alone, so the sign-in
         // gets as far as the token endpoint and is refused there.
         auto text = read_file(dir / "credentials.json");
         text = std::regex_replace(text, std::regex("GOCSPX-fake-[0-9a-f]+"), "GOCSPX-wrong");
         kelo::testing::write_file(dir / "credentials.json", text);
       },
       "the token endpoint refused the sign-in: HTTP 401, invalid_client (The OAuth client was not found.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the defaults before each case arranges its own fault. Without this the removed
    // credentials.json, for example, would break the next case, which starts by reading that file.
    oauth.write_credentials_json(dir / "credentials.json");
    oauth.set_consent(fake::FakeOAuth::Consent::allow);
    oauth.set_granted_scope(std::nullopt);
    recorder.events.clear();
    c.arrange();
    perform_login(hooks());
    // Two events and no "check": a failed sign-in must not trigger the account check.
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0], "set: Opening secure browser...");
    EXPECT_THAT(recorder.events[1], HasSubstr("update: Connection Error: "));
    EXPECT_THAT(recorder.events[1], HasSubstr(c.expected));
    EXPECT_THAT(recorder.events[1], HasSubstr("| #dc3545"));
    // The message may quote the endpoint's answer but never the client secret, whose values here
    // start with this prefix.
    EXPECT_THAT(recorder.events[1], Not(HasSubstr("GOCSPX")));
    EXPECT_FALSE(std::filesystem::exists(dir / "token.json"));
  }
}

// The folders come from the environment, which is set before the stand-in's threads start and put back
// after they have ended.
class LoginDefaults : public Login {
 protected:
  void TearDown() override { google.stop(); }
  kelo::testing::ScopedEnv resources{"KELO_RESOURCE_DIR", (dir / "resources").string()};
  kelo::testing::ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
};

TEST_F(LoginDefaults, AreTheResourceFolderAndTheApplicationFolder) {
  std::filesystem::create_directory(dir / "resources");
  oauth.write_credentials_json(dir / "resources" / "credentials.json");
  LoginHooks h = hooks();
  // An empty path selects the default place, so both are cleared to make the environment variables
  // count.
  h.credentials_path.clear();
  h.token_path.clear();
  perform_login(h);
  EXPECT_EQ(recorder.events.back(), "update: ✅ Connected Successfully! | #198754");
  // The test creates no appdata folder, so finding the token there also shows that saving creates
  // the folders it needs.
  EXPECT_TRUE(
      google.tokens().valid(read_token_file(dir / "appdata" / "Kelo_Driftkeep" / "token.json").token));
}

TEST_F(Login, BrowserThatCannotStartIsAConnectionError) {
  LoginHooks h = hooks();
  // Neither a control nor show_address is set here, and the text of the exception becomes the
  // error the user sees.
  h.open_browser = [](const std::string&) { throw std::runtime_error("no browser here"); };
  perform_login(h);
  EXPECT_EQ(recorder.events.back(), "update: Connection Error: no browser here | #dc3545");
}

}  // namespace
}  // namespace kelo::account
