// The system's software installer, PackageKit, on the system bus: the service software centres use. The
// program hands it the package file; PackageKit asks polkit, whose agent on the desktop asks for the
// password, and installs it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "update/update.h"

namespace kelo::update {

// One transaction: CreateTransaction, SetHints(["interactive=true", ...]), InstallFiles(0, [package]), then
// its signals until Finished. `percentage` gets each known Percentage (0 to 100) on the calling thread.
// `no_installer` when there is no system bus or no PackageKit on it; `failed` with the reason when
// PackageKit leaves the bus before the end.
InstallOutcome install_with_packagekit(const std::filesystem::path& package,
                                       const std::function<void(int)>& percentage);

// Plain words for one of PackageKit's error codes (the ErrorCode signal), with its details where they say
// more.
std::string packagekit_error_words(unsigned code, const std::string& details);

}  // namespace kelo::update
