// Turns one step of the backup tree (a folder name under a parent, or at the top) into a Drive folder id,
// creating the folder when it does not exist, and remembers each answer for the rest of the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "drive/drive_client.h"

namespace kelo::drive {

// The id of the folder `folder_name` inside `parent_id` (anywhere the program can see, without a parent).
// Asks Drive only when the process-wide folder cache has no answer; errors of Drive or the network pass
// to the caller and leave the cache unchanged. The cache lock is never held during a Drive request.
// `created`, when given, says whether this call made the folder (it is then known to be empty).
std::string get_or_create_folder(DriveClient& service, const std::string& folder_name,
                                 const std::optional<std::string>& parent_id, bool* created = nullptr);

// Empties the folder cache (on disconnect); safe while a run uses it, which then asks Drive again.
void clear_folder_cache();
// Entries in the folder cache, for tests.
std::size_t folder_cache_size();

}  // namespace kelo::drive
