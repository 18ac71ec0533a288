// The Tk layer: the one Tcl interpreter with Tk, running on the UI (main) thread, and the only way other
// threads reach it (`Poster::post`). Commands are built word by word as Tcl_Obj arguments, so text from
// outside (a folder path, a file name, a server message) is always one word and never runs as Tcl.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct Tcl_Interp Tcl_Interp;
typedef struct Tcl_Obj Tcl_Obj;

namespace kelo::ui {

class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One word of a Tcl command. Holds a reference to a Tcl_Obj; strings are converted from UTF-8 at the
// boundary so characters outside the BMP survive Tcl 8.6.
class Word {
 public:
  Word(std::string_view text);  // NOLINT: words are written inline in calls
  Word(const std::string& text) : Word(std::string_view(text)) {}
  Word(const char* text) : Word(std::string_view(text)) {}
  Word(int number);
  Word(long long number);
  Word(double number);
  static Word list(const std::vector<std::string>& items);
  static Word bytes(const std::string& data);  // a byte array (image data)
  explicit Word(Tcl_Obj* obj);                 // takes a new reference
  Word(const Word& other);
  Word& operator=(const Word& other);
  ~Word();
  Tcl_Obj* obj() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

// UTF-8 text to and from a Tcl object, converting at the boundary.
Tcl_Obj* new_string_obj(std::string_view utf8);
std::string obj_to_string(Tcl_Obj* obj);

// A handle for posting calls to the UI thread. Cheap to copy; safe to use from any thread, also after the
// interpreter is gone (the call is then dropped).
class Poster {
 public:
  Poster() = default;
  // Places `fn` on the UI thread's event queue and returns at once. Calls run in the order posted.
  void post(std::function<void()> fn) const;
  // Like `post`, for calls that replace what the window shows (a progress message): when the call posted
  // just before this one, from any thread, was a `post_latest` with the same `key` that has not started
  // yet, `fn` takes its place instead of queueing behind it. Nothing visible is lost: Tk draws only once
  // the queue is empty, so the earlier call's state would never have reached the screen.
  void post_latest(const void* key, std::function<void()> fn) const;
  bool valid() const { return static_cast<bool>(shared_); }

  struct Shared;

 private:
  friend class Interp;
  explicit Poster(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class Interp {
 public:
  // Creates the interpreter with Tk on the calling thread, which becomes the UI thread. Throws TclError
  // when Tcl is not built with threads or Tk cannot start (no display).
  Interp();
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const { return interp_; }
  Poster poster() const { return Poster(shared_); }
  void post(std::function<void()> fn) const { poster().post(std::move(fn)); }

  // Runs one command given word by word. Returns its result; throws TclError with Tcl's message.
  std::string call(const std::vector<Word>& words);
  std::string call(std::initializer_list<Word> words) { return call(std::vector<Word>(words)); }
  // Runs a fixed script written in this program (never text from outside).
  std::string eval(const char* script);

  // Makes `fn` callable from Tcl as command `name`; the arguments arrive as UTF-8 strings and the return
  // value becomes the command's result. An exception becomes a Tcl error.
  void create_command(const std::string& name,
                      std::function<std::string(const std::vector<std::string>& args)> fn);

  // Reads and writes a global Tcl variable.
  std::string get_var(const std::string& name);
  void set_var(const std::string& name, std::string_view value);
  // Calls `fn` with the new value after every write of global variable `name`.
  void trace_writes(const std::string& name, std::function<void(const std::string&)> fn);

  // Tk's event loop until the last window is gone.
  void run();
  // Handles every pending event without waiting (tests).
  void pump();

 private:
  Tcl_Interp* interp_ = nullptr;
  std::shared_ptr<Poster::Shared> shared_;
  struct Callback;
  std::vector<std::unique_ptr<Callback>> callbacks_;
  struct Trace;
  std::vector<std::unique_ptr<Trace>> traces_;
};

// A timer on the UI thread: `fn` runs once, from the event loop, at the first moment the steady clock has
// reached the time it was armed for, unless it is cancelled or armed anew first. It waits on the steady
// clock (a timerfd that the event loop watches), where Tcl 8.6's own timers follow the wall clock and stall
// when it is set back. Made, armed and destroyed on the UI thread while the interpreter lives.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void arm(std::chrono::steady_clock::time_point at);
  void cancel();
  bool armed() const { return armed_; }

 private:
  static void ready(void* data, int mask);
  std::function<void()> fn_;
  int fd_ = -1;
  bool armed_ = false;
};

// A focused entry's cursor blinks, a redraw and so a wake-up of the program twice a second, only while the
// user works in it: after `idle` without a key press or click there it stays on, as desktop toolkits do,
// and blinks again at the next one (or when the entry gets the focus again). A read-only themed entry (the
// interval box) shows no cursor but blinks it all the same: its blink stops the same way and starts again
// when the focus comes back to it.
void calm_cursor(Interp& interp, const std::string& entry, std::chrono::milliseconds idle);

// Brings the main window "." back (deiconify when it is withdrawn or iconified, then raise) and waits until
// the X server shows it (`winfo viewable .` is 1), so that a box opened next can be its transient, centred
// on it and above it. Meanwhile only the server's window events are handled: no input, no posted call, no
// timer runs. True once viewable; false when `limit` passed first.
bool bring_back_main_window(Interp& interp, std::chrono::milliseconds limit);

// The name of a font "Segoe UI" of `size` points (bold or normal), created on first use.
std::string named_font(Interp& interp, int size, bool bold);

// The keyboard focus ring of every button: this wide (at 96 DPI; see px), in this colour, and in the parent's
// background while the button has no focus.
inline constexpr int FOCUS_RING_WIDTH = 2;
inline constexpr const char* FOCUS_RING_COLOUR = "#212529";

// "#rrggbb" with each channel at four fifths: a button's colour under the pointer. Throws
// std::invalid_argument for anything else.
std::string darker_shade(const std::string& colour);

// Creates a button as the program's windows draw them all: flat, with the hand cursor, a darker shade of
// its colour under the pointer (same text colour) and a focus ring only while it has the keyboard focus.
// `more` adds options of its own (padding, width, state, ...) and may override those.
void flat_button(Interp& interp, const std::string& path, const std::string& text, const std::string& font,
                 const std::string& bg, const std::string& fg, const Word& command,
                 std::initializer_list<Word> more = {});
// Gives a button made by flat_button new colours, its pointer colour following.
void recolour_button(Interp& interp, const std::string& path, const std::string& bg, const std::string& fg);

}  // namespace kelo::ui
