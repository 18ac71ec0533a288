// The main window under a real X server: the widget table, the interval box, Browse, hiding and showing,
// the progress display from a worker, and a screenshot for people to look at.
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/store.h"
#include "ui_fixture.h"

namespace kelo::testing {
namespace {

// Builds the main window over a fake folder chooser and counting callbacks, drives it through Tcl
// commands on fixed widget paths, and compares what the widgets, the window's accessors and the
// settings file report. A test first prepares what construction depends on (environment, dialogs,
// stored settings), then calls make(), then acts. The fakes and actions capture the fixture, so
// what the window does lands in the vectors and counters that the test reads afterwards. Layout
// sizes and stacking are asked for only after Tk has processed its pending events.
class MainWindowTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    // A fatal assertion in the base SetUp() only leaves that function. Without this check the code
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // `chosen` is read when the chooser is called, not when the lambda is made, so a test may set
    // it before or after make(). An empty value stands for a cancelled dialog.
    dialogs.choose_folder = [this](const std::string& title, const std::string& initial) {
      chooser_initial.push_back(initial);
      chooser_titles.push_back(title);
      return chosen;
    };
    dialogs.warning = [this](const std::string& t, const std::string& m) { boxes.push_back(t + ": " + m); };
  }
  // The one interval goes in by two routes, program_intervals() and the auto_sync_interval
  // callback, so both agree. A test that wants other dialogs must assign them before this call.
  void make(const store::Json& settings = store::Json::object(), long long interval = 3600) {
    ui::MainWindowActions actions;
    actions.on_interval_change = [this] { ++interval_changes; };
    actions.start_thread = [this] { ++starts; };
    // Captured by value: the parameter is gone when make() returns, while the window may still ask
    // for the interval later, as when Browse saves.
    actions.auto_sync_interval = [interval] { return interval; };
    window =
        std::make_unique<ui::MainWindow>(*interp, dialogs, settings, program_intervals(interval), actions);
  }
  // Expects -font to hold the name of a named font, since `font configure` rejects a plain
  // description. It reads the configured family, not the one the display substitutes, so the
  // result, such as "Segoe UI 9 normal", does not depend on the fonts installed.
  std::string font_of(const std::string& path) {
    std::string name = cget(path, "-font");
    return interp->call({"font", "configure", name, "-family"}) + " " +
           interp->call({"font", "configure", name, "-size"}) + " " +
           interp->call({"font", "configure", name, "-weight"});
  }

  ui::Dialogs dialogs;
  std::optional<std::string> chosen;
  std::vector<std::string> chooser_titles, chooser_initial, boxes;
  int interval_changes = 0, starts = 0;
  // Declared last, so it is destroyed first among these members, while the counters and vectors
  // its callbacks write to still exist.
  std::unique_ptr<ui::MainWindow> window;
};

// The text, font and colour columns are compared with std::string and must not be null. Only
// `state` may be, which skips that check.
struct WidgetRow {
  const char* path;
  const char* text;
  const char* font;  // family size weight
  const char* bg;
  const char* fg;
  const char* state;  // buttons only
};

