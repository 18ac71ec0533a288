// Writes small RGBA images as PNG files for the tray tests.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::testing {

inline void write_png(const std::filesystem::path& path, int width, int height,
                      const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr))
    throw std::runtime_error(std::string("cannot write PNG: ") + image.message);
}

// 2 x 2: red, green / blue, half-transparent white.
inline std::vector<std::uint8_t> quadrants_rgba() {
  return {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
}

}  // namespace kelo::testing
