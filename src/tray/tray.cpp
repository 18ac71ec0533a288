#include "tray/tray.h"

#include <png.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/bus.h"
#include "util/console.h"

namespace kelo::tray {

namespace {

using platform::MessagePtr;
using platform::SlotPtr;
using platform::SourcePtr;

}  // namespace

// Everything the tray thread works with. The fields after `tooltip` are touched by the tray thread only
// (sd-bus and sd-event call our handlers from its loop), so they need no lock.
struct TrayIcon::State {
  TrayOptions options;
  TrayActions actions;
  std::thread thread;
  bool started = false;
  std::atomic<std::thread::id> tray_thread{};
  std::atomic<bool> stop_posted{false};

  // Other threads reach the loop through the poster, which exists while the loop may still run.
  std::mutex post_mutex;
  std::optional<platform::EventPoster> poster;
  bool stop_requested = false;

  // The tooltip's text under its title, set from other threads.
  std::mutex tooltip_mutex;
  std::string tooltip;

  platform::EventPtr event;
  platform::BusPtr bus;
  std::string bus_name;
  std::vector<IconPixmap> pixmaps;
  SlotPtr item_object;
  SlotPtr menu_object;
  SlotPtr name_request;
  SlotPtr owner_match;     // NameOwnerChanged of the watcher's name
  SlotPtr owner_query;     // who owns the watcher's name at start
  SlotPtr host_match;      // the present watcher's signals
  SlotPtr host_query;      // IsStatusNotifierHostRegistered, asked of the present watcher
  SlotPtr register_call;   // RegisterStatusNotifierItem, waiting for its answer
  SourcePtr wait_source;   // the end of no_watcher_wait, until a notification area appears
  SourcePtr retry_source;  // the next registration attempt, after a refusal or a drop
  bool name_owned = false;
  bool watcher_present = false;
  std::string watcher_owner;       // the watcher's unique name on the bus
  bool host_present = false;       // the watcher says a host (a panel that draws items) is registered
  bool area_present = false;       // watcher and host: what the program was last told
  unsigned register_attempts = 0;  // with the present watcher
  unsigned drops = 0;              // times the present watcher dropped the registered icon
  bool console_line_printed = false;
  bool stopped = false;
};

namespace {

using State = TrayIcon::State;

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* TRAY_ID = "Kelo_Driftkeep";
constexpr const char* TRAY_TITLE = "Kelo Driftkeep";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
// A logo larger than this is not a logo; refusing it keeps a damaged file from costing gigabytes.
constexpr png_uint_32 MAX_LOGO_SIDE = 4096;
constexpr std::uint32_t MENU_REVISION = 1;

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

// The program's own code behind a callback must not unwind into sd-bus.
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

// ---- Console ----

void say_once(State& s, const std::string& text) {
  if (s.console_line_printed) return;
  s.console_line_printed = true;
  say(text);
}

// ---- Handlers ----

// What sd-bus calls: a handler of ours with the tray's state, whose failures become D-Bus errors (for a
// method) instead of unwinding into C.
template <int (*F)(sd_bus_message*, State&, sd_bus_error*)>
int handler(sd_bus_message* m, void* user_data, sd_bus_error* error) {
  try {
    return F(m, *static_cast<State*>(user_data), error);
  } catch (const std::exception& e) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
  }
}

template <int (*F)(sd_bus_message*, std::string_view, State&, sd_bus_error*)>
int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void* user_data,
             sd_bus_error* error) {
  try {
    return F(reply, name, *static_cast<State*>(user_data), error);
  } catch (const std::exception& e) {
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
  }
}

// The first failure of a sequence of sd-bus calls, or the last result.
class Steps {
 public:
  Steps& operator<<(int r) {
    if (r_ >= 0) r_ = r;
    return *this;
  }
  int result() const { return r_; }

 private:
  int r_ = 0;
};

// ---- StatusNotifierItem ----

