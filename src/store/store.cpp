// Where the program keeps its files, how the settings file is read and written, and the JSON reader and
// writer every local file shares.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "util/console.h"
#include "util/env.h"
#include "util/file.h"

namespace fs = std::filesystem;

namespace kelo::store {
namespace {

constexpr const char* kAppFolder = "Kelo_Driftkeep";
constexpr long long kDefaultInterval = 3600;

// Temporary files of an atomic write are named ".<target>.tmp-XXXXXX"; leftovers of a crash older than
// this are removed by the next write of the same target.
constexpr auto kStaleTempAge = std::chrono::minutes(1);

// "Cannot write {path}: {cause}", with the cause kept as the error's code.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// The application folder holds the account's token: it must be the user's own and closed to everybody
// else. A folder left open by hand or by an older build is closed up; one that cannot be is refused.
void check_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("Cannot use folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw AppFolderRefused(dir, "it is not a folder");
  if (st.st_uid != ::geteuid())
    throw AppFolderRefused(dir, "it belongs to another user (user ID " + std::to_string(st.st_uid) +
                                    "), not to you (user ID " + std::to_string(::geteuid()) + ")");
  if ((st.st_mode & 077) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string why;
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    why = std::strerror(errno);
  else if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) != 0)
    why = "its file system keeps the permissions as they are";  // a chmod that succeeds and changes nothing
  if (!why.empty())
    throw AppFolderRefused(dir, std::string("others may open it (mode ") + mode +
                                    ") and its permissions cannot be set to 0700: " + why);
}

// A string of the text that holds escaped raw bytes, with its value as it is meant: `index` counts the
// text's strings (keys included) from 0 in the order they appear.
struct RawString {
  std::size_t index;
  std::string bytes;
};

// A text whose lone surrogate escapes \udc80 to \udcff (raw bytes of a file name that is not UTF-8, as
// dump_json writes them) are each replaced by \ufffd, which the library's lexer accepts where it refuses
// lone surrogates; the strings that held them, decoded here with those bytes put back.
struct EscapedBytes {
  std::string text;
  std::vector<RawString> strings;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of a \uXXXX escape at text[at] ('\\' there), or -1 when there is none.
long u_escape_at(const std::string& text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hex_digit(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Nullopt when the text holds no such escape: then it goes to the library as it stands. Whatever else is
// wrong with the text is left for the library to find.
std::optional<EscapedBytes> take_escaped_bytes(const std::string& text) {
  bool any = false;
  for (std::size_t at = text.find("\\u"); at != std::string::npos && !any; at = text.find("\\u", at + 1)) {
    const long unit = u_escape_at(text, at);
    any = unit >= 0xdc80 && unit <= 0xdcff;
  }
  if (!any) return std::nullopt;

  EscapedBytes out;
  out.text.reserve(text.size());
  std::size_t strings = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.text += text[i++];
      continue;
    }
    // One string, from its opening quote to its closing one.
    out.text += text[i++];
    std::string value;
    bool raw = false;
    while (i < text.size() && text[i] != '"') {
      if (text[i] != '\\') {
        value += text[i];
        out.text += text[i++];
        continue;
      }
      if (i + 1 >= text.size()) break;
      const char kind = text[i + 1];
      if (kind != 'u') {
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        const std::size_t which = kFrom.find(kind);
        if (which != std::string_view::npos) value += kTo[which];
        out.text.append(text, i, 2);
        i += 2;
        continue;
      }
      const long unit = u_escape_at(text, i);
      if (unit < 0) {
        out.text.append(text, i, 2);
        i += 2;
        continue;
      }
      const long low = unit >= 0xd800 && unit <= 0xdbff ? u_escape_at(text, i + 6) : -1;
      if (low >= 0xdc00 && low <= 0xdfff) {
        append_utf8(value, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xd800) << 10) +
                               (static_cast<std::uint32_t>(low) - 0xdc00));
        out.text.append(text, i, 12);
        i += 12;
      } else if (unit >= 0xdc80 && unit <= 0xdcff) {
        value += static_cast<char>(unit - 0xdc00);
        raw = true;
        out.text += "\\ufffd";
        i += 6;
      } else {
        append_utf8(value, static_cast<std::uint32_t>(unit));
        out.text.append(text, i, 6);
        i += 6;
      }
    }
    if (i < text.size()) out.text += text[i++];  // the closing quote
    if (raw) out.strings.push_back({strings, std::move(value)});
    ++strings;
  }
  if (out.strings.empty()) return std::nullopt;
  return out;
}

