// Activation through the window manager (EWMH), the boxes brought forward once mapped, and button keys.
#include "ui/focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <set>
#include <vector>

namespace kelo::ui {

namespace {

constexpr const char* STATE_KEY = "kelo_focus_state";
constexpr const char* MAPPED_COMMAND = "kelo_bring_forward_mapped";

// What this module keeps per interpreter (UI thread only).
struct FocusState {
  bool keys_bound = false;
  bool command_made = false;
  bool again_made = false;
  std::set<std::string> watched;  // windows whose <Map> brings them forward
  bool main_pending = false;      // the main window is to come forward once it is mapped
  std::string token;              // the notification area's token for the next activation
  Window clock_window = 0;        // where the X server's present time is read
};

void delete_state(ClientData data, Tcl_Interp*) {
  delete static_cast<FocusState*>(data);
}

FocusState& state_of(Interp& interp) {
  auto* state = static_cast<FocusState*>(Tcl_GetAssocData(interp.raw(), STATE_KEY, nullptr));
  if (!state) {
    state = new FocusState;
    Tcl_SetAssocData(interp.raw(), STATE_KEY, delete_state, state);
  }
  return *state;
}

// X errors while we look at windows that may just have gone (or a window manager that has ended) are
// ours to ignore; Tk's own handler would end the program for them.
int note_error(ClientData data, XErrorEvent*) {
  *static_cast<bool*>(data) = true;
  return 0;
}

class IgnoreErrors {
 public:
  explicit IgnoreErrors(Display* display) : display_(display) {
    handler_ = Tk_CreateErrorHandler(display, -1, -1, -1, note_error, &failed_);
  }
  ~IgnoreErrors() {
    XSync(display_, False);
    Tk_DeleteErrorHandler(handler_);
  }
  IgnoreErrors(const IgnoreErrors&) = delete;
  IgnoreErrors& operator=(const IgnoreErrors&) = delete;
  // Whether a request so far failed (after waiting for the server's answers).
  bool failed() {
    XSync(display_, False);
    return failed_;
  }

