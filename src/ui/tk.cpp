// The Tcl interpreter with Tk, word-by-word command calls, and posting from other threads.
#include "ui/tk.h"

#include <fontconfig/fontconfig.h>
#include <tcl.h>
#include <tk.h>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ui/notifier.h"
#include "ui/scale.h"
#include "util/console.h"

namespace kelo::ui {

namespace {

// Tcl 8.6 keeps characters beyond the BMP as surrogate pairs; raw 4-byte UTF-8 handed to it corrupts or
// crashes some string commands. Converting through the "utf-8" encoding at the boundary avoids that.
Tcl_Encoding utf8_encoding() {
  static Tcl_Encoding encoding = [] {
    install_notifier();  // before Tcl starts: it sets up its notifier as it does
    Tcl_FindExecutable(nullptr);
    return Tcl_GetEncoding(nullptr, "utf-8");
  }();
  return encoding;
}

struct PostEvent {
  Tcl_Event header;  // must come first: Tcl frees the event through it
  std::function<void()>* fn;
};

// Tcl's allocator gives every thread that allocates through it a cache of its own (16 KiB a block size),
// and only Tcl_FinalizeThread hands it back. A thread that posts does so as it ends; otherwise each run's
// thread would leave its cache behind and the idle program would grow with every run.
void finalize_tcl_when_this_thread_ends() {
  struct Finalizer {
    ~Finalizer() { Tcl_FinalizeThread(); }
  };
  thread_local Finalizer finalizer;
  (void)finalizer;
}

}  // namespace

struct Poster::Shared {
  Tcl_ThreadId thread{};
  // False from the interpreter's end on (set under `mutex`); a call posted then is dropped unqueued.
  std::atomic<bool> alive{true};

  // The last call queued, when it came from post_latest and has not started: a later post_latest with
  // the same key may replace it. Guarded by `mutex`, which also keeps queueing in the order decided here.
  struct Slot {
    std::function<void()> fn;
    bool started = false;
  };
  std::mutex mutex;
  std::shared_ptr<Slot> tail;
  const void* tail_key = nullptr;

  void queue(std::function<void()> fn);
};

namespace {

// Posted calls run like `after 0` handlers: only when timers may run. A wait that handles window events
// alone (bring_back_main_window) leaves them queued, in order, for the event loop.
int run_posted(Tcl_Event* event, int flags) {
  if (!(flags & TCL_TIMER_EVENTS)) return 0;
  auto* posted = reinterpret_cast<PostEvent*>(event);
  std::unique_ptr<std::function<void()>> fn(posted->fn);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    util::console_line("ui", std::string("Error: ") + e.what());
  }
  return 1;
}

}  // namespace

Tcl_Obj* new_string_obj(std::string_view utf8) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &ds);
  Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return obj;
}

std::string obj_to_string(Tcl_Obj* obj) {
  int length = 0;
  const char* text = Tcl_GetStringFromObj(obj, &length);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), text, length, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

Word::Word(std::string_view text) : obj_(new_string_obj(text)) {
  Tcl_IncrRefCount(obj_);
}
Word::Word(int number) : obj_(Tcl_NewIntObj(number)) {
  Tcl_IncrRefCount(obj_);
}
Word::Word(long long number) : obj_(Tcl_NewWideIntObj(number)) {
  Tcl_IncrRefCount(obj_);
}
Word::Word(double number) : obj_(Tcl_NewDoubleObj(number)) {
  Tcl_IncrRefCount(obj_);
}
Word::Word(Tcl_Obj* obj) : obj_(obj) {
  Tcl_IncrRefCount(obj_);
}
Word::Word(const Word& other) : obj_(other.obj_) {
  Tcl_IncrRefCount(obj_);
}
Word& Word::operator=(const Word& other) {
  Tcl_IncrRefCount(other.obj_);
  Tcl_DecrRefCount(obj_);
  obj_ = other.obj_;
  return *this;
}
Word::~Word() {
  Tcl_DecrRefCount(obj_);
}

Word Word::list(const std::vector<std::string>& items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const auto& item : items) Tcl_ListObjAppendElement(nullptr, list, new_string_obj(item));
  return Word(list);
}

Word Word::bytes(const std::string& data) {
  return Word(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size())));
}

void Poster::Shared::queue(std::function<void()> fn) {
  if (Tcl_GetCurrentThread() != thread) finalize_tcl_when_this_thread_ends();
  auto* event = reinterpret_cast<PostEvent*>(Tcl_Alloc(sizeof(PostEvent)));
  event->header.proc = run_posted;
  event->header.nextPtr = nullptr;
  event->fn = new std::function<void()>(std::move(fn));
  Tcl_ThreadQueueEvent(thread, &event->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread);
}