TEST_F(MainWindowTest, WidgetsHaveTheirTextsFontsColoursAndStates) {
  make();
  // Colours are compared as text, so "white" and "#ffffff" are different expectations although
  // they look the same. Pause and Resume start out disabled because no sync is running yet.
  const WidgetRow rows[] = {
      {".card.title", "Kelo Driftkeep", "Segoe UI 22 bold", "#ffffff", "#212529", nullptr},
      {".card.subtitle", "Automated Drive Backup System", "Segoe UI 10 normal", "#ffffff", "#6c757d",
       nullptr},
      {".card.account.acc_lbl", "Checking Account...", "Segoe UI 10 bold", "#f8f9fa", "#495057", nullptr},
      {".card.account.log_btn", "Login / Logout", "Segoe UI 9 bold", "#0d6efd", "white", "normal"},
      {".card.folder.label", "Target Backup Folder:", "Segoe UI 10 bold", "#ffffff", "#343a40", nullptr},
      {".card.folder.row.browse_btn", "📁 Browse", "Segoe UI 9 bold", "#6c757d", "white", "normal"},
      {".card.interval.label", "⏱️ Auto-Sync Interval:", "Segoe UI 10 bold", "#ffffff", "#343a40",
       nullptr},
      {".card.status_lbl", "Ready to sync...", "Segoe UI 11 normal", "#ffffff", "#495057", nullptr},
      {".card.percent_lbl", "0%", "Segoe UI 10 bold", "#ffffff", "#adb5bd", nullptr},
      {".card.buttons.start_btn", "🔄 Force Sync Now", "Segoe UI 10 bold", "#198754", "white", "normal"},
      {".card.buttons.pause_btn", "⏸ Pause", "Segoe UI 10 bold", "#ffc107", "#212529", "disabled"},
      {".card.buttons.resume_btn", "⏯ Resume", "Segoe UI 10 bold", "#17a2b8", "white", "disabled"},
      {".card.timer_lbl", "Preparing Auto-Sync...", "Segoe UI 10 bold", "#ffffff", "#0dcaf0", nullptr},
      {".footer.links.about_btn", "ℹ️ About App", "Segoe UI 9 bold", "#e9ecef", "#6c757d", "normal"},
      {".footer.links.privacy_btn", "🛡️ Privacy & Security", "Segoe UI 9 bold", "#e9ecef", "#6c757d",
       "normal"},
      {".footer.credit", "Kelo Driftkeep Team | kelo-driftkeep.example", "Segoe UI 8 normal", "#e9ecef",
       "#adb5bd", nullptr},
  };
  for (const auto& row : rows) {
    // The checks below share their source lines across the rows, so the path in the trace tells
    // which widget failed.
    SCOPED_TRACE(row.path);
    EXPECT_EQ(cget(row.path, "-text"), row.text);
    EXPECT_EQ(font_of(row.path), row.font);
    EXPECT_EQ(cget(row.path, "-bg"), row.bg);
    EXPECT_EQ(cget(row.path, "-fg"), row.fg);
    if (row.state) {
      EXPECT_EQ(cget(row.path, "-state"), row.state);
    }
  }
  for (const char* flat : {".card.account.log_btn", ".card.buttons.start_btn", ".footer.links.about_btn"}) {
    EXPECT_EQ(cget(flat, "-relief"), "flat");
    EXPECT_EQ(cget(flat, "-cursor"), "hand2");
  }
  // The active background equals the normal one, so under the pointer only the text changes
  // colour.
  EXPECT_EQ(cget(".footer.links.about_btn", "-activeforeground"), "#0d6efd");
  EXPECT_EQ(cget(".footer.links.about_btn", "-activebackground"), "#e9ecef");
  EXPECT_EQ(cget(".card.buttons.start_btn", "-width"), "18");
  EXPECT_EQ(cget(".card.buttons.pause_btn", "-width"), "10");
  EXPECT_EQ(cget(".card", "-highlightbackground"), "#dee2e6");
  EXPECT_EQ(cget(".card", "-highlightthickness"), "1");
  EXPECT_EQ(cget(".card.account", "-bg"), "#f8f9fa");
  EXPECT_EQ(cget(".card.rule", "-height"), "1");
  EXPECT_EQ(cget(".card.folder.row.folder_entry", "-relief"), "solid");
  EXPECT_EQ(cget(".card.folder.row.folder_entry", "-bg"), "#f8f9fa");
  EXPECT_EQ(cget(".card.interval.interval_cb", "-state"), "readonly");
  EXPECT_EQ(cget(".card.interval.interval_cb", "-width"), "15");
  EXPECT_EQ(cget(".card.progress", "-style"), "Modern.Horizontal.TProgressbar");
  EXPECT_EQ(cget(".card.progress", "-length"), "480");
  EXPECT_EQ(interp->call({"ttk::style", "theme", "use"}), "clam");
  // A ttk widget takes its colours from its style and has no colour options of its own, so the
  // style is asked instead of the progress bar.
  EXPECT_EQ(interp->call({"ttk::style", "lookup", "Modern.Horizontal.TProgressbar", "-troughcolor"}),
            "#e9ecef");
  EXPECT_EQ(interp->call({"ttk::style", "lookup", "Modern.Horizontal.TProgressbar", "-background"}),
            "#0d6efd");

  // Creation and packing order of the card; the footer sits below it (placed first, so that it keeps its
  // room when the card's contents grow).
  EXPECT_EQ(interp->call({"pack", "slaves", ".card"}),
            ".card.logo_img .card.title .card.subtitle .card.rule .card.account .card.folder .card.interval "
            ".card.status_lbl .card.progress .card.percent_lbl .card.buttons .card.timer_lbl");
  EXPECT_EQ(interp->call({"pack", "slaves", "."}), ".footer .card");
  // Tk lists grid slaves with the most recently managed first, so this string is the reverse of
  // the order in which the buttons were placed.
  EXPECT_EQ(interp->call({"grid", "slaves", ".card.buttons", "-row", 0}),
            ".card.buttons.resume_btn .card.buttons.pause_btn .card.buttons.start_btn");
  EXPECT_EQ(interp->call({"pack", "info", ".footer"}).find("-side bottom") != std::string::npos, true);
}

