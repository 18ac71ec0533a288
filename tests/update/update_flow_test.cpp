// The updater against the local update server over real HTTP: the check, the question, the download with
// its progress, the digest and package checks (real packages, read by dpkg-deb) and the hand-over to the
// installer, with the window and the system seams recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_google.h"
#include "fake_packagekit.h"
#include "fake_updates.h"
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
  // What ask_yes_no returns. The question is recorded either way, so a test can check its text
  // whatever the answer.
  bool answer_yes = false;
  // Read when the updater asks, not when ui() is called, so a test may set it at any time before
  // the run.
  bool hidden = false;

  // The functions hold a plain pointer to this window, so a copy of the result must not be used
  // after the window is gone. The fixture keeps to this by joining the started threads in
  // TearDown, before its members are destroyed.
  kelo::update::UpdateUi ui() {
    kelo::update::UpdateUi ui;
    // Called from the updater's worker threads. It only stores the function under the lock;
    // nothing reaches the window until the test thread calls pump.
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
    ui.info_box = [this](const std::string& title, const std::string& message) {
      record("info " + title + " | " + message);
    };
    // Answers without recording a line or checking the thread, unlike the operations around it, so
    // asking leaves no trace in events().
    ui.started_hidden = [this] { return hidden; };
    ui.disable_start_button = [this] { record("disable start"); };
    ui.reset_buttons = [this] { record("reset buttons"); };
    return ui;
  }

  // Runs what is queued now, and whatever those functions post in turn, then returns at once when
  // the queue is empty. It does not wait for threads, so a caller must first join the worker or
  // see it finished, or lines posted later are missed.
  void pump() {
    while (true) {
      std::function<void()> fn;
      {
        // The lock ends before fn runs. fn calls UI operations that take the same mutex in record,
        // and it may post again; std::mutex is not recursive, so holding it here would deadlock.
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  // Returns a copy, so the caller can index and compare it without holding the lock.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Also drops functions that were posted but not yet run, so that lines of one case cannot turn
  // up in the next. The answers set by the test, answer_yes and hidden, are kept.
  void reset() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    events_.clear();
  }

 private:
  // A call from another thread is not stopped but marked: the prefix makes the line differ from
  // the expected one, so the test fails and its output names the operation.
  void record(std::string line) {
    // Only the UI thread may touch the window.
    if (std::this_thread::get_id() != ui_thread_) line = "OFF THE UI THREAD: " + line;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }

  // Taken when the window is constructed. Google Test builds the fixture on the thread that runs
  // the test body, so this is the thread that later calls pump.
  std::thread::id ui_thread_ = std::this_thread::get_id();
  // Guards queue_ and events_, which worker threads and the test thread both reach.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> events_;
};

// What the updater did to the rest of the system: the installer it handed the package to, the desktop's
// handler, the release of the instance, the program started, the exit, console lines.
class FakeSystem {
 public:
  // What the fake installer reports back. The default lets an update run to its end; tests set
  // another kind to reach the failure and no-installer paths.
  kelo::update::InstallOutcome outcome{kelo::update::InstallOutcome::Kind::installed, ""};
  // Passed to the updater's percentage callback in this order, before the outcome is returned.
  // Empty means that the installer reports no progress.
  std::vector<int> install_percentages;
  bool desktop_opens = true;
  bool installed_by_package = true;
  // Empty stands for an installed package whose program cannot be found.
  std::optional<fs::path> program = fs::path("/usr/bin/kelo-driftkeep");
  bool start_fails = false;

  // Builds hooks that work inside dir and record instead of acting. All but package_file, which
  // copies dir, point back to this object, so it must outlive each thread that uses them.
  kelo::update::UpdateHooks hooks(const fs::path& dir) {
    kelo::update::UpdateHooks hooks;
    hooks.package_file = [dir](const std::string& version, const std::string& arch) {
      return dir / ("kelo-driftkeep_" + version + "_" + arch + ".deb");
    };
    // Runs on the updater's thread while the package still exists. The file's mode and bytes are
    // taken now because the updater deletes the package after an install, so a test could not read
    // them afterwards.
    hooks.install = [this](const fs::path& package, const std::function<void(int)>& percentage) {
      record("install " + package.filename().string() + " mode " + mode_of(package));
      {
        // Taken only after record has released the same mutex, and given back before the
        // percentages are reported, so no callback runs under the lock.
        std::lock_guard lock(mutex_);
        handed_over_ = kelo::testing::read_file(package);
      }
      for (int pct : install_percentages) percentage(pct);
      return outcome;
    };
    hooks.open_package = [this](const fs::path& package) {
      record("open " + package.filename().string());
      return desktop_opens;
    };
    hooks.installed_by_package = [this] { return installed_by_package; };
    hooks.installed_program = [this] { return program; };
    hooks.release_instance = [this] { record("release instance"); };
    hooks.start_program = [this](const fs::path& path, const std::vector<std::string>& args) {
      std::string line = "start " + path.string();
      for (const auto& a : args) line += " " + a;
      // Recorded before the possible throw, so a start that fails still shows in the events as
      // attempted.
      record(line);
      if (start_fails)
        throw std::runtime_error("Cannot start " + path.string() + ": No such file or directory");
    };
    // Only records: the test process lives on, and control returns to the updater after this call.
    hooks.exit = [this] { record("exit"); };
    // The thread is kept so that join() can wait for it. body is moved into the thread's own
    // function, so it does not depend on the caller's copy.
    hooks.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, body = std::move(body)] {
        body();
        // Counted after body returns. A test that sees the count rise therefore knows that
        // everything body posted is already in the window's queue.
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
  // The bytes of the file handed to the installer, as it read them.
  std::string handed_over() {
    std::lock_guard lock(mutex_);
    return handed_over_;
  }
  int finished() const { return finished_; }

  // Joins first and without the lock: threads still running may record, which needs the mutex, and
  // would otherwise write into the lists just cleared. The settings chosen by a test, such as
  // outcome and program, are not put back.
  void reset() {
    join();
    std::lock_guard lock(mutex_);
    events_.clear();
    handed_over_.clear();
    finished_ = 0;
  }

  // Moves the threads out under the lock and joins them without it. A running body may call
  // record, which needs the mutex, so joining while holding it could wait for ever. A second call
  // finds an empty list and does nothing, which is why TearDown may call it after a test already
  // has.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  static std::string mode_of(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link would show its own mode rather than that of
    // its target.
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char mode[8];
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file with st_mode 0100600 gives "600". At most four octal digits come out, so eight bytes
    // are enough.
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    return mode;
  }
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  // Guards events_, handed_over_ and threads_. finished_ is atomic instead, so that it can be
  // polled without the lock.
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string handed_over_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

// Lines that end in "*" match any line starting with the text before it.
void expect_lines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                  const std::string& context) {
  // With different sizes the loop does not run at all, so expected[i] is never read past its end.
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& want = expected[i];
    // The empty check protects back(). rfind with position 0 can match only at the start, so it is
    // a prefix test: "install *" accepts "install " followed by any file name and mode.
    if (!want.empty() && want.back() == '*')
      same = actual[i].rfind(want.substr(0, want.size() - 1), 0) == 0;
    else
      same = actual[i] == want;
  }
  // Prints the whole actual list, since one missing line shifts the rest. ADD_FAILURE does not end
  // the test, so the checks after it still run.
  if (!same) {
    std::string text;
    for (const auto& line : actual) text += "  " + line + "\n";
    ADD_FAILURE() << context << ": got\n" << text;
  }
}