void Poster::post(std::function<void()> fn) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (!shared_->alive.load()) return;  // no interpreter will ever run it
  shared_->tail.reset();
  shared_->queue([fn = std::move(fn), shared = shared_] {
    if (shared->alive.load()) fn();
  });
}

void Poster::post_latest(const void* key, std::function<void()> fn) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (!shared_->alive.load()) return;
  if (shared_->tail && shared_->tail_key == key && !shared_->tail->started) {
    shared_->tail->fn = std::move(fn);
    return;
  }
  auto slot = std::make_shared<Shared::Slot>();
  slot->fn = std::move(fn);
  shared_->tail = slot;
  shared_->tail_key = key;
  shared_->queue([slot, shared = shared_] {
    std::function<void()> fn;
    {
      std::lock_guard lock(shared->mutex);
      slot->started = true;
      fn = std::move(slot->fn);
      if (shared->tail == slot) shared->tail.reset();
    }
    if (shared->alive.load()) fn();
  });
}

struct Interp::Callback {
  std::function<std::string(const std::vector<std::string>&)> fn;
};

struct Interp::Trace {
  Interp* owner;
  std::string name;
  std::function<void(const std::string&)> fn;
};

namespace {

int call_callback(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* callback = static_cast<std::function<std::string(const std::vector<std::string>&)>*>(data);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) args.push_back(obj_to_string(objv[i]));
  try {
    std::string result = (*callback)(args);
    Tcl_SetObjResult(interp, new_string_obj(result));
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, new_string_obj(e.what()));
    return TCL_ERROR;
  }
}

// Tk's labels and buttons draw into a pixmap and copy it to their window with Tk's shared GC of default
// values, which asks the X server for an exposure event after every copy: a NoExpose that wakes the
// program once more after each redraw (the countdown's, every second). A copy from a pixmap never leaves
// anything to expose, so that shared GC stops asking; the reference taken here keeps the change for the
// display's life (Tk frees its GCs with the display).
void quiet_pixmap_copies(Tcl_Interp* interp) {
  Tk_Window main = Tk_MainWindow(interp);
  if (!main) return;
  XGCValues values{};
  GC gc = Tk_GetGC(main, 0, &values);
  if (gc) XSetGraphicsExposures(Tk_Display(main), gc, False);
}

}  // namespace

Interp::Interp() {
  // Reading the font configuration and caches takes tens of milliseconds that the first text of the window
  // would otherwise wait for; it runs while Tcl and Tk start on this thread.
  std::thread fonts([] { FcInit(); });
  struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  } join_fonts{fonts};
  utf8_encoding();  // also runs Tcl_FindExecutable once
  interp_ = Tcl_CreateInterp();
  const char* threaded = Tcl_GetVar2(interp_, "tcl_platform", "threaded", TCL_GLOBAL_ONLY);
  if (!threaded || std::string_view(threaded) != "1") {
    Tcl_DeleteInterp(interp_);
    throw TclError("Tcl is not built with threads; the program needs a threaded Tcl");
  }
  // Tk names the application and its window class after argv0: "Kelo-driftkeep" lets desktops match the
  // window with the program's menu entry and icon.
  Tcl_SetVar(interp_, "argv0", "kelo-driftkeep", TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string message = obj_to_string(Tcl_GetObjResult(interp_));
    Tcl_DeleteInterp(interp_);
    throw TclError("Cannot start Tk: " + message);
  }
  // `send` would let any other X client run Tcl inside this program.
  Tcl_Eval(interp_, "catch {rename send {}}");
  quiet_pixmap_copies(interp_);
  shared_ = std::make_shared<Poster::Shared>();
  shared_->thread = Tcl_GetCurrentThread();
}

Interp::~Interp() {
  {
    // Under the queueing lock: a call posted from now on is dropped rather than queued.
    std::lock_guard lock(shared_->mutex);
    shared_->alive = false;
  }
  Tcl_DeleteInterp(interp_);
}

std::string Interp::call(const std::vector<Word>& words) {
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) objv.push_back(w.obj());
  if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK) {
    throw TclError(obj_to_string(Tcl_GetObjResult(interp_)));
  }
  return obj_to_string(Tcl_GetObjResult(interp_));
}

std::string Interp::eval(const char* script) {
  if (Tcl_EvalEx(interp_, script, -1, TCL_EVAL_GLOBAL) != TCL_OK) {
    throw TclError(obj_to_string(Tcl_GetObjResult(interp_)));
  }
  return obj_to_string(Tcl_GetObjResult(interp_));
}

void Interp::create_command(const std::string& name,
                            std::function<std::string(const std::vector<std::string>& args)> fn) {
  auto callback = std::make_unique<Callback>();
  callback->fn = std::move(fn);
  Tcl_CreateObjCommand(interp_, name.c_str(), call_callback, &callback->fn, nullptr);
  callbacks_.push_back(std::move(callback));
}

