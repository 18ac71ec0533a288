// The main window as the program builds it, alone in a process of its own on the display in DISPLAY (Tk
// keeps its display for the life of the process, so each screen under test gets a process). With "about"
// or "privacy" it also opens that dialog once the main window is on the screen.
//
// Every 100 ms it writes REPORT (whole, through a rename) with what only Tk knows, for a test that reads
// the rest from the X server: a first line "scaling S dpi D" (Tk's pixels per point, the program's DPI),
// then one line per widget: "path window-id mapped reqwidth reqheight".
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

void describe(Interp& interp, const std::string& path, std::ostream& out) {
  out << path << ' ' << interp.call({"winfo", "id", path}) << ' ' << interp.call({"winfo", "ismapped", path})
      << ' ' << interp.call({"winfo", "reqwidth", path}) << ' ' << interp.call({"winfo", "reqheight", path})
      << '\n';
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
  const std::string dialog = argc > 2 ? argv[2] : "";
  try {
    Interp interp;
    interp.call({"wm", "title", ".", "HiDPI probe"});
    interp.call({".", "configure", "-bg", "#e9ecef"});
    kelo::ui::MainWindow window(interp, kelo::ui::Dialogs{}, kelo::store::Json::object(),
                                {kelo::control::interval_labels(), "1 Hour"}, {});
    window.set_account(false);
    window.set_timer_text("Next Auto-Sync in: 00:59:59");
    bool dialog_open = false;
    interp.create_command("kelo_probe_report", [&](const auto&) {
      if (!dialog.empty() && !dialog_open && interp.call({"winfo", "viewable", "."}) == "1") {
        dialog_open = true;
        if (dialog == "about") kelo::ui::show_about(interp);
        if (dialog == "privacy") kelo::ui::show_privacy(interp);
      }
      const std::filesystem::path next = report.string() + ".new";
      {
        std::ofstream out(next);
        out << "scaling " << interp.call({"tk", "scaling"}) << " dpi " << kelo::ui::screen_dpi(interp)
            << '\n';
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