TEST_F(MainWindowTest, LogoIsShownAtHalfSize) {
  make();
  std::string image = cget(".card.logo_img", "-image");
  // Loads the unscaled file as a second image, so the expected width follows the picture if the
  // logo is replaced.
  interp->call(
      {"image", "create", "photo", "probe", "-file", std::string(KELO_SOURCE_DIR) + "/assets/logo.png"});
  // Halving keeps every second pixel starting with the first, so an odd width rounds up: 5 pixels
  // give (5 + 1) / 2 = 3, and 6 also give 3.
  EXPECT_EQ(std::stoi(interp->call({"image", "width", image})),
            (std::stoi(interp->call({"image", "width", "probe"})) + 1) / 2);
}

TEST_F(MainWindowTest, MissingLogoLeavesItsRowOut) {
  // Must come before make(), because the logo row is decided while the window is built.
  ScopedEnv nowhere("KELO_RESOURCE_DIR", (dir / "no-assets").string());
  make();
  EXPECT_EQ(interp->call({"winfo", "exists", ".card.logo_img"}), "0");
  EXPECT_EQ(interp->call({"lindex", interp->call({"pack", "slaves", ".card"}), 0}), ".card.title");
}

TEST_F(MainWindowTest, IntervalBoxShowsTheStoredIntervalOrOneHour) {
  // 600 seconds is ten minutes, which is not among the choices (the shortest is 15 minutes), so
  // the box falls back to "1 Hour".
  make(store::Json::object(), 600);
  EXPECT_EQ(window->interval_text(), "1 Hour");
  EXPECT_EQ(interp->call({".card.interval.interval_cb", "cget", "-values"}),
            "{15 Minutes} {30 Minutes} {1 Hour} {2 Hours} {6 Hours} {12 Hours} {24 Hours}");
  EXPECT_EQ(interval_changes, 0);  // setting the initial text is not a change
}

