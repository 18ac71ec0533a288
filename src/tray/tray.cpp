#include "tray/tray.h"

#include <gio/gio.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/session_bus.h"
#include "util/console.h"

namespace kelo::tray {

// Everything the tray thread works with. The fields after `thread` are touched by the tray thread only
// (GDBus calls our handlers in the tray thread's context), so they need no lock.
struct TrayIcon::State {
  TrayOptions options;
  TrayActions actions;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::atomic<bool> stop_posted{false};
  std::atomic<bool> finished{false};

  std::string bus_name;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  GVariant* pixmaps = nullptr;
  GCancellable* cancel = nullptr;
  GSource* wait_source = nullptr;
  guint item_reg = 0;
  guint menu_reg = 0;
  guint own_id = 0;
  guint watch_id = 0;
  bool name_owned = false;
  bool watcher_present = false;
  unsigned watcher_generation = 0;  // counts the watchers that appeared
  std::string watcher_owner;        // the watcher's unique name on the bus
  guint host_signals = 0;           // the watcher's host signals, while it is there
  bool host_present = false;        // the watcher says a host (a panel that draws items) is registered
  bool area_present = false;        // watcher and host: what the program was last told
  GSource* retry_source = nullptr;  // the next registration attempt, after a refusal
  unsigned register_attempts = 0;   // with the present watcher
  unsigned drops = 0;               // times the present watcher dropped the registered icon
  bool console_line_printed = false;
  bool stopped = false;

  // The tooltip's text under its title, set from other threads.
  std::mutex tooltip_mutex;
  std::string tooltip;
};

namespace {

using State = TrayIcon::State;

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* TRAY_ID = "Kelo_Driftkeep";
constexpr const char* TRAY_TITLE = "Kelo Driftkeep";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
// A logo larger than this is not a logo; refusing it keeps a damaged file from costing gigabytes.
constexpr png_uint_32 MAX_LOGO_SIDE = 4096;
constexpr guint32 MENU_REVISION = 1;

constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* MENU_XML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The menu, in the order shown. Id 0 is the root that holds them.
struct MenuEntry {
  std::int32_t id;
  const char* label;
  std::function<void()> TrayActions::*action;
};
constexpr MenuEntry MENU[] = {
    {1, "Open Kelo Driftkeep", &TrayActions::show_window},  // also the icon's default action
    {2, "Sync Now", &TrayActions::trigger_sync},
    {3, "Exit", &TrayActions::quit},
};

const MenuEntry* find_entry(std::int32_t id) {
  for (const auto& e : MENU)
    if (e.id == id) return &e;
  return nullptr;
}
bool menu_has(std::int32_t id) {
  return id == 0 || find_entry(id);
}

void say(const std::string& text) {
  util::console_line("tray", text);
}

// The program's own code behind a callback must not unwind into GLib.
template <typename F>
void run_guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    say(std::string("Error: ") + e.what());
  } catch (...) {
    say("Error: unknown failure");
  }
}

void run_action(const std::function<void()>& action) {
  if (action) run_guarded(action);
}

// ---- Icon images ----

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> px;  // R, G, B, A per pixel, alpha not premultiplied
};

Rgba read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  if (image.width == 0 || image.height == 0 || image.width > MAX_LOGO_SIDE || image.height > MAX_LOGO_SIDE) {
    png_image_free(&image);
    throw std::runtime_error("unusable image size in " + path.string());
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.px.resize(PNG_IMAGE_SIZE(image));
  bool ok = png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr) != 0;
  std::string message = image.message;
  png_image_free(&image);
  if (!ok) throw std::runtime_error("cannot decode " + path.string() + ": " + message);
  return out;
}

// Which source pixels one output pixel covers along an axis, and by how much.
struct Span {
  int first = 0;
  std::vector<double> weights;
};

