// The tray icon on a real session bus: each test starts its own dbus-daemon and, where it needs one,
// plays the StatusNotifierWatcher that a desktop's panel provides.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "png_writer.h"
#include "test_support.h"
#include "tray/tray.h"
#include "tray_test_env.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::call;
using kelo::testing::FakeWatcher;
using kelo::testing::PrivateBus;
using kelo::testing::Reply;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::tray_lines;
using kelo::testing::wait_for;

// What the tray asked of the program, and on which thread.
struct Calls {
  // Atomic because the tray's thread counts while the test's thread compares; the vectors below
  // need the mutex instead.
  std::atomic<int> show{0}, sync{0}, quit{0}, timeout{0};
  std::mutex mutex;
  std::vector<bool> watcher;
  std::vector<std::string> tokens;
  std::vector<std::thread::id> threads;

  // Takes and releases the mutex itself. The mutex is not recursive, so the actions below call
  // this before they lock it, never while holding it.
  void note() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<bool> watcher_events() {
    std::lock_guard lock(mutex);
    return watcher;
  }
  std::vector<std::string> activation_tokens() {
    std::lock_guard lock(mutex);
    return tokens;
  }
  kelo::tray::TrayActions actions() {
    // The lambdas fill TrayActions by position, so their order matters. They hold `this`, so the
    // Calls object must outlive the tray icon. Each notes its thread before it counts, so a test
    // that has seen a total also finds the matching thread entry.
    return {
        [this] { note(), ++show; },
        [this] { note(), ++sync; },
        [this] { note(), ++quit; },
        [this](bool present) {
          note();
          std::lock_guard lock(mutex);
          watcher.push_back(present);
        },
        [this] { note(), ++timeout; },
        [this](const std::string& token) {
          note();
          std::lock_guard lock(mutex);
          tokens.push_back(token);
        },
    };
  }
};

// Captures the standard output until `take`, and gives it back also when a test stops early (gtest
// allows one capture at a time, and an open one would hide the failure's own messages).
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) std::cout << testing::internal::GetCapturedStdout();
  }
  std::string take() {
    // Set before the capture is fetched, so that the destructor does not fetch it a second time.
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// The tray runs inside the test's own process, so its bus name is the one derived from our pid.
std::string tray_name() {
  return kelo::testing::tray_name_of(getpid());
}

// Plays the desktop's side of the bus for a tray that runs in this same process. client_ sends the
// calls a panel would send, watcher_ takes registrations, and calls_ records what the tray asks of
// the program on its own thread. A test starts the parts it needs in the order it wants to
// examine, then waits with until(), which keeps ctx_ running meanwhile.
class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = g_main_context_new();
    // GDBus delivers signals to the context that was the thread's default at subscription. With
    // this one pushed first, such callbacks run on the test's thread, and only while it is
    // iterated.
    g_main_context_push_thread_default(ctx_);
    // TrayOptions carries no bus address, so the environment is how the tray finds the private
    // bus. It is set here, before any test starts the tray.
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    client_ = kelo::testing::connect(bus_.address());
    kelo::testing::write_png(dir_ / "logo.png", 2, 2, kelo::testing::quadrants_rgba());
  }
  void TearDown() override {
    // The tray goes first, while the watcher and bus it talks to still exist. The loop below then
    // dispatches what is still queued in ctx_ before the context is popped and released.
    tray_.reset();
    watcher_.reset();
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // The default wait of 10 s is longer than until()'s usual 5 s, which keeps the timeout action
  // out of tests that are not about it. Those that are pass a short wait.
  void start_tray(std::chrono::milliseconds wait = 10s, const std::string& logo = "logo.png") {
    tray_ =
        std::make_unique<kelo::tray::TrayIcon>(kelo::tray::TrayOptions{dir_ / logo, wait}, calls_.actions());
    tray_->start();
  }
  void start_watcher() { watcher_ = std::make_unique<FakeWatcher>(bus_.address()); }
  void pump() {
    // FALSE means do not block: the loop ends as soon as nothing is ready.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }
  // Waiting without the pump would leave ctx_ standing still, and the events waited for there
  // would never be dispatched.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    return wait_for(done, timeout, [this] { pump(); });
  }
  bool tray_on_bus() { return kelo::testing::name_has_owner(client_, tray_name()); }
  // Asks the bus for the unique connection name behind the tray's well-known name. When nobody
  // owns it the call gives no value and the result is empty.
  std::string tray_owner() {
    Reply r = call(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "GetNameOwner", g_variant_new("(s)", tray_name().c_str()));
    const gchar* owner = "";
    // "&s" borrows the string from r.value; the return copies it while `r` is still alive.
    if (r.value) g_variant_get(r.value, "(&s)", &owner);
    return owner;
  }
  Reply item(const char* iface, const char* method, GVariant* params) {
    return call(client_, tray_name(), "/StatusNotifierItem", iface, method, params);
  }
  Reply menu(const char* method, GVariant* params) {
    return call(client_, tray_name(), "/MenuBar", "com.canonical.dbusmenu", method, params);
  }
  Reply menu_event(int id, const char* event) {
    // The event's data and time stamp are fixed at 0; the tests vary only the item id and the
    // event's name.
    return menu("Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
  }
  // The item's properties as a{sv}.
  Reply item_properties() {
    Reply r =
        item("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (r.value) {
      // GetAll answers with a tuple around the dictionary, while g_variant_lookup needs the
      // dictionary itself. The child carries its own reference, so the tuple can be released
      // before the child takes its place.
      GVariant* inner = g_variant_get_child_value(r.value, 0);
      g_variant_unref(r.value);
      r.value = inner;
    }
    return r;
  }

  // Members are destroyed in reverse order, so the bus outlasts everything that talks to it and
  // calls_ outlasts the tray whose actions point into it.
  PrivateBus bus_;
  TempDir dir_;
  std::optional<ScopedEnv> env_;
  GMainContext* ctx_ = nullptr;
  GDBusConnection* client_ = nullptr;
  Calls calls_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<kelo::tray::TrayIcon> tray_;
};

TEST_F(TrayBus, RegistersWithAWatcherThatIsAlreadyThere) {
  start_watcher();
  start_tray();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  EXPECT_EQ(watcher_->registrations[0].service, tray_name());
  // The watcher sees both the name in the argument and the connection that sent it; the two must
  // belong to the same tray.
  EXPECT_EQ(watcher_->registrations[0].sender, tray_owner());
  EXPECT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true}; }));
}

