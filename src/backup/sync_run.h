// One backup pass over the chosen folder: credentials, the top folder, the listing, the skip test against
// the sync history, month and day folders from each file's local modification date, chunked uploads with
// pause points, and every message posted to the UI thread in order. A file that cannot be read or whose
// upload fails its check is left out and named at the end; the other files are still backed up. Knows
// nothing of the toolkit: the window is reached only through the callbacks of SyncContext.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_client.h"

namespace kelo::backup {

inline constexpr const char* BACKUP_TOP_FOLDER = "Kelo_Driftkeep_Backups";

// What a run needs from the rest of the program. The callbacks `update_ui`, `error_box` and
// `reset_buttons` belong to the UI thread: the run never calls them itself, it hands each call to `post`
// with its arguments bound, in the order the user is to see them. The context must outlive the run.
struct SyncContext {
  const std::atomic<bool>* is_running = nullptr;  // read only
  const std::atomic<bool>* is_paused = nullptr;   // read only
  std::function<std::string()> folder_path;       // the folder field's text; read once per run
  std::function<void(std::function<void()>)> post;
  // Posts a call of `update_ui`. It may take the place of the previous such call when that one has not
  // run yet (the window would never have drawn it). Empty: `post`.
  std::function<void(std::function<void()>)> post_progress;
  std::function<void(int pct, const std::string& text, const std::string& color)> update_ui;
  std::function<void(const std::string& title, const std::string& message)> error_box;
  std::function<void()> reset_buttons;
  std::filesystem::path token_path;                      // the token file
  std::string api_root;                                  // empty: drive_api_root()
  std::function<void(std::chrono::milliseconds)> sleep;  // a paused run's polling; empty: this thread sleeps
  drive::RetryPolicy retry;
};

// The body of a sync run's thread. Never throws; ends with `reset_buttons` posted, except when it stops
// at a pause point because `is_running` was cleared (the program is ending), which posts nothing more.
void run_sync(const SyncContext& ctx);

// --- The pieces of a run, for tests ---

// The names of the regular files in `folder` (symbolic links to files included, subfolders left out), in
// the order the file system lists them. Throws std::filesystem::filesystem_error.
std::vector<std::string> list_backup_files(const std::filesystem::path& folder);
// The history key and path of a file: `folder` joined with `name`, with no second "/" when `folder`
// already ends with one.
std::string file_key(const std::string& folder, const std::string& name);
// Seconds since 1970 with the fraction (seconds + nanoseconds * 1e-9), following symbolic links. Throws
// std::filesystem::filesystem_error.
double modification_time(const std::string& path);

struct DateFolders {
  std::string month;  // "March 2026": the English month name and the year
  std::string day;    // "05.03.2026"
};
// The month and day folders of a modification time, in local time, rounded to the microsecond first.
DateFolders date_folders(double mtime);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// The name a file has on Drive and in messages. Valid UTF-8 stays as it is; otherwise every byte that is
// not part of it shows as U+FFFD and "~" with 8 hex digits of the raw name's SHA-256 goes before the
// extension ("a\xff.txt" -> "a\ufffd~1e3c9a1f.txt"), so names that read alike never share a Drive file.
std::string drive_name(std::string_view name);
// The MIME type GIO guesses from a file name (shared-mime-info), "application/octet-stream" when it
// knows none, or when GIO (loaded at the first call) cannot be loaded, which the console says once.
std::string content_type_for(std::string_view name);
// The first 40 characters (code points) of `text` followed by "..", or `text` whole when it is not longer.
std::string shorten_error(std::string_view text);

}  // namespace kelo::backup
