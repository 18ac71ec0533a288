// The main window and the information dialogs on dense and small screens, each on an X server of its own:
// the scale from the server's DPI (Xvfb -dpi) and from the desktop's X resources (Xft.dpi through xrdb on
// a 96 DPI server), and a 1366x768 screen with a panel under a window manager. What is checked is read from
// the X server: each widget's window inside its top-level window, as large as Tk says its content needs
// (so no text or button is cut), the window within the work area, and the pixels of the countdown line
// and the buttons; with long texts (a folder, an account's address, a message naming a file), each of them
// shortened where the user expects it and nothing else moved or cut. The window runs in a process of its own
// (ui_window_probe), since Tk keeps its display connection for the life of a process.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "desktop_session.h"
#include "test_support.h"

namespace kelo::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  int screen_width, screen_height;
  int server_dpi;
  int xft_dpi;       // the X resources' Xft.dpi; 0 leaves it unset
  int panel;         // a top panel's height under openbox; 0: no window manager
  const char* mode;  // "about", "privacy", "error" (that box open too), "long" (long texts) or "" for none
  int message_lines = 3;  // with long texts: the lines the message takes (fewer where the window is low)
};

// The long texts the probe shows in "long" mode.
constexpr std::string_view LONG_ADDRESS_START = "firstname.", LONG_ADDRESS_END = ".co.uk";
constexpr std::string_view LONG_MESSAGE_START = "Uploading (2026-12-21)",
                           LONG_MESSAGE_END = "approved_by_everyone.docx";

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

// What the probe says about one widget.
struct Widget {
  std::string path;
  unsigned long id = 0;
  bool mapped = false;
  int req_width = 0, req_height = 0;
  std::string shows;  // a label's or button's text; an entry's visible fractions of its text
};

struct Report {
  double scaling = 0, dpi = 0;
  int line = 0;                     // the status line's line height
  int box_line = 0, box_digit = 0;  // the interval box's line height and width of a "0"
  std::vector<Widget> widgets;
  const Widget* find(const std::string& path) const {
    for (const auto& w : widgets)
      if (w.path == path) return &w;
    return nullptr;
  }
};

std::optional<Report> parse(const std::string& text) {
  std::istringstream in(text);
  Report report;
  std::string word, line;
  if (!(in >> word >> report.scaling >> word >> report.dpi >> word >> report.line >> word >>
        report.box_line >> report.box_digit) ||
      !std::getline(in, line))
    return std::nullopt;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Widget w;
    std::string id;
    if (!(fields >> w.path >> id >> w.mapped >> w.req_width >> w.req_height)) return std::nullopt;
    w.id = std::stoul(id, nullptr, 0);
    std::getline(fields >> std::ws, w.shows);
    report.widgets.push_back(w);
  }
  if (!report.find(".")) return std::nullopt;
  return report;
}

bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

bool overlap(const Rect& a, const Rect& b) {
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x < b.x + b.width &&
         b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string parent_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  return dot == 0 || dot == std::string::npos ? "." : path.substr(0, dot);
}

// The characters (not bytes) of a UTF-8 text.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;
  return count;
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string text_of(const Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
         std::to_string(r.y);
}

// The bounding box of the pixels of one colour; width 0 when there are none.
Rect extent_of(const Image& image, std::uint32_t rgb) {
  int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.at(x, y) == rgb)
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The controls that must be on the screen whole in every case.
const char* const MAIN_CONTROLS[] = {".card.account.acc_lbl",
                                     ".card.account.log_btn",
                                     ".card.folder.row.folder_entry",
                                     ".card.folder.row.browse_btn",
                                     ".card.interval.interval_cb",
                                     ".card.status_lbl",
                                     ".card.progress",
                                     ".card.percent_lbl",
                                     ".card.buttons.start_btn",
                                     ".card.buttons.pause_btn",
                                     ".card.buttons.resume_btn",
                                     ".card.timer_lbl",
                                     ".footer.links.about_btn",
                                     ".footer.links.privacy_btn",
                                     ".footer.credit"};