TEST_F(TrayBus, RegistersWithAWatcherThatStartsLateAndAgainAfterItRestarts) {
  testing::internal::CaptureStdout();
  start_tray();
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));
  // Having no watcher at the start is not reported as `false`; that value comes only after a
  // watcher was present and went away.
  EXPECT_TRUE(calls_.watcher_events().empty());

  start_watcher();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  EXPECT_EQ(watcher_->registrations[0].service, tray_name());
  ASSERT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true}; }));

  watcher_.reset();  // the panel goes away ...
  ASSERT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true, false}; }));
  start_watcher();  // ... and comes back with an empty list
  // The new FakeWatcher has a list of its own, so a size of 1 here is a fresh registration and not
  // the earlier one.
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  EXPECT_EQ(watcher_->registrations[0].service, tray_name());
  EXPECT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true, false, true}; }));

  // Stopped before the capture is read, so that anything printed while stopping is checked as
  // well.
  tray_->stop();
  EXPECT_EQ(calls_.timeout, 0);
  EXPECT_TRUE(tray_lines(testing::internal::GetCapturedStdout()).empty());
}

TEST_F(TrayBus, ItemPropertiesAreThoseOfTheProgram) {
  start_tray();
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));
  Reply props = item_properties();
  ASSERT_TRUE(props.value) << props.error;
  auto text = [&](const char* name) {
    const gchar* s = "";
    // A missing property is recorded as a failure and gives an empty string, so the remaining
    // properties are still checked.
    EXPECT_TRUE(g_variant_lookup(props.value, name, "&s", &s)) << name;
    return std::string(s);
  };
  EXPECT_EQ(text("Id"), "Kelo_Driftkeep");
  EXPECT_EQ(text("Title"), "Kelo Driftkeep");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  // Starts as TRUE so that the EXPECT_FALSE below cannot pass on a value the lookup never wrote.
  gboolean is_menu = TRUE;
  EXPECT_TRUE(g_variant_lookup(props.value, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  const gchar* menu_path = "";
  EXPECT_TRUE(g_variant_lookup(props.value, "Menu", "&o", &menu_path));
  EXPECT_STREQ(menu_path, "/MenuBar");
  const gchar* tip_title = "";
  // The tooltip is icon name, pixmaps, title and text; the null pointers skip the parts not wanted
  // here.
  EXPECT_TRUE(
      g_variant_lookup(props.value, "ToolTip", "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip_title, nullptr));
  EXPECT_STREQ(tip_title, "Kelo Driftkeep");

  // The logo's four quadrants at each offered size, each pixel A, R, G, B.
  GVariant* pixmaps = g_variant_lookup_value(props.value, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), kelo::tray::TRAY_ICON_SIZES.size());
  for (std::size_t i = 0; i < kelo::tray::TRAY_ICON_SIZES.size(); ++i) {
    int n = kelo::tray::TRAY_ICON_SIZES[i];
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    gsize len = 0;
    const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &len, 1));
    EXPECT_EQ(w, n);
    EXPECT_EQ(h, n);
    // Four bytes a pixel without row padding: a size of 32 needs 32 * 32 * 4 = 4096 bytes.
    // Asserted, because the corner reads below rely on it.
    ASSERT_EQ(len, static_cast<gsize>(n) * n * 4);
    auto at = [&](int x, int y) {
      // For n = 32, pixel (31, 0) starts at byte (0 * 32 + 31) * 4 = 124.
      const std::uint8_t* p = px + (static_cast<std::size_t>(y) * n + x) * 4;
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Corners are compared because they lie farthest from the seams between the quadrants, where
    // scaling could mix colours.
    EXPECT_EQ(at(0, 0), (std::vector<int>{255, 255, 0, 0}));
    EXPECT_EQ(at(n - 1, 0), (std::vector<int>{255, 0, 255, 0}));
    EXPECT_EQ(at(0, n - 1), (std::vector<int>{255, 0, 0, 255}));
    // The logo's R, G, B, A of 255, 255, 255, 128 arrives with alpha first and the colour not
    // multiplied by it; multiplied, it would be 128 four times.
    EXPECT_EQ(at(n - 1, n - 1), (std::vector<int>{128, 255, 255, 255}));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
}

// Whose account is connected shows under the tooltip's title, and hosts hear when it changes.
TEST_F(TrayBus, TheTooltipNamesTheAccountAndHostsAreToldWhenItChanges) {
  // Reads the properties afresh on each call, so it shows what a host would get at that moment.
  auto description = [&] {
    Reply props = item_properties();
    const gchar* title = "";
    const gchar* text = "";
    EXPECT_TRUE(props.value) << props.error;
    if (props.value) {
      EXPECT_TRUE(
          g_variant_lookup(props.value, "ToolTip", "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text));
    }
    return std::string(title) + " | " + text;
  };
  int changes = 0;
  guint subscription = g_dbus_connection_signal_subscribe(
      client_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        // A plain int is enough: the callback runs on this thread, while until() pumps ctx_.
        ++*static_cast<int*>(data);
      },
      &changes, nullptr);
  start_tray();
  tray_->set_tooltip("Account: Not Connected");  // before the icon is on the bus
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));
  EXPECT_EQ(description(), "Kelo Driftkeep | Account: Not Connected");
  // The first text may or may not have sent a signal of its own, so the change is measured against
  // the count so far and not against zero.
  const int before = changes;
  tray_->set_tooltip("Account: ada.lovelace@example.com");
  EXPECT_TRUE(until([&] { return changes > before; }));
  EXPECT_EQ(description(), "Kelo Driftkeep | Account: ada.lovelace@example.com");
  // The subscription holds the address of `changes`, and TearDown still dispatches ctx_ after this
  // function has returned, so it must end here.
  g_dbus_connection_signal_unsubscribe(client_, subscription);
}

TEST_F(TrayBus, AMissingLogoShowsThePlainBlueSquare) {
  start_tray(10s, "no-such-logo.png");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));
  Reply props = item_properties();
  ASSERT_TRUE(props.value) << props.error;
  GVariant* pixmaps = g_variant_lookup_value(props.value, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  gsize len = 0;
  const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &len, 1));
  ASSERT_EQ(len, 64u * 64 * 4);
  for (gsize i = 0; i < len; i += 4) {
    // Opaque (13, 110, 253) with alpha first. ASSERT stops at the first wrong pixel instead of
    // reporting up to 4096 of them.
    ASSERT_EQ((std::vector<int>{px[i], px[i + 1], px[i + 2], px[i + 3]}),
              (std::vector<int>{255, 13, 110, 253}))
        << "pixel " << i / 4;
  }
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  tray_->stop();
  EXPECT_TRUE(tray_lines(testing::internal::GetCapturedStdout()).empty());  // nothing is reported
}

