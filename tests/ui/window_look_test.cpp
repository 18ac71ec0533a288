// The main window and the Privacy dialog as the X server shows them, alone on the test display (Tk keeps
// its display connection for the life of the process, so the display is the test run's own): button colours
// under the pointer, the keyboard focus, the disabled start button's text, the dialog's button, and the
// status line's wrapping. Pixels and window geometry are read from the server; pointer and keys go through
// its test extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "desktop_session.h"
#include "store/store.h"
#include "test_support.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

namespace kelo::testing {
namespace {

std::uint32_t rgb_of(const std::string& colour) {
  if (colour == "white") return 0xffffff;
  return static_cast<std::uint32_t>(std::stoul(colour.substr(1), nullptr, 16));
}

double luminance(std::uint32_t rgb) {
  auto linear = [](std::uint32_t channel) {
    double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(rgb >> 16 & 0xff) + 0.7152 * linear(rgb >> 8 & 0xff) + 0.0722 * linear(rgb & 0xff);
}

double contrast(std::uint32_t a, std::uint32_t b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most common pixel: a button's face.
std::uint32_t face_of(const Image& image) {
  std::map<std::uint32_t, std::size_t> counts;
  for (auto p : image.pixels) ++counts[p];
  return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })
      ->first;
}

// The text's colour as drawn: among the colours that cover at least `min` pixels, the one that stands out
// most from the face (glyph edges are blends; their cores are the text colour itself).
std::uint32_t text_of(const Image& image, std::uint32_t face, std::size_t min = 15) {
  std::map<std::uint32_t, std::size_t> counts;
  for (auto p : image.pixels) ++counts[p];
  std::uint32_t best = face;
  for (const auto& [colour, n] : counts)
    if (n >= min && contrast(colour, face) > contrast(best, face)) best = colour;
  return best;
}

// The pixels of a frame `width` wide just inside the image's edge.
std::size_t edge_pixels_of(const Image& image, std::uint32_t rgb, int width) {
  std::size_t n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      bool edge = x < width || y < width || x >= image.width - width || y >= image.height - width;
      if (edge && image.at(x, y) == rgb) ++n;
    }
  return n;
}

class WindowLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no DISPLAY: the window tests need an X server (Xvfb)";
    x = std::make_unique<XScreen>(std::getenv("DISPLAY"));
    interp = std::make_unique<ui::Interp>();
    interp->call({"wm", "geometry", ".", "600x740+0+0"});
    interp->call({".", "configure", "-bg", "#e9ecef"});
    ui::MainWindowActions actions;
    actions.toggle_login = [this] { ++toggles; };
    window = std::make_unique<ui::MainWindow>(*interp, ui::Dialogs{}, store::Json::object(),
                                              ui::IntervalBox{{"1 Hour"}, "1 Hour"}, actions);
    window->set_account(false);
    ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", "."}) == "1"; }));
    park_pointer();
  }
  void TearDown() override {
    if (HasFailure())
      save_screenshot(std::getenv("DISPLAY"),
                      std::string("look_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    window.reset();
    interp.reset();
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_for(done, timeout, [this] { interp->pump(); });
  }
  unsigned long id_of(const std::string& path) {
    return std::stoul(interp->call({"winfo", "id", path}), nullptr, 0);
  }
  Image pixels(const std::string& path) {
    interp->pump();
    return x->grab(id_of(path));
  }
  // Over the window's title, where no button is.
  void park_pointer() { x->point_at(id_of(".card.title"), 2, 2); }

  std::unique_ptr<XScreen> x;
  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
  ScopedEnv resources{"KELO_RESOURCE_DIR", std::string(KELO_SOURCE_DIR) + "/assets"};
  std::unique_ptr<ui::Interp> interp;
  std::unique_ptr<ui::MainWindow> window;
  int toggles = 0;
};

TEST_F(WindowLook, UnderThePointerEachColouredButtonTakesADarkerShadeOfItsColourAndKeepsItsText) {
  window->set_button(ui::RunButton::pause, true);
  window->set_button(ui::RunButton::resume, true);
  std::string popup = ui::show_privacy(*interp);
  interp->call({"wm", "geometry", popup, "+620+0"});  // beside the main window, covering no button
  ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", popup + ".card.buttons.ok"}) == "1"; }));
  interp->call({"grab", "release", popup});
  struct Case {
    std::string path, bg, fg;
  };
  const Case cases[] = {
      {".card.buttons.start_btn", "#198754", "white"},     {".card.buttons.pause_btn", "#ffc107", "#212529"},
      {".card.buttons.resume_btn", "#17a2b8", "white"},    {".card.account.log_btn", "#0d6efd", "white"},
      {".card.folder.row.browse_btn", "#6c757d", "white"}, {popup + ".card.buttons.ok", "#0d6efd", "white"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(face_of(pixels(c.path)), rgb_of(c.bg)) << "before the pointer came";
    x->point_at(id_of(c.path), 6, 6);
    const std::uint32_t hover = rgb_of(ui::darker_shade(c.bg));
    EXPECT_TRUE(wait([&] { return face_of(pixels(c.path)) == hover; }))
        << std::hex << "face under the pointer: " << face_of(pixels(c.path));
    Image shown = pixels(c.path);
    EXPECT_EQ(count_of(shown, 0xececec), 0u) << "the toolkit's grey";
    EXPECT_EQ(text_of(shown, hover), rgb_of(c.fg)) << "the text changed colour";
    park_pointer();
    EXPECT_TRUE(wait([&] { return face_of(pixels(c.path)) == rgb_of(c.bg); })) << "after the pointer left";
  }
}

TEST_F(WindowLook, TabShowsTheKeyboardFocusOnTheButtonThatSpaceWouldPress) {
  window->set_account(true);  // Disconnect, the first button Tab reaches
  const std::string disconnect = ".card.account.log_btn";
  const std::uint32_t ring = rgb_of(ui::FOCUS_RING_COLOUR);
  ASSERT_EQ(edge_pixels_of(pixels(disconnect), ring, ui::FOCUS_RING_WIDTH), 0u) << "a ring without focus";
  const std::uint32_t panel = rgb_of("#f8f9fa");
  const Image before = pixels(disconnect);
  EXPECT_GT(edge_pixels_of(before, panel, ui::FOCUS_RING_WIDTH), 0u) << "the unfocused edge is the panel's";

  x->key("Tab");  // on a bare display the key goes to the window under the pointer, the main window
  ASSERT_TRUE(wait([&] {
    Image now = pixels(disconnect);
    return edge_pixels_of(now, ring, ui::FOCUS_RING_WIDTH) >=
           static_cast<std::size_t>(2 * (now.width + now.height));
  })) << "Tab onto Disconnect changed no pixel of it";
  x->key("space");
  EXPECT_TRUE(wait([&] { return toggles == 1; }));

  // The next Tab moves the ring away.
  x->key("Tab");
  EXPECT_TRUE(wait([&] { return edge_pixels_of(pixels(disconnect), ring, ui::FOCUS_RING_WIDTH) == 0; }));
}

// Return and the keypad's Enter press the focused button as Space does.
TEST_F(WindowLook, ReturnOnAFocusedButtonPressesIt) {
  window->set_account(true);
  x->key("Tab");  // onto Disconnect, the first button Tab reaches
  ASSERT_TRUE(wait([&] { return interp->call({"focus"}) == ".card.account.log_btn"; }));
  int pressed = 0;
  for (const char* key : {"Return", "KP_Enter", "space"}) {
    SCOPED_TRACE(key);
    x->key(key);
    ++pressed;
    EXPECT_TRUE(wait([&] { return toggles == pressed; })) << toggles;
  }
}

// The information dialogs open with "Got it!" focused: the first key closes them, without a Tab first.
TEST_F(WindowLook, AboutAndPrivacyCloseWithReturnEscapeOrSpaceAtOnce) {
  for (const char* key : {"Return", "Escape", "space", "KP_Enter"}) {
    for (auto open : {ui::show_about, ui::show_privacy}) {
      std::string popup = open(*interp);
      SCOPED_TRACE(std::string(key) + " on " + interp->call({"wm", "title", popup}));
      ASSERT_TRUE(wait([&] {
        return interp->call({"winfo", "viewable", popup + ".card.buttons.ok"}) == "1";
      }));
      EXPECT_EQ(interp->call({"focus", "-lastfor", popup}), popup + ".card.buttons.ok");
      // On a bare display the keys go to the window under the pointer.
      x->point_at(id_of(popup + ".card"), 230, 60);
      ASSERT_TRUE(wait([&] { return interp->call({"focus"}) == popup + ".card.buttons.ok"; }));
      x->key(key);
      EXPECT_TRUE(wait([&] { return interp->call({"winfo", "exists", popup}) == "0"; })) << "still open";
      if (interp->call({"winfo", "exists", popup}) == "1") interp->call({"destroy", popup});
      park_pointer();
    }
  }
}

// A destructive question (Disconnect) has No as its default: Return answers No, as Escape does. Other
// questions keep Yes as their default.
TEST_F(WindowLook, DisconnectsQuestionAnswersNoToReturnAndEscape) {
  ui::Dialogs boxes = ui::tk_dialogs(*interp);
  struct Case {
    const char* key;
    bool destructive;
    bool answer;
  };
  const Case cases[] = {{"Return", true, false}, {"Escape", true, false}, {"Return", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.destructive ? " on Disconnect's question" : " on a question"));
    // The box waits for its answer on this thread; the user answers it from outside.
    std::atomic<bool> answered{false};
    std::thread user([&] {
      if (!wait_for([&] { return x->viewable("Question").has_value(); }, std::chrono::seconds(20))) return;
      unsigned long box = x->viewable("Question")->id;
      auto at = x->geometry(box);
      if (!at) return;
      x->point_at(box, at->width / 2, at->height / 4);
      x->key(c.key);
      answered = true;
    });
    bool yes = false;
    try {
      yes = c.destructive ? boxes.ask_destructive("Question", "Really?")
                          : boxes.ask_yes_no("Question", "Really?");
    } catch (...) {
      user.join();
      throw;
    }
    user.join();
    EXPECT_TRUE(answered) << "the box never came";
    EXPECT_EQ(yes, c.answer);
    park_pointer();
  }
}

TEST_F(WindowLook, TheDisabledStartButtonsTextReadsAtLeastThreeToOne) {
  const std::string start = ".card.buttons.start_btn";
  struct Case {
    const char* name;
    std::string background;  // empty: the colour stays (an accepted update)
    std::uint32_t face;
  };
  const Case cases[] = {{"during a run", "#adb5bd", 0xadb5bd}, {"during an update", "", 0x198754}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->set_button(ui::RunButton::start, true, "#198754");
    window->set_button(ui::RunButton::start, false, c.background);
    ASSERT_TRUE(wait([&] { return face_of(pixels(start)) == c.face; }));
    std::uint32_t text = text_of(pixels(start), c.face);
    EXPECT_GE(contrast(text, c.face), 3.0) << std::hex << "text " << text << " on " << c.face;
  }
}

TEST_F(WindowLook, ThePrivacyDialogKeepsItsSizeAndShowsGotItAndItsTextWhole) {
  std::string popup = ui::show_privacy(*interp);
  const std::string ok = popup + ".card.buttons.ok", body = popup + ".card.body";
  ASSERT_TRUE(wait([&] { return interp->call({"winfo", "viewable", ok}) == "1"; }));
  interp->pump();
  auto dialog = x->geometry(id_of(popup));
  auto button = x->geometry(id_of(ok));
  auto text = x->geometry(id_of(body));
  auto card = x->geometry(id_of(popup + ".card"));
  ASSERT_TRUE(dialog && button && text && card);
  EXPECT_EQ(dialog->width, 460);
  EXPECT_EQ(dialog->height, 460);
  // The height the button needs with the font in use: its text line, its padding and the focus ring.
  EXPECT_EQ(button->height, std::stoi(interp->call({"winfo", "reqheight", ok}))) << "Got it! is cut";
  EXPECT_GE(text->height, std::stoi(interp->call({"winfo", "reqheight", body}))) << "the text is cut";
  EXPECT_LE(text->y + text->height, button->y);
  EXPECT_LE(button->y + button->height, card->y + card->height);
}

TEST_F(WindowLook, ALongStatusWrapsWithinTheCardAndAShortOneStaysOnOneLine) {
  const std::string status = ".card.status_lbl";
  interp->pump();
  auto one_line = x->geometry(id_of(status));
  ASSERT_TRUE(one_line);
  const int line =
      std::stoi(interp->call({"font", "metrics", interp->call({status, "cget", "-font"}), "-linespace"}));
  EXPECT_LT(one_line->height, 2 * line) << "Ready to sync... takes more than one line";

  // The two seen cut: an error with the resource path, and an upload of a file with a long name.
  const std::string long_texts[] = {
      "Connection Error: credentials.json not found at /usr/share/kelo-driftkeep/credentials.json",
      "Uploading (05.03.2026) (1/3): quarterly-report-for-the-board-with-all-appendices-final-v2.xlsx"};
  for (const auto& long_text : long_texts) {
    SCOPED_TRACE(long_text);
    window->update_ui(0, long_text, "#dc3545");
    interp->pump();
    auto card = x->geometry(id_of(".card"));
    ASSERT_TRUE(card);
    ASSERT_TRUE(wait([&] {
      auto now = x->geometry(id_of(status));
      return now && now->height >= 2 * line;
    })) << "the long text stayed on one line";
    auto wrapped = x->geometry(id_of(status));
    EXPECT_GE(wrapped->x, card->x);
    EXPECT_LE(wrapped->x + wrapped->width, card->x + card->width);
    // Every red pixel of the text is inside the label, none at its very edges (no cut glyphs).
    Image shown = pixels(status);
    int left = shown.width, right = -1;
    for (int y = 0; y < shown.height; ++y)
      for (int px = 0; px < shown.width; ++px)
        if (shown.at(px, y) == 0xdc3545) left = std::min(left, px), right = std::max(right, px);
    EXPECT_GT(left, 0);
    EXPECT_LT(right, shown.width - 1);
    // The countdown line below and the footer are still there in full.
    auto timer = x->geometry(id_of(".card.timer_lbl"));
    auto credit = x->geometry(id_of(".footer.credit"));
    auto top = x->geometry(id_of("."));
    ASSERT_TRUE(timer && credit && top);
    EXPECT_GE(timer->height, std::stoi(interp->call({"winfo", "reqheight", ".card.timer_lbl"})));
    EXPECT_LE(timer->y + timer->height, card->y + card->height);
    EXPECT_LE(credit->y + credit->height, top->y + top->height);
  }
  window->update_ui(0, "Ready to sync...");
  EXPECT_TRUE(wait([&] { return x->geometry(id_of(status))->height == one_line->height; }));
}

}  // namespace
}  // namespace kelo::testing