// Builds the same tree as the library's own parser, event by event. The library finds the slot of each
// key by a linear search through the object's members, which makes a history of 50,000 entries take
// seconds to read; here a large object gets a hash index of its member positions beside it. The rules
// stay the library's: members in the order of their first appearance, a repeated key keeps that position
// and takes the last value, numbers as the library's lexer read them.
class TreeBuilder {
 public:
  // `raw` (ascending indexes): the strings of the text whose true value the library cannot read.
  TreeBuilder(Json& root, std::vector<RawString> raw) : root_(root), raw_(std::move(raw)) {}

  bool null() {
    add(nullptr);
    return true;
  }
  bool boolean(bool value) {
    add(value);
    return true;
  }
  bool number_integer(Json::number_integer_t value) {
    add(value);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    add(value);
    return true;
  }
  bool number_float(Json::number_float_t value, const std::string& /*text*/) {
    add(value);
    return true;
  }
  bool string(std::string& value) {
    add(std::move(restored(value)));
    return true;
  }
  bool binary(Json::binary_t& value) {
    add(std::move(value));
    return true;
  }

  bool start_object(std::size_t /*size unknown in JSON text*/) {
    if (too_deep()) return false;
    Json& node = add(Json::value_t::object);
    open_.push_back(Frame{&node, node.get_ptr<Json::object_t*>(), {}});
    return true;
  }
  bool key(std::string& key) {
    slot_ = &member(open_.back(), restored(key));
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size unknown in JSON text*/) {
    if (too_deep()) return false;
    open_.push_back(Frame{&add(Json::value_t::array), nullptr, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Json::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The vector beneath the ordered map, so that a member is reached by its position.
  using Members = Json::object_t::Container;

  // Hashes and compares member positions by their keys. A key is appended first and its position then
  // offered to the index (and the member dropped again when the key is there already), so the index holds
  // no copies of the keys. The container stays where it is while its storage grows.
  struct KeyAt {
    const Members* members;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}((*members)[i].first); }
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
  };
  using Index = std::unordered_set<std::size_t, KeyAt, KeyAt>;

  // Below this many members a linear search is cheaper than hashing.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* node;
    Members* members;  // null for an array
    std::unique_ptr<Index> index;
  };

  Json& member(Frame& frame, const std::string& key) {
    Members& members = *frame.members;
    if (!frame.index) {
      if (members.size() < kIndexFrom) {
        for (auto& [name, value] : members)
          if (name == key) return value;
        return members.emplace_back(key, nullptr).second;
      }
      const KeyAt by_key{&members};
      frame.index = std::make_unique<Index>(members.size() * 2, by_key, by_key);
      for (std::size_t i = 0; i < members.size(); ++i) frame.index->insert(i);
    }
    members.emplace_back(key, nullptr);
    const auto [at, added] = frame.index->insert(members.size() - 1);
    if (added) return members.back().second;
    members.pop_back();
    return members[*at].second;
  }

  // The value of the text's next string: the library's, or the one with raw bytes put back.
  std::string& restored(std::string& value) {
    const std::size_t index = strings_seen_++;
    if (next_raw_ < raw_.size() && raw_[next_raw_].index == index) return raw_[next_raw_++].bytes;
    return value;
  }