// Makes a readable pattern that repeats every 61 bytes; from 'A' it runs up to '}'. As 61 does not
// divide 8,192, the blocks start at different letters (the second at 'S'), so blocks swapped or
// written twice would change the content.
std::string bytes_of(std::size_t size, char seed) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>(seed + static_cast<char>(i % 61));
  return out;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, and a plain char can be negative,
  // hence the cast to unsigned char.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The status lines of a run in the form FakeWindow records them: percentage, text, colour. None
// ends in "*", so they are compared in full.
const std::string START = "ui 0 Downloading new Setup... #0d6efd";
const std::string VERIFYING = "ui 100 Verifying integrity... #0dcaf0";
const std::string INSTALLING = "ui 0 ⏳ Installing Update... #ffc107";
const std::string INSTALLED = "ui 100 Update installed. Restarting... #0d6efd";
// The three lines of a general failure: the box, the status line and the buttons given back. The
// "*" leaves the reason open; tests that care about it look at the box line separately.
const std::vector<std::string> STEP9 = {"box Update Error | Update error:\n*",
                                        "ui 0 Update failed. Try again. #dc3545", "reset buttons"};
// The same ending as STEP9 but with the reason spelled out, so another error cannot pass for this
// one.
const std::vector<std::string> NOT_A_PACKAGE = {
    "box Update Error | Update error:\nThe downloaded file is not a "
    "Debian package.",
    "ui 0 Update failed. Try again. #dc3545", "reset buttons"};

// Puts the parts one after another, so that shared sequences can be combined with the lines
// special to a case.
std::vector<std::string> join_lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The progress lines of a download of `size` bytes with a Content-Length: one per 8,192-byte block and one
// for the rest, each the share received so far, truncated.
std::vector<std::string> progress_lines(std::size_t size) {
  std::vector<std::string> lines;
  // Ends through the break once received equals size. For 20,000 bytes it goes through 8,192,
  // 16,384 and 20,000, giving 40, 81 and 100 percent (40.96 and 81.92 are cut, not rounded). For
  // exactly 16,384 it gives 50 and 100, without an extra line for an empty rest. size must be
  // above zero, as the share would otherwise be 0/0.
  for (std::size_t received = 8192;; received += 8192) {
    if (received > size) received = size;
    int pct = static_cast<int>(static_cast<double>(received) / static_cast<double>(size) * 100.0);
    lines.push_back("ui " + std::to_string(pct) + " Downloading... (" + std::to_string(pct) + "%) #0d6efd");
    if (received == size) break;
  }
  return lines;
}

