/*
 * Runs child processes for the packaging tests and turns what they leave behind into plain values.
 * Questions about a file's owner go from package_owning through dpkg_query to run_tool, and each
 * layer reads the exit status more closely than the one below. look_at_program starts its program
 * directly on a private X server and polls the window's pixels and the files under the given home.
 * What the children print is collected in files, so it can be read even when a child has not
 * ended.
 */
#include "packaging_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "desktop_session.h"
#include "platform/version.h"

namespace kelo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Carries the version the tests were compiled with; look_at_program searches for the main window
// by it.
const std::string MAIN_TITLE = std::string("Kelo Driftkeep Pro (v") + kelo::APP_VERSION + ")";
constexpr std::uint32_t PRIMARY_BLUE = 0x0d6efd;  // the logo's cloud and the account button

}  // namespace

int run_tool(const std::vector<std::string>& argv, const Environment& env, std::string* output,
             std::chrono::seconds limit, const fs::path& cwd) {
  // Declared before the child and so destroyed after it: the folder with the output file outlives
  // the child object.
  TempDir scratch;
  Child child(argv, env, scratch / "output.txt", cwd);
  auto status = child.wait_exit(limit);
  // Read whether or not the tool ended, so after a time-out the caller still has what was printed
  // until then.
  if (output) *output = read_file(scratch / "output.txt");
  return status.value_or(-1);
}

DpkgAnswer dpkg_query(const std::vector<std::string>& args, std::chrono::seconds patience,
                      const Environment& env) {
  DpkgAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  Environment with_c = env;
  // Set after the copy, so it wins over a caller's LC_ALL: package_owning looks for the
  // untranslated "diversion by".
  with_c["LC_ALL"] = "C";
  for (;;) {
    TempDir scratch;
    // The shell only keeps the two streams apart; the arguments reach dpkg-query as they are.
    std::vector<std::string> argv = {"sh", "-c", "err=$1; shift; exec dpkg-query \"$@\" 2>\"$err\"", "sh",
                                     (scratch / "err.txt").string()};
    // The second "sh" becomes $0 and the error file $1; the shift drops that file, so "$@" is
    // exactly args. With {"-S", "/usr/bin/x"} the shell turns into dpkg-query -S /usr/bin/x, and
    // exec makes its status the one run_tool sees.
    argv.insert(argv.end(), args.begin(), args.end());
    answer.status = run_tool(argv, with_c, &answer.out);
    answer.err = read_file(scratch / "err.txt");
    // The deadline is checked after a run, so even a patience of zero asks once. The -1 of a run
    // that timed out is retried like any other failure.
    if (answer.status == 0 || answer.status == 1 || std::chrono::steady_clock::now() >= deadline)
      return answer;
    std::this_thread::sleep_for(1s);
  }
}

std::string dpkg_failure(const std::vector<std::string>& args, const DpkgAnswer& answer) {
  std::string asked = "dpkg-query";
  for (const auto& a : args) asked += " " + a;
  return asked + " failed with status " + std::to_string(answer.status) +
         " (is another dpkg or apt run changing the package database?); it said: " +
         (answer.err.empty() ? "nothing" : answer.err);
}

std::optional<std::string> package_owning(const fs::path& file, std::chrono::seconds patience,
                                          const Environment& env) {
  const std::vector<std::string> args = {"-S", file.string()};
  DpkgAnswer answer = dpkg_query(args, patience, env);
  // An empty string is an answer (no package ships the file); nullopt is kept for a query that
  // gave none.
  if (answer.status == 1) return std::string();
  if (answer.status != 0) {
    ADD_FAILURE() << dpkg_failure(args, answer);
    return std::nullopt;
  }
  // "package[:arch][, package...]: /path"; diversion lines ("diversion by ... from/to: ...") say nothing
  // about the owner.
  const std::regex owner(R"(^([a-z0-9][a-z0-9+.-]+)(:[a-z0-9-]+)?(, [^:]+(:[a-z0-9-]+)?)*: (/.*)$)");
  std::istringstream lines(answer.out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.rfind("diversion by ", 0) == 0) continue;
    // For "libfoo:amd64, libbar: /usr/share/x" m[1] is "libfoo" and m[5] the path: the
    // architecture is dropped and the first of several owners is returned. A line about another
    // path than the one asked for is passed over.
    if (std::regex_match(line, m, owner) && m[5] == file.string()) return m[1].str();
  }
  ADD_FAILURE() << "dpkg-query -S " << file << " gave no owner line:\n" << answer.out << answer.err;
  return std::nullopt;
}

