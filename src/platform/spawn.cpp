// The one way the program starts another program.
#include "platform/spawn.h"

#include <signal.h>

extern char** environ;

namespace kelo::platform {

int spawn_program(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
                  bool search_path, bool new_session, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals this process ignores (a network library may ignore SIGPIPE) would stay ignored in the child.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = search_path ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                             : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace kelo::platform