std::vector<Span> spans(int src, int dst) {
  std::vector<Span> out(static_cast<std::size_t>(dst));
  double step = static_cast<double>(src) / dst;
  for (int i = 0; i < dst; ++i) {
    double lo = i * step;
    double hi = (i + 1) * step;
    int first = std::min(src - 1, static_cast<int>(std::floor(lo)));
    int last = std::max(first, std::min(src - 1, static_cast<int>(std::ceil(hi)) - 1));
    Span& s = out[static_cast<std::size_t>(i)];
    s.first = first;
    for (int j = first; j <= last; ++j)
      s.weights.push_back(std::max(0.0, std::min(hi, j + 1.0) - std::max(lo, 1.0 * j)));
  }
  return out;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Box-filters `src` into a size x size square, keeping the aspect ratio. Colours are averaged weighted
// by alpha so that transparent pixels add no dark or coloured fringe.
IconPixmap scale_to_square(const Rgba& src, int size) {
  int w = size;
  int h = size;
  if (src.width > src.height)
    h = std::max(1, static_cast<int>(std::lround(static_cast<double>(size) * src.height / src.width)));
  else if (src.height > src.width)
    w = std::max(1, static_cast<int>(std::lround(static_cast<double>(size) * src.width / src.height)));
  int ox = (size - w) / 2;
  int oy = (size - h) / 2;
  auto xs = spans(src.width, w);
  auto ys = spans(src.height, h);

  IconPixmap out;
  out.width = size;
  out.height = size;
  out.argb.assign(static_cast<std::size_t>(size) * size * 4, 0);
  for (int y = 0; y < h; ++y) {
    const Span& sy = ys[static_cast<std::size_t>(y)];
    for (int x = 0; x < w; ++x) {
      const Span& sx = xs[static_cast<std::size_t>(x)];
      double area = 0, a = 0, r = 0, g = 0, b = 0;
      for (std::size_t j = 0; j < sy.weights.size(); ++j) {
        const std::uint8_t* row = src.px.data() + (static_cast<std::size_t>(sy.first) + j) *
                                                      static_cast<std::size_t>(src.width) * 4;
        for (std::size_t i = 0; i < sx.weights.size(); ++i) {
          const std::uint8_t* p = row + (static_cast<std::size_t>(sx.first) + i) * 4;
          double wgt = sy.weights[j] * sx.weights[i];
          double wa = wgt * p[3];
          area += wgt;
          a += wa;
          r += wa * p[0];
          g += wa * p[1];
          b += wa * p[2];
        }
      }
      std::uint8_t* q = out.argb.data() +
                        ((static_cast<std::size_t>(oy + y) * size) + static_cast<std::size_t>(ox + x)) * 4;
      if (a <= 0 || area <= 0) continue;  // fully transparent stays 0, 0, 0, 0
      q[0] = to_byte(a / area);
      q[1] = to_byte(r / a);
      q[2] = to_byte(g / a);
      q[3] = to_byte(b / a);
    }
  }
  return out;
}

GVariant* pixmaps_variant(const std::vector<IconPixmap>& images) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& img : images) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, img.argb.data(), img.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", img.width, img.height, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// ---- Console ----

void say_once(State& s, const std::string& text) {
  if (s.console_line_printed) return;
  s.console_line_printed = true;
  say(text);
}

// ---- StatusNotifierItem ----

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  std::string_view m = method;
  // Reply first: the action may end the process.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (s.stopped) return;
  if (m == "Activate") {
    run_action(s.actions.show_window);
  } else if (m == "ProvideXdgActivationToken") {
    // Plasma and GNOME's extension hand over the token of the user's click just before Activate.
    const gchar* token = nullptr;
    g_variant_get(params, "(&s)", &token);
    if (s.actions.activation_token && token && *token)
      run_guarded([&] { s.actions.activation_token(token); });
  }
  // ContextMenu is for hosts that draw no menu themselves; ours always can through Menu. Scroll and
  // SecondaryActivate have nothing to do.
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError** error, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(TRAY_ID);
  if (p == "Title") return g_variant_new_string(TRAY_TITLE);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return g_variant_ref(s.pixmaps);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return g_variant_new_string("");
  if (p == "ToolTip") {
    std::lock_guard lock(s.tooltip_mutex);
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), TRAY_TITLE, s.tooltip.c_str());
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

// ---- com.canonical.dbusmenu ----

bool wanted(GVariant* names, const char* name) {
  if (g_variant_n_children(names) == 0) return true;  // an empty list asks for everything
  GVariantIter it;
  g_variant_iter_init(&it, names);
  const gchar* n = nullptr;
  while (g_variant_iter_next(&it, "&s", &n))
    if (std::string_view(n) == name) return true;
  return false;
}

