// The libcurl client against a real httplib server on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http.h"
#include "test_support.h"

namespace kelo::net {
namespace {

using namespace std::chrono_literals;

// Tests the HTTP client's send() and its URL helpers over real sockets on loopback. Most tests
// share a fixture whose httplib server runs in another thread and records what it received; a raw
// socket server gives the answers httplib would not send, and a TLS server offers a certificate
// the client must refuse. Failures are expected as HttpError and judged by kind, by whether they
// are transient and often by their exact text. The idle delay before libcurl is unloaded belongs
// to the whole process, so tests that change it here put it back to 2000 ms at their end.
class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer() {
    server.stop();
    // The thread does not exist if start() failed at the bind, and joining it then would throw.
    if (thread_.joinable()) thread_.join();
  }
  // A separate step and not part of the constructor, because the ASSERT macros return from the
  // function and so cannot be used in one.
  void start() {
    // One request per connection: an idle kept-alive connection would hold stop() for seconds, and one
    // dropped by the server just as the client reuses it would make a retry the tests don't expect.
    server.set_keep_alive_max_count(1);
    // Binding before the thread starts means the port is known, and url() usable, as soon as
    // start() returns.
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // Without this wait a very short test could call stop() before the accept loop is running.
    ASSERT_TRUE(kelo::testing::wait_for([this] { return server.is_running(); }));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server;

 private:
  std::thread thread_;
  int port_ = 0;
};

// A server of raw bytes on 127.0.0.1, for answers no HTTP library sends: each request (read whole, by its
// Content-Length) gets the bytes `answer` gives for it, in one write; nullopt closes the connection without
// a byte of answer, as a peer that dropped a kept connection does. Connections are served one at a time.
class RawServer {
 public:
  using Answer = std::function<std::optional<std::string>(int request, const std::string& head)>;
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address asks for port 0, which lets the system choose a free one; getsockname
    // then writes the chosen port back into the same structure. The constructor throws if a step
    // fails, before there is a thread to join.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("raw server");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes a blocked accept, which ends serve(). The descriptor is
  // closed only after the join, so its number cannot be reused while the thread still needs it. A
  // connection being served is finished first: its read returns once the client closes.
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Bodies received, in order, and the connections accepted.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  // Reads one request at a time from one connection at a time. The request number starts at 0 and
  // runs on across connections, so an answer function can pick out, say, the second request
  // wherever it arrives.
  void serve() {
    int request = 0;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The normal way out: accept fails once the destructor has shut the listener down.
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      std::string buffer;
      char block[65536];
      for (bool open = true; open;) {
        std::size_t end;
        // Looks in the buffer before reading, because bytes left over from the previous request
        // may already hold the next head.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = ::read(fd, block, sizeof block);
          if (n <= 0) {
            open = false;
            break;
          }
          buffer.append(block, static_cast<std::size_t>(n));
        }
        if (!open) break;
        const std::string head = buffer.substr(0, end + 4);
        std::size_t length = 0;
        // Lower-cased for the search only. Positions are the same in both strings, so the number
        // can be read from the original head.
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("content-length:");
        // "content-length:" has 15 characters; stoul skips the space after it and stops at the
        // line end, so "Content-Length: 5" gives 5. A request without the header counts as having
        // no body.
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        while (buffer.size() < end + 4 + length) {
          const ssize_t n = ::read(fd, block, sizeof block);
          // A client that hangs up in the middle of its body still gets an entry, holding just the
          // bytes that came.
          if (n <= 0) break;
          buffer.append(block, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mutex_);
          // Recorded before the answer is written, so a test finds the body here as soon as send()
          // returns.
          bodies_.push_back(buffer.substr(end + 4, length));
        }
        buffer.erase(0, std::min(buffer.size(), end + 4 + length));
        const std::optional<std::string> reply = answer_(request++, head);
        // Leaving the loop closes the connection without a byte of answer; the next accept then
        // takes the client's new one.
        if (!reply) break;
        if (::write(fd, reply->data(), reply->size()) < 0) break;
      }
      ::close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  int connections_ = 0;
};

// What the server saw of the last request.
struct Seen {
  // Overwritten by each request to the echo route, so a test checks it before sending the next. A
  // header that was not sent is stored as an empty string, which is what the checks against ""
  // rely on.
  std::mutex mutex;
  std::string method, body, content_length, content_type, expect, transfer_encoding, custom;
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    method = req.method;
    body = req.body;
    content_length = req.get_header_value("Content-Length");
    content_type = req.get_header_value("Content-Type");
    expect = req.get_header_value("Expect");
    transfer_encoding = req.get_header_value("Transfer-Encoding");
    custom = req.get_header_value("X-Custom");
  }
};

// gtest builds a new fixture for each test, so server, flags and counters start fresh. The
// handlers run on the server's threads, which is why the flags and the counter are atomic and Seen
// has a mutex.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      seen.record(req);
      res.set_header("X-Answer", "yes");
      res.set_content("got " + std::to_string(req.body.size()), "text/plain");
    };
    local.server.Get("/echo", echo);
    local.server.Post("/echo", echo);
    local.server.Put("/echo", echo);
    local.server.Patch("/echo", echo);
    local.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"no\"}", "application/json");
    });
    local.server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
    });
    // Answers as a resumable upload does part of the way through: 308 is no redirect here, and
    // Range tells which bytes have arrived. There is no body, which the test of the headers
    // callback needs.
    local.server.Put("/resume", [](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Range", "bytes=0-99");
    });
    local.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      std::string body(1 << 20, 'x');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      res.set_content(body, "application/octet-stream");
    });
    local.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100000 bytes, sends 1000 and drops the connection, so the client can tell that
      // the answer is incomplete.
      res.set_content_provider(100000, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 std::string part(1000, 'c');
                                 sink.write(part.data(), part.size());
                                 return false;  // drop the connection half-way
                               });
    });
    // 64 MiB in chunked blocks (no length known in advance), counting what the server got rid of.
    auto flood = [this](int status) {
      return [this, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
          std::string block(64 << 10, ' ');
          // Replaces exactly 18 characters with 18, so the block stays at 64 KiB, and the rest is
          // spaces.
          block.replace(0, 18, "{\"error\": \"flood\"}");
          // The whole flood is 1024 blocks of 64 KiB. It ends there or when a write fails because
          // the client has gone; flood_ended is set either way, and only blocks the server could
          // write are counted.
          if (flooded >= (64u << 20) || !sink.write(block.data(), block.size())) {
            sink.done();
            flood_ended = true;
            return false;
          }
          flooded += block.size();
          return true;
        });
      };
    };
    local.server.Get("/flood", flood(200));
    local.server.Get("/flood-error", flood(503));
    local.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds a server thread until the flag is set or a minute has passed.
      kelo::testing::wait_for([this] { return release_slow.load(); }, 60s);
      res.set_content("late", "text/plain");
    });
    local.start();
  }
  // Runs before the members are destroyed, so a held answer is let go before the server is
  // stopped; the stop would otherwise wait for it.
  void TearDown() override { release_slow = true; }

  LocalServer local;
  Seen seen;
  std::atomic<bool> release_slow{false};
  std::atomic<std::size_t> flooded{0};
  std::atomic<bool> flood_ended{false};
};

