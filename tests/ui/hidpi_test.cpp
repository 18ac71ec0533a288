// The main window and the information dialogs on dense and small screens, each on an X server of its own:
// the scale from the server's DPI (Xvfb -dpi) and from the desktop's X resources (Xft.dpi through xrdb on
// a 96 DPI server), and a 1366x768 screen with a panel under a window manager. What is checked is read from
// the X server: each widget's window inside its top-level window, as large as Tk says its content needs
// (so no text or button is cut), the window within the work area, and the pixels of the countdown line
// and the buttons. The window runs in a process of its own (ui_window_probe), since Tk keeps its display
// connection for the life of a process.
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
  int xft_dpi;         // the X resources' Xft.dpi; 0 leaves it unset
  int panel;           // a top panel's height under openbox; 0: no window manager
  const char* dialog;  // "about", "privacy" or "" for the main window alone
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.name;
}

// What the probe says about one widget.
struct Widget {
  std::string path;
  unsigned long id = 0;
  bool mapped = false;
  int req_width = 0, req_height = 0;
};

struct Report {
  double scaling = 0, dpi = 0;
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
  std::string word;
  if (!(in >> word >> report.scaling >> word >> report.dpi)) return std::nullopt;
  Widget w;
  std::string id;
  while (in >> w.path >> id >> w.mapped >> w.req_width >> w.req_height) {
    w.id = std::stoul(id, nullptr, 0);
    report.widgets.push_back(w);
  }
  if (!report.find(".")) return std::nullopt;
  return report;
}

bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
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
  if (*c.dialog) argv.push_back(c.dialog);
  probe =
      std::make_unique<Child>(argv,
                              Environment{{"DISPLAY", server->display()},
                                          {"APPDATA", (dir / "appdata").string()},
                                          {"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"}},
                              dir / "probe.txt");

  // The window has settled once the report and every window's place stay the same over five looks.
  const std::string dialog_path = *c.dialog ? ".popup1" : "";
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
  EXPECT_NEAR(report->scaling, dpi / 72, 0.005) << "Tk's points do not follow the DPI";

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
        Case{"Laptop192PanelPrivacy", 1366, 768, 96, 192, 32, "privacy"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelo::testing
