#include "backup/history.h"

#include <exception>
#include <mutex>
#include <string>

#include "util/console.h"

namespace kelo::backup {
namespace {

std::mutex history_mutex;

}  // namespace

store::Json load_sync_history() {
  try {
    if (auto history = store::read_json_object(store::sync_history_file())) return *history;
  } catch (const std::exception&) {
    // No application folder known: nothing was uploaded yet as far as we can tell.
  }
  return store::Json::object();
}

void save_sync_history(const store::Json& history) {
  try {
    const std::string text = store::dump_json(history);
    const std::lock_guard lock(history_mutex);
    store::write_file_atomic(store::get_appdata_dir() / "sync_history.json", text);
  } catch (const std::exception& e) {
    util::console_line("history", std::string("Failed to save sync history: ") + e.what());
  }
}

History::History() : record_(load_sync_history()) {
  index_.reserve(record_.size());
  for (const auto& [key, value] : record_.items()) {
    if (value.is_number()) index_[key] = value.get<double>();
  }
}

bool History::unchanged(const std::string& key, double mtime) const {
  auto found = index_.find(key);
  return found != index_.end() && found->second == mtime;
}

void History::record(const std::string& key, double mtime) {
  record_[key] = mtime;
  index_[key] = mtime;
  save_sync_history(record_);
}

}  // namespace kelo::backup