TEST_F(HttpTest, GetReturnsStatusHeadersAndBodyAndSendsCustomHeaders) {
  Request req;
  req.url = local.url("/echo");
  req.headers.push_back({"X-Custom", "value 1"});
  Response res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "got 0");
  // The server sent "X-Answer": names are looked up without regard to case, and an absent one
  // gives an empty optional.
  EXPECT_EQ(res.header("x-answer"), "yes");
  EXPECT_EQ(res.header("X-ANSWER"), "yes");
  EXPECT_FALSE(res.header("X-Absent").has_value());
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.custom, "value 1");
}

TEST_F(HttpTest, BodiesFromMemoryGoOutWithLengthAndWithoutExpect) {
  for (std::string method : {"POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.url = local.url("/echo");
    req.body = std::string(300000, 'b');  // large enough that curl would normally ask for 100-continue
    req.headers.push_back({"Content-Type", "application/json"});
    std::string sent;
    req.on_body_sent = [&](const char* data, std::size_t size) { sent.append(data, size); };
    Response res = send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "got 300000");
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.body, req.body);
    EXPECT_EQ(seen.content_length, "300000");
    EXPECT_EQ(seen.content_type, "application/json");
    // No Expect means the client does not pause for a go-ahead before the body, and no
    // Transfer-Encoding means that the body was not chunked.
    EXPECT_EQ(seen.expect, "");
    EXPECT_EQ(seen.transfer_encoding, "");
    EXPECT_EQ(sent, req.body);
  }
}

// An empty body still has to be announced: a server may turn away a PUT or POST that gives no
// length.
TEST_F(HttpTest, EmptyPutAndPostSendContentLengthZero) {
  for (std::string method : {"POST", "PUT"}) {
    Request req;
    req.method = method;
    req.url = local.url("/echo");
    EXPECT_EQ(send(req).status, 200);
    EXPECT_EQ(seen.content_length, "0") << method;
  }
}