int append_pixmaps(sd_bus_message* m, const std::vector<IconPixmap>& images) {
  Steps r;
  r << sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const auto& img : images) {
    r << sd_bus_message_open_container(m, 'r', "iiay")
      << sd_bus_message_append(m, "ii", img.width, img.height)
      << sd_bus_message_append_array(m, 'y', img.argb.data(), img.argb.size())
      << sd_bus_message_close_container(m);
  }
  return (r << sd_bus_message_close_container(m)).result();
}

int item_property(sd_bus_message* m, std::string_view p, State& s, sd_bus_error* error) {
  if (p == "Category") return sd_bus_message_append(m, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(m, "s", TRAY_ID);
  if (p == "Title") return sd_bus_message_append(m, "s", TRAY_TITLE);
  if (p == "Status") return sd_bus_message_append(m, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(m, "i", 0);
  if (p == "IconPixmap") return append_pixmaps(m, s.pixmaps);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return append_pixmaps(m, {});
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName")
    return sd_bus_message_append(m, "s", "");
  if (p == "ToolTip") {
    std::string text;
    {
      std::lock_guard lock(s.tooltip_mutex);
      text = s.tooltip;
    }
    Steps r;
    r << sd_bus_message_open_container(m, 'r', "sa(iiay)ss") << sd_bus_message_append(m, "s", "")
      << append_pixmaps(m, {}) << sd_bus_message_append(m, "ss", TRAY_TITLE, text.c_str())
      << sd_bus_message_close_container(m);
    return r.result();
  }
  if (p == "ItemIsMenu") return sd_bus_message_append(m, "b", 0);
  if (p == "Menu") return sd_bus_message_append(m, "o", MENU_PATH);
  return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No property %.*s",
                           static_cast<int>(p.size()), p.data());
}

int item_activate(sd_bus_message* m, State& s, sd_bus_error*) {
  // Reply first: the action may end the process.
  const int r = sd_bus_reply_method_return(m, nullptr);
  if (!s.stopped) run_action(s.actions.show_window);
  return r;
}

int item_token(sd_bus_message* m, State& s, sd_bus_error*) {
  // Plasma and GNOME's extension hand over the token of the user's click just before Activate.
  const char* token = nullptr;
  const int r = sd_bus_message_read(m, "s", &token);
  if (r < 0) return r;
  const int replied = sd_bus_reply_method_return(m, nullptr);
  if (!s.stopped && s.actions.activation_token && token && *token)
    run_guarded([&] { s.actions.activation_token(token); });
  return replied;
}

// ContextMenu is for hosts that draw no menu themselves; ours always can through Menu. Scroll and
// SecondaryActivate have nothing to do.
int item_nothing(sd_bus_message* m, State&, sd_bus_error*) {
  return sd_bus_reply_method_return(m, nullptr);
}

// ---- com.canonical.dbusmenu ----

// One property of a menu item.
struct MenuProperty {
  const char* name;
  const char* text;  // a string's value; nullptr for a boolean
  bool flag;
};

std::vector<MenuProperty> menu_properties(std::int32_t id) {
  if (id == 0) return {{"children-display", "submenu", false}};
  if (const MenuEntry* e = find_entry(id))
    return {{"label", e->label, false}, {"enabled", nullptr, true}, {"visible", nullptr, true}};
  return {};
}

int append_value(sd_bus_message* m, const MenuProperty& p) {
  if (p.text) return sd_bus_message_append(m, "v", "s", p.text);
  return sd_bus_message_append(m, "v", "b", p.flag ? 1 : 0);
}

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  // An empty list asks for everything.
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

int read_strings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* text = nullptr;
  while ((r = sd_bus_message_read(m, "s", &text)) > 0) out.emplace_back(text);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int read_ids(sd_bus_message* m, std::vector<std::int32_t>& out) {
  const void* data = nullptr;
  std::size_t size = 0;
  const int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  const auto* ids = static_cast<const std::int32_t*>(data);
  out.assign(ids, ids + size / sizeof(std::int32_t));
  return r;
}

// The item's properties as a{sv}, limited to `names` (empty means all).
int append_menu_properties(sd_bus_message* m, std::int32_t id, const std::vector<std::string>& names) {
  Steps r;
  r << sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& p : menu_properties(id)) {
    if (!wanted(names, p.name)) continue;
    r << sd_bus_message_open_container(m, 'e', "sv") << sd_bus_message_append(m, "s", p.name)
      << append_value(m, p) << sd_bus_message_close_container(m);
  }
  return (r << sd_bus_message_close_container(m)).result();
}