 private:
  Display* display_;
  Tk_ErrorHandler handler_;
  bool failed_ = false;
};

std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &items,
                         &after, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items over as longs
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

// A window manager that is running now (its check window is there and names itself) and takes
// _NET_ACTIVE_WINDOW requests.
bool ewmh_activation(Display* d) {
  Window root = DefaultRootWindow(d);
  IgnoreErrors errors(d);
  auto check = long_property(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return false;
  auto self = long_property(d, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (errors.failed() || self.empty() || self[0] != check[0]) return false;
  Atom wanted = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  for (unsigned long atom : long_property(d, root, "_NET_SUPPORTED", XA_ATOM))
    if (atom == wanted) return true;
  return false;
}

Bool is_clock_tick(Display*, XEvent* event, XPointer window) {
  return event->type == PropertyNotify && event->xproperty.window == reinterpret_cast<Window>(window);
}

// The X server's present time: the time stamp of a property change on a window of our own, which is
// later than any event the user has made so far.
// A window of our own that is never mapped: where the server's time is read and whence the startup
// messages come.
Window own_window(Display* d, FocusState& state) {
  if (!state.clock_window) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PropertyChangeMask;
    state.clock_window = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                       CWOverrideRedirect | CWEventMask, &attrs);
  }
  return state.clock_window;
}

Time server_time(Display* d, FocusState& state) {
  own_window(d, state);
  Atom tick = XInternAtom(d, "_KELO_DRIFTKEEP_TIME", False);
  XChangeProperty(d, state.clock_window, tick, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XIfEvent(d, &event, is_clock_tick, reinterpret_cast<XPointer>(state.clock_window));
  return event.xproperty.time;
}

// The value of a startup-notification message's key, quoted when it holds a space, a quote or a backslash.
std::string startup_value(const std::string& value) {
  if (value.find_first_of(" \"\\") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A startup-notification message to every client on the root window: the text with its closing NUL in
// 20-byte pieces, the first of type _NET_STARTUP_INFO_BEGIN and the rest _NET_STARTUP_INFO.
void broadcast_startup_message(Display* d, Window from, const std::string& text) {
  const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  const std::size_t total = text.size() + 1;  // with the NUL
  for (std::size_t at = 0; at < total; at += 20) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = from;
    event.xclient.message_type = at == 0 ? begin : more;
    event.xclient.format = 8;
    for (std::size_t i = 0; i < 20 && at + i < total; ++i)
      event.xclient.data.b[i] = at + i < text.size() ? text[at + i] : '\0';
    XSendEvent(d, DefaultRootWindow(d), False, PropertyChangeMask, &event);
  }
  XFlush(d);
}

// The window the window manager manages for a Tk top-level: Tk's wrapper, the parent of its window.
Window managed_window(Display* d, Tk_Window tkwin) {
  Tk_MakeWindowExist(tkwin);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  IgnoreErrors errors(d);
  if (!XQueryTree(d, Tk_WindowId(tkwin), &root, &parent, &children, &n)) parent = 0;
  if (children) XFree(children);
  return errors.failed() || parent == root ? Tk_WindowId(tkwin) : parent;
}

// The window the window manager names active (_NET_ACTIVE_WINDOW), 0 for none.
Window active_window(Display* d) {
  IgnoreErrors errors(d);
  auto active = long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return active.empty() ? 0 : active[0];
}

// The request itself; false when no window manager takes it.
bool ask_window_manager(Interp& interp, const std::string& path, const std::string& token) {
  Tk_Window main = Tk_MainWindow(interp.raw());
  if (!main) return false;
  Tk_Window tkwin = Tk_NameToWindow(interp.raw(), path.c_str(), main);
  if (!tkwin) {
    Tcl_ResetResult(interp.raw());
    return false;
  }
  Display* d = Tk_Display(tkwin);
  if (!ewmh_activation(d)) return false;
  Window window = managed_window(d, tkwin);
  FocusState& state = state_of(interp);
  Window root = DefaultRootWindow(d);
  IgnoreErrors errors(d);
  if (!token.empty()) {
    XChangeProperty(d, window, XInternAtom(d, "_NET_STARTUP_ID", False), XInternAtom(d, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(token.data()),
                    static_cast<int>(token.size()));
  }
  const Window active = active_window(d);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // the source: a pager, acting for the user
  event.xclient.data.l[1] = static_cast<long>(server_time(d, state));
  event.xclient.data.l[2] = static_cast<long>(active);
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  return !errors.failed();
}

// The program's windows on the screen, bottom to top (the main window and every one of ours above it).
std::vector<std::string> our_windows(Interp& interp) {
  std::vector<std::string> out;
  Tcl_Obj* list = new_string_obj(interp.call({"wm", "stackorder", "."}));
  Tcl_IncrRefCount(list);
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(nullptr, list, &n, &items) == TCL_OK)
    for (int i = 0; i < n; ++i) out.push_back(obj_to_string(items[i]));
  Tcl_DecrRefCount(list);
  return out;
}

// Whether the window manager names active the window `path` or one of the program's windows above it (a
// box opened over it since).
bool it_or_above_active(Interp& interp, const std::string& path) {
  Tk_Window main = Tk_MainWindow(interp.raw());
  if (!main) return false;
  Display* d = Tk_Display(main);
  const Window active = active_window(d);
  if (!active) return false;
  const auto windows = our_windows(interp);
  auto from = std::find(windows.begin(), windows.end(), path);
  for (auto it = from; it != windows.end(); ++it) {
    Tk_Window tkwin = Tk_NameToWindow(interp.raw(), it->c_str(), main);
    if (tkwin && managed_window(d, tkwin) == active) return true;
  }
  Tcl_ResetResult(interp.raw());
  return false;
}

bool viewable(Interp& interp, const std::string& path) {
  return interp.call({"winfo", "exists", path}) == "1" && interp.call({"winfo", "viewable", path}) == "1";
}

// The boxes and dialogs open over the main window, bottom to top.
std::vector<std::string> dialogs_over_main(Interp& interp) {
  std::vector<std::string> out;
  for (const auto& w : our_windows(interp))
    if (w != "." && interp.call({"wm", "transient", w}) == ".") out.push_back(w);
  return out;
}

std::string take_token(FocusState& state) {
  std::string token;
  token.swap(state.token);
  return token;
}

// The main window is on the screen: it comes forward, or with its boxes over it (without a window manager a
// raise of the main window alone would cover them) the topmost of them, with the keyboard.
void main_window_forward(Interp& interp) {
  const std::string token = take_token(state_of(interp));
  auto boxes = dialogs_over_main(interp);
  if (boxes.empty()) {
    bring_forward(interp, ".", token);
    return;
  }
  // A box holds the input: it is the one to come forward (its window manager keeps the main window under
  // it), and the window manager hears of it alone, so the main window cannot take the focus after it.
  interp.call({"raise", "."});
  for (const auto& box : boxes) interp.call({"raise", box});
  bring_forward(interp, boxes.back(), token);
}

void make_mapped_command(Interp& interp) {
  FocusState& state = state_of(interp);
  if (state.command_made) return;
  state.command_made = true;
  Interp* t = &interp;
  interp.create_command(MAPPED_COMMAND, [t](const std::vector<std::string>& args) {
    if (args.empty() || t->call({"winfo", "exists", args[0]}) != "1") return std::string();
    const std::string& w = args[0];
    if (t->call({"winfo", "toplevel", w}) != w) return std::string();  // a widget inside the window
    if (w == ".") {
      FocusState& s = state_of(*t);
      if (!s.main_pending) return std::string();  // mapped by the user's own doing
      s.main_pending = false;
      main_window_forward(*t);
    } else {
      bring_forward(*t, w);
    }
    return std::string();
  });
}

constexpr const char* AGAIN_COMMAND = "kelo_bring_forward_again";
// A window manager that is still busy with a window mapped just before (xfwm4 with the main window a box
// waited for) may hand the focus to that one after our request: a moment later the request is made once
// more, unless this window or one of the program's above it (a box opened since) is active by then.
constexpr int AGAIN_AFTER_MS = 400;

void ask_again_later(Interp& interp, const std::string& path) {
  FocusState& state = state_of(interp);
  if (!state.again_made) {
    state.again_made = true;
    Interp* t = &interp;
    interp.create_command(AGAIN_COMMAND, [t](const std::vector<std::string>& args) {
      if (args.empty() || !viewable(*t, args[0]) || it_or_above_active(*t, args[0])) return std::string();
      if (ask_window_manager(*t, args[0], {})) t->call({"raise", args[0]});
      return std::string();
    });
  }
  interp.call({"after", AGAIN_AFTER_MS, Word::list({AGAIN_COMMAND, path})});
}

void watch_map(Interp& interp, const std::string& path) {
  FocusState& state = state_of(interp);
  if (!state.watched.insert(path).second) return;
  make_mapped_command(interp);
  // Once the toolkit's own pending work is done: a raise before a move Tk has still to make would answer
  // with the old place, which Tk would then keep.
  interp.call({"bind", path, "<Map>", std::string("+after idle [list ") + MAPPED_COMMAND + " %W]"});
}

}  // namespace

void bind_button_keys(Interp& interp) {
  FocusState& state = state_of(interp);
  if (state.keys_bound) return;
  state.keys_bound = true;
  for (const char* key : {"<Return>", "<KP_Enter>"})
    interp.call({"bind", "Button", key, "tk::ButtonInvoke %W"});
}

void bring_forward(Interp& interp, const std::string& path, const std::string& token) {
  if (!viewable(interp, path)) return;
  const bool asked = ask_window_manager(interp, path, token);
  interp.call({"raise", path});
  if (asked) ask_again_later(interp, path);
  if (!token.empty()) end_launch(interp, token);
}

void bring_forward_when_mapped(Interp& interp, const std::string& path) {
  watch_map(interp, path);
}

void bring_boxes_forward(Interp& interp) {
  watch_map(interp, "Dialog");
  watch_map(interp, "TkChooseDir");
}

void keep_activation_token(Interp& interp, const std::string& token) {
  state_of(interp).token = token;
}

void end_launch(Interp& interp, const std::string& startup_id) {
  Tk_Window main = Tk_MainWindow(interp.raw());
  if (!main || startup_id.empty()) return;
  Display* d = Tk_Display(main);
  IgnoreErrors errors(d);
  broadcast_startup_message(d, own_window(d, state_of(interp)), "remove: ID=" + startup_value(startup_id));
}

void present_main_window(Interp& interp) {
  FocusState& state = state_of(interp);
  watch_map(interp, ".");
  const std::string wm_state = interp.call({"wm", "state", "."});
  // An iconified window is the window manager's to de-iconify; the request does it.
  if (wm_state == "iconic") ask_window_manager(interp, ".", {});
  if (wm_state != "normal" || !viewable(interp, ".")) {
    state.main_pending = true;
    if (wm_state != "normal") interp.call({"wm", "deiconify", "."});
    if (viewable(interp, ".")) {
      // Still on the screen (a window manager that keeps iconified windows mapped): no map will come.
      state.main_pending = false;
      main_window_forward(interp);
    }
    return;
  }
  main_window_forward(interp);
}

bool main_window_back_for_box(Interp& interp, std::chrono::milliseconds limit) {
  if (interp.call({"wm", "state", "."}) == "iconic") ask_window_manager(interp, ".", {});
  return bring_back_main_window(interp, limit);
}

}  // namespace kelo::ui