struct Item {
  gint32 id;
  std::string label;
  bool enabled, visible;
};

// Unpacks one level of a dbusmenu layout node, which is id, properties and children, hence index
// 2. Each child is wrapped in a variant that must be opened before its fields can be read. A node
// without children gives an empty list.
std::vector<Item> children_of(GVariant* layout) {
  std::vector<Item> items;
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    Item item{};
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &item.id, &props, &grandchildren);
    const gchar* label = "";
    // A property the tray does not send reads as false or empty here, so the expectations on these
    // fields hold only when it sends them explicitly.
    gboolean enabled = FALSE, visible = FALSE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "visible", "b", &visible);
    // `label` points into `props`, so it is copied before `props` is released below.
    item.label = label;
    item.enabled = enabled;
    item.visible = visible;
    // The menu is flat: an entry with a submenu of its own fails here.
    EXPECT_EQ(g_variant_n_children(grandchildren), 0u);
    items.push_back(item);
    g_variant_unref(grandchildren);
    g_variant_unref(props);
    g_variant_unref(node);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  return items;
}

TEST_F(TrayBus, MenuLayoutHasTheThreeItemsInOrder) {
  start_tray();
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));

  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties.
  Reply full = menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(full.value) << full.error;
  // The reply holds the layout's revision first and the root node second.
  GVariant* root = g_variant_get_child_value(full.value, 1);
  gint32 root_id = -1;
  GVariant* root_props = nullptr;
  g_variant_get(root, "(i@a{sv}av)", &root_id, &root_props, nullptr);
  EXPECT_EQ(root_id, 0);
  const gchar* display = "";
  EXPECT_TRUE(g_variant_lookup(root_props, "children-display", "&s", &display));
  EXPECT_STREQ(display, "submenu");
  auto items = children_of(root);
  ASSERT_EQ(items.size(), 3u);
  const char* labels[] = {"Open Kelo Driftkeep", "Sync Now", "Exit"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Ids run 1, 2, 3 in menu order; the tests that send menu_event rely on these numbers.
    EXPECT_EQ(items[i].id, static_cast<gint32>(i + 1));
    EXPECT_EQ(items[i].label, labels[i]);
    EXPECT_TRUE(items[i].enabled);
    EXPECT_TRUE(items[i].visible);
  }
  g_variant_unref(root_props);
  g_variant_unref(root);

  // Depth 0 gives the root alone; a property list limits what is sent.
  Reply shallow = menu("GetLayout", g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(shallow.value) << shallow.error;
  GVariant* shallow_root = g_variant_get_child_value(shallow.value, 1);
  EXPECT_TRUE(children_of(shallow_root).empty());
  g_variant_unref(shallow_root);
  // The "^as" format below reads up to the null pointer, so the list must end with one.
  const gchar* only_label[] = {"label", nullptr};
  Reply group = menu(
      "GetGroupProperties",
      g_variant_new(
          "(@ai^as)",
          g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, std::array<gint32, 1>{2}.data(), 1, sizeof(gint32)),
          only_label));
  ASSERT_TRUE(group.value) << group.error;
  gchar* printed = g_variant_print(group.value, FALSE);
  // Comparing the printed form also shows what is absent: id 2 alone, with its label and neither
  // `enabled` nor `visible`.
  EXPECT_STREQ(printed, "([(2, {'label': <'Sync Now'>})],)");
  g_free(printed);

  Reply about = menu("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(about.value) << about.error;
  gboolean need_update = TRUE;
  // `need_update` started as TRUE, so only a reply that really says false passes.
  g_variant_get(about.value, "(b)", &need_update);
  EXPECT_FALSE(need_update);

  Reply version = call(client_, tray_name(), "/MenuBar", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"));
  ASSERT_TRUE(version.value) << version.error;
  GVariant* v = nullptr;
  // "(v)" opens the variant and hands over a new reference, which is released below.
  g_variant_get(version.value, "(v)", &v);
  EXPECT_EQ(g_variant_get_uint32(v), 3u);
  g_variant_unref(v);

  // An unknown parent id must bring an error, not an empty layout.
  EXPECT_FALSE(menu("GetLayout", g_variant_new("(ii@as)", 42, -1, g_variant_new_strv(nullptr, 0))).value);
}

TEST_F(TrayBus, ActivateAndMenuClicksRunTheirActionsOnTheTrayThread) {
  start_tray();
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));
  struct Case {
    const char* what;
    std::function<Reply()> send;
    // Running totals, not differences: each row states all three counts since the test began.
    int show, sync, quit;  // totals after this step
  };
  const Case cases[] = {
      {"click on the icon",
       [&] { return item("org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 10)); }, 1, 0,
       0},
      {"Open Kelo Driftkeep", [&] { return menu_event(1, "clicked"); }, 2, 0, 0},
      {"hovering runs nothing", [&] { return menu_event(2, "hovered"); }, 2, 0, 0},
      {"Sync Now", [&] { return menu_event(2, "clicked"); }, 2, 1, 0},
      {"Sync Now as a group",
       [&] {
         GVariantBuilder b;
         g_variant_builder_init(&b, G_VARIANT_TYPE("a(isvu)"));
         g_variant_builder_add(&b, "(isvu)", 2, "clicked", g_variant_new_int32(0), 0u);
         // g_variant_new consumes the builder's contents, so nothing is left to release.
         return menu("EventGroup", g_variant_new("(a(isvu))", &b));
       },
       2, 2, 0},
      {"a right click asks for nothing",
       [&] { return item("org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0)); },
       2, 2, 0},
      {"Exit", [&] { return menu_event(3, "clicked"); }, 2, 2, 1},
  };
  // A row that expects no change can pass at once, but a late wrong action still shows in the next
  // row. If hovering ran a sync, "Sync Now" would end at 2 instead of 1 and never match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = c.send();
    ASSERT_TRUE(r.value) << r.error;
    // Actions run in the order the events came, so the totals settle on exactly these numbers.
    EXPECT_TRUE(until([&] {
      return calls_.show == c.show && calls_.sync == c.sync && calls_.quit == c.quit;
    })) << calls_.show
        << " " << calls_.sync << " " << calls_.quit;
  }
  EXPECT_FALSE(menu_event(7, "clicked").value);  // no such item
  // 2 shows, 2 syncs and 1 quit: the rejected event added nothing.
  EXPECT_EQ(calls_.show + calls_.sync + calls_.quit, 5);

  std::lock_guard lock(calls_.mutex);
  ASSERT_FALSE(calls_.threads.empty());
  // Every action ran on one and the same thread, and that thread is not the test's.
  for (auto id : calls_.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, calls_.threads.front());
  }
}

TEST_F(TrayBus, ExitCanTakeTheIconOffTheBusFromTheTrayThread) {
  start_watcher();
  std::atomic<bool> stopped{false};
  auto actions = calls_.actions();
  // The actions are handed over before the icon exists, so `quit` reaches it through this pointer.
  // It is set before start(), and thus before a click can arrive.
  kelo::tray::TrayIcon* self = nullptr;
  actions.quit = [&] {
    self->stop();  // what the program's quit does before it ends the process
    // Reached only once stop() has returned, so waiting for it shows that stop() does not wait
    // forever for the very thread it was called on.
    stopped = true;
  };
  tray_ = std::make_unique<kelo::tray::TrayIcon>(kelo::tray::TrayOptions{dir_ / "logo.png", 10s}, actions);
  self = tray_.get();
  tray_->start();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));

  ASSERT_TRUE(menu_event(3, "clicked").value);
  ASSERT_TRUE(until([&] { return stopped.load(); }));
  EXPECT_TRUE(until([&] { return !tray_on_bus(); }));
  tray_->stop();  // again, from here: nothing more to do
}