// One node of the layout, (ia{sv}av), with children down to `depth` levels (-1: all).
int append_menu_node(sd_bus_message* m, std::int32_t id, std::int32_t depth,
                     const std::vector<std::string>& names) {
  Steps r;
  r << sd_bus_message_open_container(m, 'r', "ia{sv}av") << sd_bus_message_append(m, "i", id)
    << append_menu_properties(m, id, names) << sd_bus_message_open_container(m, 'a', "v");
  if (id == 0 && depth != 0) {
    for (const auto& e : MENU) {
      r << sd_bus_message_open_container(m, 'v', "(ia{sv}av)")
        << append_menu_node(m, e.id, depth < 0 ? -1 : depth - 1, names) << sd_bus_message_close_container(m);
    }
  }
  return (r << sd_bus_message_close_container(m) << sd_bus_message_close_container(m)).result();
}

int unknown_item(sd_bus_error* error, std::int32_t id) {
  return sd_bus_error_setf(error, INVALID_ARGS, "No menu item %d", static_cast<int>(id));
}

// Builds a method's reply with `fill` and sends it.
template <typename Fill>
int reply_with(sd_bus_message* call, Fill&& fill) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  MessagePtr reply(raw);
  r = fill(reply.get());
  if (r < 0) return r;
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

int menu_get_layout(sd_bus_message* m, State&, sd_bus_error* error) {
  std::int32_t parent = 0, depth = -1;
  std::vector<std::string> names;
  Steps r;
  r << sd_bus_message_read(m, "ii", &parent, &depth) << read_strings(m, names);
  if (r.result() < 0) return r.result();
  if (!menu_has(parent)) return unknown_item(error, parent);
  return reply_with(m, [&](sd_bus_message* reply) {
    return (Steps() << sd_bus_message_append(reply, "u", MENU_REVISION)
                    << append_menu_node(reply, parent, depth, names))
        .result();
  });
}

int menu_get_group_properties(sd_bus_message* m, State&, sd_bus_error*) {
  std::vector<std::int32_t> ids;
  std::vector<std::string> names;
  Steps r;
  r << read_ids(m, ids) << read_strings(m, names);
  if (r.result() < 0) return r.result();
  if (ids.empty()) {  // an empty list asks for every item
    ids.push_back(0);
    for (const auto& e : MENU) ids.push_back(e.id);
  }
  return reply_with(m, [&](sd_bus_message* reply) {
    Steps out;
    out << sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (std::int32_t id : ids) {
      if (!menu_has(id)) continue;
      out << sd_bus_message_open_container(reply, 'r', "ia{sv}") << sd_bus_message_append(reply, "i", id)
          << append_menu_properties(reply, id, names) << sd_bus_message_close_container(reply);
    }
    return (out << sd_bus_message_close_container(reply)).result();
  });
}

int menu_get_property(sd_bus_message* m, State&, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* name = nullptr;
  const int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  for (const auto& p : menu_properties(id))
    if (std::string_view(p.name) == name)
      return reply_with(m, [&](sd_bus_message* reply) { return append_value(reply, p); });
  return sd_bus_error_set(error, INVALID_ARGS, "No such menu item property");
}

int menu_event(sd_bus_message* m, State& s, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* event = nullptr;
  const int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  if (!menu_has(id)) return unknown_item(error, id);
  const bool clicked = std::string_view(event) == "clicked";
  const MenuEntry* e = find_entry(id);
  // Reply first: "Exit" ends the process.
  const int replied = sd_bus_reply_method_return(m, nullptr);
  if (clicked && e && !s.stopped) run_action(s.actions.*(e->action));
  return replied;
}