std::string Interp::get_var(const std::string& name) {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
  return value ? obj_to_string(value) : std::string();
}

void Interp::set_var(const std::string& name, std::string_view value) {
  Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, new_string_obj(value), TCL_GLOBAL_ONLY);
}

namespace {

char* on_var_written(ClientData data, Tcl_Interp* interp, const char* name1, const char* name2, int) {
  auto* trace = static_cast<std::function<void(const std::string&)>*>(data);
  Tcl_Obj* value = Tcl_GetVar2Ex(interp, name1, name2, TCL_GLOBAL_ONLY);
  (*trace)(value ? obj_to_string(value) : std::string());
  return nullptr;
}

}  // namespace

void Interp::trace_writes(const std::string& name, std::function<void(const std::string&)> fn) {
  auto trace = std::make_unique<Trace>();
  trace->owner = this;
  trace->name = name;
  trace->fn = std::move(fn);
  Tcl_TraceVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, on_var_written,
                &trace->fn);
  traces_.push_back(std::move(trace));
}

std::string named_font(Interp& interp, int size, bool bold) {
  std::string name = "KeloFont" + std::to_string(size) + (bold ? "Bold" : "");
  try {
    interp.call({"font", "configure", name});
  } catch (const TclError&) {
    screen_scale(interp);  // Tk's points follow the screen's DPI before the first font is made
    interp.call(
        {"font", "create", name, "-family", "Segoe UI", "-size", size, "-weight", bold ? "bold" : "normal"});
  }
  return name;
}

std::string darker_shade(const std::string& colour) {
  unsigned rgb = 0;
  if (colour.size() != 7 || colour[0] != '#' || std::sscanf(colour.c_str() + 1, "%6x", &rgb) != 1)
    throw std::invalid_argument("not a #rrggbb colour: " + colour);
  auto scale = [](unsigned channel) { return channel * 4 / 5; };
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", scale(rgb >> 16 & 0xff), scale(rgb >> 8 & 0xff),
                scale(rgb & 0xff));
  return out;
}

void flat_button(Interp& interp, const std::string& path, const std::string& text, const std::string& font,
                 const std::string& bg, const std::string& fg, const Word& command,
                 std::initializer_list<Word> more) {
  std::vector<Word> words{"button", path, "-text", text, "-font",    font,
                          "-bg",    bg,   "-fg",   fg,   "-command", command};
  // Under the pointer a darker shade of its own colour with the same text; keyboard focus a thin dark
  // ring drawn in the parent's colour while the button has no focus, so the unfocused look stays flat.
  words.insert(words.end(), {"-relief", "flat", "-cursor", "hand2", "-activebackground", darker_shade(bg),
                             "-activeforeground", fg, "-highlightthickness", px(interp, FOCUS_RING_WIDTH),
                             "-highlightcolor", FOCUS_RING_COLOUR});
  words.insert(words.end(), more.begin(), more.end());
  interp.call(words);
  std::string parent = interp.call({"winfo", "parent", path});
  interp.call({path, "configure", "-highlightbackground", interp.call({parent, "cget", "-background"})});
}

void recolour_button(Interp& interp, const std::string& path, const std::string& bg, const std::string& fg) {
  interp.call({path, "configure", "-bg", bg, "-activebackground", darker_shade(bg), "-fg", fg,
               "-activeforeground", fg});
}

namespace {

// While the main window is being brought back, only the server's word about windows (mapping, sizes,
// drawing, focus) is handled; the user's input and window-manager requests such as the close box wait in
// the queue for the event loop, so none of the program's commands runs inside the wait.
Tk_RestrictAction structure_events_only(ClientData, XEvent* event) {
  switch (event->type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
    case ClientMessage:
      return TK_DEFER_EVENT;
    default:
      return TK_PROCESS_EVENT;
  }
}

}  // namespace

bool bring_back_main_window(Interp& interp, std::chrono::milliseconds limit) {
  if (interp.call({"wm", "state", "."}) != "normal") interp.call({"wm", "deiconify", "."});
  interp.call({"raise", "."});
  interp.call({"update", "idletasks"});
  // Tk maps a toplevel and waits for the server's MapNotify itself, but only for two seconds, and a window
  // never mapped before is mapped from an idle handler; a loaded machine or a slow window manager needs
  // longer. The wait is bounded: a window manager that keeps the window hidden must not hang the program.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ClientData previous_arg = nullptr;
  Tk_RestrictProc* previous = Tk_RestrictEvents(structure_events_only, nullptr, &previous_arg);
  bool viewable = false;
  try {
    while (!(viewable = interp.call({"winfo", "viewable", "."}) == "1") &&
           std::chrono::steady_clock::now() < deadline) {
      if (!Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_FILE_EVENTS | TCL_IDLE_EVENTS | TCL_DONT_WAIT))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
    Tk_RestrictEvents(previous, previous_arg, &previous_arg);
    throw;
  }
  Tk_RestrictEvents(previous, previous_arg, &previous_arg);
  return viewable;
}

