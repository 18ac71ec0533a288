// The scale from the X resources or the X server, and the screen's work area, read over Tk's own display
// connection.
#include "ui/scale.h"

#include <X11/Xatom.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kelo::ui {

namespace {

// Names the interpreter's associated data where scale_of keeps its result.
constexpr const char* SCALE_KEY = "kelo::ui::screen_scale";

// The defaults stand when neither the X resources nor the server gives a DPI.
struct Scale {
  double dpi = 96;
  double factor = 1;
};

// Tcl calls this when the interpreter is deleted, which ends the life of the reference scale_of
// hands out.
void delete_scale(ClientData data, Tcl_Interp*) {
  delete static_cast<Scale*>(data);
}

// Returns a view into the same text. A carriage return is dropped at the end only, for lines that
// end in CR LF.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

Tk_Window main_window(Interp& interp) {
  Tk_Window main = Tk_MainWindow(interp.raw());
  if (!main) throw TclError("Tk has no main window");
  return main;
}

// A list of 32-bit values from a property of `window`; empty when it is not set.
std::vector<long> cardinals(Display* display, Window window, const char* name) {
  Atom atom = XInternAtom(display, name, False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // The length counts 32-bit units, so up to 1024 values are read: work areas for 256 desktops at
  // four values each. A property of another type yields no items.
  if (XGetWindowProperty(display, window, atom, 0, 1024, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as longs.
    auto* values = reinterpret_cast<long*>(data);
    // Where long has 64 bits each item takes eight bytes, so the copy must step by long and not by
    // four bytes.
    out.assign(values, values + items);
  }
  if (data) XFree(data);
  return out;
}

// The X resources the desktop set (RESOURCE_MANAGER on the first screen's root, as xrdb keeps it) as they
// are now, not as they were when the connection opened.
std::string x_resources(Display* display) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, RootWindow(display, 0), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING,
                         &type, &format, &items, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  return out;
}

// Works the scale out once per interpreter and then returns the kept one, so a DPI changed later
// is not noticed. The first call needs Tk's main window and throws without it.
Scale& scale_of(Interp& interp) {
  if (auto* known = static_cast<Scale*>(Tcl_GetAssocData(interp.raw(), SCALE_KEY, nullptr))) return *known;
  Tk_Window main = main_window(interp);
  Screen* screen = Tk_Screen(main);
  auto scale = std::make_unique<Scale>();
  if (auto dpi = xft_dpi_in(x_resources(Tk_Display(main)))) {
    scale->dpi = std::round(*dpi);
  } else if (WidthMMOfScreen(screen) > 0) {
    // 1920 pixels across 508 mm give 1920 * 25.4 / 508 = 96 DPI.
    scale->dpi = std::round(WidthOfScreen(screen) * 25.4 / WidthMMOfScreen(screen));
  }
  // Catches a positive value that rounded to 0, such as 0.4.
  if (scale->dpi < 1) scale->dpi = 96;
  // 120 DPI gives a factor of 1.25. At 72 DPI the factor stays 1, while Tk's scaling below still
  // follows the DPI: 72 / 72 = 1.
  scale->factor = std::max(1.0, scale->dpi / 96);
  // Tk keeps its factor as the screen's width in whole millimetres, as the X server does: a DPI the server
  // has already gives the same factor back, so a screen at 96 DPI keeps every font exactly as it was.
  interp.call({"tk", "scaling", scale->dpi / 72});
  // Until here the unique_ptr owns the object, so an exception on the way frees it and the next
  // call starts afresh. From here the interpreter owns it.
  Scale* kept = scale.release();
  Tcl_SetAssocData(interp.raw(), SCALE_KEY, delete_scale, kept);
  return *kept;
}

}  // namespace

// The last valid line wins: "Xft.dpi: 96" followed by "Xft.dpi: 120" gives 120. A malformed value
// is skipped and leaves an earlier one in force.
std::optional<double> xft_dpi_in(std::string_view resources) {
  std::optional<double> found;
  while (!resources.empty()) {
    std::size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != "Xft.dpi") continue;
    std::string_view value = trimmed(line.substr(colon + 1));
    double dpi = 0;
    auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    // The number must fill the whole value, so "96dpi" is refused; from_chars also accepts "inf",
    // which isfinite turns away.
    if (error == std::errc() && rest == value.data() + value.size() && std::isfinite(dpi) && dpi > 0)
      found = dpi;
  }
  return found;
}

double screen_dpi(Interp& interp) {
  return scale_of(interp).dpi;
}

double screen_scale(Interp& interp) {
  return scale_of(interp).factor;
}

int px(Interp& interp, int pixels) {
  if (pixels == 0) return 0;
  int scaled = static_cast<int>(std::lround(pixels * screen_scale(interp)));
  return pixels > 0 ? std::max(1, scaled) : std::min(-1, scaled);
}

Word px_pair(Interp& interp, int first, int second) {
  return Word::list({std::to_string(px(interp, first)), std::to_string(px(interp, second))});
}

