// The tree page of the local Google stand-in.
#include "fake_pages.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

namespace kelo::fake {

namespace {

// Works for element text and for quoted attributes, as both kinds of quote are replaced. Bytes of
// multi-byte UTF-8 characters match no case and pass through unchanged.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD" for the names the program gives its folders ("March 2026" gives its first day, "05.03.2026"
// that day); empty for any other name.
std::string date_key(const std::string& name) {
  static const std::array<const char*, 12> months = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};
  // "05.03.2026" gives "20260305". Only digits are checked, not whether such a day exists.
  if (name.size() == 10 && name[2] == '.' && name[5] == '.') {
    std::string d = name.substr(0, 2), m = name.substr(3, 2), y = name.substr(6, 4);
    if (all_digits(d) && all_digits(m) && all_digits(y)) return y + m + d;
  }
  auto space = name.find(' ');
  // Exactly four characters must follow the first space: in "March 2026" the space is at 5 and the
  // size is 10. The part before it must equal a full English month name, so "Mar 2026" gives no
  // key.
  if (space != std::string::npos && name.size() == space + 5 && all_digits(name.substr(space + 1))) {
    for (std::size_t i = 0; i < months.size(); ++i) {
      if (name.compare(0, space, months[i]) != 0) continue;
      char mm[3];
      std::snprintf(mm, sizeof mm, "%02d", static_cast<int>(i + 1));
      // Day "00" puts a month before all its days: "March 2026" gives "20260300", which is less
      // than "20260301".
      return name.substr(space + 1) + mm + "00";
    }
  }
  return {};
}

// The exact count, plus a rounded one from 1024 bytes up: 1536 gives "1536 bytes (1.5 KiB)". The
// loop stops at the last unit, so larger sizes stay in TiB with a bigger number.
std::string size_text(std::uint64_t size) {
  std::string out = std::to_string(size) + (size == 1 ? " byte" : " bytes");
  if (size < 1024) return out;
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(size) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) value /= 1024, ++unit;
  char buf[32];
  std::snprintf(buf, sizeof buf, " (%.1f %s)", value, units[unit]);
  return out + buf;
}

// "2026-03-05T10:11:12.345Z" as "2026-03-05 10:11:12 UTC"; anything else as it stands.
std::string time_text(const std::string& rfc3339) {
  // 20 is the length of "2026-03-05T10:11:12Z", the shortest form accepted. Fractions of a second
  // are dropped, and a time with an offset instead of Z is returned as it came.
  if (rfc3339.size() < 20 || rfc3339[10] != 'T' || rfc3339.back() != 'Z') return rfc3339;
  return rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8) + " UTC";
}

// Holds pointers into the vector given to build_tree(), which must stay alive and unchanged while
// the tree is in use.
struct Tree {
  std::map<std::string, std::vector<const DriveEntry*>> children;  // by parent id, sorted for display
};

struct Counts {
  std::size_t files = 0, folders = 0;
  std::uint64_t bytes = 0;
};

Tree build_tree(const std::vector<DriveEntry>& entries) {
  Tree tree;
  for (const auto& e : entries) {
    if (e.trashed) continue;
    // An entry with several parents is listed under each of them. Leaving out a trashed folder
    // also hides what is inside it, unless that has another visible parent, because no row leads
    // there.
    for (const auto& parent : e.parents) tree.children[parent].push_back(&e);
  }
  for (auto& [parent, list] : tree.children) {
    // Folders come before files, dated folders before other folders, then by date and name: "March
    // 2026", "05.03.2026", "Notes". Entries with equal keys, such as two files of the same name,
    // keep their incoming order.
    std::stable_sort(list.begin(), list.end(), [](const DriveEntry* a, const DriveEntry* b) {
      auto key = [](const DriveEntry* e) {
        std::string date = e->is_folder() ? date_key(e->name) : std::string();
        return std::make_tuple(e->is_folder() ? 0 : 1, date.empty() ? 1 : 0, date, e->name);
      };
      return key(a) < key(b);
    });
  }
  return tree;
}

