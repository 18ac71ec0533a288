// Starting another program the way every part of the program does it: no shell, the signal mask cleared
// and SIGPIPE at its default in the child.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelo::platform {

// Starts argv[0] (looked up in PATH when `search_path`) with `actions` applied, in a session of its own
// when `new_session`. Returns posix_spawn's error number: 0 when it started, and `pid` is then the child.
int spawn_program(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
                  bool search_path, bool new_session, pid_t& pid);

}  // namespace kelo::platform