// Bytes gzip cannot shrink, so that a package holding them is about as large.
std::string noise(std::size_t size, unsigned seed) {
  // A linear congruential generator: unsigned arithmetic wraps by definition, so one seed gives
  // the same bytes on each run. Bits 16 to 23 are used because the lowest bits of such a generator
  // repeat after a short period.
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += static_cast<char>(seed >> 16);
  }
  return out;
}

// Which digest is offered with the body: its own as sha256_hex writes it, its own in capitals, or
// a well-formed one that belongs to different bytes.
enum class Digest { own, own_upper, of_other_body };

// One download through run_case: what the server sends, how it announces the length, and what the
// window and the system must have seen afterwards.
struct DownloadCase {
  const char* name;
  std::string body;
  Length length;
  Digest digest;
  std::vector<std::string> window;  // lines the window saw, in order
  // True expects install, release, start and exit with exactly body as the package; false expects
  // that the system was not touched at all. In both cases the package file must be gone.
  bool handed_over;
  // When false, `window` holds only the first line and the failure's lines; what comes between depends on
  // how the bytes arrive, and must hold no verification.
  bool exact = true;
};

// Gives each test its own folder, server, window and system. Tests arrange the server, call
// run_download or run_check, then compare the recorded lines. Member order matters: updates is
// built on google, so google is declared before it, and dir comes first so that it is destroyed
// last.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    google.start();
    // Must be set before make_deb, which writes it into the package. The 20,000 bytes of noise
    // keep the package larger than two blocks, so a download with a known length reports progress
    // several times.
    arch = kelo::fake::machine_architecture();
    package = kelo::fake::make_deb(
        {"kelo-driftkeep", "2.8-1", arch, {{"usr/bin/kelo-driftkeep", noise(20000, 7), true}}}, dir.path());
  }
  void TearDown() override {
    // Started threads may still use the window, the system and the server, so they are waited for
    // before anything is shut down.
    system.join();
    // One test leaves a delay of five seconds behind; it is cleared before the server is stopped.
    updates.set_manifest_delay(0ms);
    google.stop();
  }

  // Must build the same name as the package_file hook, or the checks for a file left behind would
  // look in the wrong place.
  fs::path package_path(const std::string& version = "2.8") const {
    return dir / ("kelo-driftkeep_" + version + "_" + arch + ".deb");
  }

  kelo::update::Offer offer_of(const std::string& url, const std::string& digest,
                               const std::string& version = "2.8") {
    return {version, url, digest, std::nullopt};
  }

  // perform_update on a worker thread, then the UI thread runs what it posted.
  void run_download(const kelo::update::Offer& offer) {
    auto ui = window.ui();
    auto hooks = system.hooks(dir.path());
    // The worker is joined before the queue is pumped, so perform_update must not wait for an
    // answer from the UI thread: the join would never return. The join also keeps ui, hooks and
    // offer alive for as long as the worker refers to them.
    std::thread worker([&] { kelo::update::perform_update(ui, hooks, offer); });
    worker.join();
    window.pump();
  }
  void run_download(const std::string& url, const std::string& digest) {
    run_download(offer_of(url, digest));
  }

  // Runs the check on a worker and then, in pump, the question it posted. After a Yes the download
  // goes on in a thread made by start_thread, which this does not wait for: the caller must join
  // or wait for it and pump again to see its lines.
  void run_check(const std::string& url) {
    auto ui = window.ui();
    auto hooks = system.hooks(dir.path());
    hooks.check_time_limit = check_limit;
    std::thread worker([&] { kelo::update::check_for_updates(ui, hooks, url); });
    worker.join();
    window.pump();
  }

  // The package served and handed over as it is: the lines of a whole good update up to the install.
  std::vector<std::string> served_and_checked(const std::string& body) {
    // Fits only a body that is not empty and is served with a Content-Length. Without one the
    // progress lines are replaced by a single "Download finished!".
    return join_lines({{START}, progress_lines(body.size()), {VERIFYING, INSTALLING}});
  }

  void run_case(const DownloadCase& c) {
    SCOPED_TRACE(c.name);
    window.reset();
    system.reset();
    // Removes what an earlier case may have left, so that the check for a remaining file below
    // speaks only about this one.
    fs::remove(package_path());
    updates.set_installer(c.body, c.length);
    // Computed from the whole body even when the server sends less or more of it, so a case with a
    // wrong length fails because of the transfer and not because of a badly chosen digest.
    std::string digest = FakeUpdates::sha256_hex(c.body);
    if (c.digest == Digest::own_upper) digest = upper(digest);
    // One byte more gives a valid digest of other content: the format passes and only the
    // comparison can fail.
    if (c.digest == Digest::of_other_body) digest = FakeUpdates::sha256_hex(c.body + "x");

    run_download(updates.installer_url(), digest);

    auto lines = window.events();
    if (c.exact) {
      expect_lines(lines, c.window, c.name);
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), VERIFYING), 0) << c.name;
      // Fatal, because the iterator arithmetic below would step before the start of a shorter
      // list.
      ASSERT_GE(lines.size(), c.window.size());
      // Keeps the first line and as many last lines as the case expects. For START followed by
      // STEP9, four lines, that is the first line and the last three; the progress lines between
      // them are left out of the comparison.
      std::vector<std::string> frame = {lines.front()};
      frame.insert(frame.end(), lines.end() - static_cast<long>(c.window.size() - 1), lines.end());
      expect_lines(frame, c.window, c.name);
    }
    if (c.handed_over) {
      // Mode 600 lets only the owner read and write the package. The order matters too: the
      // instance is released before the new program starts, and the exit comes last.
      expect_lines(system.events(),
                   {"install " + package_path().filename().string() + " mode 600", "release instance",
                    "start /usr/bin/kelo-driftkeep", "exit"},
                   c.name);
      EXPECT_EQ(system.handed_over(), c.body);
      EXPECT_FALSE(fs::exists(package_path())) << "the installed package file stayed";
    } else {
      EXPECT_TRUE(system.events().empty());
      EXPECT_FALSE(fs::exists(package_path())) << "a download that failed its checks stayed";
    }
  }

  kelo::testing::TempDir dir;
  FakeGoogle google;
  FakeUpdates updates{google};
  FakeWindow window;
  FakeSystem system;
  // Passed to the hooks by run_check. It is generous by default so that a slow machine does not
  // fail a good check; the test of failing checks shortens it.
  std::chrono::milliseconds check_limit{10000};
  std::string arch;
  // The bytes of a valid package of version 2.8-1 for this machine, ready to be served.
  std::string package;
};