// The item's properties as a{sv}, limited to `names` (an "as"; empty means all).
GVariant* menu_props(std::int32_t id, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    if (wanted(names, "children-display"))
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (const MenuEntry* e = find_entry(id)) {
    if (wanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e->label));
    if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&b);
}

// One node of the layout, (ia{sv}av), with children down to `depth` levels (-1: all).
GVariant* menu_node(std::int32_t id, std::int32_t depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (const auto& e : MENU)
      g_variant_builder_add(&children, "v", menu_node(e.id, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}av)", id, menu_props(id, names), &children);
}

GVariant* menu_property_value(std::int32_t id, const char* name) {
  GVariant* empty = g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
  GVariant* props = g_variant_ref_sink(menu_props(id, empty));
  GVariant* value = g_variant_lookup_value(props, name, nullptr);
  g_variant_unref(props);
  g_variant_unref(empty);
  return value;
}

void unknown_item(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS,
                                             ("No menu item " + std::to_string(id)).c_str());
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  std::string_view m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    if (menu_has(parent))
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", MENU_REVISION, menu_node(parent, depth, names)));
    else
      unknown_item(invocation, parent);
    g_variant_unref(names);
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    auto add = [&](std::int32_t id) { g_variant_builder_add(&b, "(i@a{sv})", id, menu_props(id, names)); };
    if (g_variant_n_children(ids) == 0) {  // an empty list asks for every item
      add(0);
      for (const auto& e : MENU) add(e.id);
    } else {
      gsize n = 0;
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      for (gsize i = 0; i < n; ++i)
        if (menu_has(list[i])) add(list[i]);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    GVariant* value = menu_has(id) ? menu_property_value(id, name) : nullptr;
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "No such menu item property");
    }
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!menu_has(id)) {
      unknown_item(invocation, id);
      return;
    }
    bool clicked = std::string_view(event) == "clicked";
    const MenuEntry* e = find_entry(id);
    // Reply first: "Exit" ends the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked && e && !s.stopped) run_action(s.actions.*(e->action));
  } else if (m == "EventGroup") {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(a(isvu))", &it);
    std::vector<std::function<void()> TrayActions::*> to_run;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    std::size_t total = 0, bad = 0;
    while (g_variant_iter_next(it, "(i&svu)", &id, &event, nullptr, nullptr)) {
      ++total;
      if (!menu_has(id)) {
        ++bad;
        g_variant_builder_add(&errors, "i", id);
      } else if (const MenuEntry* e = find_entry(id); e && std::string_view(event) == "clicked") {
        to_run.push_back(e->action);
      }
    }
    g_variant_iter_free(it);
    if (total > 0 && bad == total) {
      g_variant_builder_clear(&errors);
      g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "None of the menu items exist");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (auto action : to_run)
      if (!s.stopped) run_action(s.actions.*action);
  } else if (m == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (menu_has(id))
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(b)", FALSE));  // the menu never changes
    else
      unknown_item(invocation, id);
  } else if (m == "AboutToShowGroup") {
    GVariantIter* it = nullptr;
    g_variant_get(params, "(ai)", &it);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(it, "i", &id))
      if (!menu_has(id)) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
  }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GError** error, gpointer) {
  std::string_view p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable ITEM_VTABLE = {item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable MENU_VTABLE = {menu_method, menu_property, nullptr, {}};

// ---- The watcher ----

constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
// The watcher's refusals that mean "not ready yet": a watcher that owns its name before it exports its
// object answers the first calls so.
constexpr const char* NOT_READY_ERRORS[] = {"org.freedesktop.DBus.Error.UnknownObject",
                                            "org.freedesktop.DBus.Error.UnknownMethod",
                                            "org.freedesktop.DBus.Error.UnknownInterface"};
constexpr guint FIRST_RETRY_MS = 100;
constexpr guint LAST_RETRY_MS = 2000;

void drop_source(GSource*& source) {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

// A notification area is a watcher with a host. The program hears of every change.
void update_area(State& s) {
  bool present = s.watcher_present && s.host_present;
  if (present) drop_source(s.wait_source);
  if (present == s.area_present) return;
  s.area_present = present;
  if (s.actions.watcher_changed) run_guarded([&] { s.actions.watcher_changed(present); });
}

struct WatcherCall {
  State* state;
  unsigned watcher_generation;
  bool current() const {
    return !state->stopped && state->watcher_present && state->watcher_generation == watcher_generation;
  }
};

void register_with_watcher(State& s);

gboolean retry_registration(gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  g_source_unref(s.retry_source);
  s.retry_source = nullptr;
  if (!s.stopped && s.watcher_present && s.name_owned) register_with_watcher(s);
  return G_SOURCE_REMOVE;
}

bool not_ready(const GError* error) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool found = false;
  for (const char* name : NOT_READY_ERRORS) found = found || (remote && std::string_view(remote) == name);
  g_free(remote);
  return found;
}

void registered(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<WatcherCall> r(static_cast<WatcherCall*>(user_data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  State& s = *r->state;
  // A watcher that went away meanwhile (a panel restarting) is no failure: the next one gets a new call.
  if (r->current() && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    if (not_ready(error)) {
      // Again, sooner at first, until it takes the icon or goes away.
      guint delay = std::min(LAST_RETRY_MS, FIRST_RETRY_MS << std::min(s.register_attempts, 5u));
      ++s.register_attempts;
      drop_source(s.retry_source);
      s.retry_source = g_timeout_source_new(delay);
      g_source_set_callback(s.retry_source, retry_registration, &s, nullptr);
      g_source_attach(s.retry_source, s.ctx);
    } else {
      say(std::string("[tray] Could not register the tray icon: ") + error->message);
    }
  }
  g_error_free(error);
}

void register_with_watcher(State& s) {
  // Asynchronous: the tray thread stays free to answer the watcher's own calls back to us.
  g_dbus_connection_call(s.conn, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", s.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         s.cancel, registered, new WatcherCall{&s, s.watcher_generation});
}

void host_answer(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<WatcherCall> r(static_cast<WatcherCall*>(user_data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!r->current()) {
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    return;
  }
  State& s = *r->state;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    s.host_present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    // A watcher that cannot say (an old one without the property) is taken at its word of being there.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) s.host_present = true;
    g_error_free(error);
  }
  update_area(s);
}

void ask_for_host(State& s) {
  g_dbus_connection_call(s.conn, s.watcher_owner.c_str(), WATCHER_PATH, PROPERTIES, "Get",
                         g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, s.cancel, host_answer,
                         new WatcherCall{&s, s.watcher_generation});
}

// Whether `service`, as a watcher names a registered item, is this icon: the name it registered, or its
// connection's unique name, either alone or followed by the object path.
bool is_our_item(const State& s, std::string_view service) {
  const char* unique = g_dbus_connection_get_unique_name(s.conn);
  for (std::string_view ours : {std::string_view(s.bus_name), std::string_view(unique ? unique : "")}) {
    if (ours.empty() || service.substr(0, ours.size()) != ours) continue;
    if (service.size() == ours.size() || service[ours.size()] == '/') return true;
  }
  return false;
}

// The watcher dropped the icon (GNOME's extension does so now and then): register again, at once the
// first time, then with a growing pause, so that a watcher that keeps dropping it is not flooded.
void dropped(State& s) {
  if (!s.name_owned) return;
  guint delay = s.drops == 0 ? 0 : std::min(LAST_RETRY_MS, FIRST_RETRY_MS << std::min(s.drops - 1, 5u));
  ++s.drops;
  drop_source(s.retry_source);
  if (delay == 0) {
    register_with_watcher(s);
    return;
  }
  s.retry_source = g_timeout_source_new(delay);
  g_source_set_callback(s.retry_source, retry_registration, &s, nullptr);
  g_source_attach(s.retry_source, s.ctx);
}

void watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                    GVariant* params, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  if (s.stopped || !s.watcher_present) return;
  std::string_view name = signal;
  if (name == "StatusNotifierItemUnregistered") {
    const gchar* service = nullptr;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) g_variant_get(params, "(&s)", &service);
    if (service && is_our_item(s, service)) dropped(s);
  } else if (name == "StatusNotifierHostRegistered") {
    s.host_present = true;
    update_area(s);
  } else if (name == "StatusNotifierHostUnregistered" || name == "PropertiesChanged") {
    // Another host may still be there; some watchers tell of a host only through the property.
    ask_for_host(s);
  }
}

void forget_watcher(State& s) {
  if (s.host_signals) g_dbus_connection_signal_unsubscribe(s.conn, s.host_signals);
  s.host_signals = 0;
  drop_source(s.retry_source);
  s.host_present = false;
  s.watcher_owner.clear();
}

void watcher_appeared(GDBusConnection*, const gchar*, const gchar* name_owner, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  if (s.stopped) return;
  forget_watcher(s);
  ++s.watcher_generation;
  s.watcher_present = true;
  s.watcher_owner = name_owner;
  s.register_attempts = 0;
  s.drops = 0;
  // Signals first, then the question, so that a host registering in between is not missed.
  s.host_signals =
      g_dbus_connection_signal_subscribe(s.conn, name_owner, nullptr, nullptr, WATCHER_PATH, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, watcher_signal, &s, nullptr);
  ask_for_host(s);
  // Every new watcher (also a restarted one) starts with an empty list, so register again each time.
  if (s.name_owned) register_with_watcher(s);
  update_area(s);
}

void watcher_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  if (s.stopped || !s.watcher_present) return;
  forget_watcher(s);
  s.watcher_present = false;
  update_area(s);
}

void name_acquired(GDBusConnection*, const gchar*, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  if (s.stopped) return;
  s.name_owned = true;
  if (s.watcher_present) register_with_watcher(s);
}

void name_lost(GDBusConnection* conn, const gchar* name, gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  if (s.stopped) return;
  s.name_owned = false;
  if (conn && !g_dbus_connection_is_closed(conn))
    say_once(s,
             std::string("Could not take the name ") + name + " on the session bus; there is no tray icon.");
}

gboolean wait_over(gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  g_source_unref(s.wait_source);
  s.wait_source = nullptr;
  if (s.stopped || s.area_present) return G_SOURCE_REMOVE;
  say_once(s, "No notification area found; the window stays available.");
  run_action(s.actions.no_watcher_timeout);
  return G_SOURCE_REMOVE;
}

// ---- Lifetime ----

// Tray thread only. Releasing the name and closing our own connection takes the icon off every host.
void teardown(State& s) {
  if (s.stopped) return;
  s.stopped = true;
  drop_source(s.wait_source);
  if (s.conn) forget_watcher(s);
  if (s.cancel) g_cancellable_cancel(s.cancel);
  if (s.watch_id) g_bus_unwatch_name(s.watch_id);
  if (s.own_id) g_bus_unown_name(s.own_id);
  s.watch_id = s.own_id = 0;
  if (s.conn) {
    if (s.item_reg) g_dbus_connection_unregister_object(s.conn, s.item_reg);
    if (s.menu_reg) g_dbus_connection_unregister_object(s.conn, s.menu_reg);
    s.item_reg = s.menu_reg = 0;
    // Closing drops what is still queued; the reply to "Exit" should reach the host first.
    g_dbus_connection_flush_sync(s.conn, nullptr, nullptr);
    g_dbus_connection_close_sync(s.conn, nullptr, nullptr);
  }
  g_main_loop_quit(s.loop);
}

gboolean tooltip_changed_cb(gpointer user_data) {
  auto& s = *static_cast<State*>(user_data);
  if (s.conn && s.item_reg && !s.stopped)
    g_dbus_connection_emit_signal(s.conn, nullptr, ITEM_PATH, "org.kde.StatusNotifierItem", "NewToolTip",
                                  nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean stop_posted_cb(gpointer user_data) {
  teardown(*static_cast<State*>(user_data));
  return G_SOURCE_REMOVE;
}

bool export_objects(State& s, GError** error) {
  s.item_info = g_dbus_node_info_new_for_xml(ITEM_XML, error);
  if (!s.item_info) return false;
  s.menu_info = g_dbus_node_info_new_for_xml(MENU_XML, error);
  if (!s.menu_info) return false;
  s.item_reg = g_dbus_connection_register_object(s.conn, ITEM_PATH, s.item_info->interfaces[0], &ITEM_VTABLE,
                                                 &s, nullptr, error);
  if (!s.item_reg) return false;
  s.menu_reg = g_dbus_connection_register_object(s.conn, MENU_PATH, s.menu_info->interfaces[0], &MENU_VTABLE,
                                                 &s, nullptr, error);
  return s.menu_reg != 0;
}

// The tray thread's body.
void setup_tray(State& s) {
  g_main_context_push_thread_default(s.ctx);
  s.cancel = g_cancellable_new();
  s.wait_source =
      g_timeout_source_new(static_cast<guint>(std::max<long long>(0, s.options.no_watcher_wait.count())));
  g_source_set_callback(s.wait_source, wait_over, &s, nullptr);
  g_source_attach(s.wait_source, s.ctx);

  s.pixmaps = pixmaps_variant(tray_icon_pixmaps(s.options.logo_png));
  s.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

  GError* error = nullptr;
  s.conn = platform::connect_own_session_bus(&error);
  if (!s.conn) {
    say_once(s, std::string("No session bus (") + error->message + "); the window stays available.");
    g_clear_error(&error);
  } else if (!export_objects(s, &error)) {
    say_once(s, std::string("Could not offer the tray icon: ") + error->message);
    g_clear_error(&error);
  } else {
    // Objects first, then the name: a host that sees the name may query them at once.
    s.own_id = g_bus_own_name_on_connection(s.conn, s.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                            name_acquired, name_lost, &s, nullptr);
    s.watch_id = g_bus_watch_name_on_connection(s.conn, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                watcher_appeared, watcher_vanished, &s, nullptr);
  }

  g_main_loop_run(s.loop);
  teardown(s);
  // Let GDBus finish what it queued for the name owner, the watch and the cancelled call.
  while (g_main_context_iteration(s.ctx, FALSE)) {
  }
  g_clear_object(&s.conn);
  g_clear_object(&s.cancel);
  if (s.pixmaps) g_variant_unref(s.pixmaps);
  s.pixmaps = nullptr;
  if (s.item_info) g_dbus_node_info_unref(s.item_info);
  if (s.menu_info) g_dbus_node_info_unref(s.menu_info);
  s.item_info = s.menu_info = nullptr;
  g_main_context_pop_thread_default(s.ctx);
  s.finished = true;
}

}  // namespace

std::vector<IconPixmap> icon_pixmaps_from_png(const std::filesystem::path& png) {
  Rgba src = read_png(png);
  std::vector<IconPixmap> out;
  for (int size : TRAY_ICON_SIZES) out.push_back(scale_to_square(src, size));
  return out;
}

IconPixmap fallback_icon_pixmap() {
  IconPixmap img;
  img.width = img.height = 64;
  img.argb.reserve(64 * 64 * 4);
  for (int i = 0; i < 64 * 64; ++i) img.argb.insert(img.argb.end(), {255, 13, 110, 253});
  return img;
}

std::vector<IconPixmap> tray_icon_pixmaps(const std::filesystem::path& png) {
  try {
    return icon_pixmaps_from_png(png);
  } catch (const std::exception&) {
    return {fallback_icon_pixmap()};
  }
}

TrayIcon::TrayIcon(TrayOptions options, TrayActions actions) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->actions = std::move(actions);
}

TrayIcon::~TrayIcon() {
  if (!state_->ctx) return;
  stop();
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->ctx);
}

void TrayIcon::start() {
  State& s = *state_;
  if (s.ctx) return;
  s.ctx = g_main_context_new();
  s.loop = g_main_loop_new(s.ctx, FALSE);
  s.thread = std::thread([&s] { setup_tray(s); });
}

void TrayIcon::set_tooltip(const std::string& text) {
  State& s = *state_;
  {
    std::lock_guard lock(s.tooltip_mutex);
    if (s.tooltip == text) return;
    s.tooltip = text;
  }
  if (!s.ctx || s.finished || s.stop_posted) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, tooltip_changed_cb, &s, nullptr);
  g_source_attach(source, s.ctx);
  g_source_unref(source);
}

void TrayIcon::stop() {
  State& s = *state_;
  if (!s.ctx) return;
  // The tray thread owns its context from setup to the end of its loop.
  if (g_main_context_is_owner(s.ctx)) {
    teardown(s);
    return;
  }
  if (s.stop_posted.exchange(true)) return;
  if (!s.finished) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, stop_posted_cb, &s, nullptr);
    g_source_attach(source, s.ctx);
    g_source_unref(source);
  }
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace kelo::tray
