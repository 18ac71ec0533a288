// The folder cache and the find-or-create lookup behind get_or_create_folder.
#include "drive/folder_resolver.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kelo::drive {

namespace {

// (parent folder id or none for the top, folder name) -> Drive folder id.
using FolderKey = std::pair<std::optional<std::string>, std::string>;
// Guarded by _folder_cache_lock. The key holds no client, so an id found through one DriveClient
// also answers calls made with another until the cache is cleared.
std::map<FolderKey, std::string> _folder_cache;
std::mutex _folder_cache_lock;

// For Bob's under p1 this gives: name = 'Bob\'s' and mimeType =
// 'application/vnd.google-apps.folder' and trashed = false and 'p1' in parents.
std::string folder_query(const std::string& folder_name, const std::optional<std::string>& parent_id) {
  std::string query = "name = " + drive_query_quote(folder_name) +
                      " and mimeType = " + drive_query_quote(FOLDER_MIME_TYPE) + " and trashed = false";
  if (parent_id) query += " and " + drive_query_quote(*parent_id) + " in parents";
  return query;
}

}  // namespace

std::string get_or_create_folder(DriveClient& service, const std::string& folder_name,
                                 const std::optional<std::string>& parent_id, bool* created) {
  // Set first, so a cache hit or an exception leaves it false.
  if (created) *created = false;
  FolderKey key{parent_id, folder_name};
  {
    std::lock_guard lock(_folder_cache_lock);
    auto it = _folder_cache.find(key);
    if (it != _folder_cache.end()) return it->second;
  }
  std::string id;
  // Empty only after every page was read without a match, so a folder is created only then.
  auto found = service.list_files(folder_query(folder_name, parent_id), "files(id, name)",
                                  DriveClient::Listing::first_match);
  if (found.empty()) {
    id = service.create_folder(folder_name, parent_id);
    if (created) *created = true;
  } else {
    // When several folders match, the first one Drive lists wins.
    id = found.front().id;
    // Thrown before the cache is written, so an empty id is not remembered.
    if (id.empty()) throw std::runtime_error("Drive API answer has no folder id");
  }
  std::lock_guard lock(_folder_cache_lock);
  // Overwrites what another thread may have stored during the requests.
  _folder_cache[key] = id;
  return id;
}

void clear_folder_cache() {
  std::lock_guard lock(_folder_cache_lock);
  _folder_cache.clear();
}

// The same name under two parents counts twice.
std::size_t folder_cache_size() {
  std::lock_guard lock(_folder_cache_lock);
  return _folder_cache.size();
}

}  // namespace kelo::drive
