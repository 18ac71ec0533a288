// The main window as the program builds it, alone in a process of its own on the display in DISPLAY (Tk
// keeps its display for the life of the process, so each screen under test gets a process). With "about"
// or "privacy" it also opens that dialog once the main window is on the screen, with "error" the error box
// of a run in which many files with long names could not be backed up; with "long" every text a user can
// make long is long: the folder, the account's address, a message naming a file.
//
// Every 100 ms it writes REPORT (whole, through a rename) with what only Tk knows, for a test that reads
// the rest from the X server: a first line "scaling S dpi D line L box B Z" (Tk's pixels per point, the
// program's DPI, the status line's line height, the interval box's line height and width of a "0"), then one
// line per widget: "path window-id mapped reqwidth reqheight" and what it shows: a label's or button's text,
// an entry's visible part of its text as the fractions "first last".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/controller.h"
#include "store/store.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/scale.h"
#include "ui/tk.h"

namespace {

using kelo::ui::Interp;

// The long texts (the test knows them too).
constexpr const char* LONG_FOLDER =
    "/home/kelo/Documents/Office/Customers and Suppliers/2026/Quarterly Reports and Statements/"
    "Scanned Invoices (originals kept in the cabinet)/Backup";
constexpr const char* LONG_ADDRESS =
    "firstname.middlename.lastname.department@subsidiary.example-company.co.uk";
constexpr const char* LONG_MESSAGE =
    "Uploading (2026-12-21) (17/2500): Minutes_of_the_annual_general_meeting_of_the_board_of_directors_"
    "and_shareholders_held_at_the_head_office_with_every_appendix_and_the_signed_attendance_list_"
    "scanned_from_paper_in_colour_at_the_highest_resolution_the_scanner_offers_final_version_"
    "approved_by_everyone.docx";

void describe(Interp& interp, const std::string& path, std::ostream& out) {
  out << path << ' ' << interp.call({"winfo", "id", path}) << ' ' << interp.call({"winfo", "ismapped", path})
      << ' ' << interp.call({"winfo", "reqwidth", path}) << ' ' << interp.call({"winfo", "reqheight", path});
  const std::string kind = interp.call({"winfo", "class", path});
  if (kind == "Entry") {
    out << ' ' << interp.call({path, "xview"});
  } else if (kind == "Label" || kind == "Button" || kind == "TLabel" || kind == "TButton") {
    std::string text = interp.call({path, "cget", "-text"});
    for (char& c : text)
      if (c == '\n') c = ' ';
    out << ' ' << text;
  }
  out << '\n';
  std::string children = interp.call({"winfo", "children", path});
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < children.size()) {
    std::size_t end = children.find(' ', at);
    if (end == std::string::npos) end = children.size();
    if (end > at) names.push_back(children.substr(at, end - at));
    at = end + 1;
  }
  for (const auto& child : names) describe(interp, child, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s REPORT [about|privacy]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path report = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "";
  const std::string dialog = mode == "long" ? "" : mode;
  try {
    Interp interp;
    interp.call({"wm", "title", ".", "HiDPI probe"});
    interp.call({".", "configure", "-bg", "#e9ecef"});
    kelo::store::Json settings = kelo::store::Json::object();
    if (mode == "long") settings["folder_path"] = LONG_FOLDER;
    kelo::ui::MainWindow window(interp, kelo::ui::Dialogs{}, settings,
                                {kelo::control::interval_labels(), "1 Hour"}, {});
    kelo::ui::Dialogs boxes = kelo::ui::tk_dialogs(interp);
    interp.create_command("kelo_probe_error_box", [&](const auto&) {
      std::string message = "An error occurred during sync:\n\n20 files could not be backed up:\n";
      for (int i = 1; i <= 20; ++i)
        message += "\n/home/kelo/Documents/Office/Customers and Suppliers/2026/Scanned invoice number " +
                   std::to_string(i) + " of the second quarter.pdf could not be read: Permission denied";
      message += "\n... and 5 more";
      boxes.error("Google API Error", message);
      return std::string();
    });
    if (mode == "long") {
      window.set_account(true, LONG_ADDRESS);
      window.update_ui(42, LONG_MESSAGE);
    } else {
      window.set_account(false);
    }
    window.set_timer_text("Next Auto-Sync in: 00:59:59");
    bool dialog_open = false;
    interp.create_command("kelo_probe_report", [&](const auto&) {
      if (!dialog.empty() && !dialog_open && interp.call({"winfo", "viewable", "."}) == "1") {
        dialog_open = true;
        if (dialog == "about") kelo::ui::show_about(interp);
        if (dialog == "privacy") kelo::ui::show_privacy(interp);
        // The box waits for its answer: it opens from an event of its own while the reports go on.
        if (dialog == "error") interp.call({"after", 0, "kelo_probe_error_box"});
      }
      const std::string box_font = interp.call({".card.interval.interval_cb", "cget", "-font"});
      const std::filesystem::path next = report.string() + ".new";
      {
        std::ofstream out(next);
        out << "scaling " << interp.call({"tk", "scaling"}) << " dpi " << kelo::ui::screen_dpi(interp)
            << " line "
            << interp.call(
                   {"font", "metrics", interp.call({".card.status_lbl", "cget", "-font"}), "-linespace"})
            << " box " << interp.call({"font", "metrics", box_font, "-linespace"}) << ' '
            << interp.call({"font", "measure", box_font, "0"}) << '\n';
        describe(interp, ".", out);
      }
      std::filesystem::rename(next, report);
      interp.call({"after", 100, "kelo_probe_report"});
      return std::string();
    });
    interp.call({"after", 100, "kelo_probe_report"});
    interp.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
