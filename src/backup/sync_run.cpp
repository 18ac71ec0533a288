// The sync run: one pass over the chosen folder, from the credentials to the summary.
#include "backup/sync_run.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "account/account.h"
#include "backup/history.h"
#include "backup/resume_record.h"
#include "drive/folder_resolver.h"
#include "store/store.h"
#include "util/console.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace kelo::backup {
namespace {

using drive::drive_api_root;
using drive::drive_query_quote;
using drive::DriveClient;
using drive::DriveFile;
using drive::get_or_create_folder;
using drive::ResumableUpload;

constexpr const char* kDefaultColor = "#495057";
constexpr const char* kErrorColor = "#dc3545";
constexpr const char* kWarningColor = "#ffc107";
constexpr const char* kSuccessColor = "#198754";

constexpr std::chrono::milliseconds kFilePause{1000};
constexpr std::chrono::milliseconds kChunkPause{500};
constexpr std::size_t kErrorTextLimit = 40;

// Always the English names, whatever the user's locale: the folder names on Drive must not change with it.
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

// Thrown at a pause point when the program is ending: the run stops with no further message.
struct RunAbandoned {};

class Run {
 public:
  explicit Run(const SyncContext& ctx) : ctx_(ctx) {}

  void go() {
    // The month and day folders follow the zone the computer is in now, also after a change of it.
    tzset();
    account::RunCredentialsResult credentials = account::load_run_credentials(ctx_.token_path);
    if (credentials.status != account::CredentialStatus::ready || !credentials.credentials) {
      show(0, account::credential_failure_text(credentials), kErrorColor);
      post_reset();
      return;
    }
    credentials_ = std::move(*credentials.credentials);
    try {
      back_up();
    } catch (const RunAbandoned&) {
      return;
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown error");
    }
    post_reset();
  }

 private:
  void back_up() {
    show(0, "Establishing connection...", kDefaultColor);
    pause_point(kFilePause);

    DriveClient service(ctx_.api_root.empty() ? drive_api_root() : ctx_.api_root, credentials_.access_token(),
                        ctx_.retry);
    const std::string top_id = get_or_create_folder(service, BACKUP_TOP_FOLDER, std::nullopt);

    const std::string folder = ctx_.folder_path ? ctx_.folder_path() : std::string();
    std::error_code ec;
    if (folder.empty() || !fs::exists(fs::path(folder), ec)) {
      show(0, "Error: Folder not found!", kErrorColor);
      return;
    }

    History history;
    // An upload the last run left unfinished, taken up when its file comes round again.
    std::optional<ResumeRecord> unfinished = load_resume_record();
    const std::vector<std::string> names = list_backup_files(folder);
    if (names.empty()) {
      show(100, "⚠️ Folder is empty!", kWarningColor);
      return;
    }

    int uploaded = 0;
    int skipped = 0;
    const std::size_t total = names.size();
    for (std::size_t i = 0; i < total; ++i) {
      const std::size_t position = i + 1;
      pause_point(kFilePause);
      const std::string path = file_key(folder, names[i]);
      // A name that is not UTF-8 cannot go into JSON or a Drive name as it stands; the file itself is
      // still read under its real name.
      const std::string name = valid_utf8(names[i]);
      const std::string key = valid_utf8(path);
      const double mtime = modification_time(path);
      const std::string counter =
          " (" + std::to_string(position) + "/" + std::to_string(total) + "): " + name;

      if (history.unchanged(key, mtime)) {
        ++skipped;
        const int pct = static_cast<int>(static_cast<double>(position) / static_cast<double>(total) * 100);
        show(pct, "Skipping" + counter, kDefaultColor);
        continue;
      }

      keep_token_fresh(service);
      const DateFolders date = date_folders(mtime);
      const std::string month_id = get_or_create_folder(service, date.month, top_id);
      const std::string day_id = get_or_create_folder(service, date.day, month_id);
      const std::vector<DriveFile> same_name =
          service.list_files("name = " + drive_query_quote(name) + " and " + drive_query_quote(day_id) +
                                 " in parents and trashed = false",
                             "files(id)");

      const bool is_update = !same_name.empty();
      const std::string target_id = is_update ? same_name.front().id : day_id;
      std::optional<ResumableUpload> upload;
      if (unfinished && unfinished->key == key) {
        // Taken up only when nothing has changed since: the same content by size and time, and the same
        // place on Drive. Otherwise the file starts over, and the old session is left to expire.
        const ResumeRecord record = *std::exchange(unfinished, std::nullopt);
        std::error_code size_error;
        const std::uint64_t size = fs::file_size(fs::path(path), size_error);
        if (!size_error && record.size == size && record.mtime == mtime &&
            record.session.is_update == is_update && record.session.target_id == target_id)
          upload = ResumableUpload::resume(service, path, name, record.session);
      }
      if (!upload)
        upload.emplace(is_update ? ResumableUpload::update(service, path, target_id)
                                 : ResumableUpload::create(service, path, name, target_id));
      // A file sent in one chunk has nothing to go on with; not writing its record spares two disk syncs
      // per file, which is most of the cost of a first backup of many small files.
      upload->on_session_opened([&key, mtime](const drive::UploadSession& session) {
        if (session.total > drive::UPLOAD_CHUNK_SIZE)
          save_resume_record({key, session.total, mtime, session});
      });
      const std::string action = (is_update ? "Updating (" : "Uploading (") + date.day + ")";
      for (;;) {
        pause_point(kChunkPause);
        keep_token_fresh(service);
        bool finished = false;
        try {
          finished = upload->next_chunk();
        } catch (const net::HttpError&) {
          throw;  // the network, not the session: the next run goes on where Drive stopped
        } catch (...) {
          remove_resume_record();  // Drive refused the upload or it failed its check: this one is over
          throw;
        }
        if (finished) break;
        show(static_cast<int>(upload->progress() * 100), action + counter, kDefaultColor);
      }

      history.record(key, mtime);
      remove_resume_record();
      ++uploaded;
    }
    // sync_history.json whole again before the user reads that the run is done.
    history.close();

    // Every file went up whole: a record still there belongs to none of them.
    remove_resume_record();
    const std::string summary = uploaded > 0
                                    ? "✅ Sync Complete! (Uploaded: " + std::to_string(uploaded) +
                                          ", Skipped: " + std::to_string(skipped) + ")"
                                    : "✅ Up to date! (Skipped all " + std::to_string(skipped) + " files)";
    show(100, summary, kSuccessColor);
  }