class HiDpi : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      if (server) save_screenshot(server->display(), std::string("hidpi_") + GetParam().name);
      try {
        std::printf("probe output:\n%s\nlast report:\n%s\n", read_file(dir / "probe.txt").c_str(),
                    read_file(dir / "report.txt").c_str());
      } catch (const std::exception&) {
      }
    }
    probe.reset();
    wm.reset();
    x.reset();
    server.reset();
  }

  TempDir dir;
  std::unique_ptr<PrivateX> server;
  std::unique_ptr<XScreen> x;
  std::unique_ptr<WindowManager> wm;
  std::unique_ptr<Child> probe;
};

TEST_P(HiDpi, EveryControlIsWholeInsideTheWindowAndTheWindowInsideTheWorkArea) {
  const Case& c = GetParam();
  server = std::make_unique<PrivateX>(c.screen_width, c.screen_height, c.server_dpi);
  // Held for the whole test: Xvfb resets, dropping the X resources, when its last client leaves.
  x = std::make_unique<XScreen>(server->display());
  Rect area{0, 0, c.screen_width, c.screen_height};
  if (c.panel) {
    // The panel is there before the window manager, as on a desktop: openbox takes in the windows on the
    // screen when it starts, and may miss one that comes while it starts.
    x->panel(c.panel);
    wm = std::make_unique<WindowManager>(server->display());
    area = {0, c.panel, c.screen_width, c.screen_height - c.panel};
    ASSERT_TRUE(wait_for(
        [&] {
          auto now = x->work_area();
          return now && now->y == area.y && now->height == area.height;
        },
        20s))
        << "openbox left the panel in its work area: "
        << (x->work_area() ? text_of(*x->work_area()) : "none");
  }
  if (c.xft_dpi) {
    std::ofstream(dir / "resources") << "Xft.antialias:\t1\nXft.dpi:\t" << c.xft_dpi << "\nXft.hinting:\t1\n";
    Child xrdb({"xrdb", "-nocpp", "-merge", (dir / "resources").string()}, {{"DISPLAY", server->display()}},
               dir / "xrdb.txt");
    ASSERT_EQ(xrdb.wait_exit(20s), 0) << read_file(dir / "xrdb.txt");
  }
  std::vector<std::string> argv{KELO_WINDOW_PROBE, (dir / "report.txt").string()};
  if (*c.mode) argv.push_back(c.mode);
  probe =
      std::make_unique<Child>(argv,
                              Environment{{"DISPLAY", server->display()},
                                          {"APPDATA", (dir / "appdata").string()},
                                          {"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"}},
                              dir / "probe.txt");

  // The window has settled once the report and every window's place stay the same over five looks.
  const bool long_texts = std::string_view(c.mode) == "long";
  const bool error_box = std::string_view(c.mode) == "error";
  const std::string dialog_path = error_box ? ".__tk__messagebox" : *c.mode && !long_texts ? ".popup1" : "";
  std::optional<Report> report;
  std::string last;
  int same = 0;
  bool settled = wait_for(
      [&] {
        std::string text;
        try {
          text = read_file(dir / "report.txt");
        } catch (const std::exception&) {
          return false;
        }
        report = parse(text);
        if (!report) return false;
        std::string look = text;
        for (const auto& w : report->widgets) {
          auto g = x->geometry(w.id);
          look += g ? text_of(*g) : "-";
        }
        const bool complete =
            report->find(".")->mapped &&
            (dialog_path.empty() || (report->find(dialog_path) && report->find(dialog_path)->mapped));
        same = complete && look == last ? same + 1 : 0;
        last = look;
        return same >= 5;
      },
      30s, [] { std::this_thread::sleep_for(100ms); });
  ASSERT_TRUE(settled) << "the window never settled";
  ASSERT_FALSE(probe->status()) << "the probe ended";

  const double dpi = c.xft_dpi ? c.xft_dpi : c.server_dpi;
  const double scale = std::max(1.0, dpi / 96);
  EXPECT_EQ(report->dpi, dpi);
  // (Tk keeps its factor as the screen's width in whole millimetres: within half a millimetre.)
  EXPECT_NEAR(report->scaling, dpi / 72, dpi / 72 * 0.5 / (c.screen_width * 25.4 / dpi))
      << "Tk's points do not follow the DPI";

  // The main window: the scaled 600x740 when that fits the work area with its frame, always inside it.
  const Widget& main = *report->find(".");
  const Rect top = *x->geometry(main.id);
  const Rect frame = *x->geometry(x->frame_of(main.id));
  const int width = static_cast<int>(std::lround(600 * scale)),
            height = static_cast<int>(std::lround(740 * scale));
  const Widget* logo = report->find(".card.logo_img");
  std::printf("%s: window %s in frame %s, content asks %dx%d, logo %s\n", c.name, text_of(top).c_str(),
              text_of(frame).c_str(), main.req_width, main.req_height,
              logo && logo->mapped ? "shown" : "left out");
  EXPECT_TRUE(inside(frame, area)) << "window " << text_of(frame) << ", work area " << text_of(area);
  EXPECT_EQ(top.width, width);
  if (height + frame.height - top.height <= area.height) {
    EXPECT_EQ(top.height, height);
  } else {
    EXPECT_GT(top.height, area.height * 9 / 10) << "placed to fit, it uses the height there is";
  }

  // Each widget's window: inside its top-level window and as large as its content asks.
  std::map<std::string, Rect> tops{{".", top}};
  if (!dialog_path.empty()) {
    const Widget& popup = *report->find(dialog_path);
    const Rect dialog = *x->geometry(popup.id);
    tops[dialog_path] = dialog;
    std::printf("%s: dialog %s, content asks %dx%d\n", c.name, text_of(dialog).c_str(), popup.req_width,
                popup.req_height);
    EXPECT_TRUE(inside(*x->geometry(x->frame_of(popup.id)), area)) << "dialog " << text_of(dialog);
  }
  if (error_box) {
    // The box's message gives way in its middle, so that the box and its button fit the screen.
    const Widget* message = report->find(dialog_path + ".msg");
    ASSERT_TRUE(message && message->mapped) << "no message";
    const Widget* ok = report->find(dialog_path + ".ok");
    ASSERT_TRUE(ok && ok->mapped) << "no OK button";
    std::printf("%s: message %dx%d\n", c.name, message->req_width, message->req_height);
    EXPECT_TRUE(starts_with(message->shows, "An error occurred during sync:")) << message->shows;
    EXPECT_TRUE(ends_with(message->shows, "... and 5 more")) << message->shows;
    EXPECT_NE(message->shows.find("…"), std::string::npos) << "not shortened";
    EXPECT_GT(message->req_height, area.height / 2) << "shortened more than the screen asks";
  } else if (!dialog_path.empty()) {
    const Rect dialog = tops[dialog_path];
    EXPECT_GE(dialog.width, std::lround(460 * scale));
    EXPECT_GE(dialog.height, std::min<long>(std::lround(460 * scale), area.height * 9 / 10));
    for (const char* part : {".card.buttons.ok", ".card.body", ".card.header"}) {
      const Widget* w = report->find(dialog_path + part);
      ASSERT_TRUE(w && w->mapped) << part << " is not on the screen";
    }
  }
  int checked = 0;
  for (const auto& w : report->widgets) {
    if (!w.mapped) continue;
    const std::string owner = !dialog_path.empty() && w.path.rfind(dialog_path, 0) == 0 ? dialog_path : ".";
    auto g = x->geometry(w.id);
    ASSERT_TRUE(g) << w.path;
    EXPECT_GE(g->width, w.req_width) << w.path << " is cut: " << text_of(*g);
    EXPECT_GE(g->height, w.req_height) << w.path << " is cut: " << text_of(*g);
    EXPECT_TRUE(inside(*g, tops[owner]))
        << w.path << " " << text_of(*g) << " outside " << text_of(tops[owner]);
    // Within its parent (X cuts a child at its parent's edges) and clear of its siblings.
    if (!tops.count(w.path)) {
      const Widget* parent = report->find(parent_of(w.path));
      ASSERT_TRUE(parent) << w.path;
      EXPECT_TRUE(inside(*g, *x->geometry(parent->id)))
          << w.path << " " << text_of(*g) << " outside its parent " << text_of(*x->geometry(parent->id));
    }
    // (The toolkit's box places its widgets in frames that are their siblings.)
    for (const auto& other : report->widgets)
      if (other.mapped && &other < &w && !tops.count(w.path) && !tops.count(other.path) &&
          (!error_box || owner != dialog_path) && parent_of(other.path) == parent_of(w.path)) {
        EXPECT_FALSE(overlap(*g, *x->geometry(other.id)))
            << w.path << " " << text_of(*g) << " overlaps " << other.path << " "
            << text_of(*x->geometry(other.id));
      }
    ++checked;
  }
  EXPECT_GT(checked, 25);
  for (const char* path : MAIN_CONTROLS) {
    const Widget* w = report->find(path);
    EXPECT_TRUE(w && w->mapped) << path << " is not on the screen";
  }
  if (logo && logo->mapped) {
    EXPECT_GE(x->geometry(logo->id)->width, std::lround(128 * scale)) << "the logo keeps to its scale";
  }
  // The bar and the interval box grow with the text: the theme's 14 px bar in its 2 px trough border;
  // the box 15 digits wide with the 14 px arrow, its text padded by 1 px, in the theme's 2 px border.
  const Rect bar = *x->geometry(report->find(".card.progress")->id);
  EXPECT_EQ(bar.height, std::lround(14 * scale) + 2 * 2) << "progress bar " << text_of(bar);
  const Rect box = *x->geometry(report->find(".card.interval.interval_cb")->id);
  const int padding = static_cast<int>(std::lround(scale));
  EXPECT_EQ(box.height, report->box_line + 2 * padding + 2 * 2) << "interval box " << text_of(box);
  EXPECT_EQ(box.width, 15 * report->box_digit + 2 * padding + 2 * 2 + std::lround(14 * scale))
      << "interval box " << text_of(box);
  std::printf("%s: progress bar %s, interval box %s\n", c.name, text_of(bar).c_str(), text_of(box).c_str());

  if (long_texts) {
    // The address: shortened in the middle, its start and its domain's end shown, beside the label and
    // the button (the sibling check above), its text drawn.
    const Widget& address = *report->find(".card.account.addr_lbl");
    std::printf("%s: address \"%s\", status \"%s\" in %d px (line %d), folder shows %s\n", c.name,
                address.shows.c_str(), report->find(".card.status_lbl")->shows.c_str(),
                x->geometry(report->find(".card.status_lbl")->id)->height, report->line,
                report->find(".card.folder.row.folder_entry")->shows.c_str());
    EXPECT_TRUE(address.mapped);
    EXPECT_NE(address.shows.find("…"), std::string::npos) << address.shows;
    EXPECT_TRUE(starts_with(address.shows, LONG_ADDRESS_START)) << address.shows;
    EXPECT_TRUE(ends_with(address.shows, LONG_ADDRESS_END)) << address.shows;
    Image drawn = x->grab(address.id);
    EXPECT_GT(drawn.width * drawn.height - static_cast<int>(count_of(drawn, 0xf8f9fa)), 20)
        << "no address text";
    // The message: on at most three lines, shortened in the middle, so that what happens and the file's
    // extension both show.
    const Widget& status = *report->find(".card.status_lbl");
    const Rect status_rect = *x->geometry(status.id);
    EXPECT_GE(status_rect.height, c.message_lines * report->line) << "fewer lines than there is room for";
    EXPECT_LE(status_rect.height, c.message_lines * report->line + std::lround(8 * scale))
        << "too many lines";
    EXPECT_TRUE(starts_with(status.shows, LONG_MESSAGE_START)) << status.shows;
    EXPECT_TRUE(ends_with(status.shows, LONG_MESSAGE_END)) << status.shows;
    EXPECT_NE(status.shows.find("…"), std::string::npos) << status.shows;
    EXPECT_GT(characters(status.shows), 30u * c.message_lines) << "shortened more than the lines ask";
    // The folder: the field shows the path's end, the folder's own name.
    std::istringstream view(report->find(".card.folder.row.folder_entry")->shows);
    double first = 0, last = 0;
    ASSERT_TRUE(view >> first >> last);
    EXPECT_GT(first, 0) << "the whole path fits: not a long path on this screen";
    EXPECT_EQ(last, 1) << "the path's end is not shown";
  }

  if (error_box) return;  // the box covers the main window's middle
  if (!dialog_path.empty()) {
    Image ok = x->grab(report->find(dialog_path + ".card.buttons.ok")->id);
    EXPECT_GT(count_of(ok, 0x0d6efd), static_cast<std::size_t>(ok.width * ok.height / 2)) << "Got it!";
    return;  // the dialog covers the main window's middle
  }
  // What the user sees: the countdown's text whole within its line, the run buttons in their colours.
  Image countdown = x->grab(report->find(".card.timer_lbl")->id);
  Rect text = extent_of(countdown, 0x0dcaf0);
  EXPECT_GT(text.width, 50 * scale) << "no countdown text";
  EXPECT_GT(text.x, 0);
  EXPECT_GT(text.y, 0);
  EXPECT_LT(text.x + text.width, countdown.width);
  EXPECT_LT(text.y + text.height, countdown.height);
  for (const auto& [path, face] :
       {std::pair{".card.buttons.start_btn", 0x198754u}, std::pair{".card.buttons.resume_btn", 0x17a2b8u}}) {
    Image button = x->grab(report->find(path)->id);
    EXPECT_GT(count_of(button, face), static_cast<std::size_t>(button.width * button.height / 2)) << path;
  }
}