TEST_F(HttpTest, PostWithoutContentTypeIsAForm) {
  Request req;
  req.method = "POST";
  req.url = local.url("/echo");
  req.body = form_encode({{"a", "1"}});
  send(req);
  EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
}

TEST_F(HttpTest, FileRangeBodyIsStreamedExactly) {
  kelo::testing::TempDir dir;
  std::string content;
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two buffers.
  // A block that is shifted, doubled or left out therefore shows up in the comparison.
  for (int i = 0; i < 3000000; ++i) content += static_cast<char>(i * 7 % 251);
  kelo::testing::write_file(dir / "data.bin", content);
  struct Case {
    std::uint64_t offset, length;
    std::string prefix = {}, suffix = {};  // framing around the file's bytes, which on_body_sent does not see
  };
  const std::string head = "--b\r\nContent-Type: application/json\r\n\r\n{}\r\n--b\r\n\r\n",
                    tail = "\r\n--b--\r\n";
  // The ranges cover the whole file, an odd start in the middle, the very last byte (2999999 + 1
  // is the size) and nothing at all, then the same kinds with framing on both sides or on one.
  for (const Case& c : {Case{0, 3000000}, Case{1000001, 1500000}, Case{2999999, 1}, Case{100, 0},
                        Case{0, 3000000, head, tail}, Case{7, 20, head, tail}, Case{100, 0, head, tail},
                        Case{0, 5, "", tail}, Case{0, 5, head, ""}}) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length) + " framed " +
                 std::to_string(c.prefix.size() + c.suffix.size()));
    Request req;
    req.method = "PUT";
    req.url = local.url("/echo");
    req.file_body = FileRange{dir / "data.bin", c.offset, c.length};
    req.body_prefix = c.prefix;
    req.body_suffix = c.suffix;
    std::string sent;
    req.on_body_sent = [&](const char* data, std::size_t size) { sent.append(data, size); };
    EXPECT_EQ(send(req).status, 200);
    EXPECT_EQ(seen.body, c.prefix + content.substr(c.offset, c.length) + c.suffix);
    // The length covers framing and file bytes together: the case of 5 bytes with only the tail,
    // which is 9 characters, announces 14.
    EXPECT_EQ(seen.content_length, std::to_string(c.prefix.size() + c.length + c.suffix.size()));
    EXPECT_EQ(sent, content.substr(c.offset, c.length));
  }
}

TEST_F(HttpTest, FileShorterThanItsRangeIsAClearError) {
  kelo::testing::TempDir dir;
  kelo::testing::write_file(dir / "short.bin", "0123456789");
  Request req;
  req.method = "PUT";
  req.url = local.url("/echo");
  // Only 5 of the 100 bytes exist from offset 5. The length was announced from the range, so the
  // request cannot be completed and must fail, not send less.
  req.file_body = FileRange{dir / "short.bin", 5, 100};
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::file);
    // The message gives the file's name without its folder.
    EXPECT_STREQ(e.what(), "Could not read short.bin: the file is shorter than expected");
  }
  req.file_body = FileRange{dir / "absent.bin", 0, 1};
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::file);
  }
}

TEST_F(HttpTest, ErrorStatusesAndRedirectsAreAnswersNotFollowed) {
  Request req;
  req.url = local.url("/missing");
  Response res = send(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"no\"}");

  req.url = local.url("/redirect");
  res = send(req);
  // The redirect comes back as it is, with its Location, so following it is up to the caller.
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location"), "/echo");

  Request put;
  put.method = "PUT";
  put.url = local.url("/resume");
  put.body = "abc";
  res = send(put);
  EXPECT_EQ(res.status, 308);
  EXPECT_EQ(res.header("Range"), "bytes=0-99");
}