TEST_F(MainWindowTest, MouseWheelOverTheIntervalBoxChangesNothing) {
  make();
  interp->call({"update"});
  // X11 reports the wheel as buttons 4 and 5, while other Tk platforms send <MouseWheel>, so both
  // forms are tried in both directions.
  for (const char* event : {"<Button-4>", "<Button-5>"}) {
    interp->call({"event", "generate", ".card.interval.interval_cb", event});
  }
  interp->call({"event", "generate", ".card.interval.interval_cb", "<MouseWheel>", "-delta", -120});
  interp->call({"event", "generate", ".card.interval.interval_cb", "<MouseWheel>", "-delta", 120});
  pump();
  EXPECT_EQ(window->interval_text(), "1 Hour");
  // A step up and a step down would end on "1 Hour" again, so the text alone could miss a change.
  // The counter would not.
  EXPECT_EQ(interval_changes, 0);
}

// The list that opens under the interval box is in the box's own font, not the toolkit's larger one.
TEST_F(MainWindowTest, TheOpenIntervalListUsesTheFieldsFont) {
  make();
  const std::string box = ".card.interval.interval_cb";
  // PopdownWindow creates the list window if it does not exist yet and returns its path, so the
  // list can be examined without opening it. The listbox is the child .f.l.
  const std::string list = interp->call({"ttk::combobox::PopdownWindow", box}) + ".f.l";
  EXPECT_EQ(font_of(list), "Segoe UI 9 normal");
  EXPECT_EQ(cget(list, "-font"), cget(box, "-font"));
}

TEST_F(MainWindowTest, SelectingAnIntervalCallsTheHandler) {
  make();
  // `current` sets the value without sending <<ComboboxSelected>>, so the event that a pick from
  // the list would send is generated separately.
  interp->call({".card.interval.interval_cb", "current", 0});
  interp->call({"event", "generate", ".card.interval.interval_cb", "<<ComboboxSelected>>"});
  EXPECT_EQ(interval_changes, 1);
  EXPECT_EQ(window->interval_text(), "15 Minutes");
}

TEST_F(MainWindowTest, FolderFieldShowsTheSettingAndMirrorsEveryChange) {
  // The umlaut and the emoji, which lies outside the 16-bit range, check that the path survives
  // the conversion to Tcl strings and back.
  store::Json settings = {{"folder_path", "/home/ana/Büro 🔄"}, {"sync_interval", 3600}};
  make(settings);
  EXPECT_EQ(interp->call({".card.folder.row.folder_entry", "get"}), "/home/ana/Büro 🔄");
  EXPECT_EQ(window->folder_mirror().get(), "/home/ana/Büro 🔄");
  interp->call({".card.folder.row.folder_entry", "delete", 0, "end"});
  interp->call({".card.folder.row.folder_entry", "insert", 0, "/typed/path"});
  EXPECT_EQ(window->folder_mirror().get(), "/typed/path");
  EXPECT_EQ(window->folder_text(), "/typed/path");
  // Typing alone does not write the settings file.
  EXPECT_FALSE(std::filesystem::exists(store::settings_file()));
}

