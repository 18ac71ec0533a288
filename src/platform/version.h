// The version of this build: shown in the window title and the About dialog, compared with the update server's.
#pragma once

namespace kelo {
inline constexpr const char* APP_VERSION = "2.7";
}
