// The sync history: which file was sent with which modification time, kept in sync_history.json.
#pragma once

#include <string>
#include <unordered_map>

#include "store/store.h"

namespace kelo::backup {

// The history file's object (file key -> modification time as a double); an empty object when the file
// is missing, unreadable or not an object.
store::Json load_sync_history();
// Writes the whole history atomically; serialised across threads; never throws (prints one
// "[history] ..." line instead).
void save_sync_history(const store::Json& history);

// The history of one run, with a hashed index beside the ordered record: the skip test runs once per
// listed file, and the ordered record (which must keep its key order on disk) only searches linearly.
class History {
 public:
  History();

  // Exact equality on purpose: the stored value is the very double read from the file system last time.
  bool unchanged(const std::string& key, double mtime) const;
  // Records one uploaded file and saves the history.
  void record(const std::string& key, double mtime);

 private:
  store::Json record_;
  std::unordered_map<std::string, double> index_;
};

}  // namespace kelo::backup
