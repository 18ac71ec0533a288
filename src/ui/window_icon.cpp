#include "ui/window_icon.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tk.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "util/file.h"

namespace kelo::ui {

namespace {

// The largest icon kept for the windows made after the main window (boxes, the sign-in window).
constexpr int SMALL_ICON_MAX = 48;
// The Tcl variable that lists the photos of those small images until lighten_default_icon hands them on.
constexpr const char* SMALL_ICONS_VAR = "::kelo_small_icons";

// Sets `photos` (largest first, each `size` pixels wide) as the icon of the main window and of the windows
// made later, and deletes the photos; those of at most SMALL_ICON_MAX pixels stay for lighten_default_icon.
void set_default_icon(Interp& interp, const std::vector<std::pair<std::string, int>>& photos) {
  std::vector<Word> command{"wm", "iconphoto", ".", "-default"};
  for (const auto& photo : photos) command.emplace_back(photo.first);
  interp.call(command);
  // Tk keeps a copy of the pixels for this window and the ones made later; the images are not needed.
  std::string small;
  for (const auto& [name, size] : photos) {
    if (size <= SMALL_ICON_MAX)
      small += (small.empty() ? "" : " ") + name;
    else
      interp.call({"image", "delete", name});
  }
  interp.set_var(SMALL_ICONS_VAR, small);
}

// True when the X server holds the main window's icon: Tk puts it on the window's wrapper, the parent of
// its own X window, as the window is first mapped (also when it is withdrawn).
bool main_icon_on_server(Interp& interp) {
  Tk_Window main = Tk_MainWindow(interp.raw());
  if (!main || Tk_WindowId(main) == None) return false;
  Display* display = Tk_Display(main);
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, Tk_WindowId(main), &root, &parent, &children, &count)) return false;
  if (children) XFree(children);
  if (parent == None || parent == root) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, parent, XInternAtom(display, "_NET_WM_ICON", False), 0, 2,
                                        False, XA_CARDINAL, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return status == Success && type == XA_CARDINAL && items > 0;
}

std::uint32_t read_le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::vector<std::string> png_images_in_ico(const std::string& bytes) {
  if (bytes.size() < 6 || read_le(bytes, 0, 2) != 0 || read_le(bytes, 2, 2) != 1) {
    throw std::runtime_error("not an icon file");
  }
  std::size_t count = read_le(bytes, 4, 2);
  if (bytes.size() < 6 + count * 16) throw std::runtime_error("truncated icon directory");
  std::vector<std::pair<unsigned, std::string>> found;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + i * 16;
    unsigned width = static_cast<unsigned char>(bytes[entry]);
    if (width == 0) width = 256;
    std::uint32_t size = read_le(bytes, entry + 8, 4);
    std::uint32_t offset = read_le(bytes, entry + 12, 4);
    if (offset > bytes.size() || size > bytes.size() - offset) continue;
    std::string image = bytes.substr(offset, size);
    if (image.rfind("\x89PNG\r\n\x1a\n", 0) == 0) found.emplace_back(width, std::move(image));
  }
  if (found.empty()) throw std::runtime_error("no PNG image in the icon file");
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [width, image] : found) out.push_back(std::move(image));
  return out;
}

void set_window_icon(Interp& interp, const std::filesystem::path& ico) {
  const std::optional<std::string> bytes = util::read_file(ico);
  if (!bytes) throw std::runtime_error("cannot read " + ico.string());
  std::vector<std::pair<std::string, int>> photos;
  for (const auto& png : png_images_in_ico(*bytes)) {
    std::string name = "kelo_icon" + std::to_string(photos.size());
    interp.call({"image", "create", "photo", name, "-format", "png", "-data", Word::bytes(png)});
    photos.emplace_back(name, std::stoi(interp.call({"image", "width", name})));
  }
  set_default_icon(interp, photos);
}

void set_window_icon(Interp& interp, const std::vector<Pixels>& images) {
  if (images.empty()) throw std::runtime_error("no image for the window icon");
  std::vector<std::pair<std::string, int>> photos;
  for (const Pixels& image : images) {
    std::string name = "kelo_icon" + std::to_string(photos.size());
    put_photo(interp, name, image);
    photos.emplace_back(name, image.width);
  }
  set_default_icon(interp, photos);
}

bool lighten_default_icon(Interp& interp) {
  if (interp.call({"info", "exists", SMALL_ICONS_VAR}) != "1" || !main_icon_on_server(interp)) return false;
  const std::string small = interp.get_var(SMALL_ICONS_VAR);
  interp.call({"unset", SMALL_ICONS_VAR});
  std::vector<std::string> names;
  for (std::size_t at = 0; at < small.size();) {
    const std::size_t end = std::min(small.find(' ', at), small.size());
    names.push_back(small.substr(at, end - at));
    at = end + 1;
  }
  if (names.empty()) return true;
  // `wm iconphoto -default` also sets the icon of the window it names: a toplevel that is never mapped
  // takes it and goes at once. Tk frees the default it kept before. The main window keeps the icon the X
  // server holds: Tk reads a toplevel's icon only as it is first mapped.
  constexpr const char* HOLDER = ".kelo_icon_holder";
  interp.call({"toplevel", HOLDER});
  interp.call({"wm", "withdraw", HOLDER});
  std::vector<Word> command{"wm", "iconphoto", HOLDER, "-default"};
  for (const std::string& name : names) command.emplace_back(name);
  interp.call(command);
  interp.call({"destroy", HOLDER});
  for (const std::string& name : names) interp.call({"image", "delete", name});
  return true;
}

}  // namespace kelo::ui
