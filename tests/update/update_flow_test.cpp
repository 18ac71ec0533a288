// The updater against the local update server over real HTTP: the check, the question, the download with
// its progress, the digest check and the hand-over, with the window and the process seams recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_google.h"
#include "fake_updates.h"
#include "platform/platform.h"
#include "test_support.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using kelo::fake::FakeGoogle;
using kelo::fake::FakeUpdates;
using Length = FakeUpdates::Length;
using namespace std::chrono_literals;

// The window as the updater sees it: `post` queues, `pump` runs the queue in order on the test thread
// (the UI thread here), and every UI operation records one line.
class FakeWindow {
 public:
  bool answer_yes = false;

  kelo::update::UpdateUi ui() {
    kelo::update::UpdateUi ui;
    ui.post = [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    };
    ui.update_ui = [this](int pct, const std::string& text, const std::string& color) {
      record("ui " + std::to_string(pct) + " " + text + " " + color);
    };
    ui.error_box = [this](const std::string& title, const std::string& message) {
      record("box " + title + " | " + message);
    };
    ui.ask_yes_no = [this](const std::string& title, const std::string& message) {
      record("ask " + title + " | " + message);
      return answer_yes;
    };
    ui.disable_start_button = [this] { record("disable start"); };
    ui.reset_buttons = [this] { record("reset buttons"); };
    return ui;
  }

  void pump() {
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    events_.clear();
  }

 private:
  void record(std::string line) {
    // Only the UI thread may touch the window.
    if (std::this_thread::get_id() != ui_thread_) line = "OFF THE UI THREAD: " + line;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }

  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> events_;
};

// What the updater did to the process: pauses, the program started, the exit, console lines.
class FakeSystem {
 public:
  bool real_spawn = false;

  kelo::update::UpdateHooks hooks(const fs::path& installer) {
    kelo::update::UpdateHooks hooks;
    hooks.installer = installer;
    hooks.sleep = [this](std::chrono::milliseconds d) { record("sleep " + std::to_string(d.count())); };
    hooks.spawn = [this](const fs::path& program) {
      struct stat st {};
      ::stat(program.c_str(), &st);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      record("spawn " + program.filename().string() + " mode " + mode);
      spawned_body_ = kelo::testing::read_file(program);
      if (real_spawn) kelo::platform::spawn_detached(program);
    };
    hooks.exit = [this] { record("exit"); };
    hooks.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, body = std::move(body)] {
        body();
        ++finished_;
      });
    };
    hooks.console = [this](std::string_view tag, std::string_view text) {
      record("console [" + std::string(tag) + "] " + std::string(text));
    };
    return hooks;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string spawned_body() {
    std::lock_guard lock(mutex_);
    return spawned_body_;
  }
  int finished() const { return finished_; }

  void reset() {
    join();
    std::lock_guard lock(mutex_);
    events_.clear();
    spawned_body_.clear();
    finished_ = 0;
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string spawned_body_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

// Lines that end in "*" match any line starting with the text before it.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                  const std::string& context) {
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& want = expected[i];
    if (!want.empty() && want.back() == '*')
      same = actual[i].rfind(want.substr(0, want.size() - 1), 0) == 0;
    else
      same = actual[i] == want;
  }
  if (!same) {
    std::string text;
    for (const auto& line : actual) text += "  " + line + "\n";
    ADD_FAILURE() << context << ": got\n" << text;
  }
}

std::string bytes_of(std::size_t size, char seed) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(seed + static_cast<char>(i % 61));
  return out;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::string START = "ui 0 Downloading new Setup... #0d6efd";
const std::string VERIFYING = "ui 100 Verifying integrity... #0dcaf0";
const std::string INSTALLING = "ui 100 ⏳ Installing Update... #ffc107";
const std::vector<std::string> STEP9 = {"box Update Error | Update error:\n*",
                                        "ui 0 Update failed. Try again. #dc3545", "reset buttons"};
const std::vector<std::string> HANDED_OVER = {"sleep 2000", "spawn Kelo_Driftkeep_Update_Setup.exe mode 700",
                                              "exit"};

std::vector<std::string> join_lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

enum class Digest { own, own_upper, of_other_body };

struct DownloadCase {
  const char* name;
  std::string body;
  Length length;
  Digest digest;
  std::vector<std::string> window;  // lines the window saw, in order
  bool handed_over;
  // When false, `window` holds only the first line and the failure's lines; what comes between depends on
  // how the bytes arrive, and must hold no verification.
  bool exact = true;
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override { google.start(); }
  void TearDown() override {
    system.join();
    updates.set_manifest_delay(0ms);
    google.stop();
  }

