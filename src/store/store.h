// The per-user application folder, the settings file, where the read-only assets live, and the JSON
// reader and writer of the local files.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::store {

using Json = nlohmann::ordered_json;

// An application folder that is there but must not be used: another user's, not a folder, or one that
// others can open and whose permissions cannot be set to 0700.
class AppFolderRefused : public std::runtime_error {
 public:
  AppFolderRefused(std::filesystem::path folder, const std::string& reason);
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path folder_;
  std::string reason_;
};

// The application folder: $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config, joined with
// "Kelo_Driftkeep". Created (mode 0700, parents as needed, whatever the umask) when missing; a folder
// there already that others may open is set to 0700. Throws AppFolderRefused for a folder that must not
// be used, std::runtime_error when none of the three variables is known or the folder cannot be made.
std::filesystem::path get_appdata_dir();
// The folder without creating it (same rules, same error).
std::filesystem::path appdata_dir_path();

std::filesystem::path settings_file();      // kelo_settings.json
std::filesystem::path token_file();         // token.json
std::filesystem::path sync_history_file();  // sync_history.json
// A downloaded update: "kelo-driftkeep_{version}_{arch}.deb", as Debian names package files.
std::filesystem::path update_package_file(const std::string& version, const std::string& arch);

// Where asset `name` (logo.png, app_icon.ico, credentials.json) is: each asset is looked up on its own
// through resource_dirs_for the running program, and the first folder that holds it wins. When none does,
// the first folder joined with `name` (for a message to name), and one console line, once per asset and
// run, names every folder it was looked for in.
std::filesystem::path resource_path(std::string_view name);
std::filesystem::path resource_path_for(const std::filesystem::path& exe, std::string_view name);
// The folders the assets are looked for in, in order: $KELO_RESOURCE_DIR when set and non-empty; "assets"
// beside `exe`; "../share/kelo-driftkeep" from the folder of `exe`; the current working folder.
std::vector<std::filesystem::path> resource_dirs_for(const std::filesystem::path& exe);
std::filesystem::path resource_dir();
// The resource folder for an executable at `exe`: $KELO_RESOURCE_DIR when set and non-empty (used as it
// stands, so a test or a demo never falls back to the build's own assets); else "assets" beside `exe`;
// else "../share/kelo-driftkeep" from the folder of `exe`; else the current working folder.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe);

// Settings: an object with "folder_path" and "sync_interval"; other keys are carried along.
Json load_settings();
void save_settings(const std::string& path, long long interval);

// Containers (objects and arrays) nested deeper than this make a JSON text invalid for every reader
// below. Nothing the program reads comes close; a file or an answer nested thousands of levels deep would
// otherwise exhaust the stack of whatever walks the tree afterwards (a copy, a comparison, the writer).
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// The object stored in `path`, or nullopt for a missing, unreadable, invalid or non-object file. A lone
// surrogate escape \udc80 to \udcff in a string stands for one raw byte (0x80 to 0xff), as dump_json
// writes it.
std::optional<Json> read_json_object(const std::filesystem::path& path);

// The value in `text` (read as read_json_object reads a file), or nullopt when it is not valid JSON.
std::optional<Json> read_json_text(const std::string& text);

// Every other JSON text the program reads (network answers, the token file, credentials.json, the update
// manifest): the tree that nlohmann's parser builds, by its rules alone, or nullopt when the text is not
// valid JSON or nests deeper than JSON_MAX_DEPTH. Its message, when asked for with `error`, may quote the
// text: keep it away from anything that can hold a secret.
std::optional<Json> parse_json(std::string_view text, std::string* error = nullptr);

// The compact form of Python's json.dumps defaults: ", " and ": ", keys in order, every non-ASCII
// character as \uXXXX (surrogate pairs beyond the BMP), doubles with the shortest text that reads back.
// A byte of a string that is not part of valid UTF-8 is written as the lone surrogate \udcXX (U+DC80 +
// byte), as Python writes a file name in another encoding; the reader above gives back the same bytes.
std::string dump_json(const Json& value);

// Writes `bytes` to `path` through a temporary file in the same folder (flushed, synced, renamed over the
// old one), mode 0600. Throws std::system_error naming the path and the cause ("Cannot write {path}: No
// space left on device"), its code the cause's errno; get_appdata_dir() throws the same way.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelo::store
