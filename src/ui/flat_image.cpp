// The flat image type: a photo's pixels laid over a solid colour once, kept as 0xRRGGBB values, and put
// into one pixmap per window that shows them.
#include "ui/flat_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <tcl.h>
#include <tk.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace kelo::ui {

namespace {

// Lets Tk draw a blended photo as a plain copy of a server-side pixmap. flatten_photo checks the
// display, registers the type and runs `image create`; Tk then calls create_master to blend the
// pixels, get_instance when a window takes the image into use, display_instance at redraws, and
// free_instance and delete_master at the end. State travels between these callbacks through two
// ClientData pointers, a Master and an Instance. The Master is a snapshot: later changes to the
// photo do not reach it, and the photo may be deleted once flattened.
constexpr const char* TYPE_NAME = "kelo_flat";

struct Master {
  Tk_ImageMaster model = nullptr;
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row by row
};

// Both members are set or neither is; the empty form is valid and draws nothing.
struct Instance {
  Pixmap pixmap = None;
  GC gc = nullptr;
};

// True for a visual whose pixels hold red, green and blue in 8 bits each.
bool eight_bits_each(const Visual* visual, int depth) {
  if (depth < 24 || (visual->c_class != TrueColor && visual->c_class != DirectColor)) return false;
  // Mask 0xff0000 has 16 trailing zeros and shifts down to 0xff, so it passes; a ten-bit
  // 0x3ff00000 gives 0x3ff and is refused. Zero is tested first, because shifting by the type's
  // full width would be undefined.
  for (unsigned long mask : {visual->red_mask, visual->green_mask, visual->blue_mask})
    if (mask == 0 || mask >> std::countr_zero(mask) != 0xff) return false;
  return true;
}

// Tk's blend of a partly transparent photo pixel over what lies beneath (Porter and Duff's source-over on
// a solid surface, in whole numbers): the same arithmetic gives the same pixels.
std::uint32_t over(const unsigned char* rgba, std::uint32_t background) {
  const unsigned alpha = rgba[3];
  if (alpha == 0) return background;
  if (alpha == 255) return std::uint32_t{rgba[0]} << 16 | std::uint32_t{rgba[1]} << 8 | rgba[2];
  std::uint32_t out = 0;
  for (int channel = 0; channel < 3; ++channel) {
    const unsigned beneath = background >> (16 - 8 * channel) & 0xff;
    // The division rounds down: 200 at alpha 128 over 255 gives (255 * 127 + 200 * 128) / 255 =
    // 227. The sum is at most 255 * 255, so a channel never spills into its neighbour.
    out = out << 8 | (beneath * (255 - alpha) + rgba[channel] * alpha) / 255;
  }
  return out;
}

// The view points into the object's own string, so it must be copied if it is to outlive the
// object or a change to it.
std::string_view text_of(Tcl_Obj* obj) {
  int length = 0;
  const char* text = Tcl_GetStringFromObj(obj, &length);
  return {text, static_cast<std::size_t>(length)};
}

// image create kelo_flat NAME -photo PHOTO -background #rrggbb
int create_master(Tcl_Interp* interp, const char*, int objc, Tcl_Obj* const objv[], const Tk_ImageType*,
                  Tk_ImageMaster model, ClientData* data) {
  std::string photo_name;
  unsigned background = 0xffffff;
  // Options come in pairs and a repeated one overrides the earlier. An odd last word is not read
  // here; the objc test after the loop rejects it.
  for (int i = 0; i + 1 < objc; i += 2) {
    const std::string_view option = text_of(objv[i]);
    if (option == "-photo") {
      photo_name = text_of(objv[i + 1]);
    } else if (option == "-background") {
      const std::string value(text_of(objv[i + 1]));
      if (value.size() != 7 || value[0] != '#' || std::sscanf(value.c_str() + 1, "%6x", &background) != 1) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("the background must be #rrggbb", -1));
        return TCL_ERROR;
      }
    } else {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("usage: -photo PHOTO -background #rrggbb", -1));
      return TCL_ERROR;
    }
  }
  Tk_PhotoHandle photo = photo_name.empty() ? nullptr : Tk_FindPhoto(interp, photo_name.c_str());
  if (!photo || objc % 2 != 0) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("no photo image given", -1));
    return TCL_ERROR;
  }
  Tk_PhotoImageBlock block{};
  // The block points at the photo's own memory rather than a copy, so it is read at once, before
  // anything can change the photo.
  Tk_PhotoGetImage(photo, &block);
  auto* master = new Master;
  master->model = model;
  master->width = block.width;
  master->height = block.height;
  master->rgb.reserve(static_cast<std::size_t>(block.width) * block.height);
  for (int y = 0; y < block.height; ++y) {
    for (int x = 0; x < block.width; ++x) {
      // Rows lie pitch bytes apart and pixels pixelSize bytes: with a pitch of 40 and a size of 4,
      // pixel (2, 1) starts at byte 48. The block's offsets then locate the channels within it.
      const unsigned char* pixel = block.pixelPtr + y * block.pitch + x * block.pixelSize;
      const unsigned char rgba[4] = {
          pixel[block.offset[0]], pixel[block.offset[1]], pixel[block.offset[2]],
          block.pixelSize > 3 ? pixel[block.offset[3]] : static_cast<unsigned char>(255)};
      master->rgb.push_back(over(rgba, background));
    }
  }
  // Tk learns the image's size from this call; without it the label would reserve no room for the
  // image.
  Tk_ImageChanged(model, 0, 0, master->width, master->height, master->width, master->height);
  *data = master;
  return TCL_OK;
}