Timer::Timer(std::function<void()> fn) : fn_(std::move(fn)) {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("Cannot create a timer: ") + std::strerror(errno));
  Tcl_CreateFileHandler(fd_, TCL_READABLE, ready, this);
}

Timer::~Timer() {
  Tcl_DeleteFileHandler(fd_);
  close(fd_);
}

void Timer::arm(std::chrono::steady_clock::time_point at) {
  // The steady clock is CLOCK_MONOTONIC; a moment already past fires at once (zero would disarm).
  const auto since = std::max(std::chrono::nanoseconds(1), at.time_since_epoch());
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(since.count() / 1000000000);
  due.it_value.tv_nsec = static_cast<long>(since.count() % 1000000000);
  if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &due, nullptr) != 0)
    throw std::runtime_error(std::string("Cannot arm a timer: ") + std::strerror(errno));
  armed_ = true;
}

void Timer::cancel() {
  const itimerspec off{};
  timerfd_settime(fd_, 0, &off, nullptr);
  armed_ = false;
}

void Timer::ready(void* data, int) {
  auto* timer = static_cast<Timer*>(data);
  std::uint64_t expirations = 0;
  // Nothing to read: cancelled or armed anew after the event was queued.
  if (read(timer->fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
  if (!timer->armed_) return;
  timer->armed_ = false;
  try {
    timer->fn_();
  } catch (const std::exception& e) {
    util::console_line("ui", std::string("Error: ") + e.what());
  }
}

namespace {

// The blink's rest and return, for the entries given to calm_cursor (their bindtags hold KeloCalmCursor).
// An entry's own blink timing is kept while it rests with -insertofftime 0 (Tk then keeps the cursor on and
// arms no timer).
constexpr const char* CALM_CURSOR_SCRIPT = R"tcl(
namespace eval ::kelo::calm_cursor {
  variable idle
  variable timers
  variable off_times
  proc active {w} {
    variable idle
    variable timers
    variable off_times
    if {![winfo exists $w]} return
    if {[info exists timers($w)]} {after cancel $timers($w)}
    if {[info exists off_times($w)]} {
      $w configure -insertofftime $off_times($w)
      unset off_times($w)
    }
    set timers($w) [after $idle($w) [list ::kelo::calm_cursor::rest $w]]
  }
  proc rest {w} {
    variable timers
    variable off_times
    unset -nocomplain timers($w)
    if {![winfo exists $w] || [focus] ne $w || [info exists off_times($w)]} return
    if {[string match T* [winfo class $w]]} {
      # Tk 8.6 has no blink setting for its themed entries, which blink the cursor even where a read-only
      # one never shows it. A focus-out the entry alone is told (Tk's focus stays where it is) stops the
      # blink; its look keeps the focus. The next real focus-in blinks again.
      if {[$w instate readonly]} {
        event generate $w <FocusOut> -detail NotifyNonlinear
        $w state focus
      }
      return
    }
    set off_times($w) [$w cget -insertofftime]
    $w configure -insertofftime 0
  }
  proc left {w} {
    variable timers
    if {[info exists timers($w)]} {
      after cancel $timers($w)
      unset timers($w)
    }
  }
  bind KeloCalmCursor <FocusIn> {::kelo::calm_cursor::active %W}
  bind KeloCalmCursor <KeyPress> {::kelo::calm_cursor::active %W}
  bind KeloCalmCursor <ButtonPress> {::kelo::calm_cursor::active %W}
  bind KeloCalmCursor <FocusOut> {::kelo::calm_cursor::left %W}
}
)tcl";

}  // namespace

void calm_cursor(Interp& interp, const std::string& entry, std::chrono::milliseconds idle) {
  if (interp.call({"namespace", "exists", "::kelo::calm_cursor"}) != "1") interp.eval(CALM_CURSOR_SCRIPT);
  interp.call({"set", "::kelo::calm_cursor::idle(" + entry + ")", static_cast<long long>(idle.count())});
  // Ahead of the entry's class bindings, so that every key counts, also those the class handles itself.
  interp.call(
      {"bindtags", entry, interp.call({"linsert", interp.call({"bindtags", entry}), 0, "KeloCalmCursor"})});
}

void Interp::run() {
  Tk_MainLoop();
}

void Interp::pump() {
  while (Tcl_DoOneEvent(TCL_DONT_WAIT)) {
  }
}

}  // namespace kelo::ui