// Maps each target pixel back to a box in the source and sums the pixels under it by overlap. From
// 3 pixels to 2 the step is 1.5: the first target pixel takes source pixel 0 whole and half of
// pixel 1, the second the other half and pixel 2. The result is built in a buffer of its own, so
// the source is fully read before Tk changes the target.
void resize_photo(Interp& interp, const std::string& source, const std::string& target, int width,
                  int height) {
  Tk_PhotoHandle from = Tk_FindPhoto(interp.raw(), source.c_str());
  Tk_PhotoHandle to = Tk_FindPhoto(interp.raw(), target.c_str());
  if (!from || !to) throw TclError("no photo image " + (from ? target : source));
  Tk_PhotoImageBlock in{};
  Tk_PhotoGetImage(from, &in);
  if (in.width <= 0 || in.height <= 0 || width <= 0 || height <= 0) throw TclError("empty image size");
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
  const double step_x = static_cast<double>(in.width) / width,
               step_y = static_cast<double>(in.height) / height;
  // Tk describes the layout of its pixels in the block, so the pitch, pixel size and channel
  // offsets are taken from there and not assumed.
  auto channel = [&](int x, int y, int c) {
    return in.pixelPtr[y * in.pitch + x * in.pixelSize + in.offset[c]];
  };
  for (int ty = 0; ty < height; ++ty) {
    const double y0 = ty * step_y, y1 = y0 + step_y;
    for (int tx = 0; tx < width; ++tx) {
      const double x0 = tx * step_x, x1 = x0 + step_x;
      double sum[4] = {0, 0, 0, 0}, area = 0;
      // Starts at the pixel that contains the box's top edge. The bound on in.height matters when
      // rounding puts y1 slightly past the last row.
      for (int sy = static_cast<int>(y0); sy < in.height && sy < y1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = static_cast<int>(x0); sx < in.width && sx < x1; ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          // An alpha offset outside the pixel means the image has no alpha channel; it then counts
          // as opaque.
          const double alpha = in.offset[3] < in.pixelSize ? channel(sx, sy, 3) : 255;
          // Colours are weighted by alpha so that transparent pixels do not tint the edges. Equal
          // parts of opaque red and transparent white give pure red, with alpha 127.5 rounded to
          // 128.
          for (int c = 0; c < 3; ++c) sum[c] += w * alpha * channel(sx, sy, c);
          sum[3] += w * alpha;
          area += w;
        }
      }
      unsigned char* out = &pixels[(static_cast<std::size_t>(ty) * width + tx) * 4];
      // Dividing by the summed alpha takes the weighting out again; a fully transparent box would
      // divide by zero, so it becomes black.
      for (int c = 0; c < 3; ++c)
        out[c] = sum[3] > 0 ? static_cast<unsigned char>(std::lround(sum[c] / sum[3])) : 0;
      out[3] = area > 0 ? static_cast<unsigned char>(std::lround(sum[3] / area)) : 0;
    }
  }
  Tk_PhotoImageBlock block{};
  block.pixelPtr = pixels.data();
  block.width = width;
  block.height = height;
  block.pitch = width * 4;
  block.pixelSize = 4;
  block.offset[0] = 0, block.offset[1] = 1, block.offset[2] = 2, block.offset[3] = 3;
  // The size is set first because filling a block alone would leave a larger target at its old
  // size.
  if (Tk_PhotoSetSize(interp.raw(), to, width, height) != TCL_OK ||
      Tk_PhotoPutBlock(interp.raw(), to, &block, 0, 0, width, height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(obj_to_string(Tcl_GetObjResult(interp.raw())));
}

// The property holds x, y, width and height for each desktop in turn, so desktop 2 starts at value
// 8.
ScreenArea work_area(Interp& interp) {
  Tk_Window main = main_window(interp);
  Display* display = Tk_Display(main);
  Screen* screen = Tk_Screen(main);
  Window root = RootWindowOfScreen(screen);
  ScreenArea whole{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)};
  std::vector<long> areas = cardinals(display, root, "_NET_WORKAREA");
  std::vector<long> desktop = cardinals(display, root, "_NET_CURRENT_DESKTOP");
  std::size_t index = desktop.empty() || desktop[0] < 0 ? 0 : static_cast<std::size_t>(desktop[0]);
  // With too few values for the current desktop the first area is used: desktop 2 needs 12 values,
  // and a list of only 4 falls back to index 0.
  if (areas.size() < 4 * (index + 1)) index = 0;
  if (areas.size() < 4) return whole;
  ScreenArea area{static_cast<int>(areas[4 * index]), static_cast<int>(areas[4 * index + 1]),
                  static_cast<int>(areas[4 * index + 2]), static_cast<int>(areas[4 * index + 3])};
  // A work area that is empty or lies off the screen says nothing useful.
  if (area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0 || area.x + area.width > whole.width ||
      area.y + area.height > whole.height)
    return whole;
  return area;
}

std::optional<ScreenArea> outer_rect(Interp& interp, const std::string& path) {
  if (interp.call({"winfo", "ismapped", path}) != "1") return std::nullopt;
  Display* display = Tk_Display(main_window(interp));
  // Base 0 lets stoul take the hexadecimal "0x..." form that `wm frame` returns.
  Window frame = std::stoul(interp.call({"wm", "frame", path}), nullptr, 0);
  Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // XGetGeometry gives a position relative to the parent window, so the second call replaces x and
  // y with the frame's origin in root coordinates.
  if (!XGetGeometry(display, frame, &root, &x, &y, &width, &height, &border, &depth) ||
      !XTranslateCoordinates(display, frame, root, 0, 0, &x, &y, &child))
    return std::nullopt;
  // That origin lies inside the border, so the border is added on every side: origin 101,51 with
  // border 1 and size 800x600 gives 100,50 and 802x602.
  return ScreenArea{x - static_cast<int>(border), y - static_cast<int>(border),
                    static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
}

}  // namespace kelo::ui