  // The parser itself keeps no stack of its own worth speaking of; the tree it builds is what must stay
  // shallow enough to be copied and destroyed.
  bool too_deep() {
    if (open_.size() < JSON_MAX_DEPTH) return false;
    error_ = "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels";
    return true;
  }

  // Places a value where the text puts it: the root, the next element of the open array, or the slot of
  // the last key of the open object.
  template <typename Value>
  Json& add(Value&& value) {
    if (open_.empty()) return root_ = Json(std::forward<Value>(value));
    Frame& top = open_.back();
    if (!top.members) return top.node->get_ref<Json::array_t&>().emplace_back(std::forward<Value>(value));
    return *slot_ = Json(std::forward<Value>(value));
  }

  Json& root_;
  std::vector<Frame> open_;
  Json* slot_ = nullptr;
  std::vector<RawString> raw_;
  std::size_t next_raw_ = 0;
  std::size_t strings_seen_ = 0;
  std::string error_;
};

// A local file's text parsed as the library's parser does (with the raw bytes of names that are not
// UTF-8 put back), or nullopt when it is not valid JSON or nests too deeply.
std::optional<Json> parse_local_json(const std::string& text) {
  Json root;
  std::optional<EscapedBytes> escaped = take_escaped_bytes(text);
  if (!escaped) {
    TreeBuilder builder(root, {});
    if (!Json::sax_parse(text, &builder)) return std::nullopt;
    return root;
  }
  TreeBuilder builder(root, std::move(escaped->strings));
  if (!Json::sax_parse(escaped->text, &builder)) return std::nullopt;
  return root;
}

// The parsed object, or nullopt for a missing, unreadable, invalid or non-object file.
std::optional<Json> read_object(const fs::path& path) {
  const auto text = util::read_file(path);
  if (!text) return std::nullopt;
  std::optional<Json> value = parse_local_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (!util::write_all(fd, bytes)) fail("Cannot write", path, errno);
}

void remove_stale_temps(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (!time_ec && now - written > kStaleTempAge) fs::remove(it->path(), time_ec);
  }
}

}  // namespace

fs::path appdata_dir_path() {
  fs::path base;
  if (const char* appdata = util::env_value("APPDATA"))
    base = appdata;
  else if (const char* xdg = util::env_value("XDG_CONFIG_HOME"))
    base = xdg;
  else if (const char* home = util::env_value("HOME"))
    base = fs::path(home) / ".config";
  else
    throw std::runtime_error(
        "None of APPDATA, XDG_CONFIG_HOME and HOME is set; cannot find the application folder");
  return base / kAppFolder;
}

AppFolderRefused::AppFolderRefused(fs::path folder, const std::string& reason)
    : std::runtime_error("Kelo Driftkeep cannot use its folder " + folder.string() + ": " + reason),
      folder_(std::move(folder)),
      reason_(reason) {}

fs::path get_appdata_dir() {
  fs::path dir = appdata_dir_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw AppFolderRefused(dir, "it is not a folder");
  if (!util::make_private_folders(dir)) fail("Cannot create folder", dir, errno);
  check_private_folder(dir);
  return dir;
}

fs::path settings_file() {
  return appdata_dir_path() / "kelo_settings.json";
}
fs::path token_file() {
  return appdata_dir_path() / "token.json";
}
fs::path sync_history_file() {
  return appdata_dir_path() / "sync_history.json";
}
fs::path update_package_file(const std::string& version, const std::string& arch) {
  return appdata_dir_path() / ("kelo-driftkeep_" + version + "_" + arch + ".deb");
}

