// What is needed to go on with an upload that a run left unfinished (the program ended mid-file): the
// file, its size and modification time when the session was opened, and the session itself. Kept in
// upload_resume.json beside the history (mode 0600, written atomically); one upload at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "drive/drive_client.h"

namespace kelo::backup {

struct ResumeRecord {
  std::string key;  // the history's key of the file
  std::uint64_t size = 0;
  double mtime = 0;
  drive::UploadSession session;
};

std::filesystem::path resume_record_file();
// The record, or nullopt when there is none or it cannot be read whole.
std::optional<ResumeRecord> load_resume_record();
// Never throw: a failure prints one "[resume] ..." line (never the session URL).
void save_resume_record(const ResumeRecord& record);
void remove_resume_record();

}  // namespace kelo::backup