TEST_F(TrayBus, StopFromAnotherThreadTakesTheIconOffTheBus) {
  start_tray();
  ASSERT_TRUE(until([&] { return tray_on_bus(); }));
  tray_->stop();
  EXPECT_TRUE(until([&] { return !tray_on_bus(); }));
  // With the name gone from the bus the click has no receiver, so the call fails and no action
  // runs.
  EXPECT_FALSE(menu_event(1, "clicked").value);
  EXPECT_EQ(calls_.show, 0);
}

TEST_F(TrayBus, WithoutAWatcherOneLineAndTheTimeoutOnceAfterTheWait) {
  testing::internal::CaptureStdout();
  // Taken before the tray starts, so the time measured below cannot come out shorter than the
  // tray's own wait.
  auto started = std::chrono::steady_clock::now();
  start_tray(300ms);
  ASSERT_TRUE(until([&] { return calls_.timeout == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(calls_.watcher_events().empty());

  // A panel that comes later still gets the icon; nothing more is printed or called.
  start_watcher();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  ASSERT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true}; }));
  // Losing a panel after the timeout has run reports `false` but must not run the timeout a second
  // time.
  watcher_.reset();
  ASSERT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true, false}; }));
  tray_->stop();
  EXPECT_EQ(calls_.timeout, 1);
  EXPECT_EQ(tray_lines(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{"[tray] No notification area found; the window stays available."});
}