  fs::path installer() const { return dir / "Kelo_Driftkeep_Update_Setup.exe"; }

  // perform_update on a worker thread, then the UI thread runs what it posted.
  void run_download(const std::string& url, const std::string& digest) {
    auto ui = window.ui();
    auto hooks = system.hooks(installer());
    std::thread worker([&] { kelo::update::perform_update(ui, hooks, url, digest); });
    worker.join();
    window.pump();
  }

  void run_check(const std::string& url) {
    auto ui = window.ui();
    auto hooks = system.hooks(installer());
    hooks.check_time_limit = check_limit;
    std::thread worker([&] { kelo::update::check_for_updates(ui, hooks, url); });
    worker.join();
    window.pump();
  }

  void run_case(const DownloadCase& c) {
    SCOPED_TRACE(c.name);
    window.reset();
    system.reset();
    fs::remove(installer());
    updates.set_installer(c.body, c.length);
    std::string digest = FakeUpdates::sha256_hex(c.body);
    if (c.digest == Digest::own_upper) digest = upper(digest);
    if (c.digest == Digest::of_other_body) digest = FakeUpdates::sha256_hex(c.body + "x");

    run_download(updates.installer_url(), digest);

    auto lines = window.events();
    if (c.exact) {
      expect_lines(lines, c.window, c.name);
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), VERIFYING), 0) << c.name;
      ASSERT_GE(lines.size(), c.window.size());
      std::vector<std::string> frame = {lines.front()};
      frame.insert(frame.end(), lines.end() - static_cast<long>(c.window.size() - 1), lines.end());
      expect_lines(frame, c.window, c.name);
    }
    if (c.handed_over) {
      expect_lines(system.events(), HANDED_OVER, c.name);
      EXPECT_EQ(system.spawned_body(), c.body);
    } else {
      EXPECT_TRUE(system.events().empty());
    }
    if (c.digest == Digest::of_other_body) {
      EXPECT_FALSE(fs::exists(installer()));
    }
  }

  kelo::testing::TempDir dir;
  FakeGoogle google;
  FakeUpdates updates{google};
  FakeWindow window;
  FakeSystem system;
  std::chrono::milliseconds check_limit{10000};
};

TEST_F(UpdateFlow, DownloadsInBlocksVerifiesAndHandsOverOrFailsCleanly) {
  const std::string body = bytes_of(20000, 'A');  // blocks end at 8,192 (40%), 16,384 (81%), 20,000 (100%)
  const std::vector<DownloadCase> cases = {
      {"Content-Length, upper-case digest",
       body,
       Length::present,
       Digest::own_upper,
       {START, "ui 40 Downloading... (40%) #0d6efd", "ui 81 Downloading... (81%) #0d6efd",
        "ui 100 Downloading... (100%) #0d6efd", VERIFYING, INSTALLING},
       true},
      {"no Content-Length",
       body,
       Length::absent,
       Digest::own,
       {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING},
       true},
      {"Content-Length 0, empty body", "", Length::zero, Digest::own, {START, VERIFYING, INSTALLING}, true},
      {"corrupted download",
       body,
       Length::present,
       Digest::of_other_body,
       {START, "ui 40 Downloading... (40%) #0d6efd", "ui 81 Downloading... (81%) #0d6efd",
        "ui 100 Downloading... (100%) #0d6efd", VERIFYING,
        "box Update Error | Integrity check failed. The downloaded file was deleted. Please try again or "
        "update "
        "manually.",
        "ui 0 Update failed: integrity check. #dc3545", "reset buttons"},
       false},
      // Every block that arrived is written and reported before the missing rest fails the download.
      {"cut short", body, Length::cut_short, Digest::own,
       join_lines(
           {{START, "ui 40 Downloading... (40%) #0d6efd", "ui 50 Downloading... (50%) #0d6efd"}, STEP9}),
       false},
  };
  for (const auto& c : cases) run_case(c);
}

// curl reads only as many bytes as Content-Length announces; the rest must still count as a failed
// transfer (net reports it), never as a file that merely fails its digest.
TEST_F(UpdateFlow, ABodyLongerThanItsContentLengthFailsTheDownload) {
  const std::string body = bytes_of(20000, 'A');
  run_case({"Content-Length 0, non-empty body", body, Length::zero, Digest::own, join_lines({{START}, STEP9}),
            false});
  run_case({"body longer than Content-Length", body, Length::longer, Digest::own,
            join_lines({{START}, STEP9}), false, false});
}

