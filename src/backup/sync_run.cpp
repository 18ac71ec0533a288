// The sync run: one pass over the chosen folder, from the credentials to the summary.
#include "backup/sync_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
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
#include "util/crypto.h"
#include "util/library.h"
#include "util/text.h"

#ifndef KELO_GIO_SONAME
#error "KELO_GIO_SONAME (libgio's soname) comes from the build"
#endif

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
// How often at most a run of unchanged files shows its progress in the window, and after how many such
// files the clock is read again to see whether that time has come.
constexpr std::chrono::milliseconds kProgressEvery{8};
constexpr unsigned kProgressClockEvery = 64;
constexpr std::size_t kErrorTextLimit = 40;
// How many of the files that could not be backed up the closing message names one by one.
constexpr std::size_t kFailedListLimit = 20;
// Hex digits of the tag that tells apart names that are not UTF-8 but read alike.
constexpr std::size_t kNameTagLength = 8;

// Always the English names, whatever the user's locale: the folder names on Drive must not change with it.
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

// Thrown at a pause point when the program is ending: the run stops with no further message.
struct RunAbandoned {};

// A local file that cannot be backed up now (it cannot be read, is gone, or is no longer a regular file):
// that file is left out and the run goes on with the others.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The regular files of the folder (links to files included), in the order the file system lists them,
// with the folder kept open: a file's stat is asked of the folder that was listed, by its name alone, so
// the system walks no path from the root for each of many files.
class FolderListing {
 public:
  explicit FolderListing(const fs::path& folder) : dir_(::opendir(folder.c_str())) {
    if (!dir_)
      throw fs::filesystem_error("cannot list the folder", folder,
                                 std::error_code(errno, std::generic_category()));
    const int fd = ::dirfd(dir_);
    errno = 0;
    while (const dirent* entry = ::readdir(dir_)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool regular = entry->d_type == DT_REG;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        // A link counts by what it points to; a file system without types in its listing says it here.
        struct stat st {};
        regular = ::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
      }
      if (regular) names_.emplace_back(name);
      errno = 0;
    }
    if (const int err = errno; err != 0) {
      ::closedir(dir_);
      throw fs::filesystem_error("cannot list the folder", folder,
                                 std::error_code(err, std::generic_category()));
    }
  }
  ~FolderListing() { ::closedir(dir_); }
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  // The stat of a listed file, following a link; false when it cannot be had.
  bool stat(const std::string& name, struct stat& st) const {
    return ::fstatat(::dirfd(dir_), name.c_str(), &st, 0) == 0;
  }

 private:
  DIR* dir_;
  std::vector<std::string> names_;
};

// One listed file: the name in the folder (the bytes the file system gave), the path it is read under and
// its history key, and the name Drive and the messages show.
struct ListedFile {
  std::string path;
  std::string name;
  std::string raw_name;
};

