// The sign-in's loopback listener under a crowd of slow local connections: how long a browser's request
// waits for its answer with 200 connections each sending a byte every 0.3 s, against the same requests
// with none, measured in the same run. Prints both medians and their ratio.
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "account/login.h"
#include "fake_google.h"
#include "fake_oauth.h"
#include "test_support.h"

namespace {

using namespace std::chrono;
using Clock = steady_clock;

constexpr int kCrowd = 200;
constexpr int kSamples = 40;

// The crowd, from one thread: each connection sends one byte of a request every 0.3 s and connects again
// when the listener drops it.
void crowd(int port, std::atomic<bool>& stop, std::atomic<long>& connects) {
  const std::string request = "GET /?code=x&state=y HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<int> fds(kCrowd, -1);
  std::vector<std::size_t> at(kCrowd, 0);
  while (!stop) {
    for (int i = 0; i < kCrowd; ++i) {
      char probe;
      if (fds[i] >= 0 && ::recv(fds[i], &probe, 1, MSG_DONTWAIT) == 0) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0) {
        fds[i] = kelo::testing::connect_loopback(port);
        at[i] = 0;
        if (fds[i] >= 0) ++connects;
      }
      if (fds[i] < 0) continue;
      char byte = at[i] < request.size() ? request[at[i]] : 'a';
      ++at[i];
      ::send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// The median time of kSamples requests that the listener answers (an answer for another sign-in).
double median_answer_ms(const std::string& origin, const std::string& target) {
  std::vector<double> times;
  for (int i = 0; i < kSamples; ++i) {
    httplib::Client client(origin);
    client.set_read_timeout(30);
    auto start = Clock::now();
    auto res = client.Get(target.c_str());
    double ms = duration<double, std::milli>(Clock::now() - start).count();
    if (!res || res->status != 400) std::fprintf(stderr, "unexpected answer\n");
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  kelo::fake::FakeGoogle google;
  kelo::fake::FakeOAuth oauth(google);
  google.start();
  auto dir = std::filesystem::temp_directory_path() / ("kelo-bench-login-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  oauth.write_credentials_json(dir / "credentials.json");
  auto config = kelo::account::load_client_config(dir / "credentials.json");

  double quiet = 0, crowded = 0;
  long crowd_connects = 0;
  auto browser = [&](const std::string& consent) {
    httplib::Client fake(google.base_url());
    auto res = fake.Get(consent.substr(google.base_url().size()).c_str());
    if (!res || res->status != 302) throw std::runtime_error("the consent page did not redirect");
    const std::string redirect = res->get_header_value("Location");
    std::smatch m;
    std::regex_search(redirect, m, std::regex(R"(^(http://127\.0\.0\.1:([0-9]+))(/.*)$)"));
    const std::string origin = m[1], target = m[3];
    const int port = std::stoi(m[2]);
    const std::string stray = std::regex_replace(target, std::regex("state=[^&]*"), "state=other");

    quiet = median_answer_ms(origin, stray);
    std::atomic<bool> stop{false};
    std::atomic<long> connects{0};
    std::thread slow([&] { crowd(port, stop, connects); });
    std::this_thread::sleep_for(seconds(3));  // every connection open and trickling, many dropped once
    crowded = median_answer_ms(origin, stray);
    stop = true;
    slow.join();
    crowd_connects = connects;
    httplib::Client listener(origin);
    listener.Get(target.c_str());
  };
  kelo::account::run_login_flow(config, browser);
  std::filesystem::remove_all(dir);
  std::printf(
      "login listener: median answer %.2f ms alone, %.2f ms among %d slow connections (%ld connects "
      "by them); ratio %.2f\n",
      quiet, crowded, kCrowd, crowd_connects, crowded / std::max(quiet, 0.001));
  return 0;
}
