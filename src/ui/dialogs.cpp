// The toolkit's message boxes and folder chooser, and the About and Privacy dialogs.
#include "ui/dialogs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <tuple>

#include "platform/version.h"
#include "ui/focus.h"
#include "ui/scale.h"
#include "ui/text_fit.h"

namespace kelo::ui {

namespace {

// How long a box waits for the main window to appear before it opens anyway (centred on the screen).
constexpr std::chrono::seconds MAIN_WINDOW_WAIT{10};

// tk_messageBox makes its box transient for the parent, and centres it there, only when the parent is
// viewable at that moment. A box opened while the main window is hidden, iconified or not yet mapped
// would stay untied to it, and the main window would come up over it while the box holds the grab: so
// every box first brings the main window back and waits until it is on the screen.
void settle(Interp& interp) {
  main_window_back_for_box(interp, MAIN_WINDOW_WAIT);
}

// The message as a box can show it. Tk's box wraps its message at 3 inches in its caption font and grows
// with it; a taller one than the screen's free area (a list of files that could not be backed up, on a
// low or dense screen) would push the box's buttons off the screen, so its middle gives way there. The
// console and the log keep every line.
std::string fitted_message(Interp& interp, const std::string& message) {
  auto number = [&](std::initializer_list<Word> words) { return std::stoi(interp.call(words)); };
  // Beside the message: the box's paddings, its button row and the window manager's title bar, with room
  // to spare.
  const int room = work_area(interp).height - number({"winfo", "pixels", ".", "0.5i"}) -
                   2 * number({"font", "metrics", "TkDefaultFont", "-displayof", ".", "-linespace"}) -
                   px(interp, 30);
  const std::string probe = ".kelo_box_message";
  interp.call({"ttk::label", probe, "-font", "TkCaptionFont", "-wraplength", "3i", "-justify", "left"});
  std::string fitted = shortened_to_fit(message, [&](const std::string& text) {
    interp.call({probe, "configure", "-text", text});
    return number({"winfo", "reqheight", probe}) <= room;
  });
  interp.call({"destroy", probe});
  return fitted;
}

bool ask(Interp& interp, const std::string& title, const std::string& message, const char* default_answer) {
  settle(interp);
  return interp.call({"tk_messageBox", "-parent", ".", "-icon", "question", "-type", "yesno", "-default",
                      default_answer, "-title", title, "-message", fitted_message(interp, message)}) == "yes";
}

void message_box(Interp& interp, const char* icon, const std::string& title, const std::string& message) {
  settle(interp);
  interp.call({"tk_messageBox", "-parent", ".", "-icon", icon, "-type", "ok", "-title", title, "-message",
               fitted_message(interp, message)});
}

std::string join_lines(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  for (const char* line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace

Dialogs tk_dialogs(Interp& interp) {
  Interp* t = &interp;
  bring_boxes_forward(interp);
  Dialogs d;
  d.warning = [t](const std::string& title, const std::string& message) {
    message_box(*t, "warning", title, message);
  };
  d.error = [t](const std::string& title, const std::string& message) {
    message_box(*t, "error", title, message);
  };
  d.info = [t](const std::string& title, const std::string& message) {
    message_box(*t, "info", title, message);
  };
  d.ask_yes_no = [t](const std::string& title, const std::string& message) {
    return ask(*t, title, message, "yes");
  };
  d.ask_destructive = [t](const std::string& title, const std::string& message) {
    return ask(*t, title, message, "no");
  };
  d.choose_folder = [t](const std::string& title,
                        const std::string& initial_dir) -> std::optional<std::string> {
    std::vector<Word> words{"tk_chooseDirectory", "-parent", ".", "-title", title, "-mustexist", 1};
    std::error_code ec;
    if (!initial_dir.empty() && std::filesystem::is_directory(initial_dir, ec))
      words.insert(words.end(), {"-initialdir", initial_dir});
    std::string chosen = t->call(words);
    if (chosen.empty()) return std::nullopt;
    return chosen;
  };
  return d;
}

std::string about_text() {
  return join_lines(
      {"Kelo Driftkeep acts as a secure, direct bridge to automatically upload and backup your local "
       "office files directly to your Google Drive.",
       "", "Key Features:", "• Custom Auto-Sync Intervals", "• Over-the-Air Auto Updates",
       "• Smart Memory (Skips unchanged files)", "• Secure Direct Connection", "• Auto-Startup at Login"});
}

std::string privacy_text() {
  return join_lines(
      {"Your data security is our absolute priority:", "", "1. 100% Privacy:",
       "None of your files, personal data, or passwords are shared with or accessible to the Developer.", "",
       "2. Direct Bridge:",
       "This software operates solely as a direct bridge between your computer and your own Google "
       "Drive.",
       "", "3. Local Security Key:",
       "The security key provided by Google is encrypted and stored locally ONLY on your computer."});
}

std::string create_modern_popup(Interp& interp, const std::string& title, const std::string& header_title,
                                const std::string& content_text) {
  static std::atomic<int> counter{0};
  std::string top = ".popup" + std::to_string(++counter);
  Interp& t = interp;
  // Sizes in pixels at 96 DPI, made the screen's by px().
  auto p = [&t](int pixels) { return px(t, pixels); };
  t.call({"toplevel", top, "-bg", "#e9ecef"});
  // Kept off the screen until its size and place are known: mapped at once, it would first appear at the
  // screen's corner, and a raise meant for it there could leave it there.
  t.call({"wm", "withdraw", top});
  t.call({"wm", "title", top, title});
  t.call({"wm", "geometry", top, std::to_string(p(460)) + "x" + std::to_string(p(460))});
  t.call({"wm", "resizable", top, 0, 0});
  t.call({"wm", "transient", top, "."});

  std::string card = top + ".card";
  t.call({"frame", card, "-bg", "#ffffff", "-highlightbackground", "#dee2e6", "-highlightcolor", "#dee2e6",
          "-highlightthickness", p(1)});
  t.call({"pack", card, "-fill", "both", "-expand", 1, "-padx", p(20), "-pady", p(20)});
  t.call({"label", card + ".icon", "-text", "✨", "-font", named_font(t, 24, false), "-bg", "#ffffff"});
  t.call({"pack", card + ".icon", "-pady", px_pair(t, 10, 0)});
  t.call({"label", card + ".header", "-text", header_title, "-font", named_font(t, 16, true), "-bg",
          "#ffffff", "-fg", "#212529"});
  t.call({"pack", card + ".header", "-pady", px_pair(t, 0, 5)});
  t.call({"frame", card + ".rule", "-bg", "#e9ecef", "-height", p(1)});
  t.call({"pack", card + ".rule", "-fill", "x", "-padx", p(20), "-pady", p(5)});
  t.call({"label", card + ".body", "-text", content_text, "-font", named_font(t, 10, false), "-bg", "#ffffff",
          "-fg", "#495057", "-justify", "left", "-wraplength", p(360)});
  t.call({"frame", card + ".buttons", "-bg", "#ffffff"});
  flat_button(t, card + ".buttons.ok", "Got it!", named_font(t, 10, true), "#0d6efd", "white",
              Word::list({"destroy", top}), {"-width", 15, "-pady", p(6)});
  t.call({"pack", card + ".buttons.ok"});
  // The keyboard closes it at once: "Got it!" has the focus (Return and Space press it), Escape too.
  bind_button_keys(t);
  t.call({"bind", top, "<Escape>", Word::list({"destroy", top})});
  t.call({"focus", card + ".buttons.ok"});
  bring_forward_when_mapped(t, top);
  // The button row is placed before the body: the packer gives space in placing order, so a body taller
  // than the dialog (a larger fallback font) gives up its own padding instead of squeezing the button.
  t.call({"pack", card + ".buttons", "-side", "bottom", "-fill", "x", "-pady", px_pair(t, 0, 20)});
  t.call({"pack", card + ".body", "-pady", p(15), "-padx", p(25), "-anchor", "w", "-fill", "both", "-expand",
          1});

  // Centred over the main window once its geometry has settled.
  t.call({"update", "idletasks"});
  // The dialog is as large as its contents ask when they ask for more than the fixed size (a larger text
  // scale than the screen's DPI, a larger fallback font), but no taller than the screen's free area less
  // the window manager's frame; there the paddings give way, so that neither its text nor the button is
  // cut.
  const ScreenArea area = work_area(t);
  int frame_width = 0, frame_height = 0;
  if (auto main = outer_rect(t, ".")) {
    frame_width = std::max(0, main->width - std::stoi(t.call({"winfo", "width", "."})));
    frame_height = std::max(0, main->height - std::stoi(t.call({"winfo", "height", "."})));
  }
  const int width = std::max(p(460), std::stoi(t.call({"winfo", "reqwidth", top})));
  int height = std::max(p(460), std::stoi(t.call({"winfo", "reqheight", top})));
  height = std::min(height, std::max(p(460) / 2, area.height - frame_height));
  t.call({"wm", "geometry", top, std::to_string(width) + "x" + std::to_string(height)});
  int shortfall = std::stoi(t.call({"winfo", "reqheight", top})) - height;
  if (shortfall > 0) {
    // First the body's own padding; when that is not enough (a low screen), every other vertical padding
    // in proportion.
    const int body_cut = std::min(p(15), (shortfall + 1) / 2);
    t.call({"pack", "configure", card + ".body", "-pady", p(15) - body_cut});
    shortfall -= 2 * body_cut;
    if (shortfall > 0) {
      const std::tuple<std::string, int, int> pads[] = {{card, 20, 20},
                                                        {card + ".icon", 10, 0},
                                                        {card + ".header", 0, 5},
                                                        {card + ".rule", 5, 5},
                                                        {card + ".buttons", 0, 20}};
      int total = 0;
      for (const auto& [path, above, below] : pads) total += p(above) + p(below);
      const double keep = std::max(0.0, 1.0 - static_cast<double>(shortfall) / total);
      auto kept = [&](int pixels) { return std::to_string(static_cast<int>(std::floor(p(pixels) * keep))); };
      for (const auto& [path, above, below] : pads)
        t.call({"pack", "configure", path, "-pady", Word::list({kept(above), kept(below)})});
    }
    t.call({"update", "idletasks"});
  }
  int x = std::stoi(t.call({"winfo", "x", "."}));
  int y = std::stoi(t.call({"winfo", "y", "."}));
  int main_width = std::stoi(t.call({"winfo", "width", "."}));
  int main_height = std::stoi(t.call({"winfo", "height", "."}));
  x += main_width / 2 - width / 2;
  y += main_height / 2 - height / 2;
  // Within the free area, frame and all, when it would stick out of it.
  x = std::clamp(x, area.x, std::max(area.x, area.x + area.width - width - frame_width));
  y = std::clamp(y, area.y, std::max(area.y, area.y + area.height - height - frame_height));
  t.call({"wm", "geometry", top, "+" + std::to_string(x) + "+" + std::to_string(y)});
  t.call({"wm", "deiconify", top});
  try {
    t.call({"grab", "set", top});
  } catch (const TclError&) {
    // Not viewable yet: take the grab as soon as it is.
    t.call({"after", 20, Word::list({"catch", "grab set " + top})});
  }
  return top;
}

std::string show_about(Interp& interp) {
  return create_modern_popup(interp, "About App", std::string("Kelo Driftkeep Pro (v") + APP_VERSION + ")",
                             about_text());
}

std::string show_privacy(Interp& interp) {
  return create_modern_popup(interp, "Privacy & Security", "Privacy Policy & T&C", privacy_text());
}

}  // namespace kelo::ui