// Xvfb's screen sizes: large enough for the scaled window where it should keep its full size.
INSTANTIATE_TEST_SUITE_P(
    Screens, HiDpi,
    ::testing::Values(
        Case{"Server96", 1280, 1024, 96, 0, 0, ""}, Case{"Server120", 1280, 1024, 120, 0, 0, ""},
        Case{"Server144", 1920, 1200, 144, 0, 0, ""}, Case{"Server192", 2560, 1600, 192, 0, 0, ""},
        Case{"Xft120", 1280, 1024, 96, 120, 0, ""}, Case{"Xft144", 1920, 1200, 96, 144, 0, ""},
        Case{"Xft192", 2560, 1600, 96, 192, 0, ""}, Case{"Server192About", 2560, 1600, 192, 0, 0, "about"},
        Case{"Xft192Privacy", 2560, 1600, 96, 192, 0, "privacy"},
        Case{"Laptop96Panel", 1366, 768, 96, 0, 32, ""}, Case{"Laptop120Panel", 1366, 768, 96, 120, 32, ""},
        Case{"Laptop144Panel", 1366, 768, 96, 144, 32, ""},
        Case{"Laptop120PanelPrivacy", 1366, 768, 96, 120, 32, "privacy"},
        Case{"Laptop192PanelPrivacy", 1366, 768, 96, 192, 32, "privacy"},
        Case{"Laptop192Panel", 1366, 768, 96, 192, 32, ""},
        Case{"Server96Long", 1280, 1024, 96, 0, 0, "long"},
        Case{"Server144Long", 1920, 1200, 144, 0, 0, "long"},
        Case{"Xft120Long", 1280, 1024, 96, 120, 0, "long"},
        Case{"Xft192Long", 2560, 1600, 96, 192, 0, "long"},
        Case{"Laptop96PanelLong", 1366, 768, 96, 0, 32, "long"},
        Case{"Laptop120PanelLong", 1366, 768, 96, 120, 32, "long"},
        Case{"Laptop144PanelLong", 1366, 768, 96, 144, 32, "long"},
        Case{"Laptop192PanelLong", 1366, 768, 96, 192, 32, "long"},
        Case{"Short192PanelLong", 1366, 700, 96, 192, 32, "long", 2},
        Case{"Low192PanelLong", 1366, 660, 96, 192, 32, "long", 1},
        Case{"Laptop96PanelError", 1366, 768, 96, 0, 32, "error"},
        Case{"Laptop192PanelError", 1366, 768, 96, 192, 32, "error"},
        // Text scales between the whole ones (GNOME's 1.15 and 1.75).
        Case{"Xft110Long", 1280, 1024, 96, 110, 0, "long"},
        Case{"Laptop168PanelLong", 1366, 768, 96, 168, 32, "long"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelo::testing