TEST_F(UpdateFlow, AMissingInstallerFailsWithTheServersAnswerAndGivesTheButtonsBack) {
  updates.set_installer("x");
  updates.set_installer_status(404);
  run_download(updates.installer_url(), FakeUpdates::sha256_hex("x"));
  expect_lines(window.events(), join_lines({{START}, STEP9}), "404");
  EXPECT_EQ(window.events()[1], "box Update Error | Update error:\nHTTP 404 from 127.0.0.1");
  EXPECT_TRUE(system.events().empty());
}

TEST_F(UpdateFlow, RelativeRedirectsAreFollowedToTheInstaller) {
  const std::string body = "#!/bin/sh\nexit 0\n";
  updates.set_installer(body);
  // Hops that resolve to the installer only when read as RFC 3986 says.
  updates.set_redirect("/hops/a/b/c", "../../../downloads/Kelo_Driftkeep_Update_Setup.exe");
  updates.set_redirect("/hops/pick?channel=beta", "?channel=stable");
  updates.set_redirect("/hops/pick?channel=stable", FakeUpdates::INSTALLER_PATH);
  updates.set_redirect("/hops/x/y?from=1", "./z?from=2");
  updates.set_redirect("/hops/x/z?from=2", "../../hops/a/b/c#top");
  const std::pair<const char*, std::string> cases[] = {
      {"a name beside the redirect", updates.redirect_url()},
      {"../ up past the hop's folders", updates.url_of("/hops/a/b/c")},
      {"a query alone keeps the path", updates.url_of("/hops/pick?channel=beta")},
      {"./ with a query, then ../ with a fragment", updates.url_of("/hops/x/y?from=1")},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    window.reset();
    system.reset();
    fs::remove(installer());
    const int installer_requests = updates.installer_requests();
    run_download(url, FakeUpdates::sha256_hex(body));
    expect_lines(window.events(), {START, "ui 100 Downloading... (100%) #0d6efd", VERIFYING, INSTALLING},
                 name);
    expect_lines(system.events(), HANDED_OVER, name);
    EXPECT_EQ(updates.installer_requests(), installer_requests + 1);
  }
}

TEST_F(UpdateFlow, BothDownloadsIdentifyAsABrowser) {
  updates.set_installer("payload");
  updates.offer("2.8");
  window.answer_yes = true;
  run_check(updates.manifest_url());
  system.join();
  window.pump();
  auto log = google.request_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, FakeUpdates::MANIFEST_PATH);
  EXPECT_EQ(log[1].path, FakeUpdates::INSTALLER_PATH);
  for (const auto& request : log) EXPECT_EQ(request.headers.at("user-agent"), "Mozilla/5.0");
}

TEST_F(UpdateFlow, AnUnwritableInstallerFileFailsBeforeAnythingIsFetched) {
  updates.set_installer("x");
  auto ui = window.ui();
  auto hooks = system.hooks(dir / "no such folder" / "setup.exe");
  std::thread([&] {
    kelo::update::perform_update(ui, hooks, updates.installer_url(), FakeUpdates::sha256_hex("x"));
  }).join();
  window.pump();
  expect_lines(window.events(), join_lines({{START}, STEP9}), "unwritable");
  EXPECT_NE(window.events()[1].find("No such file or directory"), std::string::npos) << window.events()[1];
  EXPECT_EQ(updates.installer_requests(), 0);
}

TEST_F(UpdateFlow, TheVerifiedInstallerRunsDetachedAndAnUnstartableOneIsReported) {
  system.real_spawn = true;
  const fs::path marker = dir / "installer-ran";
  const std::string script = "#!/bin/sh\necho \"$#\" > '" + marker.string() + "'\n";
  updates.set_installer(script);
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(script));
  expect_lines(system.events(), HANDED_OVER, "script");
  ASSERT_TRUE(kelo::testing::wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  EXPECT_EQ(kelo::testing::read_file(marker), "0\n");  // started with no arguments

  // Content that is no program: the start fails, is shown, and the program goes on.
  window.reset();
  system.reset();
  const std::string junk = "this is not a program\n";
  updates.set_installer(junk);
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(junk));
  expect_lines(window.events(),
               join_lines({{START, "ui 100 Downloading... (100%) #0d6efd", VERIFYING, INSTALLING}, STEP9}),
               "junk");
  expect_lines(system.events(), {"sleep 2000", "spawn Kelo_Driftkeep_Update_Setup.exe mode 700"}, "junk");
}