TEST_F(UpdateFlow, DownloadsInBlocksVerifiesAndHandsOverOrFailsCleanly) {
  const std::string body = bytes_of(20000, 'A');  // blocks end at 8,192 (40%), 16,384 (81%), 20,000 (100%)
  // Without a Content-Length no share can be worked out, so one line at 100 percent stands in for
  // the progress. An empty body reports no progress at all; its digest matches, and only the
  // package check stops it. The cut-short body ends after 10,000 of 20,000 bytes, hence 40 percent
  // after the first block and 50 after the rest, and then fails without being verified.
  const std::vector<DownloadCase> cases = {
      {"Content-Length, upper-case digest", package, Length::present, Digest::own_upper,
       join_lines({served_and_checked(package), {INSTALLED}}), true},
      {"no Content-Length",
       package,
       Length::absent,
       Digest::own,
       {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING, INSTALLED},
       true},
      {"Content-Length, not a package", body, Length::present, Digest::own,
       join_lines({{START, "ui 40 Downloading... (40%) #0d6efd", "ui 81 Downloading... (81%) #0d6efd",
                    "ui 100 Downloading... (100%) #0d6efd", VERIFYING},
                   NOT_A_PACKAGE}),
       false},
      {"Content-Length 0, empty body", "", Length::zero, Digest::own,
       join_lines({{START, VERIFYING}, NOT_A_PACKAGE}), false},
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
  // exact stays true here: with an announced length of 0 no progress line may come between the
  // start and the failure.
  run_case({"Content-Length 0, non-empty body", body, Length::zero, Digest::own, join_lines({{START}, STEP9}),
            false});
  // Not exact: how many blocks are reported before the surplus is noticed depends on how the bytes
  // arrive.
  run_case({"body longer than Content-Length", body, Length::longer, Digest::own,
            join_lines({{START}, STEP9}), false, false});
}

TEST_F(UpdateFlow, AMissingPackageFailsWithTheServersAnswerAndGivesTheButtonsBack) {
  updates.set_installer("x");
  updates.set_installer_status(404);
  // The digest is the right one for the served body, so only the status 404 can make this fail.
  run_download(updates.installer_url(), FakeUpdates::sha256_hex("x"));
  expect_lines(window.events(), join_lines({{START}, STEP9}), "404");
  // STEP9 accepts any reason, so the box is compared in full here: it must give the status and the
  // host.
  EXPECT_EQ(window.events()[1], "box Update Error | Update error:\nHTTP 404 from 127.0.0.1");
  EXPECT_TRUE(system.events().empty());
}

TEST_F(UpdateFlow, RelativeRedirectsAreFollowedToThePackage) {
  updates.set_installer(package, Length::absent);
  // Hops that resolve to the package only when read as RFC 3986 says.
  updates.set_redirect("/hops/a/b/c", "../../../downloads/kelo-driftkeep.deb");
  // A reference made of a query alone keeps the path and replaces the old query, so this leads to
  // /hops/pick?channel=stable, which has its own redirect on the next line.
  updates.set_redirect("/hops/pick?channel=beta", "?channel=stable");
  updates.set_redirect("/hops/pick?channel=stable", FakeUpdates::INSTALLER_PATH);
  // The last segment and the query of the base are dropped first: "./z?from=2" seen from
  // /hops/x/y?from=1 becomes /hops/x/z?from=2.
  updates.set_redirect("/hops/x/y?from=1", "./z?from=2");
  // From the folder /hops/x/ two steps up reach the root, which gives /hops/a/b/c. The fragment is
  // not part of an HTTP request, so the server sees the plain path and the chain goes on with the
  // first hop above.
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
    // The server's count runs on through the loop, so each case compares with its own starting
    // value: the package must be fetched exactly once per chain.
    const int installer_requests = updates.installer_requests();
    run_download(url, FakeUpdates::sha256_hex(package));
    expect_lines(window.events(),
                 {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING, INSTALLED}, name);
    EXPECT_EQ(system.handed_over(), package);
    EXPECT_EQ(updates.installer_requests(), installer_requests + 1);
  }
}

