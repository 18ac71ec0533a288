// The notification-area icon: a StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus,
// served from its own thread and event loop. It knows the rest of the program only through callbacks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelo::tray {

// What the tray asks of the program. Every callback runs on the tray thread and may be empty.
struct TrayActions {
  std::function<void()> show_window;   // "Open Kelo Driftkeep" and a click on the icon (Activate)
  std::function<void()> trigger_sync;  // "Sync Now"
  std::function<void()> quit;          // "Exit"
  // A notification area appeared (true) or went away (false): a StatusNotifierWatcher with a host that
  // draws the items (IsStatusNotifierHostRegistered, StatusNotifierHostRegistered). A watcher alone is
  // none. There is none until the first true.
  std::function<void(bool)> watcher_changed;
  // No notification area appeared within `no_watcher_wait` of start(). Called at most once.
  std::function<void()> no_watcher_timeout;
  // The host handed over an activation token (ProvideXdgActivationToken, just before an Activate): the
  // window it brings forward may present it to the window manager.
  std::function<void(const std::string& token)> activation_token;
};

struct TrayOptions {
  std::filesystem::path logo_png;  // "logo.png"; the plain blue square when it cannot be loaded
  std::chrono::milliseconds no_watcher_wait{15000};
};

// One entry of the IconPixmap property: ARGB32 pixels in network byte order (A, R, G, B per pixel),
// rows top to bottom.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The square sizes offered to the host; it picks the one that fits its panel.
inline constexpr std::array<int, 4> TRAY_ICON_SIZES{22, 32, 48, 64};

// The PNG at `png` scaled (area-averaged, aspect kept, centred on transparency) to each of
// TRAY_ICON_SIZES. Throws std::runtime_error when the file cannot be read as a PNG.
std::vector<IconPixmap> icon_pixmaps_from_png(const std::filesystem::path& png);
// 64 by 64, opaque red 13, green 110, blue 253.
IconPixmap fallback_icon_pixmap();
// icon_pixmaps_from_png, or the fallback alone when that fails. Never throws, reports nothing.
std::vector<IconPixmap> tray_icon_pixmaps(const std::filesystem::path& png);

// The icon. start() runs `setup_tray` on a new thread: it owns the name org.kde.StatusNotifierItem-PID-1
// with the objects /StatusNotifierItem and /MenuBar, and registers with org.kde.StatusNotifierWatcher
// whenever one appears (again, with a short backoff, while a watcher that is not ready yet refuses), and
// again when the watcher drops it (StatusNotifierItemUnregistered for this item). Without
// a session bus or a watcher the thread keeps running and prints one
// "[tray] ..." line; the program goes on without the icon.
class TrayIcon {
 public:
  TrayIcon(TrayOptions options, TrayActions actions);
  ~TrayIcon();  // stop(); must not run on the tray thread
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void start();  // once; later calls do nothing
  // The text under the title in the icon's tooltip (whose account is connected); any thread. Hosts are
  // told with NewToolTip.
  void set_tooltip(const std::string& text);
  // Takes the icon off the bus (name released, connection closed) and ends the tray thread's loop.
  // On the tray thread (from an action, e.g. "Exit") it does so before returning; from any other thread
  // it also waits for the tray thread to end. Calling it again, or before start(), does nothing.
  void stop();

  struct State;  // defined in tray.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kelo::tray
