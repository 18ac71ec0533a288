// What the packaging tests share: running a tool to its end, asking dpkg who owns a file without mistaking
// its complaints for an answer, a port nothing answers on, and a look at an installed program's window.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace kelo::testing {

// Runs a tool to its end (at most `limit`) and gives its status (-1 when it did not end in time) and its
// output, standard error included.
int run_tool(const std::vector<std::string>& argv, const Environment& env, std::string* output = nullptr,
             std::chrono::seconds limit = std::chrono::seconds(120), const std::filesystem::path& cwd = {});

// One dpkg-query run, with its standard output and standard error apart.
struct DpkgAnswer {
  int status = -1;  // 0: found, 1: nothing matches, anything else: dpkg-query itself failed
  std::string out, err;
};
// Runs dpkg-query with `args`. While it fails for its own reasons (status 2: another dpkg run is changing
// the database, which happens while other work installs packages on this machine), it is asked again for
// up to `patience`; an answer that is still a failure comes back as it is, for the caller to report. `env`
// changes dpkg-query's environment.
DpkgAnswer dpkg_query(const std::vector<std::string>& args,
                      std::chrono::seconds patience = std::chrono::seconds(60), const Environment& env = {});
// The message for a failed dpkg-query: what was asked, its status and what it said.
std::string dpkg_failure(const std::vector<std::string>& args, const DpkgAnswer& answer);

// The package that ships `file` according to `dpkg-query -S`: the package, "" when none does, or nothing
// when dpkg-query failed (a test failure then says why).
std::optional<std::string> package_owning(const std::filesystem::path& file,
                                          std::chrono::seconds patience = std::chrono::seconds(60),
                                          const Environment& env = {});

// A loopback TCP port that refuses every connection: bound (so no other program gets it) but never
// listening, for as long as the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What an installed program's main window shows once it is drawn.
struct WindowFindings {
  bool drawn = false;
  bool logo = false;
  std::set<std::pair<unsigned long, unsigned long>> icon_sizes;
  bool icon_has_blue = false;
  std::string wm_class;
  std::string autostart_entry;  // the logon entry once it was written or changed ("" when none came)
  std::string output;           // what the program printed
};
// Starts `exe` on a private X server with `home` as its home, application, config and state folder, no session
// bus and no way to the internet, and looks at its window; `name` names the screenshot of a failure.
WindowFindings look_at_program(const std::filesystem::path& exe, const std::filesystem::path& home,
                               const std::string& name);

}  // namespace kelo::testing