TEST_F(HttpTest, BodyArrivesInBlocksAfterHeaders) {
  Request req;
  req.url = local.url("/big");
  int header_status = 0;
  std::string blocks;
  int count = 0;
  req.on_headers = [&](int status, const std::vector<Header>& headers) {
    // Nothing may have reached the block callback yet: a caller decides from status and headers
    // what to do with the body.
    EXPECT_TRUE(blocks.empty());
    header_status = status;
    bool has_length = false;
    for (const auto& h : headers) has_length |= h.name == "Content-Length";
    EXPECT_TRUE(has_length);
  };
  req.on_body_block = [&](const char* data, std::size_t size) {
    blocks.append(data, size);
    ++count;
    return true;
  };
  Response res = send(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(header_status, 200);
  // Blocks handed to the callback are not collected a second time in the response.
  EXPECT_TRUE(res.body.empty());
  ASSERT_EQ(blocks.size(), 1u << 20);
  // The route repeats the alphabet, and 27 % 26 is 1, the second letter.
  EXPECT_EQ(blocks[27], 'b');
  EXPECT_GT(count, 1);
}

// With no body there is no first block to set the callback off, so it has to run on the headers
// alone.
TEST_F(HttpTest, HeadersCallbackRunsForEmptyBodies) {
  Request req;
  req.method = "PUT";
  req.url = local.url("/resume");
  int status = 0;
  req.on_headers = [&](int s, const std::vector<Header>&) { status = s; };
  send(req);
  EXPECT_EQ(status, 308);
}

TEST_F(HttpTest, CallerCanStopATransfer) {
  Request req;
  req.url = local.url("/big");
  // Returning false is the caller's own decision, so the error is of the kind aborted and not
  // transient: a retry would go against it.
  req.on_body_block = [](const char*, std::size_t) { return false; };
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::aborted);
    EXPECT_FALSE(e.transient());
  }
}

TEST_F(HttpTest, CutConnectionIsATransientTransferError) {
  Request req;
  req.url = local.url("/cut");
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::transfer);
    EXPECT_TRUE(e.transient());
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

// An answer that does not end must not grow the program's memory: reading stops at the limit.
TEST_F(HttpTest, CollectedBodyPastItsLimitFailsTheRequest) {
  Request req;
  req.url = local.url("/flood");
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::too_large);
    EXPECT_FALSE(e.transient());
    EXPECT_STREQ(e.what(), "The answer from 127.0.0.1 is too large (over 8 MiB)");
  }
  // The client stopped reading: the server could not push the whole flood (socket buffers take a few MiB).
  ASSERT_TRUE(kelo::testing::wait_for([&] { return flood_ended.load(); }));
  // 40 MiB lies well above the 8 MiB limit plus what the buffers hold, and well below the 64 MiB
  // the server would have sent to a client that kept reading.
  EXPECT_LT(flooded.load(), 40u << 20);

  // A caller expecting more says so; a body that fits is whole.
  flooded = 0;
  req.max_body = 128u << 20;
  // The route counts across requests, so it sends the full 64 MiB only because the counter was set
  // back to 0 above.
  EXPECT_EQ(send(req).body.size(), 64u << 20);
}

// A successful answer over its limit fails, but an error answer is cut at 64 KiB and returned,
// since its status is what the caller acts on. body_cut tells a shortened body from a whole one,
// as the short 404 shows.
TEST_F(HttpTest, ErrorBodyIsCutAndItsStatusStillCounts) {
  Request req;
  req.url = local.url("/flood-error");
  Response res = send(req);
  EXPECT_EQ(res.status, 503);
  EXPECT_TRUE(res.body_cut);
  EXPECT_EQ(res.body.size(), 64u << 10);
  // rfind with position 0 tests only the start of the string: the part that was kept is the
  // beginning of the answer.
  EXPECT_EQ(res.body.rfind("{\"error\": \"flood\"}", 0), 0u);

  req.url = local.url("/missing");
  res = send(req);
  EXPECT_EQ(res.body, "{\"error\":\"no\"}");
  EXPECT_FALSE(res.body_cut);
}

TEST_F(HttpTest, TotalTimeLimitIsATimeout) {
  Request req;
  // The token in the query is there for the check of the message below, which may name the host
  // and nothing more of the address.
  req.url = local.url("/slow?access_token=SECRET");
  req.total_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
    EXPECT_TRUE(e.transient());
    EXPECT_STREQ(e.what(), "Timed out waiting for 127.0.0.1");
  }
  // The route holds its answer for a minute: given up at the limit, with slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  release_slow = true;
}