TEST_F(UpdateFlow, BothDownloadsIdentifyAsABrowser) {
  // Not a real package, so the update fails after the download. That does not matter here, as only
  // the two requests are examined.
  updates.set_installer("payload");
  updates.offer("2.8");
  window.answer_yes = true;
  run_check(updates.manifest_url());
  // The download was started by the Yes inside run_check and runs on its own thread; it has to end
  // before the request log is read.
  system.join();
  window.pump();
  auto log = google.request_log();
  // Fatal, since the lines below index the log. Exactly two also rules out a repeated request.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, FakeUpdates::MANIFEST_PATH);
  EXPECT_EQ(log[1].path, FakeUpdates::INSTALLER_PATH);
  for (const auto& request : log) EXPECT_EQ(request.headers.at("user-agent"), "Mozilla/5.0");
}

TEST_F(UpdateFlow, AnUnwritableFolderFailsBeforeAnythingIsFetched) {
  updates.set_installer("x");
  auto ui = window.ui();
  // The folder does not exist, so the package file cannot be created in it.
  auto hooks = system.hooks(dir / "no such folder");
  std::thread([&] {
    kelo::update::perform_update(ui, hooks, offer_of(updates.installer_url(), FakeUpdates::sha256_hex("x")));
  }).join();
  window.pump();
  expect_lines(window.events(), join_lines({{START}, STEP9}), "unwritable");
  EXPECT_NE(window.events()[1].find("No such file or directory"), std::string::npos) << window.events()[1];
  // No request at all shows that the file is created before the server is asked.
  EXPECT_EQ(updates.installer_requests(), 0);
}

struct PackageCase {
  const char* name;
  kelo::fake::DebContents contents;  // architecture "" means this machine's
  std::string offered;
  std::string error;  // "" when the package is accepted
};

// The package must be this program's, of the offered version and for this machine; anything else is
// deleted unused with a clear reason. The digest matches in every case: the server offered the wrong file.
TEST_F(UpdateFlow, OnlyThisProgramsPackageOfTheOfferedVersionForThisMachineIsHandedOver) {
  const std::string other = kelo::fake::other_architecture();
  const kelo::fake::DebFile program{"usr/bin/kelo-driftkeep", "#!/bin/sh\n", true};
  // Only the middle part of a Debian version is compared with the offer: "1:2.8-3" is epoch 1,
  // version 2.8, revision 3, and so matches 2.8. A newer version is refused just like an older
  // one. The name must match as a whole: "kelo-driftkeep-tools" begins with the right name and is
  // still refused.
  const std::vector<PackageCase> cases = {
      {"this package", {"kelo-driftkeep", "2.8-1", "", {program}}, "2.8", ""},
      {"an epoch and another revision", {"kelo-driftkeep", "1:2.8-3", "", {program}}, "2.8", ""},
      {"no revision", {"kelo-driftkeep", "2.8", "", {program}}, "2.8", ""},
      {"another package's name",
       {"kelo-driftkeep-tools", "2.8-1", "", {program}},
       "2.8",
       "The downloaded package is \"kelo-driftkeep-tools\", not kelo-driftkeep."},
      {"another version",
       {"kelo-driftkeep", "2.9-1", "", {program}},
       "2.8",
       "The downloaded package is version 2.9-1, not the offered 2.8."},
      {"an older version",
       {"kelo-driftkeep", "2.7-1", "", {program}},
       "2.8",
       "The downloaded package is version 2.7-1, not the offered 2.8."},
      {"another architecture",
       {"kelo-driftkeep", "2.8-1", other, {program}},
       "2.8",
       "The downloaded package is made for " + other + "; this computer is " + arch + "."},
      {"for every architecture",
       {"kelo-driftkeep", "2.8-1", "all", {program}},
       "2.8",
       "The downloaded package is made for all; this computer is " + arch + "."},
  };
  // Copied, not referenced, because the empty architecture is filled in below and the list is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    system.reset();
    if (c.contents.architecture.empty()) c.contents.architecture = arch;
    // The packages differ in size from case to case, so the expected progress is worked out from
    // the bytes built here.
    const std::string deb = kelo::fake::make_deb(c.contents, dir.path());
    updates.set_installer(deb);
    run_download(updates.installer_url(), FakeUpdates::sha256_hex(deb));
    if (c.error.empty()) {
      expect_lines(window.events(), join_lines({served_and_checked(deb), {INSTALLED}}), c.name);
      EXPECT_EQ(system.handed_over(), deb);
    } else {
      expect_lines(window.events(),
                   join_lines({{START},
                               progress_lines(deb.size()),
                               {VERIFYING},
                               {"box Update Error | Update error:\n" + c.error},
                               {"ui 0 Update failed. Try again. #dc3545", "reset buttons"}}),
                   c.name);
      EXPECT_TRUE(system.events().empty()) << "handed to the installer";
    }
    // Holds on both paths: an accepted package is removed after the install, a refused one as soon
    // as its check fails.
    EXPECT_FALSE(fs::exists(package_path()));
  }
}

