// A TCP proxy on 127.0.0.1 that passes every byte on after a fixed delay in each direction, so that a
// request and its answer cost one round trip of twice that delay, as on a line to a server far away.
// Bytes keep their order and their timing relative to each other (what arrives while earlier bytes wait
// is not held up further). Only for loopback benchmarks: it connects to 127.0.0.1 alone.
//
//   kelo::bench::DelayProxy proxy(stand_in_port, std::chrono::milliseconds(50));  // 100 ms round trip
//   ... "http://127.0.0.1:" + std::to_string(proxy.port()) ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::bench {

class DelayProxy {
 public:
  DelayProxy(int target_port, std::chrono::milliseconds one_way)
      : target_port_(target_port), delay_(one_way) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("proxy: socket failed");
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~DelayProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& link : links_) link->stop();
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  // One direction of one connection: a reader stamps what arrives, a writer sends it once it is due.
  class Pipe {
   public:
    Pipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
      reader_ = std::thread([this] { read_loop(); });
      writer_ = std::thread([this] { write_loop(); });
    }
    void join() {
      reader_.join();
      writer_.join();
    }

   private:
    void read_loop() {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          ended_ = true;
          wake_.notify_one();
          return;
        }
        queue_.push_back({Clock::now() + delay_, std::string(buffer.data(), static_cast<std::size_t>(n))});
        wake_.notify_one();
      }
    }
    void write_loop() {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return ended_ || !queue_.empty(); });
        if (queue_.empty()) break;  // the sender closed and everything went on
        const Clock::time_point due = queue_.front().due;
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
        std::string data = std::move(queue_.front().data);
        queue_.pop_front();
        lock.unlock();
        for (std::size_t sent = 0; sent < data.size();) {
          const ssize_t n = ::send(to_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            ::shutdown(from_, SHUT_RDWR);
            lock.lock();
            queue_.clear();
            wake_.wait(lock, [this] { return ended_; });
            ::shutdown(to_, SHUT_WR);
            return;
          }
          sent += static_cast<std::size_t>(n);
        }
        lock.lock();
      }
      ::shutdown(to_, SHUT_WR);
    }

    struct Block {
      Clock::time_point due;
      std::string data;
    };
    int from_, to_;
    std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> queue_;
    bool ended_ = false;
    std::thread reader_, writer_;
  };

  struct Link {
    int client = -1, server = -1;
    std::unique_ptr<Pipe> up, down;
    void stop() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      up->join();
      down->join();
      ::close(client);
      ::close(server);
    }
  };

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = loopback(target_port_);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up = std::make_unique<Pipe>(client, server, delay_);
      link->down = std::make_unique<Pipe>(server, client, delay_);
      std::lock_guard lock(mutex_);
      links_.push_back(std::move(link));
    }
  }

  int target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;  // last: starts once everything above exists
};

}  // namespace kelo::bench
