// Build helper: writes the image of one size from the program's .ico file as a PNG, for the desktop's icon
// theme (share/icons/hicolor/SIZExSIZE/apps/).
//
//   kelo_icon_png ICO SIZE OUT.png
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ui/window_icon.h"

namespace {

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelo_icon_png ICO SIZE OUT.png\n");
    return 2;
  }
  try {
    const std::uint32_t size = static_cast<std::uint32_t>(std::stoul(argv[2]));
    for (const std::string& png : kelo::ui::png_images_in_ico(read_all(argv[1]))) {
      // The width and height are the first fields of the IHDR chunk that follows the signature.
      if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) continue;
      if (read_be32(png, 16) != size || read_be32(png, 20) != size) continue;
      const std::string out_path = argv[3];
      std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + out_path);
      return 0;
    }
    throw std::runtime_error("no " + std::to_string(size) + "x" + std::to_string(size) + " PNG image in " +
                             argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelo_icon_png: %s\n", e.what());
    return 1;
  }
}
