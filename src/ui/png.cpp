// Decoding with libpng, and photo images filled from decoded pixels.
#include "ui/png.h"

#include <png.h>
#include <tcl.h>
#include <tk.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "ui/window_icon.h"
#include "util/file.h"

namespace kelo::ui {

namespace {

// The unread input is `bytes` from `at` on. `at` never passes the end, so the subtraction in
// read_bytes cannot wrap. The view owns nothing: the caller's bytes must outlive the decoding.
struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // png_error does not return: it ends in jump_back, so nothing is copied from a short input.
  if (count > reader->bytes.size() - reader->at) png_error(png, "truncated image");
  std::memcpy(out, reader->bytes.data() + reader->at, count);
  reader->at += count;
}

void ignore_warning(png_structp, png_const_charp) {}

// Said by the exception decode_png throws, not on the console.
void jump_back(png_structp png, png_const_charp) {
  // An error handler must not return to libpng. The 1 is what setjmp in read_image then returns,
  // which makes it report false.
  png_longjmp(png, 1);
}

// Sizes the buffer before taking row pointers into it, so `rgba` must not grow until libpng has
// filled the rows. Both vectors belong to decode_png, and are freed normally there after a jump.
void allocate_rows(Pixels* out, std::vector<png_bytep>* rows) {
  out->rgba.resize(static_cast<std::size_t>(out->width) * out->height * 4);
  rows->resize(static_cast<std::size_t>(out->height));
  for (int y = 0; y < out->height; ++y)
    (*rows)[static_cast<std::size_t>(y)] = out->rgba.data() + static_cast<std::size_t>(y) * out->width * 4;
}

// libpng reports errors by a long jump back to this frame, which holds nothing that a jump could skip.
bool read_image(png_structp png, png_infop info, Reader* reader, Pixels* out, std::vector<png_bytep>* rows) {
  // Must come before the first libpng call that can fail, since errors land here.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reader, read_bytes);
  png_read_info(png, info);
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, a tRNS colour to alpha
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the transformations above to `info`, so the row size checked next is that of the
  // converted rows.
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  // The row size must match the four bytes per pixel that allocate_rows provides, or libpng would
  // write past a row. The limit keeps the buffer within 8192 * 8192 * 4 bytes (256 MiB).
  if (width == 0 || height == 0 || width > 8192 || height > 8192 || png_get_rowbytes(png, info) != width * 4)
    return false;
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  allocate_rows(out, rows);
  png_read_image(png, rows->data());
  // Reads on to the closing chunk, so data cut off after the last pixel row fails too.
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

Pixels decode_png(std::string_view bytes) {
  // The length is tested first because png_sig_cmp reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    throw std::runtime_error("not a PNG image");
  Pixels out;
  std::vector<png_bytep> rows;
  Reader reader{bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_back, ignore_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool read = png && info && read_image(png, info, &reader, &out, &rows);
  // Runs after success and failure alike, and before the throw, so libpng's structures are freed
  // either way.
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!read) throw std::runtime_error("cannot decode the PNG image");
  return out;
}

// Odd sizes round up to match the loops: a width of 5 gives (5 + 1) / 2 = 3 pixels, from columns
// 0, 2 and 4.
Pixels half_size(const Pixels& pixels) {
  Pixels out;
  out.width = (pixels.width + 1) / 2;
  out.height = (pixels.height + 1) / 2;
  out.rgba.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < pixels.height; y += 2) {
    const auto row = pixels.rgba.begin() + static_cast<std::ptrdiff_t>(y) * pixels.width * 4;
    for (int x = 0; x < pixels.width; x += 2) out.rgba.insert(out.rgba.end(), row + x * 4, row + x * 4 + 4);
  }
  return out;
}

void put_photo(Interp& interp, const std::string& name, const Pixels& pixels) {
  interp.call({"image", "create", "photo", name});
  Tk_PhotoHandle photo = Tk_FindPhoto(interp.raw(), name.c_str());
  if (!photo) throw TclError("no photo image " + name);
  // The cast is needed because Tk's block has a non-const pointer; Tk only reads through it.
  Tk_PhotoImageBlock block{const_cast<unsigned char*>(pixels.rgba.data()),
                           pixels.width,
                           pixels.height,
                           pixels.width * 4,
                           4,
                           {0, 1, 2, 3}};
  if (Tk_PhotoPutBlock(interp.raw(), photo, &block, 0, 0, pixels.width, pixels.height,
                       TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError("cannot fill photo image " + name);
}

// Each picture has its own try block, so a failure in one leaves the other intact. `icon` is set
// only after all its images decoded, never with part of them.
WindowPictures read_window_pictures(const std::filesystem::path& ico, const std::filesystem::path& logo) {
  WindowPictures out;
  try {
    if (const std::optional<std::string> bytes = util::read_file(ico)) {
      std::vector<Pixels> images;
      for (const std::string& png : png_images_in_ico(*bytes)) images.push_back(decode_png(png));
      out.icon = std::move(images);
    }
  } catch (const std::exception&) {
  }
  try {
    if (const std::optional<std::string> bytes = util::read_file(logo)) out.logo = decode_png(*bytes);
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace kelo::ui
