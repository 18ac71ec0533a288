// A sync run against the local Google stand-in: the application folder and the folder to back up in a
// temporary folder, a plain-JSON token file whose access token the stand-in accepts, and a stand-in UI
// thread that records what the run posts.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.h"
#include "backup/sync_run.h"
#include "drive/folder_resolver.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "fake_oauth.h"
#include "store/store.h"
#include "test_support.h"

namespace kelo::testing {

inline constexpr const char* SYNC_TOKEN = "ya29.sync-test-token";

// Seconds since 1970 of a UTC date and time.
inline std::time_t utc(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

inline void set_mtime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("utimensat " + path.string());
}

// The UI thread as the run sees it. In queued mode (the default) posted calls wait until `drain()` runs them
// on the test thread; in immediate mode they run at once on the posting thread, so a test can react to a
// message before the run takes its next step. Either way every callback notes whether it was reached
// through a post.
class UiRecorder {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (immediate) {
      run_one(fn);
    } else {
      queue_.push_back(std::move(fn));
    }
  }
  void drain() {
    std::lock_guard lock(mutex_);
    for (auto& fn : queue_) run_one(fn);
    queue_.clear();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Called on every update_ui, under the recorder's lock (immediate mode: on the run's thread).
  std::function<void(int, const std::string&, const std::string&)> on_update;

  std::atomic<bool> immediate{false};

  void record(std::string line) { log_.push_back((in_post_ ? "" : "NOT POSTED: ") + std::move(line)); }
  void update(int pct, const std::string& text, const std::string& color) {
    record("ui " + std::to_string(pct) + " " + color + " " + text);
    if (on_update) on_update(pct, text, color);
  }

 private:
  void run_one(const std::function<void()>& fn) {
    in_post_ = true;
    fn();
    in_post_ = false;
  }
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  std::vector<std::string> log_;
  bool in_post_ = false;
};

// While it lives, this thread reads by the file modes even as root: CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH leave its effective set (capabilities belong to each thread), so a file of mode 000
// cannot be read, as for any user. Without those capabilities it changes nothing.
class NoReadOverride {
 public:
  NoReadOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &header_, lowered) != 0) throw std::runtime_error("capset failed");
  }
  ~NoReadOverride() { syscall(SYS_capset, &header_, saved_); }
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tzset();
    google.tokens().add(SYNC_TOKEN, std::chrono::hours(1));
    google.start();
    drive::clear_folder_cache();
    std::filesystem::create_directories(folder);
    write_token_file();
  }
  void TearDown() override {
    drive::clear_folder_cache();
    google.stop();  // its threads end before the environment is put back
  }

  // A token file as an earlier version left it: plain JSON, valid for another hour.
  void write_token_file() {
    account::CredentialRecord record;
    record.token = SYNC_TOKEN;
    record.refresh_token = "1//sync-test-refresh";
    record.token_uri = google.base_url() + "/token";
    record.client_id = "sync-test.apps.googleusercontent.com";
    record.client_secret = "sync-test-secret";
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) +
                    std::chrono::hours(1);
    store::get_appdata_dir();
    write_file(store::token_file(), account::record_to_json(record).dump());
  }

  backup::SyncContext context() {
    backup::SyncContext ctx;
    ctx.is_running = &running;
    ctx.is_paused = &paused;
    ctx.folder_path = [this] { return folder_text; };
    ctx.post = [this](std::function<void()> fn) { ui.post(std::move(fn)); };
    ctx.update_ui = [this](int pct, const std::string& text, const std::string& color) {
      ui.update(pct, text, color);
    };
    ctx.error_box = [this](const std::string& title, const std::string& message) {
      ui.record("box " + title + " | " + message);
    };
    ctx.reset_buttons = [this] { ui.record("reset"); };
    ctx.token_path = store::token_file();
    ctx.api_root = google.base_url();
    ctx.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(sleeps_mutex);
        sleeps.push_back(d);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ctx.retry.base_delay = std::chrono::milliseconds(1);
    ctx.retry.sleep = [](std::chrono::milliseconds) {};
    return ctx;
  }

  // One whole run on this thread; returns what reached the UI thread, in order.
  std::vector<std::string> run() {
    std::size_t before = ui.log().size();
    const backup::SyncContext ctx = context();
    backup::run_sync(ctx);
    ui.drain();
    std::vector<std::string> all = ui.log();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  std::filesystem::path add_file(const std::string& name, const std::string& bytes, std::time_t mtime,
                                 long nanoseconds = 0) {
    const auto path = folder / name;
    write_file(path, bytes);
    set_mtime(path, mtime, nanoseconds);
    return path;
  }

  std::size_t pause_sleeps(std::chrono::milliseconds length) {
    std::lock_guard lock(sleeps_mutex);
    std::size_t n = 0;
    for (auto d : sleeps) n += d == length;
    return n;
  }

  std::vector<fake::LoggedRequest> requests(const std::string& method, const std::string& prefix) const {
    std::vector<fake::LoggedRequest> out;
    for (auto& r : google.request_log())
      if ((method.empty() || r.method == method) && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // As the program reads it (the library's own parser refuses the \udcXX of names that are not UTF-8).
  store::Json history() {
    std::optional<store::Json> h = store::read_json_object(store::sync_history_file());
    if (!h) throw std::runtime_error("the history cannot be read");
    return *h;
  }

  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
  ScopedEnv tz{"TZ", "UTC"};
  std::filesystem::path folder = dir / "photos";
  std::string folder_text = folder.string();
  fake::FakeGoogle google;
  fake::FakeDrive drive{google};
  fake::FakeOAuth oauth{google};
  std::atomic<bool> running{true};
  std::atomic<bool> paused{false};
  UiRecorder ui;
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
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

inline std::string ui_line(int pct, const std::string& color, const std::string& text) {
  return "ui " + std::to_string(pct) + " " + color + " " + text;
}
inline std::string msg(int pct, const std::string& text) {
  return ui_line(pct, "#495057", text);
}

}  // namespace kelo::testing