// The download's name in the application folder: a file left from before is replaced, while a symbolic
// link (or anything else that is not a plain file) there is never followed nor removed.
TEST_F(UpdateFlow, TheDownloadIsANewFileAndALinkAtItsNameIsNeverFollowed) {
  updates.set_installer(package);
  kelo::testing::write_file(package_path(), "an older, half-written download");
  // The old file is readable by others. The new one must arrive with mode 600, which shows that
  // the old file was replaced and not just overwritten with its mode kept.
  fs::permissions(package_path(), fs::perms(0644), fs::perm_options::replace);
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  EXPECT_EQ(system.handed_over(), package);
  expect_lines(system.events(),
               {"install " + package_path().filename().string() + " mode 600", "release instance",
                "start /usr/bin/kelo-driftkeep", "exit"},
               "stale file");

  const fs::path target = dir / "target-of-the-link";
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "a link" : "a folder");
    window.reset();
    system.reset();
    // The second round finds the link of the first. remove_all removes the link itself and leaves
    // its target alone.
    fs::remove_all(package_path());
    if (as_link) {
      kelo::testing::write_file(target, "not to be touched");
      fs::create_symlink(target, package_path());
    } else {
      // Left empty on purpose of the check below: fs::remove would delete an empty folder without
      // an error, so its survival shows that no removal took place.
      fs::create_directory(package_path());
    }
    run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
    expect_lines(
        window.events(),
        join_lines({{START},
                    {"box Update Error | Update error:\n" + package_path().string() +
                     " is in the way: it is not a regular file (a symbolic link or a folder). Remove it, "
                     "then try again."},
                    {"ui 0 Update failed. Try again. #dc3545", "reset buttons"}}),
        "in the way");
    EXPECT_TRUE(system.events().empty());
    if (as_link) {
      // Both halves are needed: the link must still be there, and nothing may have been written
      // through it.
      EXPECT_TRUE(fs::is_symlink(package_path()));
      EXPECT_EQ(kelo::testing::read_file(target), "not to be touched");
    } else {
      EXPECT_TRUE(fs::is_directory(package_path()));
    }
  }
  // The one request belongs to the stale-file download at the top; the link and the folder stopped
  // their runs before the server was asked.
  EXPECT_EQ(updates.installer_requests(), 1) << "fetched although the file could not be made";
}

TEST_F(UpdateFlow, TheInstallersPercentagesReachTheStatusLine) {
  updates.set_installer(package, Length::absent);
  // These must appear between the first installing line at 0 percent and the final "Update
  // installed" line, in the same order.
  system.install_percentages = {5, 40, 100};
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  expect_lines(window.events(),
               {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING,
                "ui 5 ⏳ Installing Update... #ffc107", "ui 40 ⏳ Installing Update... #ffc107",
                "ui 100 ⏳ Installing Update... #ffc107", INSTALLED},
               "percentages");
}

TEST_F(UpdateFlow, AStartHiddenStaysHiddenInTheInstalledVersion) {
  updates.set_installer(package, Length::absent);
  // The new program must then be started with --silent; the other tests expect the same start
  // without an argument.
  window.hidden = true;
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  expect_lines(system.events(),
               {"install *", "release instance", "start /usr/bin/kelo-driftkeep --silent", "exit"}, "hidden");
}

struct OutcomeCase {
  const char* name;
  kelo::update::InstallOutcome outcome;
  std::string box;  // the box's text after "Update error:\n"
};

TEST_F(UpdateFlow, AFailedOrCancelledInstallSaysWhyAndTheProgramGoesOn) {
  using Kind = kelo::update::InstallOutcome::Kind;
  const std::vector<OutcomeCase> cases = {
      {"not authorised",
       {Kind::failed, "The installation was not authorised: the password was not given or not accepted."},
       "The installation was not authorised: the password was not given or not accepted."},
      {"cancelled", {Kind::cancelled, "The installation was cancelled."}, "The installation was cancelled."},
  };
  // The server's answer is the same for each case; only the installer's outcome changes.
  updates.set_installer(package, Length::absent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    system.reset();
    system.outcome = c.outcome;
    run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
    expect_lines(window.events(),
                 {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING,
                  "box Update Error | Update error:\n" + c.box, "ui 0 Update failed. Try again. #dc3545",
                  "reset buttons"},
                 c.name);
    // Nothing after the install: the instance is not released, no program is started and there is
    // no exit, so the running program carries on.
    expect_lines(system.events(), {"install *"}, c.name);
    EXPECT_FALSE(fs::exists(package_path()));
  }
}