TEST(HttpErrors, RefusedConnectionNamesHostAndCauseButNoSecrets) {
  const kelo::testing::RefusingPort closed;
  Request req;
  req.url = closed.url() + "/drive/v3/files?q=secretquery";
  req.headers.push_back({"Authorization", "Bearer ya29.SECRET"});
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::connect);
    EXPECT_TRUE(e.transient());
    // Comparing the whole text also proves that neither the query nor the Authorization value is
    // in it.
    EXPECT_STREQ(e.what(), "Could not connect to 127.0.0.1: Connection refused");
  }
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for an hour, so a refusal cannot be put down to the dates.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same and the certificate is signed with its own key, so no known
  // authority stands behind it, although the name matches the host.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "wb");
  FILE* k = std::fopen(key_path.c_str(), "wb");
  PEM_write_X509(c, cert);
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// An https server on 127.0.0.1 whose certificate is self-signed, so the client must refuse it.
class SelfSignedServer {
 public:
  // A constructor cannot use ASSERT, so the outcome is kept in running_ and the test asserts on
  // that. If the certificate files do not load, it returns before a thread exists, which the
  // destructor allows for.
  SelfSignedServer() {
    write_self_signed(dir_ / "cert.pem", dir_ / "key.pem");
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    if (!server_->is_valid()) return;
    server_->set_keep_alive_max_count(1);
    server_->Get("/x", [this](const httplib::Request&, httplib::Response& res) {
      // Counts requests that got past the handshake; a client that refuses the certificate leaves
      // it at 0.
      ++served_;
      res.set_content("secret", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    running_ = kelo::testing::wait_for([this] { return server_->is_running(); });
  }
  ~SelfSignedServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return running_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int served() const { return served_; }

 private:
  kelo::testing::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::atomic<int> served_{0};
  std::thread thread_;
  int port_ = 0;
  bool running_ = false;
};

TEST(HttpErrors, UntrustedCertificateIsRefused) {
  SelfSignedServer tls;
  ASSERT_TRUE(tls.running());
  Request req;
  req.url = tls.url();
  try {
    send(req);
    // Does not return from the test as FAIL would, so the count of served requests is still
    // checked.
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
    // Trying again would meet the same certificate, so the error is not marked as worth a retry.
    EXPECT_FALSE(e.transient());
    EXPECT_EQ(std::string(e.what()).rfind("Secure connection to 127.0.0.1 failed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(tls.served(), 0);
}

TEST(HttpErrors, PlainHttpOutsideLoopbackIsRefusedBeforeSending) {
  // In the second address the part before the @ is user information, so its host is example.com,
  // however much the start looks like loopback. The others have a wrong scheme, or none.
  for (std::string url :
       {"http://www.googleapis.com/drive/v3/files?access_token=SECRET", "http://127.0.0.1@example.com/",
        "ftp://127.0.0.1/x", "file:///etc/passwd", "", "not a url"}) {
    SCOPED_TRACE(url);
    Request req;
    req.url = url;
    try {
      send(req);
      FAIL() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::refused_url);
      EXPECT_FALSE(e.transient());
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("/drive"), std::string::npos);
    }
  }
  Request req;
  req.url = "http://www.googleapis.com/x";
  try {
    send(req);
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(),
                 "Refusing plain HTTP to www.googleapis.com: only https is allowed outside this computer");
  }
}

// An address the parser refuses stays refused after good ones to the same origin, which are read once.
TEST_F(HttpTest, AnAddressWithASpaceOrAControlCharacterIsRefusedAfterGoodOnes) {
  Request good;
  good.url = local.url("/echo");
  ASSERT_EQ(send(good).status, 200);
  // A space, a control character and a delete character in the query, each behind an origin that
  // has just been used with success, so a remembered origin must not let the rest of the address
  // through unchecked.
  for (const std::string& rest :
       {std::string("/echo x"), std::string("/echo\x01"), std::string("/echo?\x7f")}) {
    SCOPED_TRACE(rest);
    Request bad;
    bad.url = local.url(rest);
    try {
      send(bad);
      ADD_FAILURE() << "sent";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::refused_url);
      EXPECT_STREQ(e.what(), "Invalid address: not an http(s) URL with a host");
    }
    // The refusal must leave nothing behind that spoils the next request to the same origin.
    EXPECT_EQ(send(good).status, 200);
  }
}

TEST(HttpErrors, HeaderWithLineBreakIsRefused) {
  const kelo::testing::RefusingPort closed;  // were it sent, the error would be a refused connection
  Request req;
  req.url = closed.url() + "/";
  // Sent as it stands, the line break would end this header and start another one.
  req.headers.push_back({"Authorization", "Bearer abc\r\nX-Evil: 1"});
  try {
    send(req);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::other);
    // The refusal must not repeat the header's value, which may be a token.
    EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
  }
}

TEST(HttpUrls, WhichAddressesMayBeUsed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (Case c :
       {Case{"https://www.googleapis.com/drive/v3/files", true},
        Case{"HTTPS://oauth2.googleapis.com/token", true}, Case{"http://127.0.0.1:8080/x", true},
        Case{"http://127.1.2.3/", true}, Case{"http://localhost:5/", true}, Case{"http://LOCALHOST/", true},
        Case{"http://[::1]:8/", true}, Case{"http://10.0.0.1/", false}, Case{"http://128.0.0.1/", false},
        Case{"http://localhost.example.com/", false}, Case{"http://127.0.0.1.example.com/", false},
        Case{"http://127.0.0.1@example.com/", false}, Case{"http://[::2]/", false},
        Case{"ftp://127.0.0.1/", false}, Case{"file:///tmp/x", false}, Case{"https://", false},
        Case{"", false}}) {
    EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
  }
  EXPECT_EQ(url_host("https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable"),
            "www.googleapis.com");
  // User information and port are not part of the host.
  EXPECT_EQ(url_host("http://user:pw@127.0.0.1:99/x"), "127.0.0.1");
}

TEST(HttpUrls, ReferencesResolveAgainstTheirBase) {
  // The examples of RFC 3986 section 5.4, on an https base.
  const std::string base = "https://a/b/c/d;p?q";
  // A reference with more "../" than there are folders stops at the root, and one that brings its
  // own scheme replaces the base altogether.
  const std::pair<const char*, const char*> cases[] = {
      {"g", "https://a/b/c/g"},      {"./g", "https://a/b/c/g"},
      {"g/", "https://a/b/c/g/"},    {"/g", "https://a/g"},
      {"//g", "https://g/"},         {"?y", "https://a/b/c/d;p?y"},
      {"g?y", "https://a/b/c/g?y"},  {"#s", "https://a/b/c/d;p?q#s"},
      {"../g", "https://a/b/g"},     {"../..", "https://a/"},
      {"../../../g", "https://a/g"}, {"http://127.0.0.1:8/x", "http://127.0.0.1:8/x"},
  };
  for (const auto& [reference, resolved] : cases)
    EXPECT_EQ(resolve_url(base, reference), resolved) << reference;
  EXPECT_EQ(resolve_url("not an address", "g"), std::nullopt);
  // The explicit length keeps the zero byte in the string. Read as a C string it would end there
  // and pass for a plain "g".
  EXPECT_EQ(resolve_url(base, std::string("g\0h", 3)), std::nullopt);
}

TEST(HttpUrls, Encoding) {
  EXPECT_EQ(url_encode("abc-._~XYZ019"), "abc-._~XYZ019");
  EXPECT_EQ(url_encode("a b&c=d/e?f'g\\h"), "a%20b%26c%3Dd%2Fe%3Ff%27g%5Ch");
  // Encoding works byte by byte, so one letter of two UTF-8 bytes becomes two escapes.
  EXPECT_EQ(url_encode("\xC3\xA4"), "%C3%A4");
  // The plus sign has to be escaped, because a reader of form data takes a bare one for a space.
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "1//a+b"}}),
            "grant_type=refresh_token&refresh_token=1%2F%2Fa%2Bb");
  EXPECT_EQ(form_encode({}), "");
}

