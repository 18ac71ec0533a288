/*
 * Starts programs as child processes, gives a test its own X server, and looks at and clicks on
 * the windows shown there. Child is the base: PrivateX keeps Xvfb running through one, and the
 * helper for X tools runs xdotool and import through short-lived ones. The display name PrivateX
 * learns from Xvfb is what an XScreen is opened with. From there a test finds a window, grabs its
 * pixels, searches them for blobs of a colour and clicks at a blob's centre, in coordinates
 * relative to that window.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace kelo::testing {

namespace {

using Clock = std::chrono::steady_clock;

Display* dpy(void* display) {
  return static_cast<Display*>(display);
}

// Copies the caller's environment without the names in `changes`, then appends those that have a
// value. A name therefore never occurs twice, and nullopt unsets it: {"APPDATA", nullopt} drops
// APPDATA, while {"DISPLAY", ":5"} replaces whatever was there.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    auto eq = v.find('=');
    if (eq != std::string::npos && changes.count(v.substr(0, eq))) continue;
    vars.push_back(std::move(v));
  }
  for (const auto& [name, value] : changes)
    if (value) vars.push_back(name + "=" + *value);
  return vars;
}

// Runs a short-lived X tool on `display` to its end; true when it exits with 0.
bool run_x_tool(const std::string& display, const std::vector<std::string>& argv,
                std::chrono::seconds timeout) {
  // Declared before the tool, so it is destroyed after it: the process is gone before its output
  // folder is.
  TempDir scratch;
  Child tool(argv, {{"DISPLAY", display}}, scratch / "output.txt");
  // On a timeout wait_exit gives nullopt, which does not equal 0, so a tool that hangs counts as
  // failed; the Child destructor then kills it.
  return tool.wait_exit(timeout) == 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env,
             const std::filesystem::path& output, const std::filesystem::path& cwd, int fd3) {
  std::vector<std::string> vars = environment_with(env);
  std::vector<char*> envp;
  // These pointers lead into the strings of `vars`, as those in `cargs` do into `args`; neither
  // vector may change before the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in this order in the child. Descriptor 2 is copied from 1 after the open, so
  // both streams append to one file, and the open precedes the change of directory, so a relative
  // output path is resolved against the caller's directory.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid. kill_group and the
  // destructor rely on this when they signal -pid_, which also reaches the child's own children
  // but not the test.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited, and a SIGTERM sent by a test might
  // then have no effect.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  int rc = posix_spawnp(&pid_, cargs[0], &actions, &attr, cargs.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  if (!status()) {
    kill_group(SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else {
    // The leader is gone; whatever it left behind in its group goes too.
    ::kill(-pid_, SIGKILL);
  }
}

std::optional<int> Child::status() {
  if (status_) return status_;
  int st = 0;
  // waitpid gives 0 while the child runs. The result is kept because a reaped child cannot be
  // waited for again. An exit code is stored as it is, a fatal signal as 128 plus its number:
  // SIGTERM, 15, becomes 143.
  if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asks once more, so an exit during the last sleep still counts and a zero timeout still checks
  // once.
  return status();
}

void Child::kill_group(int signal) {
  ::kill(-pid_, signal);
}

PrivateX::PrivateX() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  try {
    server_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                               "1280x1024x24", "-nolisten", "tcp"},
                                      std::map<std::string, std::optional<std::string>>{},
                                      scratch_ / "xvfb.log", std::filesystem::path(), fds[1]);
  } catch (...) {
    // The destructor does not run when a constructor throws, so both pipe ends are closed here.
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With this copy of the write end closed, read reports end of file as soon as Xvfb exits,
  // instead of the loop waiting out its ten seconds.
  close(fds[1]);
  // Xvfb writes the display number it chose, then a newline, once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos)
    throw std::runtime_error("Xvfb did not start: " + read_file(scratch_ / "xvfb.log"));
  // The number may arrive in pieces, so only the text before the newline is used: "42\n" becomes
  // ":42".
  display_ = ":" + number.substr(0, number.find('\n'));
}

PrivateX::~PrivateX() = default;

// Flood fill over pixels of exactly this colour, joined by their sides but not by corners. Each
// blob is the bounding box of one such area with its pixel count; areas below `min_pixels` are
// dropped. An explicit stack replaces recursion, which a large area could take too deep.
std::vector<Blob> blobs_of(const Image& image, std::uint32_t rgb, std::size_t min_pixels) {
  std::vector<Blob> blobs;
  std::vector<char> seen(image.pixels.size(), 0);
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (seen[i] || image.pixels[i] != rgb) continue;
      int x0 = x, x1 = x, y0 = y, y1 = y;
      std::size_t count = 0;
      stack.push_back({x, y});
      // Marked when pushed, not when popped, so no pixel enters the stack or the count twice.
      seen[i] = 1;
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        ++count;
        x0 = std::min(x0, cx), x1 = std::max(x1, cx), y0 = std::min(y0, cy), y1 = std::max(y1, cy);
        const int next[4][2] = {{cx + 1, cy}, {cx - 1, cy}, {cx, cy + 1}, {cx, cy - 1}};
        for (const auto& n : next) {
          if (n[0] < 0 || n[1] < 0 || n[0] >= image.width || n[1] >= image.height) continue;
          std::size_t j = static_cast<std::size_t>(n[1]) * image.width + n[0];
          if (seen[j] || image.pixels[j] != rgb) continue;
          seen[j] = 1;
          stack.push_back({n[0], n[1]});
        }
      }
      // Both edges are inclusive, hence the + 1: columns 10 to 19 give a width of 10.
      if (count >= min_pixels) blobs.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1, count});
    }
  }
  // Largest first, so a caller that takes the first match gets the biggest one.
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.pixels > b.pixels; });
  return blobs;
}

std::size_t count_of(const Image& image, std::uint32_t rgb) {
  return static_cast<std::size_t>(std::count(image.pixels.begin(), image.pixels.end(), rgb));
}

XScreen::XScreen(const std::string& display) : name_(display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

XScreen::~XScreen() {
  if (display_) XCloseDisplay(dpy(display_));
}

// Looks only at direct children of the root window, and the title must match exactly. Windows that
// are not viewable are skipped, so a caller can poll this until the window is on screen.
std::optional<unsigned long> XScreen::find(const std::string& title) {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

std::vector<unsigned long> XScreen::net_wm_icon(unsigned long window) {
  Display* d = dpy(display_);
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  std::vector<unsigned long> out;
  long offset = 0;
  for (;;) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Length and offset count 32-bit units, so each round asks for up to 65536 items and the
    // offset advances by the number received. A missing property yields no items and ends the loop
    // with an empty result.
    if (XGetWindowProperty(d, window, icon, offset, 1 << 16, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success) {
      break;
    }
    if (data && format == 32) {
      // Xlib hands 32-bit items over as longs.
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.insert(out.end(), values, values + items);
    }
    if (data) XFree(data);
    if (after == 0 || items == 0) break;
    offset += static_cast<long>(items);
  }
  return out;
}

std::string XScreen::wm_class(unsigned long window) {
  XClassHint hint{};
  if (!XGetClassHint(dpy(display_), window, &hint)) return {};
  std::string out =
      std::string(hint.res_name ? hint.res_name : "") + "/" + (hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// Returns the pixels row by row as 0xRRGGBB, the form blobs_of compares with. The window must be
// viewable and wholly on the screen, otherwise XGetImage raises a BadMatch error.
Image XScreen::grab(unsigned long window) {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, window, &attrs)) throw std::runtime_error("no such window");
  XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("cannot read the window's pixels");
  Image out;
  out.width = attrs.width;
  out.height = attrs.height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.pixels[static_cast<std::size_t>(y) * out.width + x] = XGetPixel(image, x, y) & 0xffffff;
  XDestroyImage(image);
  return out;
}

void XScreen::click(unsigned long window, int x, int y, bool stay) {
  Display* d = dpy(display_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  // xdotool moves the pointer in screen coordinates, so the window's position is added here.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  std::vector<std::string> argv{
      "xdotool", "mousemove", "--sync", std::to_string(root_x), std::to_string(root_y), "click", "1"};
  // Unless told to stay, the pointer is parked in the bottom right corner, 1279,1023 on PrivateX's
  // screen, so that it does not keep hovering over what was clicked. Staying matters before
  // type(), since without a window manager keys may go to the window under the pointer.
  if (!stay) {
    const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
    argv.insert(argv.end(), {"mousemove", "--sync", std::to_string(width - 1), std::to_string(height - 1)});
  }
  if (!run_x_tool(name_, argv, std::chrono::seconds(10))) throw std::runtime_error("xdotool could not click");
}

void XScreen::type(const std::string& text) {
  // The "--" keeps text that begins with a dash from being read as an option.
  if (!run_x_tool(name_, {"xdotool", "type", "--delay", "2", "--", text}, std::chrono::seconds(20)))
    throw std::runtime_error("xdotool could not type");
}

void save_screenshot(const std::string& display, const std::string& name) {
  const char* dir = std::getenv("KELO_ARTIFACTS_DIR");
  // Screenshots are taken only when the variable names a folder; the tool's result is ignored, as
  // the picture is just an aid for a test that has already failed.
  if (!dir || !*dir) return;
  run_x_tool(display, {"import", "-window", "root", (std::filesystem::path(dir) / (name + ".png")).string()},
             std::chrono::seconds(20));
}

}  // namespace kelo::testing