TEST_F(UpdateFlow, CheckAsksAboutANewerVersionAndNoDownloadsNothing) {
  updates.set_installer("payload");
  updates.offer("2.8");
  window.answer_yes = false;
  run_check(updates.manifest_url());
  const std::string question =
      "ask Update Available! | A new version of Kelo Driftkeep (v2.8) is available.\n\nWould you like to "
      "update now?";
  expect_lines(window.events(), {question}, "first start");
  EXPECT_TRUE(system.events().empty());

  // The next start asks again; nothing was downloaded in between.
  run_check(updates.manifest_url());
  expect_lines(window.events(), {question, question}, "second start");
  EXPECT_EQ(updates.installer_requests(), 0);
  EXPECT_EQ(updates.manifest_requests(), 2);
}

TEST_F(UpdateFlow, YesDisablesTheStartButtonAndRunsTheWholeUpdate) {
  const std::string body = bytes_of(9000, 'k');
  updates.set_installer(body);
  updates.offer("2.10", upper(FakeUpdates::sha256_hex(body)));
  window.answer_yes = true;
  run_check(updates.manifest_url());
  ASSERT_TRUE(kelo::testing::wait_for([&] { return system.finished() == 1; }));
  window.pump();
  expect_lines(window.events(),
               {"ask Update Available! | A new version of Kelo Driftkeep (v2.10) is available.*",
                "disable start", START, "ui 91 Downloading... (91%) #0d6efd",
                "ui 100 Downloading... (100%) #0d6efd", VERIFYING, INSTALLING},
               "yes");
  expect_lines(system.events(), HANDED_OVER, "yes");
  EXPECT_EQ(system.spawned_body(), body);
}

TEST_F(UpdateFlow, NothingNewerOrNothingUsableOffersNothingQuietly) {
  updates.set_installer("payload");
  for (const char* version : {"2.7", "2.6", "2.8-beta"}) {
    updates.offer(version);
    run_check(updates.manifest_url());
  }
  updates.offer("2.8", "not a digest");
  run_check(updates.manifest_url());
  updates.set_manifest(R"({"version": "2.8", "sha256": ")" + FakeUpdates::sha256_hex("payload") + "\"}");
  run_check(updates.manifest_url());
  EXPECT_TRUE(window.events().empty());
  EXPECT_TRUE(system.events().empty());
  EXPECT_EQ(updates.manifest_requests(), 5);
}

struct CheckFailure {
  const char* name;
  std::function<void(FakeUpdates&)> arrange;
  std::function<std::string(FakeUpdates&)> url;
  std::string console;  // expected line, "*" as in expect_lines
};

TEST_F(UpdateFlow, AFailedCheckPrintsOneLineAndShowsNothing) {
  check_limit = 300ms;
  const kelo::testing::RefusingPort closed;
  auto manifest_url = [](FakeUpdates& u) { return u.manifest_url(); };
  const std::vector<CheckFailure> cases = {
      {"server error", [](FakeUpdates& u) { u.set_manifest_status(500); }, manifest_url,
       "console [update] Version check failed: HTTP 500 from 127.0.0.1"},
      {"invalid JSON",
       [](FakeUpdates& u) {
         u.set_manifest_status(200);
         u.set_manifest("{\"version\": ");
       },
       manifest_url, "console [update] Version check failed: The manifest is not valid JSON*"},
      {"not an object", [](FakeUpdates& u) { u.set_manifest("[\"2.8\"]"); }, manifest_url,
       "console [update] Version check failed: The manifest is not a JSON object"},
      {"too slow",
       [](FakeUpdates& u) {
         u.offer("2.8");
         u.set_manifest_delay(5s);
       },
       manifest_url, "console [update] Version check failed: Timed out*"},
      {"nobody listening", [](FakeUpdates&) {},
       [&closed](FakeUpdates&) { return closed.url() + "/updates/version.json"; },
       "console [update] Version check failed: Could not connect to 127.0.0.1*"},
      {"plain HTTP to the internet", [](FakeUpdates&) {},
       [](FakeUpdates&) { return std::string("http://updates.kelo-driftkeep.example/updates/version.json"); },
       "console [update] Version check failed: Refusing plain HTTP*"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    c.arrange(updates);
    run_check(c.url(updates));
    expected.push_back(c.console);
    expect_lines(system.events(), expected, c.name);
  }
  EXPECT_TRUE(window.events().empty());
}

}  // namespace