// A curl handle must not be used by two threads at once, so overlapping requests need one each.
// Four threads with ten requests make the 40, and an answer counts only if its full 1 MiB arrived.
TEST_F(HttpTest, ConcurrentRequestsEachGetAHandle) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        Request req;
        req.url = local.url("/big");
        if (send(req).body.size() == (1u << 20)) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

TEST_F(HttpTest, RequestFromInsideACallbackWorks) {
  Request outer;
  outer.url = local.url("/big");
  int inner_status = 0;
  // The outer transfer is still running inside its callback, and curl does not allow its handle to
  // be used again there, so the inner request needs another one.
  outer.on_headers = [&](int, const std::vector<Header>&) {
    Request inner;
    inner.url = local.url("/echo");
    inner_status = send(inner).status;
  };
  EXPECT_EQ(send(outer).status, 200);
  EXPECT_EQ(inner_status, 200);
}

// Whether libcurl is mapped into this process now, as the kernel sees it.
bool curl_mapped() {
  // Linux lists the files mapped into the process here, which makes this check independent of what
  // network_library_loaded() reports.
  return kelo::testing::read_file("/proc/self/maps").find("/libcurl.so") != std::string::npos;
}

TEST_F(HttpTest, LibraryIsLoadedOnlyWhileInUse) {
  set_network_idle_unload(0ms);
  std::atomic<int> mapped_while_answering{0};
  // The server runs in this same process, so its handler can look at the map while the client is
  // waiting for the answer.
  local.server.Get("/mapped", [&](const httplib::Request&, httplib::Response& res) {
    if (curl_mapped()) ++mapped_while_answering;
    res.set_content("ok", "text/plain");
  });
  Request req;
  req.url = local.url("/mapped");
  // The second round shows that the library can be loaded again after it has been unloaded.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(send(req).status, 200) << round;
    // Unloading may come a little after send() returns, even with a delay of 0, so the test waits
    // for it.
    EXPECT_TRUE(kelo::testing::wait_for([] { return !curl_mapped(); }, 20s)) << round;
    EXPECT_FALSE(network_library_loaded());
  }
  EXPECT_EQ(mapped_while_answering, 2);
  set_network_idle_unload(2000ms);
}