// The pixels go to the server once, in one request, into a pixmap of the window's screen.
ClientData get_instance(Tk_Window tkwin, ClientData data) {
  const auto* master = static_cast<Master*>(data);
  auto* instance = new Instance;
  Visual* visual = Tk_Visual(tkwin);
  const int depth = Tk_Depth(tkwin);
  // The window may have another visual than the main window flatten_photo checked, and X refuses a
  // pixmap without area; both cases get the empty instance.
  if (master->width <= 0 || master->height <= 0 || !eight_bits_each(visual, depth)) return instance;
  Display* display = Tk_Display(tkwin);
  XImage* image =
      XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                   static_cast<unsigned>(master->width), static_cast<unsigned>(master->height), 32, 0);
  if (!image) return instance;
  // Xlib works out bytes_per_line, row padding included, so the buffer can be sized only after the
  // image exists. It comes from malloc because XDestroyImage releases it with free.
  image->data =
      static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * master->height));
  if (!image->data) {
    XDestroyImage(image);
    return instance;
  }
  const int red = std::countr_zero(visual->red_mask), green = std::countr_zero(visual->green_mask),
            blue = std::countr_zero(visual->blue_mask);
  for (int y = 0; y < master->height; ++y) {
    for (int x = 0; x < master->width; ++x) {
      const std::uint32_t rgb = master->rgb[static_cast<std::size_t>(y) * master->width + x];
      // The shifts follow the visual's masks: where red is the lowest byte, 0x112233 is stored as
      // 0x332211. XPutPixel takes care of the image's byte order and pixel size.
      XPutPixel(image, x, y,
                static_cast<unsigned long>(rgb >> 16 & 0xff) << red |
                    static_cast<unsigned long>(rgb >> 8 & 0xff) << green |
                    static_cast<unsigned long>(rgb & 0xff) << blue);
    }
  }
  // The depth must equal the window's, since XCopyArea refuses drawables of different depths.
  instance->pixmap = Tk_GetPixmap(display, RootWindow(display, Tk_ScreenNumber(tkwin)), master->width,
                                  master->height, depth);
  XGCValues values{};
  values.graphics_exposures = False;  // a copy from a pixmap leaves nothing to expose
  // Tk shares such a GC among callers that ask for the same values, so it must not be altered and
  // goes back through Tk_FreeGC.
  instance->gc = Tk_GetGC(tkwin, GCGraphicsExposures, &values);
  XPutImage(display, instance->pixmap, instance->gc, image, 0, 0, 0, 0, static_cast<unsigned>(master->width),
            static_cast<unsigned>(master->height));
  XDestroyImage(image);  // frees the pixels too
  return instance;
}

void display_instance(ClientData data, Display* display, Drawable drawable, int image_x, int image_y,
                      int width, int height, int drawable_x, int drawable_y) {
  const auto* instance = static_cast<Instance*>(data);
  if (instance->pixmap == None) return;
  XCopyArea(display, instance->pixmap, drawable, instance->gc, image_x, image_y, static_cast<unsigned>(width),
            static_cast<unsigned>(height), drawable_x, drawable_y);
}

void free_instance(ClientData data, Display* display) {
  auto* instance = static_cast<Instance*>(data);
  if (instance->pixmap != None) Tk_FreePixmap(display, instance->pixmap);
  if (instance->gc) Tk_FreeGC(display, instance->gc);
  delete instance;
}

void delete_master(ClientData data) {
  delete static_cast<Master*>(data);
}

// The entries follow the field order of Tk_ImageType; the first null means there is no PostScript
// callback of its own.
const Tk_ImageType FLAT_TYPE = {TYPE_NAME,     create_master, get_instance, display_instance, free_instance,
                                delete_master, nullptr,       nullptr,      nullptr};

}  // namespace

// A false return comes before anything is registered or created, so the caller can go on using the
// photo under its own name.
bool flatten_photo(Interp& interp, const std::string& photo, const std::string& name,
                   const std::string& background) {
  Tk_Window main = Tk_MainWindow(interp.raw());
  if (!main || !eight_bits_each(Tk_Visual(main), Tk_Depth(main))) return false;
  // Tk keeps its image types per thread.
  thread_local bool registered = false;
  if (!registered) {
    Tk_CreateImageType(&FLAT_TYPE);
    registered = true;
  }
  // Tk keeps the type and name for itself and hands create_master the four option words; an error
  // there surfaces from this call.
  interp.call({"image", "create", TYPE_NAME, name, "-photo", photo, "-background", background});
  return true;
}

}  // namespace kelo::ui