int menu_event_group(sd_bus_message* m, State& s, sd_bus_error* error) {
  std::vector<std::function<void()> TrayActions::*> to_run;
  std::vector<std::int32_t> unknown;
  std::size_t total = 0;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    Steps step;
    step << sd_bus_message_read(m, "is", &id, &event) << sd_bus_message_skip(m, "vu")
         << sd_bus_message_exit_container(m);
    if (step.result() < 0) return step.result();
    ++total;
    if (!menu_has(id))
      unknown.push_back(id);
    else if (const MenuEntry* e = find_entry(id); e && std::string_view(event) == "clicked")
      to_run.push_back(e->action);
  }
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  if (total > 0 && unknown.size() == total)
    return sd_bus_error_set(error, INVALID_ARGS, "None of the menu items exist");
  const int replied = reply_with(m, [&](sd_bus_message* reply) {
    return sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
  });
  for (auto action : to_run)
    if (!s.stopped) run_action(s.actions.*action);
  return replied;
}

int menu_about_to_show(sd_bus_message* m, State&, sd_bus_error* error) {
  std::int32_t id = 0;
  const int r = sd_bus_message_read(m, "i", &id);
  if (r < 0) return r;
  if (!menu_has(id)) return unknown_item(error, id);
  return sd_bus_reply_method_return(m, "b", 0);  // the menu never changes
}

int menu_about_to_show_group(sd_bus_message* m, State&, sd_bus_error*) {
  std::vector<std::int32_t> ids;
  const int r = read_ids(m, ids);
  if (r < 0) return r;
  std::vector<std::int32_t> unknown;
  for (std::int32_t id : ids)
    if (!menu_has(id)) unknown.push_back(id);
  return reply_with(m, [&](sd_bus_message* reply) {
    return (Steps() << sd_bus_message_append_array(reply, 'i', nullptr, 0)
                    << sd_bus_message_append_array(reply, 'i', unknown.data(),
                                                   unknown.size() * sizeof(std::int32_t)))
        .result();
  });
}