TEST_F(UpdateFlow, AnInstalledVersionThatCannotBeFoundOrStartedIsReported) {
  updates.set_installer(package, Length::absent);
  // Empties the optional: the install succeeds, but no program is found. The window then does not
  // announce a restart, and the instance is not released.
  system.program.reset();
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  expect_lines(
      window.events(),
      {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING,
       "box Update Error | Update error:\nThe update was installed, but the package's program was not "
       "found. Start Kelo Driftkeep from the menu to use it.",
       "ui 0 Update failed. Try again. #dc3545", "reset buttons"},
      "no program");
  expect_lines(system.events(), {"install *"}, "no program");

  window.reset();
  system.reset();
  // Set again because FakeSystem::reset clears only what was recorded, not the settings made by a
  // test.
  system.program = "/usr/bin/kelo-driftkeep";
  system.start_fails = true;
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  // Here the restart is announced before the start fails, so INSTALLED comes ahead of the box. The
  // status line also differs from a failed update, because the new version is in place.
  expect_lines(
      window.events(),
      {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING, INSTALLED,
       "box Update Error | The update was installed, but the new version could not be started: Cannot "
       "start /usr/bin/kelo-driftkeep: No such file or directory\n\nStart Kelo Driftkeep again to use "
       "it.",
       "ui 0 Update installed; start the program again. #ffc107", "reset buttons"},
      "start fails");
  // The instance was already released when the start failed, but there is no exit: the old program
  // stays open to show the box.
  expect_lines(system.events(), {"install *", "release instance", "start /usr/bin/kelo-driftkeep"},
               "start fails");
}

// Without PackageKit the package goes to the desktop's handler for Debian packages; without one, a box
// says where it is and what to type. The program goes on either way and keeps the file for the user.
TEST_F(UpdateFlow, WithoutPackageKitTheDesktopOpensThePackageOrTheBoxSaysWhatToType) {
  updates.set_installer(package, Length::absent);
  system.outcome = {kelo::update::InstallOutcome::Kind::no_installer, "no PackageKit"};
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  const std::string name = package_path().filename().string();
  expect_lines(window.events(),
               {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING,
                "ui 100 Update opened in your software installer. #0d6efd", "reset buttons"},
               "handler");
  expect_lines(system.events(), {"install " + name + " mode 600", "open " + name}, "handler");
  // The file must remain, complete, because the desktop's installer still has to read it after the
  // updater is done.
  EXPECT_EQ(kelo::testing::read_file(package_path()), package);

  window.reset();
  system.reset();
  system.desktop_opens = false;
  // The package kept by the first half still lies at this name, so this run also replaces a
  // finished download.
  run_download(updates.installer_url(), FakeUpdates::sha256_hex(package));
  // The box gives the full path and then the commands, with the folder and the file name apart, as
  // apt needs the "./" to take the argument for a local file.
  expect_lines(
      window.events(),
      {START, "ui 100 Download finished! #0d6efd", VERIFYING, INSTALLING,
       "info Update Downloaded | No software installer answered on this system, so the update was not "
       "installed. It was downloaded to:\n\n" +
           package_path().string() + "\n\nTo install it, run in a terminal:\n\ncd " + dir.path().string() +
           "\nsudo apt install ./" + name,
       "ui 0 Update downloaded; install it by hand. #ffc107", "reset buttons"},
      "no handler");
  EXPECT_TRUE(fs::exists(package_path()));
}

TEST_F(UpdateFlow, CheckAsksAboutANewerVersionAndNoDownloadsNothing) {
  updates.set_installer("payload");
  updates.offer("2.8");
  window.answer_yes = false;
  run_check(updates.manifest_url());
  // Compared in full: without a size in the manifest and with a copy installed by the package,
  // neither the size line nor the paragraph about a source build may appear.
  const std::string question =
      "ask Update Available! | A new version of Kelo Driftkeep (v2.8) is available.\n\nThe new version will "
      "be "
      "installed with your system's software installer; you may be asked for your password.\n\nWould you "
      "like to update now?";
  expect_lines(window.events(), {question}, "first start");
  EXPECT_TRUE(system.events().empty());

  // The next start asks again; nothing was downloaded in between.
  run_check(updates.manifest_url());
  // The window is not reset in between, so both questions are listed.
  expect_lines(window.events(), {question, question}, "second start");
  EXPECT_EQ(updates.installer_requests(), 0);
  EXPECT_EQ(updates.manifest_requests(), 2);
}

// A copy built from source (dpkg says no package owns it) says so, and that Yes brings in the package;
// the manifest's size is shown when it gives one.
TEST_F(UpdateFlow, TheQuestionShowsTheSizeAndWhenThisCopyWasBuiltFromSource) {
  updates.set_installer("payload");
  updates.offer("2.8");
  // Shown in units of 1,000,000 bytes with one decimal: 3.456789 becomes 3.5. Units of 1,048,576
  // would give 3.3.
  updates.set_offered_size(3456789);
  system.installed_by_package = false;
  run_check(updates.manifest_url());
  expect_lines(
      window.events(),
      {"ask Update Available! | A new version of Kelo Driftkeep (v2.8) is available.\n\nDownload size: "
       "3.5 MB\nThe new version will be installed with your system's software installer; you may be "
       "asked for your password.\n\nThis copy of Kelo Driftkeep was built from source. Yes installs the "
       "package kelo-driftkeep, whose program then starts at logon in its place.\n\nWould you like to "
       "update now?"},
      "from source");
}