  // An access token lives an hour, and a first backup can take longer: like Google's own client, the run
  // refreshes it when it is about to expire (in memory only). A refresh that fails ends the run.
  void keep_token_fresh(DriveClient& service) {
    if (!credentials_.expired() || !credentials_.has_refresh_token()) return;
    credentials_.refresh();
    service.set_access_token(credentials_.access_token());
  }

  // While paused, wait; a run that is paused when the program ends stops right here.
  void pause_point(std::chrono::milliseconds nap) const {
    while (ctx_.is_paused->load()) {
      if (!ctx_.is_running->load()) throw RunAbandoned{};
      if (ctx_.sleep)
        ctx_.sleep(nap);
      else
        std::this_thread::sleep_for(nap);
    }
  }

  void fail(const std::string& error) {
    util::console_line("sync", "Error: " + error);
    show(0, "Error: " + shorten_error(error), kErrorColor);
    ctx_.post([box = ctx_.error_box, message = "An error occurred during sync:\n\n" + valid_utf8(error)] {
      box("Google API Error", message);
    });
  }

  void show(int pct, std::string text, const char* color) {
    auto call = [update = ctx_.update_ui, pct, text = valid_utf8(text), color = std::string(color)] {
      update(pct, text, color);
    };
    if (ctx_.post_progress)
      ctx_.post_progress(std::move(call));
    else
      ctx_.post(std::move(call));
  }

  void post_reset() { ctx_.post(ctx_.reset_buttons); }

  const SyncContext& ctx_;
  account::RunCredentials credentials_;
};

}  // namespace

void run_sync(const SyncContext& ctx) {
  try {
    Run(ctx).go();
  } catch (const std::exception& e) {
    // Only a failure to post can end up here; the window cannot be told any more.
    util::console_line("sync", std::string("Error: ") + e.what());
  }
  // The history and the listing of a large folder are gone now; the program idles for hours after a
  // run, so the pages they took go back to the system instead of staying with the process.
  ::malloc_trim(0);
}

std::vector<std::string> list_backup_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string file_key(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

double modification_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot read the modification time", fs::path(path),
                               std::error_code(errno, std::generic_category()));
  }
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

DateFolders date_folders(double mtime) {
  // Rounded to the microsecond half to even first, as the earlier version's date conversion did, so a
  // time a hair before midnight lands in the same day folder as it did there.
  double whole = std::floor(mtime);
  const double micros = std::nearbyint((mtime - whole) * 1e6);
  if (micros >= 1e6) whole += 1;
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) throw std::runtime_error("modification time out of range");
  char day[32];
  std::snprintf(day, sizeof day, "%02d.%02d.%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  return {std::string(kMonthNames[local.tm_mon]) + " " + std::to_string(local.tm_year + 1900), day};
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Each byte that does not belong to a valid sequence becomes one U+FFFD.
    const util::Utf8Char ch = util::decode_utf8(text, i);
    if (!ch.valid) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, ch.length));
      i += ch.length;
    }
  }
  return out;
}

std::string shorten_error(std::string_view text) {
  const std::string valid = valid_utf8(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size(); i += util::decode_utf8(valid, i).length) {
    if (characters == kErrorTextLimit) return valid.substr(0, i) + "..";
    ++characters;
  }
  return valid;
}

}  // namespace kelo::backup