ClosedPort::ClosedPort() {
  // Close-on-exec keeps the socket out of the programs started meanwhile; an inherited copy would
  // hold the port after this object is gone.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so bind picks a free one and getsockname writes its number back
  // into address.
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no loopback port to hold");
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

WindowFindings look_at_program(const fs::path& exe, const fs::path& home, const std::string& name) {
  // The X server and the held port are declared before the program, so both are still there when
  // the program's object is destroyed.
  PrivateX x;
  ClosedPort nowhere;
  fs::create_directories(home / "cwd");
  const fs::path entry_file = home / "config/autostart/Kelo_Driftkeep_Backup.desktop";
  const std::string entry_before = fs::exists(entry_file) ? read_file(entry_file) : std::string();
  Child program({exe.string()},
                Environment{{"DISPLAY", x.display()},
                            {"HOME", home.string()},
                            {"APPDATA", (home / "appdata").string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_STATE_HOME", (home / "state").string()},
                            {"KELO_RESOURCE_DIR", std::nullopt},
                            {"BROWSER", std::nullopt},
                            {"WAYLAND_DISPLAY", std::nullopt},
                            {"XAUTHORITY", std::nullopt},
                            // No bus: neither a tray nor a keyring of the caller's session is touched.
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                            // A port that refuses: nothing reaches the internet.
                            {"KELO_UPDATE_URL", nowhere.url("/version.json")},
                            {"KELO_DRIVE_API_ROOT", nowhere.url()}},
                home / "output.txt", home / "cwd");
  XScreen screen(x.display());
  WindowFindings found;
  std::optional<unsigned long> window;
  found.drawn = wait_for(
      [&] {
        if (program.status()) return true;
        // Kept once found, so later polls only grab its picture again.
        if (!window) window = screen.find(MAIN_TITLE);
        if (!window) return false;
        for (const auto& blob : blobs_of(screen.grab(*window), PRIMARY_BLUE)) {
          // A blob of 100 by 30 passes (100 > 60); a square one of 96 by 96 does not (96 < 192),
          // so the logo alone does not count as drawn.
          if (blob.width > 2 * blob.height && blob.height >= 12) return true;  // the account button
        }
        return false;
      },
      20s);
  // An exit of the program also ends the wait with true, so its status is asked again here.
  found.drawn = found.drawn && !program.status() && window;
  if (!found.drawn) {
    save_screenshot(x.display(), "install_" + name);
    found.output = read_file(home / "output.txt");
    return found;
  }
  // The logo is shown at 128 px; the account button is the only other area of that blue.
  for (const auto& blob : blobs_of(screen.grab(*window), PRIMARY_BLUE))
    if (blob.height >= 48 && blob.width >= 48) found.logo = true;
  auto icon = screen.net_wm_icon(*window);
  // The icon data is a row of images, each a width, a height and then width times height pixels. A
  // 16 by 16 image takes 2 + 256 = 258 items, so the next one starts 258 further on.
  for (std::size_t at = 0; at + 2 <= icon.size();) {
    unsigned long w = icon[at], h = icon[at + 1];
    // An empty image or one that would reach past the end stops the walk; the images before it
    // still count.
    if (w == 0 || h == 0 || at + 2 + w * h > icon.size()) break;
    found.icon_sizes.insert({w, h});
    // An item is an unsigned long, which may be 64 bits wide, while the pixel is in the low 32:
    // hence the mask. Only the fully opaque blue, 0xff0d6efd, matches.
    for (std::size_t i = 0; i < w * h; ++i)
      if ((icon[at + 2 + i] & 0xffffffff) == (0xff000000u | PRIMARY_BLUE)) found.icon_has_blue = true;
    at += 2 + w * h;
  }
  found.wm_class = screen.wm_class(*window);
  // The entry it writes, or one it takes over (then it is there before, and changes).
  const fs::path entry = home / "config/autostart/Kelo_Driftkeep_Backup.desktop";
  // Compared with the text from before the start, so an entry that was already there does not end
  // the wait until it changes.
  const auto written = [&] { return fs::exists(entry) && read_file(entry) != entry_before; };
  if (wait_for([&] { return written() || program.status().has_value(); }) || fs::exists(entry))
    found.autostart_entry = read_file(entry);
  found.output = read_file(home / "output.txt");
  // HasFailure covers the whole running test, so a check that failed before this call leads to a
  // screenshot too.
  if (::testing::Test::HasFailure()) save_screenshot(x.display(), "install_" + name);
  return found;
}

}  // namespace kelo::testing