TEST_F(MainWindowTest, BrowseSavesTheChosenFolderWithTheInterval) {
  auto marker = dir / "ran";
  // A legal folder name that is also Tcl code. If it were ever evaluated as a script instead of
  // passed as data, the exec would create the marker file, and $env(HOME) would be replaced in the
  // text.
  const std::string odd = "/data/[exec touch " + marker.string() + "] $env(HOME) 📁";
  chosen = odd;
  // 7200 differs from make()'s default of 3600, so the saved value must have come from the
  // interval given here.
  make(store::Json::object(), 7200);
  interp->call({".card.folder.row.browse_btn", "invoke"});
  ASSERT_EQ(chooser_titles, std::vector<std::string>{"Please select a folder to backup"});
  EXPECT_EQ(chooser_initial, std::vector<std::string>{""}) << "the chooser gets the field's text";
  EXPECT_EQ(window->folder_text(), odd);
  EXPECT_EQ(window->folder_mirror().get(), odd);
  auto saved = store::load_settings();
  EXPECT_EQ(saved["folder_path"], odd);
  EXPECT_EQ(saved["sync_interval"], 7200);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The toolkit's own chooser, read while it is open and then cancelled.
TEST_F(MainWindowTest, BrowseOpensInTheChosenFolderWhenItExists) {
  // Spaces, brackets and a dollar sign are special to Tcl, so the chooser opens here only if the
  // path reaches it literally.
  const auto chosen_dir = dir / "photos [2026] $HOME";
  std::filesystem::create_directories(chosen_dir);
  struct Case {
    std::string field;
    std::string opens_in;
  };
  // Without a usable folder the toolkit's choice stands: the working folder in a fresh program.
  const Case cases[] = {{"", std::filesystem::current_path().string()},
                        {(dir / "gone").string(), std::filesystem::current_path().string()},
                        {chosen_dir.string(), chosen_dir.string()}};
  // Replaces the fake chooser with the real one. It has to happen before make() hands the dialogs
  // to the window.
  dialogs = ui::tk_dialogs(*interp);
  make();
  std::string shown;
  // Runs inside the chooser's own event loop. It reads the folder being shown from the dialog's
  // internal state, then sets the variable the dialog waits on to empty, which ends it as Cancel
  // would.
  interp->create_command("kelo_test_peek", [&](const auto&) {
    shown = interp->get_var("::tk::dialog::file::__tk_choosedir(selectPath)");
    interp->set_var("::tk::Priv(selectFilePath)", "");  // Cancel
    return std::string();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    interp->set_var("folder_var", c.field);
    // Cleared so that a peek that never ran cannot pass with the previous case's folder.
    shown.clear();
    // Scheduled before select_folder(), which does not return until the dialog closes. The delay
    // gives the dialog time to open.
    interp->call({"after", 300, "kelo_test_peek"});
    window->select_folder();
    EXPECT_EQ(shown, c.opens_in);
    EXPECT_EQ(window->folder_text(), c.field) << "a cancelled choice changed the field";
  }
}

TEST_F(MainWindowTest, CancelledBrowseChangesNothing) {
  make(store::Json{{"folder_path", "/keep"}});
  chosen.reset();
  interp->call({".card.folder.row.browse_btn", "invoke"});
  EXPECT_EQ(window->folder_text(), "/keep");
  EXPECT_FALSE(std::filesystem::exists(store::settings_file()));
}

TEST_F(MainWindowTest, ProgressDisplayPostedFromAWorker) {
  make();
  // The worker gets only the poster and a raw window pointer. The posted closures touch Tk on the
  // UI thread, and the fixture keeps the window alive until they have run.
  ui::Poster poster = interp->poster();
  ui::MainWindow* w = window.get();
  std::thread([poster, w] {
    poster.post([w] { w->update_ui(42, "Uploading (05.03.2026) (1/3): a'b 🔄.txt"); });
    poster.post([w] { w->update_ui(100, "✅ Up to date! (Skipped all 3 files)", "#198754"); });
  }).join();
  // Both updates are queued by the time join() returns, but they run only when this thread handles
  // events. Seeing "100%" means the second one has run.
  ASSERT_TRUE(wait([&] { return cget(".card.percent_lbl", "-text") == "100%"; }));
  EXPECT_EQ(cget(".card.status_lbl", "-text"), "✅ Up to date! (Skipped all 3 files)");
  EXPECT_EQ(cget(".card.status_lbl", "-fg"), "#198754");
  EXPECT_EQ(interp->call({".card.progress", "cget", "-value"}), "100");
  // Called without a colour, the status line must return to its default grey and not keep the
  // green of the message before.
  window->update_ui(42, "Uploading");
  EXPECT_EQ(cget(".card.status_lbl", "-fg"), "#495057");
  EXPECT_EQ(cget(".card.percent_lbl", "-text"), "42%");
}

TEST_F(MainWindowTest, AccountPanelShowsBothStates) {
  make();
  window->set_account(true);
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "✅ Account: Connected");
  EXPECT_EQ(cget(".card.account.acc_lbl", "-fg"), "#198754");
  EXPECT_EQ(cget(".card.account.log_btn", "-text"), "Disconnect");
  EXPECT_EQ(cget(".card.account.log_btn", "-bg"), "#dc3545");
  // The same window is switched back, so a text or colour left over from the connected state would
  // show.
  window->set_account(false);
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "❌ Account: Not Connected");
  EXPECT_EQ(cget(".card.account.acc_lbl", "-fg"), "#dc3545");
  EXPECT_EQ(cget(".card.account.log_btn", "-text"), "Connect Google Drive");
  EXPECT_EQ(cget(".card.account.log_btn", "-bg"), "#0d6efd");
}