TEST_F(TrayBus, AWatcherWithinTheWaitMeansNoLineAndNoTimeout) {
  testing::internal::CaptureStdout();
  start_watcher();
  const auto wait = 2s;
  // The tray's own wait begins no earlier than this, so a registration seen before started + wait
  // surely fell within it.
  auto started = std::chrono::steady_clock::now();
  start_tray(wait);
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  // The icon registers only after it has found the watcher; found within the wait, no timeout may follow.
  // A machine so busy that the registration came later cannot tell either way.
  if (std::chrono::steady_clock::now() >= started + wait)
    GTEST_SKIP() << "the icon registered only after the wait was over";
  // Past the wait, with room to spare for a late timer.
  until([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  started + wait + 500ms - std::chrono::steady_clock::now()));
  tray_->stop();
  EXPECT_EQ(calls_.timeout, 0);
  EXPECT_TRUE(tray_lines(testing::internal::GetCapturedStdout()).empty());
}

// gtk-sni-tray's watcher owns its name before it exports its object and refuses the first calls.
TEST_F(TrayBus, AWatcherThatIsNotReadyYetIsAskedAgainUntilItTakesTheIcon) {
  StdoutCapture out;
  start_watcher();
  // Set before the tray starts, so that its very first request is already refused.
  watcher_->refusals = 3;
  start_tray();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }))
      << "asked " << watcher_->refused << " times, never again after a refusal";
  // Exactly three refusals and one registration: the fourth request was taken.
  EXPECT_EQ(watcher_->refused, 3);
  EXPECT_EQ(watcher_->registrations[0].service, tray_name());
  // Once taken, the icon is not registered again.
  EXPECT_FALSE(until([&] { return watcher_->registrations.size() > 1; }, 500ms));
  tray_->stop();
  EXPECT_TRUE(tray_lines(out.take()).empty());
}

