// Builds the main window and carries out the window's own operations (progress display, Browse, hiding).
#include "ui/main_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ui/flat_image.h"
#include "ui/focus.h"
#include "ui/scale.h"
#include "ui/text_fit.h"

namespace kelo::ui {

namespace {

constexpr const char* CARD = ".card";
constexpr const char* WHITE = "#ffffff";
constexpr const char* PAGE = "#e9ecef";
constexpr const char* LOGO = ".card.logo_img";
constexpr const char* STATUS = ".card.status_lbl";
constexpr const char* ADDRESS = ".card.account.addr_lbl";
constexpr const char* FOLDER_ENTRY = ".card.folder.row.folder_entry";
// The clam theme's thickness of a progress bar and of a combobox's arrow, in pixels at 96 DPI.
constexpr int CLAM_BAR = 14;
// The most lines the status line takes for a long message; a longer one is shortened in the middle.
constexpr int STATUS_LINES = 3;
// The status line's wrap length: the card's width less this.
constexpr int STATUS_MARGIN = 40;

double relative_luminance(const std::string& colour) {
  unsigned rgb = 0;
  std::sscanf(colour.c_str() + 1, "%6x", &rgb);
  auto linear = [](unsigned channel) {
    double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb >> 16 & 0xff) + 0.7152 * linear(rgb >> 8 & 0xff) + 0.0722 * linear(rgb & 0xff);
}

double contrast(const std::string& a, const std::string& b) {
  double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The disabled start button keeps its background (grey while a run goes on, green while an update
// downloads); its text takes whichever of a dark and a light grey reads better on it (at least 3:1 on
// both), instead of the toolkit's light grey that all but vanishes on the grey.
std::string disabled_text_on(const std::string& background) {
  const char* dark = "#343a40";
  const char* light = "#f8f9fa";
  return contrast(dark, background) >= contrast(light, background) ? dark : light;
}

std::string folder_path_of(const store::Json& settings) {
  auto it = settings.find("folder_path");
  if (it != settings.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

MainWindow::MainWindow(Interp& interp, Dialogs dialogs, const store::Json& settings, IntervalBox intervals,
                       MainWindowActions actions, const Pixels* logo)
    : interp_(interp), dialogs_(std::move(dialogs)), actions_(std::move(actions)) {
  build(settings, intervals, logo);
  place();
}

std::string MainWindow::font(int size, bool bold) {
  return named_font(interp_, size, bold);
}

void MainWindow::build(const store::Json& settings, const IntervalBox& intervals, const Pixels* logo_pixels) {
  Interp& t = interp_;
  // Every size below is given in pixels at 96 DPI; px() makes it the screen's.
  auto p = [&t](int pixels) { return px(t, pixels); };
  auto pp = [&t](int first, int second) { return px_pair(t, first, second); };
  t.call({"ttk::style", "theme", "use", "clam"});
  bind_button_keys(t);
  // The theme draws the bar and the interval box's arrow CLAM_BAR pixels thick, and pads the box's text
  // by 1 pixel: on a denser screen they grow with the text.
  t.call({"ttk::style", "configure", "Modern.Horizontal.TProgressbar", "-background", "#0d6efd",
          "-troughcolor", PAGE, "-bordercolor", WHITE, "-lightcolor", "#0d6efd", "-darkcolor", "#0d6efd",
          "-arrowsize", p(CLAM_BAR)});
  t.call({"ttk::style", "configure", "TCombobox", "-padding", p(1), "-arrowsize", p(CLAM_BAR)});
  t.call({"ttk::style", "configure", "ComboboxPopdownFrame", "-borderwidth", p(1)});

  t.create_command("kelo_toggle_login", [this](const auto&) {
    if (actions_.toggle_login) actions_.toggle_login();
    return std::string();
  });
  t.create_command("kelo_select_folder", [this](const auto&) {
    select_folder();
    return std::string();
  });
  t.create_command("kelo_start_thread", [this](const auto&) {
    if (actions_.start_thread) actions_.start_thread();
    return std::string();
  });
  t.create_command("kelo_pause_sync", [this](const auto&) {
    if (actions_.pause_sync) actions_.pause_sync();
    return std::string();
  });
  t.create_command("kelo_resume_sync", [this](const auto&) {
    if (actions_.resume_sync) actions_.resume_sync();
    return std::string();
  });
  t.create_command("kelo_interval_changed", [this](const auto&) {
    if (actions_.on_interval_change) actions_.on_interval_change();
    return std::string();
  });
  t.create_command("kelo_show_about", [this](const auto&) { return show_about(interp_); });
  t.create_command("kelo_show_privacy", [this](const auto&) { return show_privacy(interp_); });

  // 1-5: card, logo, title, subtitle, rule.
  t.call({"frame", CARD, "-bg", WHITE, "-highlightbackground", "#dee2e6", "-highlightcolor", "#dee2e6",
          "-highlightthickness", p(1)});
  t.call({"pack", CARD, "-fill", "both", "-expand", 1, "-padx", p(25)});
  pad_y(CARD, 25, 25);
  try {
    // The logo is shown at half size: every second pixel in both directions. On a denser screen it is
    // resampled from the full image to that size times the scale.
    if (logo_pixels && screen_scale(t) == 1.0) {
      put_photo(t, "kelo_logo_half", half_size(*logo_pixels));
    } else {
      if (logo_pixels)
        put_photo(t, "kelo_logo_full", *logo_pixels);
      else
        t.call({"image", "create", "photo", "kelo_logo_full", "-file",
                store::resource_path("logo.png").string()});
      t.call({"image", "create", "photo", "kelo_logo_half"});
      if (screen_scale(t) == 1.0) {
        t.call({"kelo_logo_half", "copy", "kelo_logo_full", "-subsample", 2, 2});
      } else {
        auto half = [&](const char* dimension) {
          return std::stoi(t.call({"image", dimension, "kelo_logo_full"})) / 2;
        };
        resize_photo(t, "kelo_logo_full", "kelo_logo_half", p(half("width")), p(half("height")));
      }
      t.call({"image", "delete", "kelo_logo_full"});
    }
    // On the card's white it is drawn from one pixmap, the same pixels without the photo's round trips to
    // the X server (flat_image.h); on a display of fewer colours as the photo itself.
    std::string logo = "kelo_logo_img";
    if (flatten_photo(t, "kelo_logo_half", logo, WHITE))
      t.call({"image", "delete", "kelo_logo_half"});
    else
      logo = "kelo_logo_half";
    t.call({"label", ".card.logo_img", "-image", logo, "-bg", WHITE});
    t.call({"pack", ".card.logo_img"});
    pad_y(LOGO, 20, 5);
    logo_ = logo_shown_ = true;
  } catch (const std::exception&) {
    // A logo that cannot be loaded leaves its row out.
  }
  t.call({"label", ".card.title", "-text", "Kelo Driftkeep", "-font", font(22, true), "-bg", WHITE, "-fg",
          "#212529"});
  t.call({"pack", ".card.title"});
  t.call({"label", ".card.subtitle", "-text", "Automated Drive Backup System", "-font", font(10, false),
          "-bg", WHITE, "-fg", "#6c757d"});
  t.call({"pack", ".card.subtitle"});
  pad_y(".card.subtitle", 0, 15);
  t.call({"frame", ".card.rule", "-bg", PAGE, "-height", p(1)});
  t.call({"pack", ".card.rule", "-fill", "x", "-padx", p(20)});
  pad_y(".card.rule", 5, 5);

  // 6-8: account panel.
  t.call({"frame", ".card.account", "-bg", "#f8f9fa", "-highlightbackground", "#dee2e6", "-highlightcolor",
          "#dee2e6", "-highlightthickness", p(1)});
  t.call({"pack", ".card.account", "-fill", "x", "-padx", p(20)});
  pad_y(".card.account", 10, 10);
  pad_y(".card.account", 8, 8, "-ipady");
  t.call({"label", ".card.account.acc_lbl", "-text", "Checking Account...", "-font", font(10, true), "-bg",
          "#f8f9fa", "-fg", "#495057"});
  t.call({"pack", ".card.account.acc_lbl", "-side", "left", "-padx", p(15)});
  flat_button(t, ".card.account.log_btn", "Login / Logout", font(9, true), "#0d6efd", "white",
              "kelo_toggle_login", {"-padx", p(10), "-pady", p(2)});
  t.call({"pack", ".card.account.log_btn", "-side", "right", "-padx", p(15)});
  // Whose Drive it is, beside the connected label, cut to the room the panel has.
  // Without a border or padding of its own: the paddings of the label and the button around it part them.
  t.call({"label", ADDRESS, "-text", "", "-font", font(9, false), "-bg", "#f8f9fa", "-fg", "#495057", "-bd",
          0, "-padx", 0});
  t.call({"pack", ".card.account.addr_lbl", "-side", "left"});
  t.create_command("kelo_fit_account", [this](const auto&) {
    fit_account_address();
    return std::string();
  });
  t.call({"bind", ".card.account", "<Configure>", "+kelo_fit_account"});

  // 9-13: folder panel. The field's text is the folder a run backs up, typed or chosen.
  t.call({"frame", ".card.folder", "-bg", WHITE});
  t.call({"pack", ".card.folder", "-fill", "x", "-padx", p(20)});
  pad_y(".card.folder", 5, 5);
  t.call({"label", ".card.folder.label", "-text", "Target Backup Folder:", "-font", font(10, true), "-bg",
          WHITE, "-fg", "#343a40"});
  t.call({"pack", ".card.folder.label", "-anchor", "w"});
  pad_y(".card.folder.label", 0, 5);
  t.call({"frame", ".card.folder.row", "-bg", WHITE});
  t.call({"pack", ".card.folder.row", "-fill", "x"});
  std::string initial_folder = folder_path_of(settings);
  folder_.set(initial_folder);
  t.set_var("folder_var", initial_folder);
  t.trace_writes("folder_var", [this](const std::string& value) { folder_.set(value); });
  t.call({"entry", FOLDER_ENTRY, "-textvariable", "folder_var", "-font", font(10, false), "-bg", "#f8f9fa",
          "-fg", "#495057", "-relief", "solid", "-bd", p(1), "-highlightthickness", p(1), "-insertwidth",
          p(2)});
  calm_cursor(t, FOLDER_ENTRY, std::chrono::seconds(10));
  show_folder_end();
  t.call({"pack", FOLDER_ENTRY, "-side", "left", "-fill", "x", "-expand", 1, "-ipady", p(5), "-padx",
          pp(0, 10)});
  flat_button(t, ".card.folder.row.browse_btn", "📁 Browse", font(9, true), "#6c757d", "white",
              "kelo_select_folder", {"-padx", p(10), "-pady", p(2)});
  t.call({"pack", ".card.folder.row.browse_btn", "-side", "right"});

  // 14-16: interval row.
  t.call({"frame", ".card.interval", "-bg", WHITE});
  t.call({"pack", ".card.interval", "-fill", "x", "-padx", p(20)});
  pad_y(".card.interval", 10, 10);
  t.call({"label", ".card.interval.label", "-text", "⏱️ Auto-Sync Interval:", "-font", font(10, true),
          "-bg", WHITE, "-fg", "#343a40"});
  t.call({"pack", ".card.interval.label", "-side", "left"});
  t.set_var("interval_var", intervals.current);
  t.call({"ttk::combobox", ".card.interval.interval_cb", "-textvariable", "interval_var", "-values",
          Word::list(intervals.labels), "-font", font(9, false), "-state", "readonly", "-width", 15});
  t.call({"pack", ".card.interval.interval_cb", "-side", "left", "-padx", p(10)});
  calm_cursor(t, ".card.interval.interval_cb", std::chrono::seconds(10));
  // Its open list in the field's own font, not the toolkit's larger default.
  t.call({"option", "add", "*TCombobox*Listbox.font", font(9, false)});
  t.call({"bind", ".card.interval.interval_cb", "<<ComboboxSelected>>", "kelo_interval_changed"});
  // Scrolling over the box must never change the interval. X11 delivers the wheel as buttons 4 and 5.
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>", "<Shift-MouseWheel>"}) {
    t.call({"bind", ".card.interval.interval_cb", event, "break"});
  }

  // 17-19: status line, progress bar, percent label.
  t.call({"label", ".card.status_lbl", "-text", "Ready to sync...", "-font", font(11, false), "-bg", WHITE,
          "-fg", DEFAULT_STATUS_COLOR});
  t.call({"pack", ".card.status_lbl"});
  pad_y(STATUS, 15, 5);
  status_line_height_ = std::stoi(t.call({"font", "metrics", font(11, false), "-linespace"}));
  status_border_ = std::stoi(t.call({"winfo", "reqheight", STATUS})) - status_line_height_;
  status_text_ = "Ready to sync...";
  // A long message (a path, a long file name) wraps within the card instead of running off both ends;
  // before the card has its width, it wraps at the width it will get.
  status_wrap_ = p(600) - 2 * p(25) - p(STATUS_MARGIN);
  t.call({STATUS, "configure", "-wraplength", status_wrap_});
  t.create_command("kelo_card_configured", [this](const std::vector<std::string>& args) {
    if (args.size() != 1) return std::string();
    const int wrap = std::max(std::stoi(args[0]) - px(interp_, STATUS_MARGIN), px(interp_, 100));
    if (wrap != status_wrap_) {
      status_wrap_ = wrap;
      interp_.call({STATUS, "configure", "-wraplength", wrap});
      show_status_text();
    }
    return std::string();
  });
  t.call({"bind", CARD, "<Configure>", "+kelo_card_configured %w"});
  t.call({"ttk::progressbar", ".card.progress", "-orient", "horizontal", "-length", p(480), "-mode",
          "determinate", "-style", "Modern.Horizontal.TProgressbar", "-value", 0});
  t.call({"pack", ".card.progress", "-padx", p(20), "-fill", "x"});
  pad_y(".card.progress", 5, 5);
  t.call(
      {"label", ".card.percent_lbl", "-text", "0%", "-font", font(10, true), "-bg", WHITE, "-fg", "#adb5bd"});
  t.call({"pack", ".card.percent_lbl"});

  // 20-23: run buttons.
  t.call({"frame", ".card.buttons", "-bg", WHITE});
  t.call({"pack", ".card.buttons"});
  pad_y(".card.buttons", 10, 10);
  flat_button(t, ".card.buttons.start_btn", "🔄 Force Sync Now", font(10, true), "#198754", "white",
              "kelo_start_thread",
              {"-width", 18, "-pady", p(5), "-disabledforeground", disabled_text_on("#198754")});
  t.call({"grid", ".card.buttons.start_btn", "-row", 0, "-column", 0, "-padx", p(8)});
  flat_button(t, ".card.buttons.pause_btn", "⏸ Pause", font(10, true), "#ffc107", "#212529",
              "kelo_pause_sync", {"-width", 10, "-state", "disabled", "-pady", p(5)});
  t.call({"grid", ".card.buttons.pause_btn", "-row", 0, "-column", 1, "-padx", p(8)});
  flat_button(t, ".card.buttons.resume_btn", "⏯ Resume", font(10, true), "#17a2b8", "white",
              "kelo_resume_sync", {"-width", 10, "-state", "disabled", "-pady", p(5)});
  t.call({"grid", ".card.buttons.resume_btn", "-row", 0, "-column", 2, "-padx", p(8)});

  // 24: countdown line.
  t.call({"label", ".card.timer_lbl", "-text", "Preparing Auto-Sync...", "-font", font(10, true), "-bg",
          WHITE, "-fg", "#0dcaf0"});
  t.call({"pack", ".card.timer_lbl"});
  pad_y(".card.timer_lbl", 5, 5);

  // 25-29: footer with the information links and the credit line.
  t.call({"frame", ".footer", "-bg", PAGE});
  // Placed before the card: when a long status message takes more lines, the card gives up its spare
  // room and the footer stays whole.
  t.call({"pack", ".footer", "-side", "bottom", "-fill", "x", "-before", CARD});
  pad_y(".footer", 10, 10);
  t.call({"frame", ".footer.links", "-bg", PAGE});
  t.call({"pack", ".footer.links"});
  const std::pair<const char*, const char*> links[] = {{"ℹ️ About App", "kelo_show_about"},
                                                       {"🛡️ Privacy & Security", "kelo_show_privacy"}};
  int column = 0;
  for (const auto& [text, command] : links) {
    std::string path = column == 0 ? ".footer.links.about_btn" : ".footer.links.privacy_btn";
    flat_button(t, path, text, font(9, true), PAGE, "#6c757d", command,
                {"-activebackground", PAGE, "-activeforeground", "#0d6efd", "-bd", 0});
    t.call({"grid", path, "-row", 0, "-column", column, "-padx", p(15)});
    ++column;
  }
  t.call({"label", ".footer.credit", "-text", "Kelo Driftkeep Team | kelo-driftkeep.example", "-font",
          font(8, false), "-bg", PAGE, "-fg", "#adb5bd"});
  t.call({"pack", ".footer.credit"});
  pad_y(".footer.credit", 10, 0);
}

void MainWindow::pad_y(const std::string& path, int top, int bottom, const char* option) {
  pads_.push_back({path, option, top, bottom});
  apply_pad(pads_.back());
}

int MainWindow::pad_pixels(const VerticalPad& pad, double tightness) const {
  auto tight = [&](int pixels) { return static_cast<int>(std::lround(px(interp_, pixels) * tightness)); };
  return pad.option == "-ipady" ? 2 * tight(pad.top) : tight(pad.top) + tight(pad.bottom);
}

void MainWindow::apply_pad(const VerticalPad& pad) {
  auto tight = [&](int pixels) { return static_cast<int>(std::lround(px(interp_, pixels) * tightness_)); };
  if (pad.option == "-ipady") {
    interp_.call({"pack", "configure", pad.path, "-ipady", tight(pad.top)});
  } else {
    interp_.call({"pack", "configure", pad.path, "-pady",
                  Word::list({std::to_string(tight(pad.top)), std::to_string(tight(pad.bottom))})});
  }
}

int MainWindow::pads_height(double tightness, bool with_logo) const {
  int sum = 0;
  for (const auto& pad : pads_)
    if (with_logo || pad.path != LOGO) sum += pad_pixels(pad, tightness);
  return sum;
}

void MainWindow::place() {
  // Nothing here may wait for the layout (update idletasks): that would put the window on the screen
  // before the start-up decides whether it is shown at all. The content is fitted once it is mapped.
  Interp& t = interp_;
  const int width = px(t, 600);
  height_ = px(t, 740);
  const ScreenArea area = work_area(t);
  if (height_ > area.height) {
    // Taller than the screen's free area: at its top, as tall as that, the content tightened to fit.
    height_ = area.height;
    const int x = area.x + std::max(0, (area.width - width) / 2);
    t.call({"wm", "geometry", ".",
            std::to_string(width) + "x" + std::to_string(height_) + "+" + std::to_string(x) + "+" +
                std::to_string(area.y)});
  } else {
    t.call({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height_)});
  }

  t.create_command("kelo_main_configured", [this](const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "." && placed_) {
      const int height = std::stoi(args[1]);
      if (height != height_) {
        height_ = height;
        fit_content();
      }
    }
    return std::string();
  });
  t.call({"bind", ".", "<Configure>", "+kelo_main_configured %W %h"});
  t.create_command("kelo_main_first_mapped", [this](const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "." && !placed_) {
      placed_ = true;
      height_ = std::stoi(interp_.call({"winfo", "height", "."}));
      fit_content();
      keep_on_screen();
    }
    return std::string();
  });
  t.call({"bind", ".", "<Map>", "+kelo_main_first_mapped %W"});
}

void MainWindow::keep_on_screen() {
  // The window manager's frame (title bar, borders) is known only now: the whole frame must lie within
  // the free area, so a window that sticks out below it moves up and gives up the frame's height.
  Interp& t = interp_;
  auto outer = outer_rect(t, ".");
  if (!outer) return;
  const ScreenArea area = work_area(t);
  if (outer->y >= area.y && outer->y + outer->height <= area.y + area.height) return;
  const int inner_height = std::stoi(t.call({"winfo", "height", "."}));
  const int inner_width = std::stoi(t.call({"winfo", "width", "."}));
  const int frame = outer->height - inner_height;
  const int height = std::min(inner_height, area.height - frame);
  const int x = std::clamp(outer->x, area.x, std::max(area.x, area.x + area.width - outer->width));
  // Fitted to the new height first, so that its least size (a long message's lines) allows it.
  if (height != height_) {
    height_ = height;
    fit_content();
  }
  t.call({"wm", "geometry", ".",
          std::to_string(inner_width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
              std::to_string(area.y)});
}

void MainWindow::fit_content() {
  // The content asks for its height with every padding at full size; when the window is shorter (a small
  // or crowded screen, a large text scale, a long status message), the vertical paddings shrink together,
  // and when that is not enough, the logo gives up its row, so that every control stays whole.
  if (!placed_) return;  // the first map fits it
  Interp& t = interp_;
  t.call({"update", "idletasks"});
  const int requested = std::stoi(t.call({"winfo", "reqheight", "."}));
  const int logo_height = logo_ ? std::stoi(t.call({"winfo", "reqheight", LOGO})) : 0;
  const int fixed = requested - pads_height(tightness_, logo_shown_) - (logo_shown_ ? logo_height : 0);
  struct Layout {
    bool logo;
    double tightness;
  };
  std::vector<Layout> layouts;
  if (logo_)
    for (int step = 20; step >= 8; --step) layouts.push_back({true, step / 20.0});
  for (int step = 20; step >= 0; --step) layouts.push_back({false, step / 20.0});
  auto needs = [&](const Layout& layout) {
    return fixed + pads_height(layout.tightness, layout.logo) + (layout.logo ? logo_height : 0);
  };
  // The room a message may take: what the rest of the content leaves at its tightest. A message that
  // wraps may take the paddings and the logo's row, as any content does, but never a control's room; it
  // is fitted to that room first, so that the window's least size never grows for it.
  status_room_ = height_ - (needs(layouts.back()) - std::stoi(t.call({"winfo", "reqheight", STATUS})));
  const int lines = (status_height_ - status_border_) / std::max(1, status_line_height_);
  if (!refitting_status_ &&
      (lines > status_lines_allowed() || (status_shortened_ && lines < status_lines_allowed()))) {
    refitting_status_ = true;
    show_status_text();
    fit_content();
    refitting_status_ = false;
    return;
  }
  Layout chosen = layouts.back();
  for (const auto& layout : layouts)
    if (needs(layout) <= height_) {
      chosen = layout;
      break;
    }
  if (chosen.tightness != tightness_) {
    tightness_ = chosen.tightness;
    for (const auto& pad : pads_)
      if (pad.path != LOGO || chosen.logo) apply_pad(pad);
  }
  if (chosen.logo != logo_shown_) {
    if (chosen.logo) {
      t.call({"pack", LOGO, "-before", ".card.title"});
      for (const auto& pad : pads_)
        if (pad.path == LOGO) apply_pad(pad);
    } else {
      t.call({"pack", "forget", LOGO});
    }
    logo_shown_ = chosen.logo;
  }
  // Never smaller than the content at its tightest: no window manager or user can cut a control.
  t.call({"wm", "minsize", ".", std::stoi(t.call({"winfo", "reqwidth", "."})), needs(layouts.back())});
}

void MainWindow::update_ui(int pct, const std::string& text, const std::string& color) {
  set_progress(pct);
  set_status(text, color);
}

void MainWindow::set_status_text(const std::string& text) {
  status_text_ = text;
  show_status_text();
}

void MainWindow::set_status(const std::string& text, const std::string& color) {
  if (color != shown_color_) {
    interp_.call({STATUS, "configure", "-fg", color});
    shown_color_ = color;
  }
  status_text_ = text;
  show_status_text();
}

int MainWindow::status_lines_allowed() const {
  int lines = STATUS_LINES;
  while (lines > 1 && status_border_ + lines * status_line_height_ > status_room_) --lines;
  return lines;
}

void MainWindow::show_status_text() {
  // A message takes at most STATUS_LINES lines, and fewer where the window's height holds fewer with
  // every other control whole. One that needs more is shortened in the middle, so that its start (what
  // happens, the counter) and its end (a file name's end, its extension) both show.
  auto height_with = [this](const std::string& text) {
    interp_.call({STATUS, "configure", "-text", text});
    return std::stoi(interp_.call({"winfo", "reqheight", STATUS}));
  };
  const int limit = status_border_ + status_lines_allowed() * status_line_height_;
  int height = 0;
  const std::string shown = shortened_to_fit(status_text_, [&](const std::string& text) {
    height = height_with(text);
    return height <= limit;
  });
  status_shortened_ = shown != status_text_;
  if (status_shortened_) height = height_with(shown);
  fit_status(height);
}

void MainWindow::fit_status(int height) {
  // A message that wraps onto more lines takes the room of the line's own padding, and the layout is
  // fitted again, so that two and three lines fit without cutting the countdown line below.
  if (height == status_height_) return;
  status_height_ = height;
  const bool wrapped = height > status_border_ + status_line_height_;
  if (wrapped != status_wrapped_) {
    for (auto& pad : pads_)
      if (pad.path == STATUS) {
        pad.top = wrapped ? 2 : 15;
        pad.bottom = wrapped ? 2 : 5;
        apply_pad(pad);
      }
    status_wrapped_ = wrapped;
  }
  fit_content();
}

void MainWindow::set_progress(int pct) {
  if (pct == shown_pct_) return;
  interp_.call({".card.progress", "configure", "-value", pct});
  interp_.call({".card.percent_lbl", "configure", "-text", std::to_string(pct) + "%"});
  shown_pct_ = pct;
}

void MainWindow::fit_account_address() {
  if (account_address_.empty()) {
    interp_.call({ADDRESS, "configure", "-text", ""});
    return;
  }
  auto number = [this](std::initializer_list<Word> words) { return std::stoi(interp_.call(words)); };
  int panel = number({"winfo", "width", ".card.account"});
  // Before the window is on the screen its panel has no width yet: the window's less the card's paddings
  // and border and its own paddings is what it will get.
  if (panel <= 1) panel = px(interp_, 600) - 2 * px(interp_, 25) - 2 * px(interp_, 1) - 2 * px(interp_, 20);
  // Beside the label and the button with their paddings on both sides, within the panel's border.
  const int room = panel - number({"winfo", "reqwidth", ".card.account.acc_lbl"}) -
                   number({"winfo", "reqwidth", ".card.account.log_btn"}) - 4 * px(interp_, 15) -
                   2 * px(interp_, 1);
  // Measured as the label lays it out (with a fallback font for what the font lacks).
  auto fits = [&](const std::string& text) {
    interp_.call({ADDRESS, "configure", "-text", text});
    return number({"winfo", "reqwidth", ADDRESS}) <= room;
  };
  // The name and the domain both show; nothing at all when not even the ellipsis fits beside the label
  // and the button.
  if (!fits(shortened_to_fit(account_address_, fits))) interp_.call({ADDRESS, "configure", "-text", ""});
}

void MainWindow::set_account(bool connected, const std::string& address) {
  account_address_ = connected ? address : "";
  if (connected) {
    interp_.call({".card.account.acc_lbl", "configure", "-text", "✅ Account: Connected", "-fg", "#198754"});
    interp_.call({".card.account.log_btn", "configure", "-text", "Disconnect"});
    recolour_button(interp_, ".card.account.log_btn", "#dc3545", "white");
  } else {
    interp_.call(
        {".card.account.acc_lbl", "configure", "-text", "❌ Account: Not Connected", "-fg", "#dc3545"});
    interp_.call({".card.account.log_btn", "configure", "-text", "Connect Google Drive"});
    recolour_button(interp_, ".card.account.log_btn", "#0d6efd", "white");
  }
  // The room left for the address depends on the button's new text.
  fit_account_address();
  fit_content();  // a longer text may need a wider window
}

void MainWindow::set_button(RunButton button, bool enabled, const std::string& background) {
  const char* path = button == RunButton::start   ? ".card.buttons.start_btn"
                     : button == RunButton::pause ? ".card.buttons.pause_btn"
                                                  : ".card.buttons.resume_btn";
  interp_.call({path, "configure", "-state", enabled ? "normal" : "disabled"});
  if (!background.empty()) recolour_button(interp_, path, background, interp_.call({path, "cget", "-fg"}));
  if (button == RunButton::start)
    interp_.call(
        {path, "configure", "-disabledforeground", disabled_text_on(interp_.call({path, "cget", "-bg"}))});
}

void MainWindow::set_timer_text(const std::string& text) {
  interp_.call({".card.timer_lbl", "configure", "-text", text});
}

void MainWindow::show_folder_end() {
  // A path longer than the field shows its end, the folder's own name; one that fits shows whole.
  interp_.call({FOLDER_ENTRY, "xview", "moveto", 1});
  interp_.call({FOLDER_ENTRY, "icursor", "end"});
}

std::string MainWindow::folder_text() const {
  return interp_.get_var("folder_var");
}

std::string MainWindow::interval_text() const {
  return interp_.get_var("interval_var");
}

void MainWindow::select_folder() {
  if (!dialogs_.choose_folder) return;
  auto chosen = dialogs_.choose_folder("Please select a folder to backup", folder_text());
  if (!chosen || chosen->empty()) return;
  interp_.set_var("folder_var", *chosen);
  show_folder_end();
  long long interval = actions_.auto_sync_interval ? actions_.auto_sync_interval() : 3600;
  store::save_settings(*chosen, interval);
}

void MainWindow::hide_window() {
  // Without a notification area the window is the only way back in, so it only goes to the taskbar.
  interp_.call({"wm", close_iconifies_ ? "iconify" : "withdraw", "."});
}

void MainWindow::show_window() {
  Interp* interp = &interp_;
  interp_.poster().post([interp] { present_main_window(*interp); });
}

}  // namespace kelo::ui