fs::path resource_dir_for(const fs::path& exe) {
  if (const char* dir = util::env_value("KELO_RESOURCE_DIR")) return fs::absolute(dir);
  std::error_code ec;
  const fs::path exe_dir = exe.parent_path();
  if (!exe_dir.empty()) {
    for (const fs::path& candidate : {exe_dir / "assets", exe_dir / ".." / "share" / "kelo-driftkeep"}) {
      if (fs::is_directory(candidate, ec)) return candidate.lexically_normal();
    }
  }
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path resource_dir() {
  fs::path exe;
  try {
    exe = platform::executable_path();
  } catch (const std::exception&) {
    // Without our own path only the variable and the working folder remain.
  }
  return resource_dir_for(exe);
}

std::vector<fs::path> resource_dirs_for(const fs::path& exe) {
  std::vector<fs::path> dirs;
  if (const char* dir = util::env_value("KELO_RESOURCE_DIR")) dirs.push_back(fs::absolute(dir));
  const fs::path exe_dir = exe.parent_path();
  if (!exe_dir.empty()) {
    dirs.push_back(exe_dir / "assets");
    dirs.push_back((exe_dir / ".." / "share" / "kelo-driftkeep").lexically_normal());
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  dirs.push_back(ec ? fs::path(".") : cwd);
  return dirs;
}

fs::path resource_path_for(const fs::path& exe, std::string_view name) {
  const std::vector<fs::path> dirs = resource_dirs_for(exe);
  std::error_code ec;
  for (const fs::path& dir : dirs)
    if (fs::is_regular_file(dir / name, ec)) return dir / name;
  // Said once per asset: the window, the tray and every sign-in ask again.
  static std::mutex mutex;
  static std::unordered_set<std::string> said;
  std::lock_guard lock(mutex);
  if (said.insert(std::string(name)).second) {
    std::string where;
    for (const fs::path& dir : dirs) where += (where.empty() ? "" : ", ") + dir.string();
    util::console_line("resources", std::string(name) + " was not found in " + where);
  }
  return dirs.front() / name;
}

fs::path resource_path(std::string_view name) {
  fs::path exe;
  try {
    exe = platform::executable_path();
  } catch (const std::exception&) {
    // Without our own path only the variable and the working folder remain.
  }
  return resource_path_for(exe, name);
}

Json load_settings() {
  std::optional<Json> settings;
  try {
    settings = read_object(settings_file());
  } catch (const std::exception&) {
    // No application folder known: the defaults stand.
  }
  if (!settings) {
    Json defaults = Json::object();
    defaults["folder_path"] = "";
    defaults["sync_interval"] = kDefaultInterval;
    return defaults;
  }
  if (!settings->contains("sync_interval")) (*settings)["sync_interval"] = kDefaultInterval;
  return *settings;
}

void save_settings(const std::string& path, long long interval) {
  try {
    Json settings = load_settings();
    settings["folder_path"] = path;
    settings["sync_interval"] = interval;
    const std::string text = dump_json(settings);
    write_file_atomic(get_appdata_dir() / "kelo_settings.json", text);
  } catch (const std::exception& e) {
    util::console_line("settings", std::string("Failed to save settings: ") + e.what());
  }
}

std::optional<Json> read_json_object(const fs::path& path) {
  return read_object(path);
}

std::optional<Json> read_json_text(const std::string& text) {
  return parse_local_json(text);
}

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  Json root;
  TreeBuilder builder(root, {});
  if (!Json::sax_parse(text, &builder)) {
    if (error) *error = builder.error().empty() ? "not valid JSON" : builder.error();
    return std::nullopt;
  }
  return root;
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::string tmp_name = (dir / (prefix + "XXXXXX")).string();
  const int fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
  if (fd < 0) fail("Cannot write", path, errno);
  const fs::path tmp = tmp_name;
  try {
    if (::fchmod(fd, 0600) != 0) fail("Cannot write", path, errno);
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) fail("Cannot write", path, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("Cannot write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("Cannot replace", path, err);
  }
  // The rename itself must reach the disk too; a failure here leaves a whole file either way.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  remove_stale_temps(dir, prefix);
}

}  // namespace kelo::store