// Seconds since 1970 with the fraction, as the history keeps them.
double stat_time(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// The modification time, or a FileError naming the file when it has gone.
double listed_file_time(const ListedFile& file) {
  try {
    return modification_time(file.path);
  } catch (const fs::filesystem_error& e) {
    throw FileError("Could not read " + file.name + ": " + e.code().message());
  }
}

// How many times a file that changed while it was being sent is sent again at once.
constexpr int kChangedResends = 3;

// What a file's upload left: the modification time read when the version now on Drive was opened, and
// whether the resume record on disk is this file's.
struct Sent {
  double mtime = 0;
  bool resume_record = false;
};

// The file opened for its upload. Opened before anything is asked of Drive, so that a file that cannot be
// read costs no Drive request.
std::shared_ptr<drive::LocalFile> open_listed(const ListedFile& file) {
  return drive::LocalFile::open(file.path, file.name);
}

// The files of one Drive folder by their exact name; when several share one, the first one Drive lists is
// the one. Names are compared exactly, not as Drive's own "name = '...'" query compares them (without
// regard to case): two local files whose names differ only in case ("Report.txt", "report.txt") each
// keep a Drive file of their own, and neither replaces the other's copy.
class DayListing {
 public:
  void add(const std::string& name, const std::string& id) {
    if (!id.empty()) ids_.try_emplace(name, id);
  }
  const std::string* find(const std::string& name) const {
    const auto it = ids_.find(name);
    return it == ids_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::string> ids_;
};

// A file that could not be backed up in this run.
struct FailedFile {
  std::string name;   // as Drive and the messages show it
  std::string error;  // the cause, naming the file
};

// "3 files could not be backed up: a.txt, b.txt, c.txt", the names up to a limit.
std::string failed_summary(const std::vector<FailedFile>& failed) {
  std::string text =
      std::to_string(failed.size()) + (failed.size() == 1 ? " file" : " files") + " could not be backed up: ";
  for (std::size_t i = 0; i < failed.size() && i < kFailedListLimit; ++i)
    text += (i ? ", " : "") + failed[i].name;
  if (failed.size() > kFailedListLimit)
    text += " and " + std::to_string(failed.size() - kFailedListLimit) + " more";
  return text;
}

// The same for the error box: one line per file with its cause, up to the same limit.
std::string failed_details(const std::vector<FailedFile>& failed) {
  std::string text = std::to_string(failed.size()) + (failed.size() == 1 ? " file" : " files") +
                     " could not be backed up:\n";
  for (std::size_t i = 0; i < failed.size() && i < kFailedListLimit; ++i) text += "\n" + failed[i].error;
  if (failed.size() > kFailedListLimit)
    text += "\n... and " + std::to_string(failed.size() - kFailedListLimit) + " more";
  return text;
}

class Run {
 public:
  explicit Run(const SyncContext& ctx) : ctx_(ctx) {}

  void go() {
    // The month and day folders follow the zone the computer is in now, also after a change of it.
    tzset();
    account::RunCredentialsResult credentials =
        account::load_run_credentials(ctx_.token_path, account::Clock::now(), ctx_.retry);
    if (credentials.status == account::CredentialStatus::refresh_error) {
      // The network or the token endpoint failed, not the account: the run's error path says what.
      fail(credentials.error);
      post_reset();
      return;
    }
    if (credentials.status != account::CredentialStatus::ready || !credentials.credentials) {
      // A sign-in that cannot be read is worth finding later: a key that could not be had, a damaged file.
      if (credentials.status == account::CredentialStatus::read_error)
        util::console_line("sync", "Error: " + account::credential_failure_text(credentials));
      show(0, account::credential_failure_text(credentials), kErrorColor);
      post_reset();
      return;
    }
    credentials_ = std::move(*credentials.credentials);
    try {
      back_up();
    } catch (const RunAbandoned&) {
      return;
    } catch (const account::RefreshError& e) {
      // Refused on the way: as at the start, only a new sign-in helps.
      if (e.refused())
        show(0, account::kRefreshRefusedText, kErrorColor);
      else
        fail(e.what());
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
    service.set_token_refresher([this] {
      credentials_.refresh();
      return credentials_.access_token();
    });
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
    const FolderListing listing{fs::path(folder)};
    const std::vector<std::string>& names = listing.names();
    if (names.empty()) {
      show(100, "⚠️ Folder is empty!", kWarningColor);
      return;
    }

    const std::string folder_prefix = file_key(folder, "");
    std::string key;
    int uploaded = 0;
    int skipped = 0;
    std::vector<FailedFile> failed;
    const std::size_t total = names.size();
    for (std::size_t i = 0; i < total; ++i) {
      const std::size_t position = i + 1;
      pause_point(kFilePause);
      // An unchanged file costs one stat and one lookup; its names are made only for what is shown.
      key.assign(folder_prefix).append(names[i]);
      struct stat st {};
      const bool stated = listing.stat(names[i], st);
      const double seen = stated ? stat_time(st) : 0;
      if (stated && history.unchanged(key, seen)) {
        ++skipped;
        if (progress_due(position == total)) {
          const int pct = static_cast<int>(static_cast<double>(position) / static_cast<double>(total) * 100);
          show(pct,
               "Skipping (" + std::to_string(position) + "/" + std::to_string(total) +
                   "): " + drive_name(names[i]),
               kDefaultColor);
        }
        continue;
      }
      // The file is read, and kept in the history, under its real name; Drive and the messages get a
      // readable one.
      const ListedFile file{key, drive_name(names[i]), names[i]};
      const std::string counter =
          " (" + std::to_string(position) + "/" + std::to_string(total) + "): " + file.name;
      try {
        // A file the listing's stat could not reach is asked for by its path: gone, it is named as such.
        if (!stated && history.unchanged(file.path, listed_file_time(file))) {
          ++skipped;
          const int pct = static_cast<int>(static_cast<double>(position) / static_cast<double>(total) * 100);
          show(pct, "Skipping" + counter, kDefaultColor);
          continue;
        }
        const Sent sent = upload(service, top_id, file, counter, unfinished);
        // The time read before the version on Drive was read: a change since then is the next run's.
        history.record(file.path, sent.mtime);
        if (sent.resume_record) remove_resume_record();
        ++uploaded;
      } catch (const FileError& e) {
        skip_failed(failed, file, e.what());
      } catch (const drive::UploadFileError& e) {
        skip_failed(failed, file, e.what());
      } catch (const net::HttpError& e) {
        if (e.kind() != net::HttpError::Kind::file) throw;
        skip_failed(failed, file, e.what());
      }
    }
    // sync_history.json whole again before the user reads that the run is done.
    history.close();

    // Every file went up whole or was left out: a record still there belongs to none that will go on.
    remove_resume_record();
    if (!failed.empty()) {
      fail(failed_summary(failed), failed_details(failed));
      return;
    }
    const std::string summary = uploaded > 0
                                    ? "✅ Sync Complete! (Uploaded: " + std::to_string(uploaded) +
                                          ", Skipped: " + std::to_string(skipped) + ")"
                                    : "✅ Up to date! (Skipped all " + std::to_string(skipped) + " files)";
    show(100, summary, kSuccessColor);
  }

  // Month and day folders, the same name in the day folder, and the upload of one file, taking up the
  // upload that the last run left unfinished when it is this file's. The file is read from one open
  // descriptor from start to end; when it changed meanwhile (rewritten, or another file put in its place),
  // Drive may hold a version that never existed, so it is sent again at once as an update of the same Drive
  // file, a few times at most before it is left out.
  Sent upload(DriveClient& service, const std::string& top_id, const ListedFile& file,
              const std::string& counter, std::optional<ResumeRecord>& unfinished) {
    std::shared_ptr<drive::LocalFile> source = open_listed(file);
    double mtime = source->modification_time();
    keep_token_fresh(service);
    const DateFolders date = date_folders(mtime);
    const std::string month_id = get_or_create_folder(service, date.month, top_id);
    bool day_created = false;
    const std::string day_id = get_or_create_folder(service, date.day, month_id, &day_created);
    DayListing& day = day_listing(service, day_id, day_created);
    const std::string* same_name = day.find(file.name);

    const std::string content_type = content_type_for(file.raw_name);
    bool is_update = same_name != nullptr;
    std::string target_id = is_update ? *same_name : day_id;
    bool recorded = false;
    std::optional<ResumableUpload> upload;
    if (unfinished && unfinished->key == file.path) {
      recorded = true;
      // Taken up only when nothing has changed since: the same content by size and time, and the same
      // place on Drive. Otherwise the file starts over, and the old session is left to expire.
      const ResumeRecord record = *std::exchange(unfinished, std::nullopt);
      if (record.size == source->size() && record.mtime == mtime && record.session.is_update == is_update &&
          record.session.target_id == target_id)
        upload = ResumableUpload::resume(service, source, file.name, record.session, content_type);
    }
    for (int resends = 0;; ++resends) {
      if (!upload)
        // A small file goes up in one request; a larger one through a session that a later run can go on
        // with.
        upload.emplace(is_update
                           ? ResumableUpload::update(service, source, target_id, content_type,
                                                     drive::UploadMethod::one_request_when_small)
                           : ResumableUpload::create(service, source, file.name, target_id, content_type,
                                                     drive::UploadMethod::one_request_when_small));
      send(service, *upload, (is_update ? "Updating (" : "Uploading (") + date.day + ")" + counter, file.path,
           mtime, recorded);
      if (!is_update) {
        // The listing holds what the run made there too: a send again of this file is an update.
        day.add(file.name, upload->file_id());
        is_update = true;
        target_id = upload->file_id();
      }
      if (!upload->changed_while_sent()) return {mtime, recorded};
      // The session of the version just sent is over: a record of it would resume nothing.
      if (recorded) remove_resume_record();
      recorded = false;
      if (resends == kChangedResends) throw FileError(file.name + " changed while it was being sent");
      source = open_listed(file);
      mtime = source->modification_time();
      upload.reset();
    }
  }

  // The chunks of one upload, with a pause point before each and its progress after each.
  void send(DriveClient& service, ResumableUpload& upload, const std::string& action, const std::string& key,
            double mtime, bool& recorded) {
    // A file sent in one chunk has nothing to go on with; not writing its record spares two disk syncs
    // per file, which is most of the cost of a first backup of many small files.
    upload.on_session_opened([&key, &recorded, mtime](const drive::UploadSession& session) {
      if (session.total > drive::UPLOAD_CHUNK_SIZE) {
        save_resume_record({key, session.total, mtime, session});
        recorded = true;
      }
    });
    for (;;) {
      pause_point(kChunkPause);
      keep_token_fresh(service);
      bool finished = false;
      try {
        finished = upload.next_chunk();
      } catch (const net::HttpError&) {
        throw;  // the network, not the session: the next run goes on where Drive stopped
      } catch (const account::RefreshError&) {
        throw;  // the token, not the session
      } catch (...) {
        // Drive refused the upload or it failed its check: this one is over.
        if (recorded) remove_resume_record();
        throw;
      }
      if (finished) return;
      show(static_cast<int>(upload.progress() * 100), action, kDefaultColor);
    }
  }

  // The day folder's files as Drive listed them at their first use in this run (one listing of all its
  // pages instead of one query per file), with the files this run has made there since. A folder this run
  // created is known to be empty.
  DayListing& day_listing(DriveClient& service, const std::string& day_id, bool created) {
    auto [it, inserted] = day_listings_.try_emplace(day_id);
    if (inserted && !created) {
      try {
        for (const DriveFile& f : service.list_files(
                 drive_query_quote(day_id) + " in parents and trashed = false", "files(id, name)"))
          it->second.add(f.name, f.id);
      } catch (...) {
        day_listings_.erase(it);  // asked again for the next file
        throw;
      }
    }
    return it->second;
  }

  // A file that cannot be backed up concerns that file alone: it is named on the console, and the run
  // goes on and names it again at the end.
  static void skip_failed(std::vector<FailedFile>& failed, const ListedFile& file, const std::string& error) {
    const std::string readable = valid_utf8(error);
    util::console_line("sync", "Error: " + readable);
    failed.push_back({file.name, readable});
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

  // The error path: the console line, the shortened text in the status line, the whole of `details` (the
  // error itself unless given) in the box.
  void fail(const std::string& error, const std::string& details = {}) {
    util::console_line("sync", "Error: " + valid_utf8(error));
    show(0, "Error: " + shorten_error(error), kErrorColor);
    ctx_.post([box = ctx_.error_box, message = "An error occurred during sync:\n\n" +
                                               valid_utf8(details.empty() ? error : details)] {
      box("Google API Error", message);
    });
  }

  // Whether a skipping message is worth making now. Messages that go through `post_progress` replace
  // one another until the window draws the last, so a long run of unchanged files shows one every few
  // milliseconds (and the last one) instead of one per file; through `post` every one is shown.
  bool progress_due(bool last) {
    if (!ctx_.post_progress || last) return true;
    if (++since_clock_ < kProgressClockEvery) return false;
    since_clock_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_progress_ < kProgressEvery) return false;
    last_progress_ = now;
    return true;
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
  std::unordered_map<std::string, DayListing> day_listings_;  // by day folder id
  std::chrono::steady_clock::time_point last_progress_{};
  unsigned since_clock_ = kProgressClockEvery - 1;  // the first skipped file reads the clock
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
  return FolderListing(folder).names();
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
  return stat_time(st);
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

std::string drive_name(std::string_view name) {
  const std::string readable = valid_utf8(name);
  if (readable == name) return readable;
  const std::string digest = util::digest_of(util::DigestKind::sha256, name);
  const std::string tag =
      "~" + util::hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size())
                .substr(0, kNameTagLength);
  // The extension is what follows the last dot, unless only dots come before it (".profile").
  const std::size_t dot = readable.rfind('.');
  const bool has_extension = dot != std::string::npos && readable.find_first_not_of('.') < dot;
  if (!has_extension) return readable + tag;
  return readable.substr(0, dot) + tag + readable.substr(dot);
}

namespace {

// GIO's guess of a type from a file's name (shared-mime-info), loaded at the first guess by the soname
// the build linked against and kept for the rest of the process: it registers GObject types, which
// outlive any unloading.
struct GioApi {
  decltype(&g_content_type_guess) guess = nullptr;
  decltype(&g_content_type_is_unknown) is_unknown = nullptr;
  decltype(&g_content_type_get_mime_type) mime_type = nullptr;
  decltype(&g_free) free_text = nullptr;
};

// The table, or nullptr when GIO cannot be loaded, which is then said once on the console. Loaded once per
// process: every uploaded file asks.
const GioApi* gio() {
  static const GioApi* const api = []() -> const GioApi* {
    constexpr const char* soname = KELO_GIO_SONAME;
    std::string why;
    void* handle = util::load_library(soname, &why);
    GioApi a;
    if (handle) {
      util::resolve_symbol(handle, "g_content_type_guess", a.guess, why);
      util::resolve_symbol(handle, "g_content_type_is_unknown", a.is_unknown, why);
      util::resolve_symbol(handle, "g_content_type_get_mime_type", a.mime_type, why);
      util::resolve_symbol(handle, "g_free", a.free_text, why);
      if (why.empty()) return new GioApi(a);  // never destroyed: runs may end while the process does
      why = "it has no " + why;
    }
    util::console_line("sync", std::string("Could not load ") + soname + " (" + why +
                                   "): files are sent as " + drive::UPLOAD_CONTENT_TYPE);
    return nullptr;
  }();
  return api;
}

}  // namespace

std::string content_type_for(std::string_view name) {
  const GioApi* api = gio();
  if (!api) return drive::UPLOAD_CONTENT_TYPE;
  const std::string file_name(name);
  gchar* type = api->guess(file_name.c_str(), nullptr, 0, nullptr);
  std::string mime;
  if (type && !api->is_unknown(type)) {
    if (gchar* found = api->mime_type(type)) {
      mime = found;
      api->free_text(found);
    }
  }
  api->free_text(type);
  return mime.empty() ? drive::UPLOAD_CONTENT_TYPE : mime;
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