int menu_property(sd_bus_message* m, std::string_view p, State&, sd_bus_error* error) {
  if (p == "Version") return sd_bus_message_append(m, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(m, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(m, "s", "normal");
  if (p == "IconThemePath") return sd_bus_message_append(m, "as", 0);
  return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "No property %.*s",
                           static_cast<int>(p.size()), p.data());
}

constexpr auto UNPRIVILEGED = SD_BUS_VTABLE_UNPRIVILEGED;
constexpr auto CONST_PROPERTY = SD_BUS_VTABLE_PROPERTY_CONST;

const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("Id", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("Title", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("Status", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("WindowId", "i", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("IconThemePath", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("IconName", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("OverlayIconName", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("AttentionIconName", "s", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("AttentionMovieName", "s", property<item_property>, 0, CONST_PROPERTY),
    // Hosts hear of a new tooltip through NewToolTip, not PropertiesChanged.
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", property<item_property>, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("Menu", "o", property<item_property>, 0, CONST_PROPERTY),
    SD_BUS_METHOD_WITH_ARGS("ContextMenu", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            handler<item_nothing>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Activate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, handler<item_activate>,
                            UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("SecondaryActivate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT,
                            handler<item_nothing>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Scroll", SD_BUS_ARGS("i", delta, "s", orientation), SD_BUS_NO_RESULT,
                            handler<item_nothing>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("ProvideXdgActivationToken", SD_BUS_ARGS("s", token), SD_BUS_NO_RESULT,
                            handler<item_token>, UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL_WITH_ARGS("NewStatus", SD_BUS_ARGS("s", status), 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", property<menu_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("TextDirection", "s", property<menu_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("Status", "s", property<menu_property>, 0, CONST_PROPERTY),
    SD_BUS_PROPERTY("IconThemePath", "as", property<menu_property>, 0, CONST_PROPERTY),
    SD_BUS_METHOD_WITH_ARGS("GetLayout", SD_BUS_ARGS("i", parentId, "i", recursionDepth, "as", propertyNames),
                            SD_BUS_RESULT("u", revision, "(ia{sv}av)", layout), handler<menu_get_layout>,
                            UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("GetGroupProperties", SD_BUS_ARGS("ai", ids, "as", propertyNames),
                            SD_BUS_RESULT("a(ia{sv})", properties), handler<menu_get_group_properties>,
                            UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("GetProperty", SD_BUS_ARGS("i", id, "s", name), SD_BUS_RESULT("v", value),
                            handler<menu_get_property>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("Event", SD_BUS_ARGS("i", id, "s", eventId, "v", data, "u", timestamp),
                            SD_BUS_NO_RESULT, handler<menu_event>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("EventGroup", SD_BUS_ARGS("a(isvu)", events), SD_BUS_RESULT("ai", idErrors),
                            handler<menu_event_group>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("AboutToShow", SD_BUS_ARGS("i", id), SD_BUS_RESULT("b", needUpdate),
                            handler<menu_about_to_show>, UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("AboutToShowGroup", SD_BUS_ARGS("ai", ids),
                            SD_BUS_RESULT("ai", updatesNeeded, "ai", idErrors),
                            handler<menu_about_to_show_group>, UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_ARGS("ItemsPropertiesUpdated",
                            SD_BUS_ARGS("a(ia{sv})", updatedProps, "a(ias)", removedProps), 0),
    SD_BUS_SIGNAL_WITH_ARGS("LayoutUpdated", SD_BUS_ARGS("u", revision, "i", parent), 0),
    SD_BUS_SIGNAL_WITH_ARGS("ItemActivationRequested", SD_BUS_ARGS("i", id, "u", timestamp), 0),
    SD_BUS_VTABLE_END,
};

// ---- The watcher ----

constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* DBUS_NAME = "org.freedesktop.DBus";
constexpr const char* DBUS_PATH = "/org/freedesktop/DBus";
// The watcher's refusals that mean "not ready yet": a watcher that owns its name before it exports its
// object answers the first calls so.
constexpr const char* NOT_READY_ERRORS[] = {"org.freedesktop.DBus.Error.UnknownObject",
                                            "org.freedesktop.DBus.Error.UnknownMethod",
                                            "org.freedesktop.DBus.Error.UnknownInterface"};
constexpr std::uint64_t FIRST_RETRY_MS = 100;
constexpr std::uint64_t LAST_RETRY_MS = 2000;
constexpr std::uint64_t USEC_PER_MS = 1000;
// How late a timer may fire, so that the kernel can group wake-ups.
constexpr std::uint64_t TIMER_SLACK_US = 10 * USEC_PER_MS;

using TimerHandler = int (*)(sd_event_source*, std::uint64_t, void*);

SourcePtr start_timer(State& s, std::uint64_t delay_ms, TimerHandler handler) {
  sd_event_source* source = nullptr;
  const int r = sd_event_add_time_relative(s.event.get(), &source, CLOCK_MONOTONIC, delay_ms * USEC_PER_MS,
                                           TIMER_SLACK_US, handler, &s);
  if (r < 0) throw std::runtime_error("Could not start a timer: " + platform::bus_error_text(nullptr, r));
  return SourcePtr(source);
}

// A notification area is a watcher with a host. The program hears of every change.
void update_area(State& s) {
  const bool present = s.watcher_present && s.host_present;
  if (present) s.wait_source.reset();
  if (present == s.area_present) return;
  s.area_present = present;
  if (s.actions.watcher_changed) run_guarded([&] { s.actions.watcher_changed(present); });
}

void register_with_watcher(State& s);

int retry_registration(sd_event_source*, std::uint64_t, void* user_data) {
  auto& s = *static_cast<State*>(user_data);
  s.retry_source.reset();
  if (!s.stopped && s.watcher_present && s.name_owned) run_guarded([&] { register_with_watcher(s); });
  return 0;
}

void retry_after(State& s, std::uint64_t delay_ms) {
  s.retry_source = start_timer(s, delay_ms, retry_registration);
}

bool not_ready(sd_bus_message* reply) {
  for (const char* name : NOT_READY_ERRORS)
    if (sd_bus_message_is_method_error(reply, name)) return true;
  return false;
}

std::string error_of(sd_bus_message* reply) {
  return platform::bus_error_text(sd_bus_message_get_error(reply), sd_bus_message_get_errno(reply));
}

int registered(sd_bus_message* reply, State& s, sd_bus_error*) {
  s.register_call.reset();
  if (s.stopped || !sd_bus_message_is_method_error(reply, nullptr)) return 0;
  // A watcher that went away meanwhile (a panel restarting) is no failure: its call was dropped with it,
  // and the next one gets a new call.
  if (not_ready(reply)) {
    // Again, sooner at first, until it takes the icon or goes away.
    const std::uint64_t delay = std::min(LAST_RETRY_MS, FIRST_RETRY_MS << std::min(s.register_attempts, 5u));
    ++s.register_attempts;
    retry_after(s, delay);
  } else {
    say("Could not register the tray icon: " + error_of(reply));
  }
  return 0;
}

void register_with_watcher(State& s) {
  // Asynchronous: the tray thread stays free to answer the watcher's own calls back to us.
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_method_async(s.bus.get(), &slot, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                         "RegisterStatusNotifierItem", handler<registered>, &s, "s",
                                         s.bus_name.c_str());
  if (r < 0) {
    say("Could not register the tray icon: " + platform::bus_error_text(nullptr, r));
    return;
  }
  s.register_call.reset(slot);
}

int host_answer(sd_bus_message* reply, State& s, sd_bus_error*) {
  s.host_query.reset();
  if (s.stopped) return 0;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    // A watcher that cannot say (an old one without the property) is taken at its word of being there.
    s.host_present = true;
  } else {
    int value = 0;
    s.host_present = sd_bus_message_read(reply, "v", "b", &value) > 0 && value;
  }
  update_area(s);
  return 0;
}

void ask_for_host(State& s) {
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_method_async(s.bus.get(), &slot, s.watcher_owner.c_str(), WATCHER_PATH,
                                         PROPERTIES, "Get", handler<host_answer>, &s, "ss", WATCHER_NAME,
                                         "IsStatusNotifierHostRegistered");
  if (r < 0) throw std::runtime_error("Could not ask the watcher: " + platform::bus_error_text(nullptr, r));
  s.host_query.reset(slot);  // a question still open is dropped: the newer answer counts
}

// Whether `service`, as a watcher names a registered item, is this icon: the name it registered, or its
// connection's unique name, either alone or followed by the object path.
bool is_our_item(const State& s, std::string_view service) {
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(s.bus.get(), &unique) < 0) unique = nullptr;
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
  const std::uint64_t delay =
      s.drops == 0 ? 0 : std::min(LAST_RETRY_MS, FIRST_RETRY_MS << std::min(s.drops - 1, 5u));
  ++s.drops;
  s.retry_source.reset();
  if (delay == 0)
    register_with_watcher(s);
  else
    retry_after(s, delay);
}

int watcher_signal(sd_bus_message* m, State& s, sd_bus_error*) {
  if (s.stopped || !s.watcher_present) return 0;
  const std::string_view name = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  run_guarded([&] {
    if (name == "StatusNotifierItemUnregistered") {
      const char* service = nullptr;
      if (sd_bus_message_has_signature(m, "s") && sd_bus_message_read(m, "s", &service) > 0 &&
          is_our_item(s, service))
        dropped(s);
    } else if (name == "StatusNotifierHostRegistered") {
      s.host_present = true;
      update_area(s);
    } else if (name == "StatusNotifierHostUnregistered" || name == "PropertiesChanged") {
      // Another host may still be there; some watchers tell of a host only through the property.
      ask_for_host(s);
    }
  });
  return 0;
}

// A match that could not be set up leaves the icon deaf to the watcher: say so rather than go on unaware.
int match_installed(sd_bus_message* reply, State& s, sd_bus_error*) {
  if (!s.stopped && sd_bus_message_is_method_error(reply, nullptr))
    say("Could not follow the notification area: " + error_of(reply));
  return 0;
}

void forget_watcher(State& s) {
  s.host_match.reset();
  s.host_query.reset();
  s.register_call.reset();
  s.retry_source.reset();
  s.host_present = false;
  s.watcher_owner.clear();
}

void watcher_vanished(State& s) {
  if (!s.watcher_present) return;
  forget_watcher(s);
  s.watcher_present = false;
  update_area(s);
}

void watcher_appeared(State& s, const std::string& owner) {
  forget_watcher(s);
  s.watcher_present = true;
  s.watcher_owner = owner;
  s.register_attempts = 0;
  s.drops = 0;
  // Signals first, then the question, so that a host registering in between is not missed: the bus
  // handles our messages in the order they are sent.
  const std::string rule = "type='signal',sender='" + owner + "',path='" + WATCHER_PATH + "'";
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_match_async(s.bus.get(), &slot, rule.c_str(), handler<watcher_signal>,
                                       handler<match_installed>, &s);
  if (r < 0)
    throw std::runtime_error("Could not follow the watcher: " + platform::bus_error_text(nullptr, r));
  s.host_match.reset(slot);
  ask_for_host(s);
  // Every new watcher (also a restarted one) starts with an empty list, so register again each time.
  if (s.name_owned) register_with_watcher(s);
  update_area(s);
}

// The watcher's name has `owner` now (empty: none).
void watcher_owner_is(State& s, const std::string& owner) {
  if (s.stopped) return;
  if (s.watcher_present && s.watcher_owner == owner) return;
  watcher_vanished(s);
  if (!owner.empty()) watcher_appeared(s, owner);
}

int watcher_owner_changed(sd_bus_message* m, State& s, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::string_view(name) != WATCHER_NAME) return 0;
  // The match is already in place when the answer to GetNameOwner comes; a change after that is newer.
  s.owner_query.reset();
  run_guarded([&] { watcher_owner_is(s, new_owner); });
  return 0;
}

int watcher_owner_answer(sd_bus_message* reply, State& s, sd_bus_error*) {
  s.owner_query.reset();
  const char* owner = nullptr;
  // An error is the usual NameHasNoOwner: no watcher yet.
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &owner) <= 0)
    return 0;
  run_guarded([&] { watcher_owner_is(s, owner); });
  return 0;
}

void watch_watcher(State& s) {
  const std::string rule = std::string("type='signal',sender='") + DBUS_NAME + "',path='" + DBUS_PATH +
                           "',interface='" + DBUS_NAME + "',member='NameOwnerChanged',arg0='" + WATCHER_NAME +
                           "'";
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_match_async(s.bus.get(), &slot, rule.c_str(), handler<watcher_owner_changed>,
                                 handler<match_installed>, &s);
  if (r < 0) throw std::runtime_error(platform::bus_error_text(nullptr, r));
  s.owner_match.reset(slot);
  r = sd_bus_call_method_async(s.bus.get(), &slot, DBUS_NAME, DBUS_PATH, DBUS_NAME, "GetNameOwner",
                               handler<watcher_owner_answer>, &s, "s", WATCHER_NAME);
  if (r < 0) throw std::runtime_error(platform::bus_error_text(nullptr, r));
  s.owner_query.reset(slot);
}

int name_answer(sd_bus_message* reply, State& s, sd_bus_error*) {
  s.name_request.reset();
  if (s.stopped) return 0;
  std::uint32_t result = 0;
  const bool error = sd_bus_message_is_method_error(reply, nullptr);
  // 1: the primary owner now; 4: already it.
  if (!error && sd_bus_message_read(reply, "u", &result) > 0 && (result == 1 || result == 4)) {
    s.name_owned = true;
    if (s.watcher_present) run_guarded([&] { register_with_watcher(s); });
    return 0;
  }
  s.name_owned = false;
  if (sd_bus_is_open(s.bus.get()) > 0)
    say_once(s, "Could not take the name " + s.bus_name + " on the session bus; there is no tray icon.");
  return 0;
}

int wait_over(sd_event_source*, std::uint64_t, void* user_data) {
  auto& s = *static_cast<State*>(user_data);
  s.wait_source.reset();
  if (s.stopped || s.area_present) return 0;
  say_once(s, "No notification area found; the window stays available.");
  run_action(s.actions.no_watcher_timeout);
  return 0;
}

// ---- Lifetime ----

// Tray thread only. Closing our own connection releases the name and takes the icon off every host. What
// sd-bus holds for us (objects, matches, calls) is let go once the loop has ended.
void teardown(State& s) {
  if (s.stopped) return;
  s.stopped = true;
  s.wait_source.reset();
  s.retry_source.reset();
  if (s.bus) {
    // Closing drops what is still queued; the reply to "Exit" should reach the host first.
    sd_bus_flush(s.bus.get());
    sd_bus_close(s.bus.get());
  }
  if (s.event) sd_event_exit(s.event.get(), 0);
}

void tooltip_changed(State& s) {
  if (s.bus && s.item_object && !s.stopped)
    sd_bus_emit_signal(s.bus.get(), ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
}

// Objects first, then the name: a host that sees the name may query them at once.
void offer_icon(State& s) {
  sd_bus* bus = s.bus.get();
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_attach_event(bus, s.event.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, &slot, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, &s);
  if (r >= 0) s.item_object.reset(slot);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, &slot, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, &s);
  if (r >= 0) s.menu_object.reset(slot);
  if (r >= 0) r = sd_bus_request_name_async(bus, &slot, s.bus_name.c_str(), 0, handler<name_answer>, &s);
  if (r >= 0) s.name_request.reset(slot);
  if (r < 0) {
    s.item_object.reset();
    s.menu_object.reset();
    say_once(s, "Could not offer the tray icon: " + platform::bus_error_text(nullptr, r));
    return;
  }
  watch_watcher(s);
}

// The tray thread's work until its loop ends.
void serve(State& s) {
  s.wait_source = start_timer(
      s, static_cast<std::uint64_t>(std::max<long long>(0, s.options.no_watcher_wait.count())), wait_over);
  s.pixmaps = tray_icon_pixmaps(s.options.logo_png);
  s.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

  std::string error;
  s.bus = platform::open_session_bus(&error);
  if (!s.bus)
    say_once(s, error + "; the window stays available.");
  else
    offer_icon(s);
  const int r = sd_event_loop(s.event.get());
  if (r < 0 && !s.stopped)
    say("Error: the tray's event loop failed: " + platform::bus_error_text(nullptr, r));
}

// The tray thread's body.
void run_tray(State& s) {
  s.tray_thread = std::this_thread::get_id();
  try {
    s.event = platform::new_event_loop();
    bool run = false;
    {
      std::lock_guard lock(s.post_mutex);
      if (!s.stop_requested) {
        s.poster.emplace(s.event.get());
        run = true;
      }
    }
    if (run) serve(s);
  } catch (const std::exception& e) {
    say(std::string("Error: ") + e.what());
  }
  teardown(s);
  {
    // From here on posts are refused; what came too late is dropped.
    std::lock_guard lock(s.post_mutex);
    if (s.poster) s.poster->close();
  }
  s.item_object.reset();
  s.menu_object.reset();
  s.name_request.reset();
  s.owner_match.reset();
  s.owner_query.reset();
  forget_watcher(s);
  s.bus.reset();
  {
    std::lock_guard lock(s.post_mutex);
    s.poster.reset();
  }
  s.event.reset();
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
  if (!state_->started) return;
  stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void TrayIcon::start() {
  State& s = *state_;
  if (s.started) return;
  s.started = true;
  s.thread = std::thread([&s] { run_tray(s); });
}

void TrayIcon::set_tooltip(const std::string& text) {
  State& s = *state_;
  {
    std::lock_guard lock(s.tooltip_mutex);
    if (s.tooltip == text) return;
    s.tooltip = text;
  }
  std::lock_guard lock(s.post_mutex);
  if (s.poster) s.poster->post([&s] { tooltip_changed(s); });
}

void TrayIcon::stop() {
  State& s = *state_;
  if (!s.started) return;
  if (std::this_thread::get_id() == s.tray_thread.load()) {
    teardown(s);
    return;
  }
  if (s.stop_posted.exchange(true)) return;
  {
    std::lock_guard lock(s.post_mutex);
    s.stop_requested = true;  // a loop not yet running never starts
    if (s.poster) s.poster->post([&s] { teardown(s); });
  }
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace kelo::tray