// Whose Drive it is shows beside the connected label: whole when it fits, else cut in the middle so that
// both ends show, never past the button.
TEST_F(MainWindowTest, AccountAddressShowsBesideTheLabelShortenedToFit) {
  make();
  interp->call({"update"});
  // Compares the widths the three widgets ask for with the width the panel really has. The latter
  // is known only after layout, hence the `update` calls.
  auto fits = [&] {
    auto width = [&](const char* what, const char* path) {
      return std::stoi(interp->call({"winfo", what, path}));
    };
    return width("reqwidth", ".card.account.acc_lbl") + width("reqwidth", ".card.account.addr_lbl") +
               width("reqwidth", ".card.account.log_btn") <=
           width("width", ".card.account");
  };
  window->set_account(true, "ada@example.com");
  EXPECT_EQ(cget(".card.account.acc_lbl", "-text"), "✅ Account: Connected");
  EXPECT_EQ(cget(".card.account.addr_lbl", "-text"), "ada@example.com");
  EXPECT_TRUE(fits());

  const std::string long_address =
      "augusta.ada.king.countess.of.lovelace.and.friends@analytical-engine.example.org";
  window->set_account(true, long_address);
  std::string shown = cget(".card.account.addr_lbl", "-text");
  ASSERT_NE(shown, long_address);
  ASSERT_NE(shown.find("…"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(0, 3), "aug");
  EXPECT_EQ(shown.substr(shown.size() - 3), "org");
  // Sizes are in bytes, and the ellipsis takes three in UTF-8. The two checked ends and the
  // ellipsis make 3 + 3 + 3 = 9, so more than 12 means the address was not cut down to almost
  // nothing.
  EXPECT_GT(shown.size(), 12u) << shown;
  interp->call({"update"});
  EXPECT_TRUE(fits()) << shown;

  // An address passed along with the disconnected state must be ignored, and the old one cleared.
  window->set_account(false, long_address);
  EXPECT_EQ(cget(".card.account.addr_lbl", "-text"), "");
}

TEST_F(MainWindowTest, HideWithdrawsAndShowBringsItBackInFront) {
  make();
  interp->call({"update"});
  interp->call({"toplevel", ".other"});
  interp->call({"wm", "geometry", ".other", "300x300+0+0"});
  interp->call({"update"});
  window->hide_window();
  EXPECT_EQ(interp->call({"wm", "state", "."}), "withdrawn");
  // Puts the other window in front while the main one is hidden, so showing it has to raise it as
  // well as map it.
  interp->call({"raise", ".other"});
  window->show_window();
  // The X server maps and restacks windows asynchronously, so both results are waited for.
  ASSERT_TRUE(wait([&] { return interp->call({"wm", "state", "."}) == "normal"; }));
  ASSERT_TRUE(wait([&] { return interp->call({"wm", "stackorder", ".", "isabove", ".other"}) == "1"; }));

  // Without a notification area the close box only iconifies (the test display has no window manager to
  // carry that out, but the window must not be withdrawn).
  window->set_close_iconifies(true);
  window->hide_window();
  pump();
  EXPECT_NE(interp->call({"wm", "state", "."}), "withdrawn");
}

}  // namespace
}  // namespace kelo::testing