TEST_F(TrayBus, AWatcherWithoutAHostIsNoNotificationAreaUntilAHostRegisters) {
  StdoutCapture out;
  // The watcher is on the bus but reports no panel that would draw icons.
  watcher_ = std::make_unique<FakeWatcher>(bus_.address(), /*host=*/false);
  start_tray(300ms);
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));  // the icon waits there
  ASSERT_TRUE(until([&] { return calls_.timeout == 1; })) << "a watcher without a host counted as an area";
  // Being registered is not enough: the program hears `true` only when a host is there to show the
  // icon.
  EXPECT_TRUE(calls_.watcher_events().empty());

  watcher_->set_host(true);  // a panel starts
  ASSERT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true}; }));
  watcher_->set_host(false);  // and ends, leaving the watcher
  ASSERT_TRUE(until([&] { return calls_.watcher_events() == std::vector<bool>{true, false}; }));
  tray_->stop();
  // The host came and went after the wait was over, and neither step ran the timeout again.
  EXPECT_EQ(calls_.timeout, 1);
  EXPECT_EQ(tray_lines(out.take()),
            std::vector<std::string>{"[tray] No notification area found; the window stays available."});
}

// Plasma and GNOME's extension hand over an activation token before every Activate: the program gets it
// before the Activate that uses it. An empty one is no token.
TEST_F(TrayBus, ProvideXdgActivationTokenReachesTheProgramBeforeActivate) {
  start_watcher();
  start_tray();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  // The empty token goes first. Both calls must succeed, but only the second may reach the
  // program.
  for (const char* token : {"", "kwin-1234_TIME5678"}) {
    Reply r = item("org.kde.StatusNotifierItem", "ProvideXdgActivationToken", g_variant_new("(s)", token));
    EXPECT_TRUE(r.value) << r.error;
  }
  EXPECT_TRUE(item("org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20)).value);
  ASSERT_TRUE(until([&] { return calls_.show == 1; }));
  EXPECT_EQ(calls_.activation_tokens(), std::vector<std::string>{"kwin-1234_TIME5678"});
  std::lock_guard lock(calls_.mutex);
  // Each action notes its thread once, so an empty token passed on would make this 4.
  ASSERT_EQ(calls_.threads.size(), 3u);  // watcher, token, show: in the order the host sent them
}

// GNOME's extension drops an item now and then (StatusNotifierItemUnregistered), naming it by its bus name
// or its connection, with or without the object path; and another watcher may take the watcher's name
// over. Either way the icon registers again.
TEST_F(TrayBus, ADroppedIconRegistersAgain) {
  // Replaceable, so that the second watcher further down can take the name while this one still
  // lives.
  watcher_ = std::make_unique<FakeWatcher>(bus_.address(), true, kelo::testing::WatcherName::replaceable);
  start_tray();
  ASSERT_TRUE(until([&] { return watcher_->registrations.size() == 1; }));
  // The well-known name and the unique connection name, each with and without the object path.
  const std::string spellings[] = {tray_name(), tray_name() + "/StatusNotifierItem",
                                   tray_owner() + "/StatusNotifierItem", tray_owner()};
  std::size_t expected = 1;
  for (const auto& service : spellings) {
    SCOPED_TRACE(service);
    watcher_->drop(service);
    ++expected;
    // The list keeps growing over the loop, so the target rises from 2 to 5. At least, not
    // exactly: one drop may bring more than one registration.
    ASSERT_TRUE(until([&] { return watcher_->registrations.size() >= expected; }, 20s));
    // However the dropped item was spelled, the tray registers under its well-known name again.
    EXPECT_EQ(watcher_->registrations.back().service, tray_name());
  }

  auto next = std::make_unique<FakeWatcher>(bus_.address(), true, kelo::testing::WatcherName::replacing);
  EXPECT_TRUE(until([&] { return next->registrations.size() == 1; }, 20s))
      << "not registered with the new owner";
  // The EXPECT above lets the test go on after a failure, so this guards the [0] below.
  ASSERT_FALSE(next->registrations.empty());
  EXPECT_EQ(next->registrations[0].service, tray_name());
  next.reset();
}

TEST(TrayNoBus, WithoutASessionBusOneLineAndTheTimeoutAfterTheWait) {
  TempDir dir;
  // The address names a socket inside a fresh folder where none was made, so connecting fails.
  // Declared before the tray, it is restored only after the tray has gone.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus-here").string());
  Calls calls;
  testing::internal::CaptureStdout();
  auto started = std::chrono::steady_clock::now();
  {
    kelo::tray::TrayIcon tray({dir / "logo.png", 200ms}, calls.actions());
    tray.start();
    // No pump here: without the fixture there is no context of the test's own to run, and the tray
    // works on its own thread.
    ASSERT_TRUE(wait_for([&] { return calls.timeout == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  }  // and it stops cleanly
  auto lines = tray_lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start of the line. The reason in the parentheses
  // comes from the failed connection, so just the text on both sides of it is compared.
  EXPECT_EQ(lines[0].rfind("[tray] No session bus (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("); the window stays available."), std::string::npos) << lines[0];
  EXPECT_TRUE(calls.watcher_events().empty());
  EXPECT_EQ(calls.show + calls.sync + calls.quit, 0);
}

}  // namespace