// The TLS stack comes back with the library: a handshake after a reload checks the certificate as the
// first one did (this one is self-signed, so both are refused).
TEST(HttpErrors, TlsChecksTheCertificateAgainAfterAReload) {
  SelfSignedServer tls;
  ASSERT_TRUE(tls.running());
  set_network_idle_unload(0ms);
  Request req;
  req.url = tls.url();
  for (int round = 0; round < 2; ++round) {
    try {
      // In round 1 this runs on a library loaded afresh, because the wait at the end of round 0
      // saw it gone.
      send(req);
      ADD_FAILURE() << "no error in round " << round;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::tls) << round << ": " << e.what();
    }
    EXPECT_TRUE(kelo::testing::wait_for([] { return !curl_mapped(); }, 20s)) << round;
  }
  EXPECT_EQ(tls.served(), 0);
  set_network_idle_unload(2000ms);
}

// Puts this process (it must have no other thread) where a name lookup fails at once and nothing can leave
// the machine: a network namespace of its own (a loopback that is down, no other interface) and host names
// looked up in the hosts file alone, through a mount namespace in which /etc/nsswitch.conf says so. Root
// may do both at once; anyone else needs a user namespace first. An empty answer means done, else why not.
std::string isolate_name_lookups(const std::filesystem::path& nsswitch) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Read before the new user namespace exists: until the maps are written, the process would see
    // only the overflow ids there.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
      return std::string("no namespaces: ") + std::strerror(errno);
    auto write = [](const char* path, const std::string& text) {
      std::ofstream out(path);
      out << text;
      // The stream holds the text back until the flush, so only then does the kernel's refusal of
      // a write show.
      return static_cast<bool>(out.flush());
    };
    // The order matters: without privileges the kernel accepts a gid_map only after setgroups has
    // been denied. Each map holds a single entry, such as "1000 1000 1", which keeps the id as it
    // was.
    if (!write("/proc/self/setgroups", "deny") ||
        !write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return "cannot map the user into its namespace";
  }
  // Where mounts are shared, the bind below would otherwise spread to the rest of the system.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  // Must happen before the process first looks up a name, since the C library reads this file
  // then.
  if (mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("cannot bind /etc/nsswitch.conf: ") + std::strerror(errno);
  return {};
}

