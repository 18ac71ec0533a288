#include "ui/window_icon.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "util/file.h"

namespace kelo::ui {

namespace {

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
  std::vector<Word> command{"wm", "iconphoto", ".", "-default"};
  int n = 0;
  for (const auto& png : png_images_in_ico(*bytes)) {
    std::string name = "kelo_icon" + std::to_string(n++);
    interp.call({"image", "create", "photo", name, "-format", "png", "-data", Word::bytes(png)});
    command.emplace_back(name);
  }
  interp.call(command);
  // Tk keeps a copy of the pixels for this window and the ones made later; the images are not needed.
  for (std::size_t i = 4; i < command.size(); ++i) interp.call({"image", "delete", command[i]});
}

void set_window_icon(Interp& interp, const std::vector<Pixels>& images) {
  if (images.empty()) throw std::runtime_error("no image for the window icon");
  std::vector<Word> command{"wm", "iconphoto", ".", "-default"};
  int n = 0;
  for (const Pixels& image : images) {
    std::string name = "kelo_icon" + std::to_string(n++);
    put_photo(interp, name, image);
    command.emplace_back(name);
  }
  interp.call(command);
  for (std::size_t i = 4; i < command.size(); ++i) interp.call({"image", "delete", command[i]});
}

}  // namespace kelo::ui
