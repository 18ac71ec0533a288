// The real program killed in the middle of a big file: the next start asks Drive how far the upload got,
// sends only the rest, and the file ends up on Drive once and byte-exact.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "account/account.h"
#include "child_process.h"
#include "drive/drive_client.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "store/store.h"
#include "test_support.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* TOKEN = "ya29.resume-e2e-token";
constexpr std::uint64_t CHUNK = drive::UPLOAD_CHUNK_SIZE;
// Large enough that four confirmed chunks still leave a good part to send; the test asserts that
// the kill came before the end.
constexpr std::uint64_t SIZE = 64ull * 1024 * 1024;
const std::time_t MARCH_5 = 1772712000;  // 2026-03-05 12:00 UTC
// The month and day folders follow from the file's modification time, MARCH_5, read in UTC, so
// this path, MARCH_5 and the TZ given in start() must change together.
const std::string ON_DRIVE = "Kelo_Driftkeep_Backups/March 2026/05.03.2026/video.mp4";

class ResumeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no DISPLAY: the program needs an X server (Xvfb)";
    google.tokens().add(TOKEN, 1h);
    google.start();
    std::filesystem::create_directories(app_dir);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(dir / "config");
    write_file(app_dir / "kelo_settings.json",
               store::dump_json(store::Json{{"folder_path", folder.string()}, {"sync_interval", 3600}}));
    account::CredentialRecord record;
    record.token = TOKEN;
    record.refresh_token = "1//resume-e2e-refresh";
    record.token_uri = google.base_url() + "/token";
    record.client_id = "resume-e2e.apps.googleusercontent.com";
    record.client_secret = "resume-e2e-secret";
    record.scopes = account::SCOPES;
    record.expiry = std::chrono::time_point_cast<std::chrono::microseconds>(account::Clock::now()) + 1h;
    write_file(app_dir / "token.json", account::record_to_json(record).dump());

    content.resize(SIZE);
    // A fixed seed gives the same bytes in every test run; the first step yields x = 87628868,
    // whose top byte is 5. With bytes that vary along the file, a chunk stored at the wrong offset
    // shows up in the final comparison, which a constant fill would hide.
    std::uint32_t x = 12345;
    for (auto& c : content) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    write_file(folder / "video.mp4", content);
    timespec times[2] = {{MARCH_5, 0}, {MARCH_5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder / "video.mp4").c_str(), times, 0), 0);
  }
  void TearDown() override {
    // Ends the program before its output is read.
    program.reset();
    if (HasFailure()) std::printf("program output:\n%s\n", output().c_str());
  }

  void start() {
    program = std::make_unique<Child>(
        std::vector<std::string>{std::string(KELO_BINARY_DIR) + "/kelo-driftkeep", "--silent"},
        Environment{
            {"APPDATA", (dir / "appdata").string()},
            {"HOME", dir.path().string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"TZ", "UTC"},
            {"KELO_DRIVE_API_ROOT", google.base_url()},
            {"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"},
            {"KELO_UPDATE_URL", no_updates.url() + "/version.json"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"BROWSER", std::nullopt},
        },
        dir / ("output" + std::to_string(++starts) + ".txt"));
  }
  bool running() { return program && !program->status(); }
  std::string output() {
    std::string all;
    for (int i = 1; i <= starts; ++i) {
      try {
        all += read_file(dir / ("output" + std::to_string(i) + ".txt"));
      } catch (const std::exception&) {
      }
    }
    return all;
  }
  bool in_history() {
    try {
      return store::Json::parse(read_file(app_dir / "sync_history.json"))
          .contains((folder / "video.mp4").string());
    } catch (const std::exception&) {
      return false;
    }
  }

  // Declared before the paths built from it, and google before drive, which takes it; program
  // comes after them all, so it is destroyed first.
  TempDir dir;
  std::filesystem::path app_dir = dir / "appdata" / "Kelo_Driftkeep";
  std::filesystem::path folder = dir / "Videos";
  std::string content;
  fake::FakeGoogle google;
  fake::FakeDrive drive{google};
  RefusingPort no_updates;
  std::unique_ptr<Child> program;
  int starts = 0;
};

TEST_F(ResumeEndToEnd, KilledAfterFourChunksTheNextStartSendsOnlyTheRest) {
  // Each chunk takes a while at Drive, so the kill lands in the middle of the file.
  fake::Fault slow;
  slow.method = "PUT";
  slow.path_prefix = "/upload/";
  slow.delay = 200ms;
  slow.times = 1000;
  google.add_fault(slow);
  start();
  // Also stops waiting when the program dies, which the next assertion tells apart from success.
  ASSERT_TRUE(wait_for([&] { return drive.open_session_bytes() >= 4 * CHUNK || !running(); }, 60s));
  ASSERT_TRUE(running()) << "the program ended";
  // SIGKILL cannot be caught, so the resume record checked below must have been written while the
  // upload was running.
  program->kill_group(SIGKILL);
  ASSERT_TRUE(program->wait_exit(10s));
  const std::uint64_t confirmed = drive.open_session_bytes();
  ASSERT_LT(confirmed, SIZE);
  struct stat st {};
  ASSERT_EQ(::stat((app_dir / "upload_resume.json").c_str(), &st), 0) << "no resume record";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(drive.file_count(), 0u);

  google.clear_faults();
  // From here on the log holds only the second start's requests, which the counts below rely on.
  google.clear_request_log();
  start();
  ASSERT_TRUE(wait_for([&] { return in_history() || !running(); }, 60s));
  ASSERT_TRUE(running()) << "the program ended";

  std::uint64_t sent = 0;
  std::size_t status_queries = 0, session_starts = 0;
  for (const auto& r : google.request_log()) {
    if (r.path.rfind("/upload/", 0) != 0) continue;
    if (r.method == "PUT") sent += r.body_size;
    if (r.method == "PUT" && r.headers.count("content-range") &&
        r.headers.at("content-range") == "bytes */" + std::to_string(SIZE))
      ++status_queries;
    if (r.method == "POST" || r.method == "PATCH") ++session_starts;
  }
  std::printf("confirmed at the kill: %llu of %llu bytes (%llu chunks); sent after the restart: %llu bytes\n",
              static_cast<unsigned long long>(confirmed), static_cast<unsigned long long>(SIZE),
              static_cast<unsigned long long>(confirmed / CHUNK), static_cast<unsigned long long>(sent));
  // One chunk of slack is allowed. With exactly four chunks confirmed the limit is SIZE minus
  // three chunks, so sending the whole file again would fail.
  EXPECT_LE(sent, SIZE - confirmed + CHUNK);
  EXPECT_EQ(status_queries, 1u);
  // Zero means that the first run's session was continued, not replaced by a new one.
  EXPECT_EQ(session_starts, 0u);
  EXPECT_EQ(drive.file_count(), 1u);
  const auto stored = drive.content_at(ON_DRIVE);
  ASSERT_TRUE(stored);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 64 MiB strings.
  EXPECT_TRUE(*stored == content) << "the file on Drive differs from the local one";
  EXPECT_FALSE(std::filesystem::exists(app_dir / "upload_resume.json"));
  // Searches the output of both starts.
  EXPECT_EQ(output().find("upload_id"), std::string::npos) << "the session address was printed";
  EXPECT_EQ(output().find("[sync] Error"), std::string::npos);
}

}  // namespace
}  // namespace kelo::testing