TEST_F(UpdateFlow, YesDisablesTheStartButtonAndRunsTheWholeUpdate) {
  updates.set_installer(package);
  // The manifest carries the digest in capitals, so the whole path from the check to the
  // comparison must ignore case.
  updates.offer("2.8", upper(FakeUpdates::sha256_hex(package)));
  window.answer_yes = true;
  run_check(updates.manifest_url());
  // run_check returns while the update is still running on its own thread. Once that thread is
  // counted as finished, its lines are all queued and the single pump below sees the complete run.
  ASSERT_TRUE(kelo::testing::wait_for([&] { return system.finished() == 1; }));
  window.pump();
  expect_lines(window.events(),
               join_lines({{"ask Update Available! | A new version of Kelo Driftkeep (v2.8) is available.*",
                            "disable start"},
                           served_and_checked(package),
                           {INSTALLED}}),
               "yes");
  expect_lines(system.events(),
               {"install " + package_path().filename().string() + " mode 600", "release instance",
                "start /usr/bin/kelo-driftkeep", "exit"},
               "yes");
  EXPECT_EQ(system.handed_over(), package);
}

TEST_F(UpdateFlow, NothingNewerOrNothingUsableOffersNothingQuietly) {
  updates.set_installer("payload");
  // None of these may count as newer than the running version, including the one with a suffix
  // after 2.8.
  for (const char* version : {"2.7", "2.6", "2.8-beta"}) {
    updates.offer(version);
    run_check(updates.manifest_url());
  }
  updates.offer("2.8", "not a digest");
  run_check(updates.manifest_url());
  // A newer version and a valid digest, but no address to download from, so there is nothing to
  // offer.
  updates.set_manifest(R"({"version": "2.8", "sha256": ")" + FakeUpdates::sha256_hex("payload") + "\"}");
  run_check(updates.manifest_url());
  EXPECT_TRUE(window.events().empty());
  // Console lines are recorded here too, so an empty list means that not even a message was
  // printed.
  EXPECT_TRUE(system.events().empty());
  // Three versions and two unusable manifests: each was really fetched and then turned down, not
  // skipped.
  EXPECT_EQ(updates.manifest_requests(), 5);
}

TEST_F(UpdateFlow, NoUpdateAddressMeansNoCheckAndNoWord) {
  // A newer version is on offer, so silence can only come from the empty address.
  updates.offer("2.8");
  run_check("");
  EXPECT_TRUE(window.events().empty());
  EXPECT_TRUE(system.events().empty());
  EXPECT_EQ(updates.manifest_requests(), 0);
}

struct CheckFailure {
  const char* name;
  // Changes the shared server just before the check. What it sets stays for the following cases,
  // so the order of the list matters.
  std::function<void(FakeUpdates&)> arrange;
  // A function, because the address depends on the server or port of the running test; one case
  // does not use the server at all.
  std::function<std::string(FakeUpdates&)> url;
  std::string console;  // expected line, "*" as in expect_lines
};

TEST_F(UpdateFlow, AFailedCheckPrintsOneLineAndShowsNothing) {
  // Far below the five seconds of the slow case, so that check ends by its time limit without
  // holding up the test.
  check_limit = 300ms;
  // Declared before the cases because one of them refers to it; its address must refuse
  // connections until the loop is over.
  const kelo::testing::RefusingPort closed;
  auto manifest_url = [](FakeUpdates& u) { return u.manifest_url(); };
  const std::vector<CheckFailure> cases = {
      {"server error", [](FakeUpdates& u) { u.set_manifest_status(500); }, manifest_url,
       "console [update] Version check failed: HTTP 500 from 127.0.0.1"},
      {"invalid JSON",
       [](FakeUpdates& u) {
         // Undoes the 500 of the case before; otherwise the status would fail the check before the
         // JSON is read.
         u.set_manifest_status(200);
         u.set_manifest("{\"version\": ");
       },
       manifest_url, "console [update] Version check failed: The manifest is not valid JSON*"},
      {"not an object", [](FakeUpdates& u) { u.set_manifest("[\"2.8\"]"); }, manifest_url,
       "console [update] Version check failed: The manifest is not a JSON object"},
      {"too slow",
       [](FakeUpdates& u) {
         // Puts a good manifest back in place of the array, so only the delay can make this check
         // fail.
         u.offer("2.8");
         u.set_manifest_delay(5s);
       },
       manifest_url, "console [update] Version check failed: Timed out*"},
      {"nobody listening", [](FakeUpdates&) {},
       [&closed](FakeUpdates&) { return closed.url() + "/updates/version.json"; },
       "console [update] Version check failed: Could not connect to 127.0.0.1*"},
      {"plain HTTP to the internet", [](FakeUpdates&) {},
       [](FakeUpdates&) { return std::string("http://updates.example.org/updates/version.json"); },
       "console [update] Version check failed: Refusing plain HTTP*"},
  };
  // The system is not reset between the cases, so its list grows by one line each time. Comparing
  // the whole list shows that each failure prints exactly one line and that no earlier one reports
  // again late.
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
