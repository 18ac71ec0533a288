// The Drive part of the local Google stand-in: an in-memory Drive that speaks the subset of Drive API v3
// the program uses (files.list with its query language, files.get, files.generateIds, folder create,
// resumable and multipart create and update, about.get of the user), strictly enough to refuse the mistakes
// a client can make. Every call needs a Bearer token that FakeGoogle::tokens() knows; anything else gets
// 401 authError.
//
//   kelo::fake::FakeGoogle google;
//   kelo::fake::FakeDrive drive(google);
//   google.tokens().add("test-token", std::chrono::hours(1));
//   google.start();
//   ... kelo::drive::DriveClient client(google.base_url(), "test-token"); ...
//   EXPECT_EQ(drive.content_at("Kelo_Driftkeep_Backups/March 2026/05.03.2026/a.txt"), "hello");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_google.h"

namespace kelo::fake {

// One file or folder of the stand-in's Drive.
struct DriveEntry {
  std::string id;
  std::string name;
  std::string mime_type;
  std::vector<std::string> parents;  // FakeDrive::ROOT_ID for the top of My Drive
  bool trashed = false;
  std::uint64_t size = 0;     // files only
  std::string md5;            // lowercase hex; files only
  std::string modified_time;  // RFC 3339 UTC with milliseconds
  int version = 1;            // 1 after create, +1 per content update
  bool is_folder() const;
};

class FakeDrive {
 public:
  static constexpr const char* ROOT_ID = "0AFakeMyDriveRoot";

  explicit FakeDrive(FakeGoogle& google);
  ~FakeDrive();
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  // --- The stored tree ---
  std::vector<DriveEntry> entries() const;  // every file and folder, in creation order
  std::optional<DriveEntry> entry(const std::string& id) const;
  // The entry at "Top/Sub/name", walked from the top of My Drive; trashed entries are skipped, and where
  // names repeat the first created wins.
  std::optional<DriveEntry> find(const std::string& path) const;
  // Stored bytes; nullopt for folders, unknown ids, or when content is not kept.
  std::optional<std::string> content(const std::string& id) const;
  std::optional<std::string> content_at(const std::string& path) const;
  std::size_t file_count() const;    // files (not folders), not trashed
  std::size_t folder_count() const;  // folders, not trashed
  // The whole tree, one line per entry, two spaces of indent per level, in creation order:
  // "Kelo_Driftkeep_Backups/" for a folder, "a.txt  5 bytes  md5 5d41…" for a file, " [trashed]" appended.
  std::string tree_listing() const;

  // --- Seeding ---
  std::string add_folder(const std::string& name, const std::optional<std::string>& parent_id = std::nullopt);
  std::string add_file(const std::string& name, const std::optional<std::string>& parent_id,
                       const std::string& content);
  void set_trashed(const std::string& id, bool trashed);

  // --- Options ---
  // The account about.get names (by default "Test User", test.user@example.com).
  void set_user(const std::string& display_name, const std::string& email_address);
  // Off: files keep only their size and MD5 (for uploads of a gigabyte); content() then gives nullopt.
  void set_keep_content(bool keep);
  // files.list answers at most `page_size` files a page (whatever pageSize asks), and each listing starts
  // with `empty_pages` pages that hold no files but a nextPageToken, as Drive may answer. Either comes only
  // to a client that asks for nextPageToken in its fields: without it the list ends there.
  void set_list_pages(std::size_t page_size, int empty_pages = 0);

  // --- Faults beyond FakeGoogle::add_fault ---
  // The data chunk after `skip` others (status queries don't count) has only its first `keep_bytes`
  // stored, then the connection is cut without an answer.
  void cut_chunk(int skip, std::uint64_t keep_bytes);
  // The next `count` final upload answers report a wrong md5Checksum (the content is stored correctly).
  void report_wrong_md5(int count = 1);
  // The next `final_answers` final upload answers and the next `metadata_answers` files.get answers leave
  // md5Checksum out, whatever their fields ask.
  void hide_md5(int final_answers, int metadata_answers = 0);
  // Every upload session open now answers 404 from here on, as an expired session does.
  void forget_sessions();
  // The next `times` Drive requests after `skip` others get 403 userRateLimitExceeded.
  void rate_limit(int skip = 0, int times = 1);
  std::size_t open_sessions() const;  // started and not yet complete
  // Bytes that the open sessions have stored so far (what Drive has confirmed of unfinished uploads).
  std::uint64_t open_session_bytes() const;

 private:
  struct State;
  FakeGoogle& google_;
  std::unique_ptr<State> state_;
};

}  // namespace kelo::fake