// A name that does not exist (NXDOMAIN: curl reports no lookup time at all) is a lookup that has ended,
// and must not keep the library loaded for the rest of the program's life.
TEST(HttpLibrary, IsUnloadedAfterALookupOfANameThatDoesNotExist) {
  kelo::testing::TempDir dir;
  const auto nsswitch = dir / "nsswitch.conf";
  // Leaves DNS out of host lookups. The threadsafe style starts the program again and runs the
  // test from its top, so the child writes and binds a file of its own.
  kelo::testing::write_file(nsswitch, "hosts: files\n");
  // In a process of its own, started afresh with this test alone: the namespaces need a single thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string why = isolate_name_lookups(nsswitch);
        if (!why.empty()) {
          std::fprintf(stderr, "cannot keep the lookup on this machine: %s\n", why.c_str());
          // A machine that does not allow namespaces fails the test here; the lookup is not tried
          // without them. _Exit ends the child at once, with no destructors or exit handlers to
          // change the result.
          std::_Exit(1);
        }
        set_network_idle_unload(0ms);
        Request req;
        req.url = "https://kelo-no-such-host.invalid/";
        try {
          send(req);
          std::fprintf(stderr, "no error\n");
          std::_Exit(1);
        } catch (const HttpError& e) {
          // Makes sure that the lookup itself failed, since an error of another kind would say
          // nothing about how a finished lookup is cleaned up.
          if (std::string(e.what()).find("Could not resolve host kelo-no-such-host.invalid") ==
              std::string::npos) {
            std::fprintf(stderr, "other error: %s\n", e.what());
            std::_Exit(1);
          }
        }
        if (!kelo::testing::wait_for([] { return !curl_mapped(); }, 20s) || network_library_loaded()) {
          std::fprintf(stderr, "libcurl is still loaded\n");
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A NetworkUse keeps the library, and with it the pooled handle and its open connection, from one request
// to the next, even with no idle delay at all.
TEST(HttpNetworkUse, KeepsTheConnectionBetweenRequests) {
  httplib::Server server;  // keeps connections alive, unlike LocalServer
  std::mutex mutex;
  std::vector<int> client_ports;
  server.Get("/port", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The client's port tells connections apart: the same number in all three requests means that
    // one connection was reused.
    client_ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(kelo::testing::wait_for([&] { return server.is_running(); }));
  set_network_idle_unload(0ms);
  {
    // The scope ends the use before the check that the library goes; while it lasts, the delay of
    // 0 must have no effect.
    NetworkUse use;
    Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/port";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(req).status, 200);
    EXPECT_TRUE(network_library_loaded());
  }
  EXPECT_TRUE(kelo::testing::wait_for([] { return !network_library_loaded(); }, 20s));
  server.stop();
  thread.join();
  ASSERT_EQ(client_ports.size(), 3u);
  EXPECT_EQ(client_ports[1], client_ports[0]);
  EXPECT_EQ(client_ports[2], client_ports[0]);
  set_network_idle_unload(2000ms);
}

// curl reads exactly Content-Length bytes and would drop the rest without a word: an answer longer than it
// says is not the answer it claims to be, for a metadata request and for the answer to a chunk alike.
TEST(HttpAnswers, AnswerLongerThanItsContentLengthFails) {
  // Announces 5 bytes and sends 15 in the same write, so the surplus is already on its way when
  // the client has read "hello".
  RawServer server([](int, const std::string&) -> std::optional<std::string> {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello, and more");
  });
  kelo::testing::TempDir dir;
  kelo::testing::write_file(dir / "chunk", "0123456789");
  const int fd = ::open((dir / "chunk").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Request get;
  get.url = server.url("/x");
  Request put;
  put.method = "PUT";
  put.url = server.url("/upload");
  // Starts at offset 2 and takes 6 bytes, which gives the "234567" checked below. The descriptor
  // is the test's own and is closed by the test at the end.
  put.file_body = FileRange{dir / "chunk", 2, 6, fd};
  for (const Request* request : {&get, &put}) {
    SCOPED_TRACE(request->method);
    try {
      send(*request);
      ADD_FAILURE() << "accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::other);
      EXPECT_STREQ(e.what(), "The answer from 127.0.0.1 was longer than it announced");
    }
  }
  // Both requests reached the server whole, the GET with an empty body, so it is the answers that
  // were turned down.
  EXPECT_EQ(server.bodies(), (std::vector<std::string>{"", "234567"}));
  ::close(fd);
}

// A kept connection that the peer closed without answering makes curl send the request again on a fresh
// one. A body from memory may go again; a body from a file may have partly arrived, so the request fails and
// the caller asks the server what it holds. Alike for a body read as it goes (PUT) and for a small one sent
// with its headers (POST).
TEST(HttpAnswers, ABodyFromAFileIsNeverSentASecondTimeOnItsOwn) {
  kelo::testing::TempDir dir;
  kelo::testing::write_file(dir / "chunk", "file bytes");
  const int fd = ::open((dir / "chunk").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const char* method : {"PUT", "POST"}) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(method) + (from_file ? " file" : " memory"));
      // The first request is answered and its connection kept; the second is read and dropped unanswered.
      RawServer server([](int request, const std::string&) -> std::optional<std::string> {
        // Requests count from 0, so this is the second. Sent again, it would arrive as number 2
        // and get the normal answer.
        if (request == 1) return std::nullopt;
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      });
      // Keeps the connection open between the two requests; on a fresh one the dropped answer
      // would not lead curl to send again. Declared after the server, so it ends first, while the
      // server is still there.
      NetworkUse use;
      Request first;
      first.method = method;
      first.url = server.url("/first");
      first.body = "hello";
      ASSERT_EQ(send(first).status, 200);
      Request second;
      second.method = method;
      second.url = server.url("/second");
      std::string sent;
      second.on_body_sent = [&](const char* data, std::size_t size) { sent.append(data, size); };
      if (from_file)
        second.file_body = FileRange{dir / "chunk", 0, 10, fd};
      else
        second.body = "memory bytes";
      if (from_file) {
        try {
          send(second);
          ADD_FAILURE() << "sent again";
        } catch (const HttpError& e) {
          EXPECT_EQ(e.kind(), HttpError::Kind::transfer) << e.what();
        }
        // The file's bytes arrived exactly once, and the failure leaves the next step to the
        // caller.
        EXPECT_EQ(server.bodies(), (std::vector<std::string>{"hello", "file bytes"}));
        EXPECT_EQ(sent, "file bytes");
      } else {
        EXPECT_EQ(send(second).status, 200);
        EXPECT_EQ(server.bodies(), (std::vector<std::string>{"hello", "memory bytes", "memory bytes"}));
        EXPECT_EQ(sent, "memory bytes");  // each byte once, though it went twice
      }
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace kelo::net
