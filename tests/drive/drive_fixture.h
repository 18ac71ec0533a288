// A started stand-in with its Drive, a valid token, and a client whose retries wait only a millisecond
// (recorded, so tests can see each wait).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "drive/drive_client.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "test_support.h"

namespace kelo::drive {

inline constexpr const char* TEST_TOKEN = "ya29.test-token";

class DriveFixture : public ::testing::Test {
 protected:
  DriveFixture() {
    google.tokens().add(TEST_TOKEN, std::chrono::hours(1));
    google.start();
  }
  // The server stops before the Drive whose routes it runs goes away.
  ~DriveFixture() override { google.stop(); }

  RetryPolicy fast_retries() {
    RetryPolicy policy;
    policy.base_delay = std::chrono::milliseconds(1);
    policy.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(d);
    };
    return policy;
  }
  DriveClient make_client(std::string token = TEST_TOKEN) {
    return DriveClient(google.base_url(), std::move(token), fast_retries());
  }

  // Logged requests whose method is `method` and whose path starts with `prefix`.
  std::vector<fake::LoggedRequest> requests(const std::string& method, const std::string& prefix) const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : google.request_log())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::size_t sleep_count() {
    std::lock_guard lock(sleeps_mutex);
    return sleeps.size();
  }

  fake::FakeGoogle google;
  fake::FakeDrive drive{google};
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
};

// `size` bytes that do not repeat soon, the same for the same seed: content whose every chunk differs.
inline std::string pattern(std::uint64_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A day folder of the backup tree on the stand-in's Drive, and a local folder for the files sent into it.
class UploadFixture : public DriveFixture {
 protected:
  void SetUp() override {
    day = drive.add_folder("05.03.2026",
                           drive.add_folder("March 2026", drive.add_folder("Kelo_Driftkeep_Backups")));
  }
  std::filesystem::path local(const std::string& name, const std::string& content) {
    auto path = dir / name;
    kelo::testing::write_file(path, content);
    return path;
  }

  kelo::testing::TempDir dir;
  std::string day;
};

// Percent-decoding of a logged query string, to read what was asked.
inline std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace kelo::drive
