// The real program's tray icon, driven the way a panel drives it: on a private bus with a stand-in
// watcher, a private X server on which the program's windows are the only ones, and the local Google
// stand-in for the runs the menu starts and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backup/history.h"
#include "desktop_session.h"
#include "drive/drive_client.h"
#include "fake_drive.h"
#include "fake_google.h"
#include "platform/version.h"
#include "png_writer.h"
#include "test_support.h"
#include "tray_test_env.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::Child;
using kelo::testing::FakeWatcher;
using kelo::testing::Reply;
using kelo::testing::TempDir;
using kelo::testing::tray_lines;
using Clock = std::chrono::steady_clock;

const std::string MAIN_TITLE = std::string("Kelo Driftkeep Pro (v") + kelo::APP_VERSION + ")";

class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    client_ = kelo::testing::connect(bus_.address());
    std::filesystem::create_directories(home_ / "res");
    std::filesystem::create_directories(home_ / "config");
    kelo::testing::write_png(home_ / "res" / "logo.png", 2, 2, kelo::testing::quadrants_rgba());
  }
  void TearDown() override {
    if (::testing::Test::HasFailure()) screenshot();
    program_.reset();
    watcher_.reset();
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
    pump();
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // The program's environment: the test's bus, X server, folders and stand-ins, nothing of the caller's.
  kelo::testing::Environment environment(std::chrono::milliseconds tray_wait) {
    return kelo::testing::Environment{
        {"DISPLAY", program_display_.value_or(display_.display())},
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"APPDATA", (home_ / "appdata").string()},
        {"KELO_RESOURCE_DIR", (home_ / "res").string()},
        {"KELO_TRAY_WAIT_MS", std::to_string(tray_wait.count())},
        // Ports nothing listens on: nothing reaches the internet.
        {"KELO_UPDATE_URL", no_updates_.url() + "/version.json"},
        {"KELO_DRIVE_API_ROOT", drive_api_root_},
        // Nothing of the caller's desktop or browser may leak in.
        {"WAYLAND_DISPLAY", std::nullopt},
        {"BROWSER", std::nullopt},
        {"XAUTHORITY", program_xauthority_},
        {"DESKTOP_STARTUP_ID", std::nullopt},
        {"XDG_ACTIVATION_TOKEN", std::nullopt},
    };
  }
  void launch(const std::vector<std::string>& args, std::chrono::milliseconds tray_wait) {
    started_ = Clock::now();
    std::vector<std::string> argv{std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"};
    argv.insert(argv.end(), args.begin(), args.end());
    program_ = std::make_unique<Child>(argv, environment(tray_wait), home_ / "output.txt");
  }
  std::string tray_name() const { return kelo::testing::tray_name_of(program_->pid()); }
  void pump() {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return kelo::testing::wait_for(done, timeout, [this] { pump(); });
  }
  // Up when the icon is on the bus and, with a watcher, registered with it.
  void wait_for_icon() {
    ASSERT_TRUE(
        until([&] { return kelo::testing::name_has_owner(client_, tray_name()) || program_->status(); }));
    ASSERT_FALSE(program_->status()) << output();
    if (watcher_) {
      ASSERT_TRUE(until([&] { return !watcher_->registrations.empty(); }));
      EXPECT_EQ(watcher_->registrations.back().service, tray_name());
    }
  }
  Reply activate() {
    return kelo::testing::call(client_, tray_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 0, 0));
  }
  Reply click(int id) {
    return kelo::testing::call(client_, tray_name(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }
  // The main window on screen and above the cover.
  bool window_in_front(unsigned long cover) {
    auto main = x_.viewable(MAIN_TITLE);
    if (!main) return false;
    for (const auto& t : x_.tops())
      if (t.id == cover) return main->stack_position > t.stack_position;
    return false;
  }
  std::string output() { return kelo::testing::read_file(home_ / "output.txt"); }
  void screenshot() {
    kelo::testing::save_screenshot(
        display_.display(),
        std::string("tray_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  kelo::testing::PrivateBus bus_;
  kelo::testing::PrivateX display_;
  kelo::testing::XScreen x_{display_.display()};
  std::unique_ptr<kelo::testing::WindowManager> wm_;  // openbox, for the tests that need one
  // Another X server for the program (a Wayland desktop's Xwayland) and its access file, when not the above.
  std::optional<std::string> program_display_, program_xauthority_;
  TempDir home_;
  GMainContext* ctx_ = nullptr;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<Child> program_;
  Clock::time_point started_;
  kelo::testing::RefusingPort no_updates_, no_drive_;
  std::string drive_api_root_ = no_drive_.url();
};

TEST_F(TrayProgram, AClickOnTheIconAndOpenShowAndRaiseTheHiddenWindow) {
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({"--silent"}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  EXPECT_FALSE(x_.viewable(MAIN_TITLE));
  unsigned long cover = x_.cover(0, 0, 1280, 1024);  // another program's window over everything

  ASSERT_TRUE(activate().value);
  ASSERT_TRUE(until([&] { return window_in_front(cover); })) << "the click on the icon";

  // The close box hides it (a panel is there to bring it back) ...
  x_.close(x_.viewable(MAIN_TITLE)->id);
  ASSERT_TRUE(until([&] { return !x_.viewable(MAIN_TITLE); }));
  x_.raise(cover);
  // ... and the menu's first item brings it back in front.
  ASSERT_TRUE(click(1).value);
  ASSERT_TRUE(until([&] { return window_in_front(cover); })) << "Open Kelo Driftkeep";
  EXPECT_FALSE(program_->status());
}

TEST_F(TrayProgram, SyncNowWithoutAFolderBringsTheWindowBackWithTheWarning) {
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({"--silent"}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  EXPECT_FALSE(x_.viewable(MAIN_TITLE));

  ASSERT_TRUE(click(2).value);
  // No folder is set, which the start checks before anything else: the box is the folder warning.
  EXPECT_TRUE(until([&] { return x_.viewable("Warning") && x_.viewable(MAIN_TITLE); }));
  EXPECT_FALSE(program_->status());
}

// How the main window is out of sight when the tray's "Sync Now" asks for a run without a folder.
enum class Hidden { silent_start, close_box, iconified };
struct BoxCase {
  const char* name;
  bool window_manager;
  Hidden hidden;
  bool answer_with_mouse;  // on a bare display: a click on OK, else Return
};

class TrayProgramBoxes : public TrayProgram, public ::testing::WithParamInterface<BoxCase> {};

// The warning comes with the main window back on the screen, tied to it (transient), centred on it, above
// it, and it takes the answer; all of it read from the X server (and the window manager's lists).
TEST_P(TrayProgramBoxes, SyncNowWithoutAFolderShowsTheWarningOverTheWindowBroughtBack) {
  const BoxCase& c = GetParam();
  if (c.window_manager) wm_ = std::make_unique<kelo::testing::WindowManager>(display_.display());
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch(c.hidden == Hidden::silent_start ? std::vector<std::string>{"--silent"} : std::vector<std::string>{},
         60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  if (c.hidden != Hidden::silent_start) {
    ASSERT_TRUE(until([&] { return x_.client(MAIN_TITLE).has_value(); }));
    unsigned long main = *x_.client(MAIN_TITLE);
    if (c.hidden == Hidden::close_box) {
      // The program hears that the watcher has a host just after the icon is registered; until then the
      // close box only iconifies (which a bare display ignores), so the user would press it once more.
      ASSERT_TRUE(until([&] {
        x_.close(main);
        return until([&] { return !x_.client(MAIN_TITLE); }, 1s);
      }));
    } else {
      ASSERT_TRUE(until([&] { return x_.wm_state(main) == 1; }));
      x_.iconify(main);
    }
    ASSERT_TRUE(until([&] { return !x_.client(MAIN_TITLE); }));
  }
  ASSERT_TRUE(until([&] { return !x_.client(MAIN_TITLE); }));

  ASSERT_TRUE(click(2).value);  // Sync Now
  ASSERT_TRUE(until([&] { return x_.client("Warning") && x_.client(MAIN_TITLE); })) << output();
  // Let a queued raise of the main window, if any, take its turn before looking.
  until([] { return false; }, 500ms);
  unsigned long box = *x_.client("Warning");
  unsigned long main = *x_.client(MAIN_TITLE);
  EXPECT_EQ(x_.transient_for(box), main) << "the warning is not tied to the main window";
  if (c.window_manager) {
    auto stacking = x_.client_stacking();
    auto box_at = std::find(stacking.begin(), stacking.end(), box) - stacking.begin();
    auto main_at = std::find(stacking.begin(), stacking.end(), main) - stacking.begin();
    ASSERT_LT(box_at, static_cast<long>(stacking.size()));
    EXPECT_GT(box_at, main_at) << "the main window is stacked over its warning";
    EXPECT_EQ(x_.active_window(), box) << "the warning does not have the focus";
  } else {
    std::size_t box_at = 0, main_at = 0;
    for (const auto& t : x_.tops()) {
      if (t.id == box) box_at = t.stack_position;
      if (t.id == main) main_at = t.stack_position;
    }
    EXPECT_GT(box_at, main_at) << "the main window is stacked over its warning";
  }
  auto box_at = x_.geometry(box), main_at = x_.geometry(main);
  ASSERT_TRUE(box_at && main_at);
  EXPECT_NEAR(box_at->centre_x(), main_at->centre_x(), 4) << "not centred on the main window";
  // Under a window manager the box's own frame sits where Tk put it, its title bar above the client.
  EXPECT_NEAR(box_at->centre_y(), main_at->centre_y(), c.window_manager ? 40 : 4);

  if (c.window_manager) {
    x_.key("Return");  // the focused box takes the key
  } else if (c.answer_with_mouse) {
    auto parts = x_.inner_windows(box);
    ASSERT_FALSE(parts.empty());
    auto ok = std::max_element(parts.begin(), parts.end(),
                               [](const auto& a, const auto& b) { return a.second.y < b.second.y; });
    x_.click(ok->first, ok->second.width / 2, ok->second.height / 2);
  } else {
    // Without a window manager the keys go to the window under the pointer.
    x_.point_at(box, box_at->width / 2, box_at->height / 2);
    x_.key("Return");
  }
  EXPECT_TRUE(until([&] { return !x_.client("Warning"); })) << "the warning takes no answer";
  EXPECT_TRUE(x_.client(MAIN_TITLE).has_value());
  EXPECT_FALSE(program_->status()) << output();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, TrayProgramBoxes,
    ::testing::Values(BoxCase{"BareAfterSilentStart", false, Hidden::silent_start, false},
                      BoxCase{"BareAfterCloseBox", false, Hidden::close_box, true},
                      BoxCase{"OpenboxAfterSilentStart", true, Hidden::silent_start, false},
                      BoxCase{"OpenboxAfterCloseBox", true, Hidden::close_box, false},
                      BoxCase{"OpenboxIconified", true, Hidden::iconified, false}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

// Where the main window is when the user asks for it: on the screen with another program's window
// focused beside it, covered by that window, iconified, or hidden to the notification area.
enum class Away { shown, covered, iconified, hidden };
struct FocusCase {
  kelo::testing::WmKind wm;
  Away away;
};

std::string focus_case_text(const FocusCase& c) {
  const char* away[] = {"Shown", "Covered", "Iconified", "Hidden"};
  std::string wm = kelo::testing::wm_name(c.wm);
  wm[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(wm[0])));
  return wm + away[static_cast<int>(c.away)];
}
std::string focus_case_name(const ::testing::TestParamInfo<FocusCase>& info) {
  return focus_case_text(info.param);
}
void PrintTo(const FocusCase& c, std::ostream* out) {
  *out << focus_case_text(c);
}

class TrayProgramFocus : public TrayProgram, public ::testing::WithParamInterface<FocusCase> {
 protected:
  // Another program's window takes the focus, and the main window goes where the case puts it.
  void put_away(unsigned long main, unsigned long other) {
    const Away away = GetParam().away;
    if (away == Away::iconified) {
      x_.iconify(main);
      ASSERT_TRUE(until([&] { return x_.wm_state(main) == 3; }, 20s)) << "not iconified";
    } else if (away == Away::hidden) {
      // The close box hides the window once the program has heard of the notification area's host, a
      // moment after the icon registered; until then it only iconifies, and the user would try again.
      ASSERT_TRUE(until(
          [&] {
            if (x_.wm_state(main) == 3) x_.activate(main);
            if (!until([&] { return x_.wm_state(main) == 1 && x_.client(MAIN_TITLE); }, 5s)) return false;
            x_.close(main);
            return until([&] { return !x_.client(MAIN_TITLE) && x_.wm_state(main) != 3; }, 2s);
          },
          30s))
          << "the close box did not hide the window";
    }
    ASSERT_TRUE(until(
        [&] {
          if (x_.active_window() != other) x_.activate(other);
          return until([&] { return x_.active_window() == other; }, 2s);
        },
        20s))
        << "the other program's window never got the focus";
  }
  // `a` below `b` as the X server stacks them, and in the window manager's own list (fluxbox 1.3 keeps
  // _NET_CLIENT_LIST_STACKING in the order the windows came, so only the server's order counts there).
  bool stacked_below(unsigned long a, unsigned long b) {
    auto below = [&](const std::vector<unsigned long>& stacking) {
      auto at = std::find(stacking.begin(), stacking.end(), a),
           bt = std::find(stacking.begin(), stacking.end(), b);
      return at != stacking.end() && bt != stacking.end() && at < bt;
    };
    return below(x_.server_stacking()) &&
           (GetParam().wm == kelo::testing::WmKind::fluxbox || below(x_.client_stacking()));
  }
  // The main window's button whose face is `colour`.
  std::optional<std::pair<unsigned long, kelo::testing::Rect>> button_of(unsigned long main,
                                                                         std::uint32_t colour) {
    for (const auto& part : x_.inner_windows(main)) {
      auto faces = x_.face_colours(part.first);
      if (faces.size() == 1 && faces[0] == colour) return part;
    }
    return std::nullopt;
  }
  // The keyboard focus ring drawn around the button (2 pixels of #212529 along its whole edge).
  bool ring_around(unsigned long button) {
    try {
      kelo::testing::Image image = x_.grab(button);
      std::size_t ring = 0;
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
          bool edge = x < 2 || y < 2 || x >= image.width - 2 || y >= image.height - 2;
          if (edge && image.at(x, y) == 0x212529) ++ring;
        }
      return ring >= static_cast<std::size_t>(2 * (image.width + image.height));
    } catch (const std::exception&) {
      return false;
    }
  }
};

// The icon's Activate brings the main window back over the other program's window with the keyboard
// (Tab reaches its first button), and the warning that Sync Now brings without a folder comes up tied to
// it, on top and focused (Return answers it). Facts from the X server and the window manager's lists.
TEST_P(TrayProgramFocus, ActivateAndTheWarningComeForwardWithTheKeyboard) {
  wm_ = std::make_unique<kelo::testing::WindowManager>(display_.display(), GetParam().wm);
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(until([&] { return x_.client(MAIN_TITLE) && x_.wm_state(*x_.client(MAIN_TITLE)) == 1; }, 20s));
  const unsigned long main = *x_.client(MAIN_TITLE);
  const unsigned long other = GetParam().away == Away::covered ? x_.placed_window(0, 0, 1280, 1024)
                                                               : x_.placed_window(1180, 924, 100, 100);
  ASSERT_NO_FATAL_FAILURE(put_away(main, other));

  ASSERT_TRUE(activate().value);
  EXPECT_TRUE(until([&] { return x_.wm_state(main) == 1 && x_.client(MAIN_TITLE); }, 20s)) << "not shown";
  EXPECT_TRUE(until([&] { return x_.active_window() == main; }, 20s)) << "not the active window";
  EXPECT_TRUE(until([&] { return stacked_below(other, main); }, 20s)) << "not above the other window";
  // "Connect Google Drive", the first button Tab reaches, once the window is drawn.
  std::optional<std::pair<unsigned long, kelo::testing::Rect>> connect;
  ASSERT_TRUE(until([&] { return (connect = button_of(main, 0x0d6efd)).has_value(); }, 20s));
  EXPECT_FALSE(ring_around(connect->first));
  // The window manager hands the focus over a moment after it names the active window.
  EXPECT_TRUE(until([&] { return x_.focus_within(main); }, 20s)) << "the keyboard focus is elsewhere";
  x_.key("Tab");
  EXPECT_TRUE(until([&] { return ring_around(connect->first); }, 20s)) << "the key did not reach the window";
  x_.key("Tab");  // on to the folder field, where a stray Return would do nothing
  EXPECT_TRUE(until([&] { return !ring_around(connect->first); }, 20s));

  ASSERT_NO_FATAL_FAILURE(put_away(main, other));
  ASSERT_TRUE(click(2).value);  // Sync Now: no folder is set
  ASSERT_TRUE(until([&] { return x_.client("Warning").has_value(); }, 20s)) << output();
  const unsigned long box = *x_.client("Warning");
  EXPECT_EQ(x_.transient_for(box), main) << "the warning is not tied to the main window";
  EXPECT_TRUE(until([&] { return x_.active_window() == box; }, 20s))
      << "the warning is not the active window";
  EXPECT_TRUE(until([&] { return stacked_below(other, box) && stacked_below(main, box); }, 20s))
      << "the warning is not on top";
  EXPECT_EQ(x_.wm_state(main), 1);
  EXPECT_TRUE(until([&] { return x_.focus_within(box); }, 20s)) << "the keyboard focus is elsewhere";
  // A window manager may still be settling the focus when the box already has it (xfwm4 moves it once
  // more a moment later): a press lost then is pressed again, as a user would, while the box has the focus.
  bool closed = false;
  for (int press = 1; press <= 3 && !closed; ++press) {
    if (press > 1) {
      if (!x_.client("Warning")) {
        closed = true;
        break;
      }
      if (!until([&] { return x_.focus_within(box); }, 20s)) break;
    }
    x_.key("Return");
    closed = until([&] { return !x_.client("Warning"); }, press < 3 ? 5s : 20s);
  }
  EXPECT_TRUE(closed) << "Return did not reach the warning; active " << x_.active_window() << " (box " << box
                      << ", main " << main << "), focus in the box " << x_.focus_within(box)
                      << ", in the main window " << x_.focus_within(main);
  EXPECT_FALSE(program_->status()) << output();
}

std::vector<FocusCase> focus_cases() {
  std::vector<FocusCase> cases;
  for (auto wm : {kelo::testing::WmKind::openbox, kelo::testing::WmKind::fluxbox,
                  kelo::testing::WmKind::icewm, kelo::testing::WmKind::xfwm4, kelo::testing::WmKind::mutter})
    for (auto away : {Away::shown, Away::covered, Away::iconified, Away::hidden}) cases.push_back({wm, away});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, TrayProgramFocus, ::testing::ValuesIn(focus_cases()),
                         focus_case_name);

TEST_F(TrayProgram, ExitEndsTheProgramAtOnceWithExitCodeZero) {
  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(until([&] { return x_.viewable(MAIN_TITLE).has_value(); }));

  click(3);  // the reply may or may not beat the end of the process
  ASSERT_TRUE(until([&] { return program_->status().has_value(); })) << "still running after Exit";
  EXPECT_EQ(*program_->status(), 0) << output();
  EXPECT_TRUE(tray_lines(output()).empty()) << output();
}

TEST_F(TrayProgram, WithoutANotificationAreaTheSilentWindowAppearsAfterTheWait) {
  launch({"--silent"}, 1500ms);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  if (Clock::now() - started_ < 1200ms) {
    EXPECT_FALSE(x_.viewable(MAIN_TITLE)) << "shown before the wait was over";
  }
  ASSERT_TRUE(until([&] { return x_.viewable(MAIN_TITLE).has_value(); }));
  EXPECT_GE(Clock::now() - started_, 1500ms);

  click(3);
  ASSERT_TRUE(until([&] { return program_->status().has_value(); }));
  EXPECT_EQ(*program_->status(), 0);
  EXPECT_EQ(tray_lines(output()),
            std::vector<std::string>{"[tray] No notification area found; the window stays available."});
}

// The items a real watcher lists (RegisteredStatusNotifierItems).
std::vector<std::string> registered_items(GDBusConnection* client) {
  Reply r = kelo::testing::call(
      client, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
  std::vector<std::string> items;
  if (!r.value) return items;
  GVariant* list = nullptr;
  g_variant_get(r.value, "(v)", &list);
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&it, "&s", &item)) items.emplace_back(item);
  g_variant_unref(list);
  return items;
}

// Debian's own notification area: gtk-sni-tray's status-notifier-watcher, and its standalone tray as the
// host, under openbox.
class TrayProgramRealHost : public TrayProgram {
 protected:
  void start_real_watcher() {
    real_watcher_ = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"}, bus_env(),
                                            home_ / "watcher.log");
    ASSERT_TRUE(until([&] {
      return kelo::testing::name_has_owner(client_, "org.kde.StatusNotifierWatcher");
    })) << kelo::testing::read_file(home_ / "watcher.log");
  }
  void start_real_host() {
    host_ = std::make_unique<Child>(std::vector<std::string>{"gtk-sni-tray-standalone"}, bus_env(),
                                    home_ / "host.log");
  }
  kelo::testing::Environment bus_env() {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"DISPLAY", display_.display()},
            {"HOME", home_.path().string()},
            {"NO_AT_BRIDGE", "1"}};
  }
  bool host_registered() {
    Reply r = kelo::testing::call(
        client_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"));
    GVariant* value = nullptr;
    if (!r.value) return false;
    g_variant_get(r.value, "(v)", &value);
    bool yes = g_variant_get_boolean(value);
    g_variant_unref(value);
    return yes;
  }
  bool item_listed() {
    auto items = registered_items(client_);
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& i) { return i.find(tray_name()) != std::string::npos; });
  }
  void TearDown() override {
    host_.reset();
    real_watcher_.reset();
    TrayProgram::TearDown();
  }
  std::unique_ptr<Child> real_watcher_, host_;
};

// A watcher that takes its name before it is ready refuses the first registration now and then: every
// restart of it must still end with the icon listed.
TEST_F(TrayProgramRealHost, TheIconIsListedAfterEveryRestartOfTheWatcher) {
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  for (int restart = 1; restart <= 4; ++restart) {
    SCOPED_TRACE("watcher start " + std::to_string(restart));
    ASSERT_NO_FATAL_FAILURE(start_real_watcher());
    EXPECT_TRUE(until([&] { return item_listed(); })) << output();
    real_watcher_.reset();
    ASSERT_TRUE(
        until([&] { return !kelo::testing::name_has_owner(client_, "org.kde.StatusNotifierWatcher"); }));
  }
  EXPECT_TRUE(tray_lines(output()).empty()) << output();
}

// A watcher with no host draws nothing: a hidden start shows the window after the wait and the close box
// only iconifies, until a panel (the host) comes; then the icon is there and the close box hides.
TEST_F(TrayProgramRealHost, AWatcherWithoutAHostIsNoNotificationAreaUntilAPanelComes) {
  wm_ = std::make_unique<kelo::testing::WindowManager>(display_.display());
  ASSERT_NO_FATAL_FAILURE(start_real_watcher());
  launch({"--silent"}, 1500ms);
  ASSERT_TRUE(until([&] { return x_.client(MAIN_TITLE).has_value(); }, 20s))
      << "the hidden window never came although nothing shows the icon";
  EXPECT_EQ(tray_lines(output()),
            std::vector<std::string>{"[tray] No notification area found; the window stays available."});
  unsigned long main = *x_.client(MAIN_TITLE);
  x_.close(main);
  EXPECT_TRUE(until([&] { return x_.wm_state(main) == 3; })) << "the close box did not iconify";

  start_real_host();
  ASSERT_TRUE(until([&] { return host_registered(); }, 20s)) << kelo::testing::read_file(home_ / "host.log");
  EXPECT_TRUE(item_listed());
  // The program hears of the host a moment later: the icon brings the window back, and the close box
  // hides it once that has happened.
  bool hidden = until(
      [&] {
        if (!activate().value) return false;  // a click on the icon in the panel
        if (!until([&] { return x_.client(MAIN_TITLE) && x_.wm_state(main) == 1; })) return false;
        x_.close(main);
        until([&] { return !x_.client(MAIN_TITLE); });
        return !x_.client(MAIN_TITLE) && x_.wm_state(main) != 3;
      },
      20s);
  EXPECT_TRUE(hidden) << "with a panel the close box still only iconifies";
  EXPECT_FALSE(program_->status()) << output();
}

// GNOME's own desktop on the test's X server: GNOME Shell, whose mutter manages the windows, and its
// appindicator extension (Debian's notification area for GNOME) as the watcher and the host that draws the
// icon in the top bar, all on the test's bus. Its settings live in a key file of its own.
class TrayProgramGnomeShell : public TrayProgramRealHost {
 protected:
  // As an X11 desktop on the test's X server, or as a Wayland desktop of its own whose Xwayland the program
  // then uses (GNOME's default session).
  void start_shell(bool wayland = false) {
    const std::filesystem::path dir = home_ / "shell";
    std::filesystem::create_directories(dir / "config" / "glib-2.0" / "settings");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    kelo::testing::write_file(dir / "config" / "glib-2.0" / "settings" / "keyfile",
                              "[org/gnome/shell]\n"
                              "enabled-extensions=['ubuntu-appindicators@ubuntu.com']\n"
                              "welcome-dialog-last-shown-version='999'\n");
    const std::vector<std::string> argv =
        wayland ? std::vector<std::string>{"gnome-shell", "--headless", "--wayland", "--virtual-monitor",
                                           "1280x1024"}
                : std::vector<std::string>{"gnome-shell", "--x11", "--replace"};
    shell_ =
        std::make_unique<Child>(argv,
                                kelo::testing::Environment{
                                    {"DISPLAY", wayland ? std::nullopt : std::optional(display_.display())},
                                    {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                    // No system services: a bus of its own with nobody on it.
                                    {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                                    {"HOME", dir.string()},
                                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                                    {"XDG_DATA_HOME", (dir / "data").string()},
                                    {"XDG_CACHE_HOME", (dir / "cache").string()},
                                    {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                    {"GSETTINGS_BACKEND", "keyfile"},
                                    {"XDG_SESSION_TYPE", wayland ? "wayland" : "x11"},
                                    {"XDG_CURRENT_DESKTOP", "GNOME"},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"SESSION_MANAGER", std::nullopt},
                                    {"NO_AT_BRIDGE", "1"},
                                },
                                home_ / "shell.log");
    ASSERT_TRUE(until([&] { return host_registered() || shell_->status(); }, 90s))
        << "the shell's notification area never came: " << kelo::testing::read_file(home_ / "shell.log");
    if (wayland) {
      // The shell names its Xwayland's display in its log, and keeps the access file in the runtime folder.
      const std::string log = kelo::testing::read_file(home_ / "shell.log");
      const std::string said = "Using public X11 display ";
      const auto at = log.find(said);
      ASSERT_NE(at, std::string::npos) << log;
      program_display_ = log.substr(at + said.size(), log.find(',', at) - at - said.size());
      for (const auto& entry : std::filesystem::directory_iterator(dir / "run"))
        if (entry.path().filename().string().rfind(".mutter-Xwaylandauth", 0) == 0)
          program_xauthority_ = entry.path().string();
      ASSERT_TRUE(program_xauthority_) << "no access file for the Xwayland display";
      xauthority_ = std::make_unique<kelo::testing::ScopedEnv>("XAUTHORITY", *program_xauthority_);
      wx_ = std::make_unique<kelo::testing::XScreen>(*program_display_);
    }
    // The shell opens with its overview once its start-up is done; the overview keeps the keyboard, and
    // is closed as the user closes it.
    ASSERT_TRUE(until([&] { return overview_active(); }, 60s)) << "the shell's start-up never ended";
    ASSERT_TRUE(until(
        [&] {
          kelo::testing::call(
              client_, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
              g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive", g_variant_new_boolean(false)));
          return until([&] { return !overview_active(); }, 2s);
        },
        60s))
        << "the overview stays open";
  }
  bool overview_active() {
    Reply r =
        kelo::testing::call(client_, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                            "Get", g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"));
    if (!r.value) return true;
    GVariant* value = nullptr;
    g_variant_get(r.value, "(v)", &value);
    const bool active = g_variant_get_boolean(value);
    g_variant_unref(value);
    return active;
  }
  // The middle of the icon in the top bar: the red of the logo's upper left quarter, where nothing else of
  // the dark bar is red.
  std::optional<std::pair<int, int>> icon_in_top_bar() {
    kelo::testing::Image screen;
    try {
      screen = x_.grab_screen();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    int x0 = screen.width, y0 = 32, x1 = -1, y1 = -1;
    for (int y = 0; y < 32 && y < screen.height; ++y)
      for (int x = 0; x < screen.width; ++x) {
        const std::uint32_t p = screen.at(x, y);
        if ((p >> 16 & 0xff) > 200 && (p >> 8 & 0xff) < 60 && (p & 0xff) < 60) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    if (x1 < 0) return std::nullopt;
    // The red quarter is the icon's upper left: its lower right corner is the icon's middle.
    return std::make_pair(x1, y1);
  }
  bool stacked_below(unsigned long a, unsigned long b) {
    const auto stacking = (wx_ ? *wx_ : x_).server_stacking();
    const auto at = std::find(stacking.begin(), stacking.end(), a),
               bt = std::find(stacking.begin(), stacking.end(), b);
    return at != stacking.end() && bt != stacking.end() && at < bt;
  }
  void TearDown() override {
    if (::testing::Test::HasFailure())
      std::printf("%s\n", kelo::testing::read_file(home_ / "shell.log").c_str());
    TrayProgramRealHost::TearDown();
    wx_.reset();
    shell_.reset();
    xauthority_.reset();
  }

  kelo::testing::PrivateBus system_bus_;
  std::unique_ptr<Child> shell_;
  std::unique_ptr<kelo::testing::ScopedEnv> xauthority_;  // for this process's own look at Xwayland
  std::unique_ptr<kelo::testing::XScreen> wx_;            // the Xwayland display of a Wayland shell
};

// The user double-clicks the icon in GNOME's top bar with the window covered by another program's: the
// extension hands over the shell's activation token, and the window comes over the other one with the
// keyboard, carrying that token. Facts from the X server.
TEST_F(TrayProgramGnomeShell, TheIconInTheTopBarBringsTheCoveredWindowForwardWithTheShellsToken) {
  ASSERT_NO_FATAL_FAILURE(start_shell());
  x_.watch_startup_messages();
  launch({}, 60s);
  ASSERT_TRUE(until([&] { return item_listed() || program_->status(); }, 30s)) << output();
  ASSERT_TRUE(until([&] { return x_.client(MAIN_TITLE) && x_.wm_state(*x_.client(MAIN_TITLE)) == 1; }, 30s));
  const unsigned long main = *x_.client(MAIN_TITLE);
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(until([&] { return (icon = icon_in_top_bar()).has_value(); }, 30s)) << "no icon in the top bar";

  const unsigned long other = x_.placed_window(0, 0, 1280, 1024);
  ASSERT_TRUE(until(
      [&] {
        if (x_.active_window() != other) x_.activate(other);
        return until([&] { return x_.active_window() == other && stacked_below(main, other); }, 2s);
      },
      30s))
      << "the other program's window never covered the main window with the focus";

  x_.click_at(icon->first, icon->second, 2);
  EXPECT_TRUE(until([&] { return x_.active_window() == main; }, 30s)) << "not the active window";
  EXPECT_TRUE(until([&] { return stacked_below(other, main); }, 30s)) << "not above the other window";
  EXPECT_TRUE(until([&] { return x_.focus_within(main); }, 30s)) << "the keyboard focus is elsewhere";
  // The shell announces each token it makes ("new: ID=..."): the window carries the one of the click.
  const auto announced = [&](const std::string& id) {
    const auto messages = x_.startup_messages();
    return !id.empty() && std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.rfind("new: ID=" + id + " ", 0) == 0;
    });
  };
  std::string token;
  EXPECT_TRUE(until([&] { return announced(token = x_.startup_id(main)); }, 20s))
      << "the window does not carry a token the shell made: " << token;
  EXPECT_FALSE(program_->status()) << output();
}

// GNOME on Wayland, Debian's default desktop, with the program on the shell's Xwayland: with the window
// covered by another X program's, the icon's Activate (as the notification area sends it) brings the window
// over it with the keyboard, the no-folder warning of Sync Now comes up on top, focused, and takes Return,
// and a second start brings the window over it with the keyboard. Facts from the Xwayland server.
TEST_F(TrayProgramGnomeShell, OnWaylandActivateTheWarningAndASecondStartComeForwardWithTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(start_shell(true));
  kelo::testing::XScreen& x = *wx_;
  launch({}, 60s);
  ASSERT_TRUE(until([&] { return item_listed() || program_->status(); }, 30s)) << output();
  ASSERT_TRUE(until([&] { return x.client(MAIN_TITLE) && x.wm_state(*x.client(MAIN_TITLE)) == 1; }, 30s));
  const unsigned long main = *x.client(MAIN_TITLE);
  const unsigned long other = x.placed_window(0, 0, 1280, 1024);
  const auto cover = [&] {
    return until(
        [&] {
          if (x.active_window() != other) x.activate(other);
          return until([&] { return x.active_window() == other && stacked_below(main, other); }, 2s);
        },
        30s);
  };
  ASSERT_TRUE(cover()) << "the other program's window never covered the main window with the focus";

  ASSERT_TRUE(activate().value);
  EXPECT_TRUE(until([&] { return x.active_window() == main; }, 30s)) << "not the active window";
  EXPECT_TRUE(until([&] { return stacked_below(other, main); }, 30s)) << "not above the other window";
  EXPECT_TRUE(until([&] { return x.focus_within(main); }, 30s)) << "the keyboard focus is elsewhere";

  ASSERT_TRUE(cover()) << "the other program's window never covered the main window again";
  ASSERT_TRUE(click(2).value);  // Sync Now: no folder is set
  ASSERT_TRUE(until([&] { return x.client("Warning").has_value(); }, 30s)) << output();
  const unsigned long box = *x.client("Warning");
  EXPECT_TRUE(until([&] { return x.active_window() == box; }, 30s)) << "the warning is not the active window";
  EXPECT_TRUE(until([&] { return stacked_below(other, box) && stacked_below(main, box); }, 30s))
      << "the warning is not on top";
  ASSERT_TRUE(until([&] { return x.focus_within(box); }, 30s)) << "the keyboard focus is elsewhere";
  bool closed = false;
  for (int press = 1; press <= 3 && !closed; ++press) {
    if (press > 1 && !until([&] { return !x.client("Warning") || x.focus_within(box); }, 20s)) break;
    if (!x.client("Warning")) {
      closed = true;
      break;
    }
    x.key("Return");
    closed = until([&] { return !x.client("Warning"); }, press < 3 ? 5s : 20s);
  }
  EXPECT_TRUE(closed) << "Return did not reach the warning";

  ASSERT_TRUE(cover()) << "the other program's window never covered the main window again";
  Child second({std::string(KELO_BINARY_DIR) + "/kelo-driftkeep"}, environment(60s), home_ / "second.txt");
  EXPECT_EQ(second.wait_exit(30s), 0) << kelo::testing::read_file(home_ / "second.txt");
  EXPECT_TRUE(until([&] { return x.active_window() == main; }, 30s))
      << "not the active window after a second start";
  EXPECT_TRUE(until([&] { return stacked_below(other, main); }, 30s)) << "not above the other window";
  EXPECT_TRUE(until([&] { return x.focus_within(main); }, 30s)) << "the keyboard focus is elsewhere";
  EXPECT_FALSE(program_->status()) << output();
}

constexpr const char* TOKEN = "ya29.tray-test-token";
// The start button's face between runs, and while one goes on.
constexpr unsigned long START_IDLE = 0x198754;
constexpr unsigned long START_RUNNING = 0xadb5bd;

// The program with a connected account and a folder to back up, against the local Google stand-in.
class TrayProgramSyncing : public TrayProgram {
 protected:
  void SetUp() override {
    TrayProgram::SetUp();
    google_.tokens().add(TOKEN, std::chrono::hours(1));
    google_.start();
    drive_api_root_ = google_.base_url();
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(app_dir());
    write_token_file();
    nlohmann::json settings = {{"folder_path", folder_.string()}, {"sync_interval", 3600}};
    kelo::testing::write_file(app_dir() / "kelo_settings.json", settings.dump());
  }
  void TearDown() override {
    TrayProgram::TearDown();
    google_.stop();  // before the Drive its routes use goes
  }

  std::filesystem::path app_dir() const { return home_ / "appdata" / "Kelo_Driftkeep"; }
  // A token file as the sign-in leaves it: plain JSON, its access token good for another hour.
  void write_token_file() {
    std::time_t later = std::time(nullptr) + 3600;
    std::tm utc{};
    gmtime_r(&later, &utc);
    char expiry[40];
    std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    nlohmann::json token = {{"token", TOKEN},
                            {"refresh_token", "1//tray-test-refresh"},
                            {"token_uri", google_.base_url() + "/token"},
                            {"client_id", "tray-test.apps.googleusercontent.com"},
                            {"client_secret", "tray-test-secret"},
                            {"scopes", nlohmann::json::array({"https://www.googleapis.com/auth/drive.file"})},
                            {"expiry", expiry}};
    kelo::testing::write_file(app_dir() / "token.json", token.dump());
  }

  // The files in the order the program lists them (the file system's).
  std::vector<std::string> listing_order() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }
  std::string key(const std::string& name) const { return (folder_ / name).string(); }
  // The paths in the history as the program left it (the file with the journal of a run cut short).
  std::set<std::string> history() const {
    std::set<std::string> keys;
    const auto stored = kelo::backup::read_sync_history(app_dir());
    for (const auto& [path, mtime] : stored.items()) keys.insert(path);
    return keys;
  }
  // Upload sessions the program opened: one per file it sends.
  std::size_t sessions_opened() const {
    std::size_t n = 0;
    for (const auto& r : google_.request_log()) {
      bool create = r.method == "POST" && r.path == "/upload/drive/v3/files" &&
                    r.query.find("upload_id=") == std::string::npos;
      n += create || r.method == "PATCH" ? 1 : 0;
    }
    return n;
  }
  // The bytes Drive holds for the file named `name`.
  std::optional<std::string> stored(const std::string& name) const {
    for (const auto& e : drive_.entries())
      if (!e.is_folder() && !e.trashed && e.name == name) return drive_.content(e.id);
    return std::nullopt;
  }
  // The start button's face is `colour`: it alone among the window's parts is mostly that colour.
  bool start_button_shows(unsigned long colour) {
    auto main = x_.viewable(MAIN_TITLE);
    if (!main) return false;
    auto faces = x_.face_colours(main->id);
    return std::count(faces.begin(), faces.end(), colour) == 1;
  }
  // The main window's part (a button) whose face is `colour`.
  std::optional<std::pair<unsigned long, kelo::testing::Rect>> window_part(std::uint32_t colour) {
    auto main = x_.client(MAIN_TITLE);
    if (!main) return std::nullopt;
    for (const auto& part : x_.inner_windows(*main)) {
      auto faces = x_.face_colours(part.first);
      if (faces.size() == 1 && faces[0] == colour) return part;
    }
    return std::nullopt;
  }
  // The parts of the white card that show text in `colour`.
  std::vector<kelo::testing::Image> white_parts_with(std::uint32_t colour) {
    std::vector<kelo::testing::Image> found;
    auto main = x_.client(MAIN_TITLE);
    if (!main) return found;
    for (const auto& part : x_.inner_windows(*main)) {
      auto faces = x_.face_colours(part.first);
      if (faces.size() != 1 || faces[0] != 0xffffff) continue;
      try {
        kelo::testing::Image image = x_.grab(part.first);
        if (kelo::testing::count_of(image, colour) >= 8) found.push_back(std::move(image));
      } catch (const std::exception&) {
      }
    }
    return found;
  }
  // "⚠️ Sync paused..." is the only yellow text on the card.
  bool paused_text_shown() { return !white_parts_with(0xffc107).empty(); }
  // The percent label: grey text on the card.
  std::optional<kelo::testing::Image> percent_picture() {
    auto parts = white_parts_with(0xadb5bd);
    if (parts.size() != 1) return std::nullopt;
    return parts[0];
  }
  void exit_with_code_zero() {
    click(3);
    ASSERT_TRUE(until([&] { return program_->status().has_value(); })) << "still running after Exit";
    EXPECT_EQ(*program_->status(), 0) << output();
  }

  kelo::fake::FakeGoogle google_;
  kelo::fake::FakeDrive drive_{google_};
  std::filesystem::path folder_ = home_ / "backup";
};

TEST_F(TrayProgramSyncing, ExitDuringAnUploadKeepsTheFinishedFilesAndTheNextRunFinishesTheInterruptedOne) {
  for (const char* name : {"a.txt", "b.txt", "c.bin"})
    kelo::testing::write_file(folder_ / name, std::string("content of ") + name);
  const std::vector<std::string> order = listing_order();
  ASSERT_EQ(order.size(), 3u);
  // The file the run takes last needs two chunks, and Drive holds the second one until the test lets it go
  // (then it drops it).
  std::string big(kelo::drive::UPLOAD_CHUNK_SIZE + 4096, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  kelo::testing::write_file(folder_ / order[2], big);
  kelo::fake::Fault hold;
  hold.method = "PUT";  // chunks only: the two small files go up in one request each, without one
  hold.path_prefix = "/upload/drive/v3/files";
  hold.skip = 1;
  hold.hold = true;
  hold.delay = 60s;  // an Exit that waited for the upload would end only then
  hold.drop_request = true;
  google_.add_fault(hold);

  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(click(2).value);  // Sync Now
  ASSERT_TRUE(until([&] { return google_.held_requests() == 1 || program_->status(); }));
  ASSERT_FALSE(program_->status()) << output();
  // In the middle of the last upload: two files done, one session open.
  EXPECT_EQ(drive_.file_count(), 2u);
  EXPECT_EQ(drive_.open_sessions(), 1u);

  ASSERT_NO_FATAL_FAILURE(exit_with_code_zero());
  EXPECT_EQ(google_.held_requests(), 1u) << "the program ended only after the chunk's request";
  google_.release_held();
  EXPECT_EQ(history(), (std::set<std::string>{key(order[0]), key(order[1])}));
  EXPECT_EQ(stored(order[0]), "content of " + order[0]);
  EXPECT_EQ(stored(order[1]), "content of " + order[1]);
  EXPECT_FALSE(stored(order[2]));
  EXPECT_EQ(output().find("[sync]"), std::string::npos) << output();

  // The next run goes on with the interrupted file in the session Drive still keeps, and sends nothing else.
  const std::size_t sessions_before = sessions_opened();
  EXPECT_EQ(sessions_before, 3u);
  watcher_->registrations.clear();
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(click(2).value);
  ASSERT_TRUE(until([&] { return history().size() == 3 || program_->status(); })) << output();
  EXPECT_EQ(sessions_opened() - sessions_before, 0u);
  EXPECT_TRUE(stored(order[2]) == big) << "the interrupted file on Drive is not the local one";
  EXPECT_EQ(drive_.file_count(), 3u);
  ASSERT_NO_FATAL_FAILURE(exit_with_code_zero());
}

// Pause while a chunk is on its way: when that chunk's answer comes, its progress moves the bar, but the
// status line keeps "⚠️ Sync paused..." (yellow on the white card) instead of going back to "Uploading".
TEST_F(TrayProgramSyncing, PauseDuringAnUploadKeepsThePausedTextWhenTheChunkOnItsWayArrives) {
  std::string big(kelo::drive::UPLOAD_CHUNK_SIZE + 4096, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 251);
  kelo::testing::write_file(folder_ / "big.bin", big);
  kelo::fake::Fault slow;  // Drive takes its time over the first chunk
  slow.method = "PUT";
  slow.path_prefix = "/upload/drive/v3/files";
  slow.delay = 6s;
  google_.add_fault(slow);

  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(click(2).value);  // Sync Now
  ASSERT_TRUE(until([&] { return google_.pending_faults() == 0 || program_->status(); }));
  ASSERT_FALSE(program_->status()) << output();

  auto pause = window_part(0xffc107);
  ASSERT_TRUE(pause);
  x_.click(pause->first, pause->second.width / 2, pause->second.height / 2);
  ASSERT_TRUE(until([&] { return paused_text_shown(); })) << "Pause showed no paused text";
  const std::optional<kelo::testing::Image> percent_then = percent_picture();
  ASSERT_TRUE(percent_then);
  // The chunk's answer arrives and the run reports it: the percentage changes.
  ASSERT_TRUE(
      until([&] { return percent_picture() && percent_picture()->pixels != percent_then->pixels; }, 20s))
      << "the chunk on its way never reported";
  EXPECT_TRUE(paused_text_shown()) << "the chunk's progress message replaced the paused text";
  EXPECT_EQ(drive_.file_count(), 0u) << "the run went on while paused";

  auto resume = window_part(0x17a2b8);
  ASSERT_TRUE(resume);
  x_.click(resume->first, resume->second.width / 2, resume->second.height / 2);
  ASSERT_TRUE(until([&] { return history().count(key("big.bin")) == 1 || program_->status(); })) << output();
  EXPECT_TRUE(stored("big.bin") == big);
  ASSERT_NO_FATAL_FAILURE(exit_with_code_zero());
}

TEST_F(TrayProgramSyncing, SyncNowDuringARunChangesNothing) {
  for (const char* name : {"a.txt", "b.txt"})
    kelo::testing::write_file(folder_ / name, std::string("content of ") + name);
  // Drive holds the second file's upload (a small file's one request) until the menu has been used.
  kelo::fake::Fault held;
  held.method = "POST";
  held.path_prefix = "/upload/drive/v3/files";
  held.skip = 1;
  held.hold = true;
  held.delay = 60s;
  google_.add_fault(held);

  watcher_ = std::make_unique<FakeWatcher>(bus_.address());
  launch({}, 60s);
  ASSERT_NO_FATAL_FAILURE(wait_for_icon());
  ASSERT_TRUE(until([&] { return start_button_shows(START_IDLE); })) << "the start button before any run";
  // The first run comes from the scheduler a moment after start.
  ASSERT_TRUE(until([&] { return google_.held_requests() == 1 || program_->status(); }));
  ASSERT_FALSE(program_->status()) << output();
  ASSERT_TRUE(until([&] { return start_button_shows(START_RUNNING); }));

  ASSERT_TRUE(click(2).value);
  ASSERT_TRUE(click(2).value);
  // A run started now, or queued for later, would take this file too.
  kelo::testing::write_file(folder_ / "late.txt", "late");
  EXPECT_TRUE(start_button_shows(START_RUNNING));
  EXPECT_EQ(google_.held_requests(), 1u);
  google_.release_held();

  // The run ends as it would have without the clicks ...
  ASSERT_TRUE(until([&] { return start_button_shows(START_IDLE); })) << output();
  EXPECT_EQ(history(), (std::set<std::string>{key("a.txt"), key("b.txt")}));
  // ... and no other run follows it (that nothing is kept for later is the controller test's to show).
  EXPECT_EQ(sessions_opened(), 2u);
  EXPECT_EQ(drive_.file_count(), 2u);
  EXPECT_EQ(history().count(key("late.txt")), 0u);

  // Between runs the same menu item starts one, which sends only the new file.
  ASSERT_TRUE(click(2).value);
  ASSERT_TRUE(until([&] { return history().count(key("late.txt")) == 1 || program_->status(); })) << output();
  EXPECT_EQ(sessions_opened(), 3u);
  EXPECT_EQ(stored("late.txt"), "late");
  ASSERT_NO_FATAL_FAILURE(exit_with_code_zero());
}

}  // namespace