// Depth-first, so a folder's contents follow its row directly. Counts are of rows shown: a file
// under two visible folders adds to the files and the bytes twice.
void add_rows(const Tree& tree, const std::string& parent, int depth, std::set<std::string>& ancestors,
              Counts& counts, std::string& out) {
  auto it = tree.children.find(parent);
  if (it == tree.children.end()) return;
  for (const DriveEntry* e : it->second) {
    const std::string indent = "padding-left:" + std::to_string(depth * 2) + "em";
    if (e->is_folder()) {
      ++counts.folders;
      out += "<tr class=\"folder\"><td style=\"" + indent + "\">&#128193; " + html_escape(e->name) +
             "/</td><td></td><td>" + html_escape(time_text(e->modified_time)) + "</td><td></td></tr>\n";
      // `ancestors` holds the folders on the path down to here. A folder already on it is shown
      // but not entered, which ends a cycle of parents; erasing it afterwards lets a folder with
      // two parents be opened under both.
      if (ancestors.insert(e->id).second) {
        add_rows(tree, e->id, depth + 1, ancestors, counts, out);
        ancestors.erase(e->id);
      }
    } else {
      ++counts.files;
      counts.bytes += e->size;
      out += "<tr class=\"file\"><td style=\"" + indent + "\">" + html_escape(e->name) + "</td><td>" +
             size_text(e->size) + "</td><td>" + html_escape(time_text(e->modified_time)) + "</td><td><code>" +
             html_escape(e->md5) + "</code></td></tr>\n";
    }
  }
}

}  // namespace

std::string drive_tree_html(const std::vector<DriveEntry>& entries) {
  Tree tree = build_tree(entries);
  Counts counts;
  std::string rows;
  std::set<std::string> ancestors;
  // The rows are built before the page text because the summary above the table needs the finished
  // counts. Entries that can't be reached from the root are neither shown nor counted.
  add_rows(tree, FakeDrive::ROOT_ID, 0, ancestors, counts, rows);

  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>My Drive - Google stand-in</title>\n"
      "<style>body{font-family:sans-serif;margin:2em;color:#212529}"
      "table{border-collapse:collapse}th,td{padding:.3em 1em;text-align:left;border-bottom:1px solid #dee2e6}"
      "tr.folder td:first-child{font-weight:bold}code{font-size:.9em}p.note{color:#6c757d}</style>\n"
      "</head><body>\n<h1>My Drive (local Google stand-in)</h1>\n";
  out += "<p id=\"summary\">" + std::to_string(counts.files) + (counts.files == 1 ? " file" : " files") +
         ", " + size_text(counts.bytes) + ", in " + std::to_string(counts.folders) +
         (counts.folders == 1 ? " folder" : " folders") + ".</p>\n";
  if (rows.empty()) {
    out +=
        "<p>Nothing has been backed up yet. Connect the account in the program and press Force Sync Now, "
        "then reload this page.</p>\n";
  } else {
    out += "<table><thead><tr><th>Name</th><th>Size</th><th>Modified on Drive</th><th>MD5</th></tr></thead><tbody>\n" +
           rows + "</tbody></table>\n";
  }
  out +=
      "<p class=\"note\">Held in memory: everything is gone when the stand-in stops. Reload to see the "
      "latest "
      "run.</p>\n</body></html>\n";
  return out;
}

// The route's handler keeps `this`, so this object must outlive the requests the server answers.
// Each request reads the drive afresh, and no-store keeps the browser from showing an older copy
// on reload.
FakePages::FakePages(FakeGoogle& google, const FakeDrive& drive) : drive_(drive) {
  google.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(drive_tree_html(drive_.entries()), "text/html; charset=utf-8");
  });
}

}  // namespace kelo::fake
