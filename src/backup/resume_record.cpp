/*
 * Keeps one unfinished upload as a JSON object on disk, so that a later run can take it up. The
 * sync run saves it when a session for a file of more than one chunk opens, loads it once before
 * going through the files, and removes it when that upload is over or the run has gone through its
 * files. Saving replaces the record before it, and loading gives either a complete record or
 * nothing.
 */
#include "backup/resume_record.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <exception>

#include "store/store.h"
#include "util/console.h"

namespace kelo::backup {
namespace {

// A missing key and a value of another type both give an empty string, which the loader then
// rejects.
std::string text_field(const store::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::filesystem::path resume_record_file() {
  return store::appdata_dir_path() / "upload_resume.json";
}

std::optional<ResumeRecord> load_resume_record() {
  try {
    const std::optional<store::Json> object = store::read_json_object(resume_record_file());
    if (!object) return std::nullopt;
    const store::Json& o = *object;
    auto size = o.find("size");
    auto mtime = o.find("mtime");
    const std::string action = text_field(o, "action");
    // A negative or fractional size is not an unsigned number, so it is refused here before the
    // conversion below.
    if (size == o.end() || !size->is_number_unsigned() || mtime == o.end() || !mtime->is_number() ||
        (action != "create" && action != "update"))
      return std::nullopt;
    ResumeRecord record;
    record.key = text_field(o, "key");
    record.size = size->get<std::uint64_t>();
    record.mtime = mtime->get<double>();
    record.session.url = text_field(o, "session_url");
    record.session.is_update = action == "update";
    // The action decides which id is read: "update" needs file_id, "create" needs folder_id, and
    // the other key is ignored.
    record.session.target_id = text_field(o, record.session.is_update ? "file_id" : "folder_id");
    // The total has no key of its own in the file; it is the recorded size.
    record.session.total = record.size;
    if (record.key.empty() || record.session.url.empty() || record.session.target_id.empty())
      return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_resume_record(const ResumeRecord& record) {
  try {
    store::Json o = store::Json::object();
    o["key"] = record.key;
    o["size"] = record.size;
    // The sync run compares this time with == before resuming, so it must survive the round trip
    // unrounded.
    o["mtime"] = record.mtime;
    o["session_url"] = record.session.url;
    o["action"] = record.session.is_update ? "update" : "create";
    o[record.session.is_update ? "file_id" : "folder_id"] = record.session.target_id;
    store::write_file_atomic(store::get_appdata_dir() / "upload_resume.json", store::dump_json(o));
  } catch (const std::exception& e) {
    util::console_line("resume", std::string("Failed to save the upload's resume record: ") + e.what());
  }
}

void remove_resume_record() {
  try {
    const std::filesystem::path path = resume_record_file();
    // No file to remove counts as success: the sync run also calls this when no record was
    // written.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      util::console_line("resume",
                         std::string("Failed to remove the upload's resume record: ") + std::strerror(errno));
  } catch (const std::exception& e) {
    util::console_line("resume", std::string("Failed to remove the upload's resume record: ") + e.what());
  }
}

}  // namespace kelo::backup
