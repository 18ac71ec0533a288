// The self-updater: the one version check per start, the question to the user, the verified download of
// the installer and the hand-over to it. It never touches the window itself; the application hands it the
// few UI operations it needs, and workers reach them only through `post`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::update {

// The manifest's address: $KELO_UPDATE_URL when set and non-empty, else the build's default
// (-DKELO_UPDATE_URL), else the maker's update server.
std::string version_check_url();

// A version (text, or a number turned into text first) as its dot-separated integers; {0} when any piece
// is not a decimal integer. Other JSON types count as 0 as well. Compare the results with `<`.
std::vector<long long> parse_version(const nlohmann::json& v);

// What a manifest offers: the version text as the server wrote it, the installer's address and its
// SHA-256 digest (64 hexadecimal digits, either case).
struct Offer {
  std::string version;
  std::string url;
  std::string sha256;
};

// The offer in `manifest_body` when it is newer than `current_version`; nothing when it is not newer or
// when "url" or "sha256" is missing, empty, not text, or (for the digest) not 64 hexadecimal digits.
// Throws std::runtime_error when the body is not valid JSON or not a JSON object.
std::optional<Offer> decide_offer(std::string_view manifest_body, const std::string& current_version);

// True when the file's SHA-256 (lower-case hex) equals `expected_sha256` lower-cased; false when the file
// cannot be read. Reads in blocks of 65,536 bytes.
bool verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256);

// The window operations the updater uses. Each runs on the UI thread only; worker threads reach them by
// handing a closure to `post`, which queues it for the UI thread and returns at once (closures run in the
// order posted).
struct UpdateUi {
  std::function<void(std::function<void()>)> post;
  std::function<void(int pct, const std::string& text, const std::string& color)> update_ui;
  std::function<void(const std::string& title, const std::string& message)> error_box;
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;
  std::function<void()> disable_start_button;
  std::function<void()> reset_buttons;
};

// What the updater does to the rest of the system. An empty member means the real thing (noted beside
// each); tests replace them.
struct UpdateHooks {
  // The pause between "Installing" and the hand-over (std::this_thread::sleep_for).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the verified installer detached, no shell, no arguments; throws when it cannot be started
  // (platform::spawn_detached).
  std::function<void(const std::filesystem::path&)> spawn;
  // Ends the process at once with exit code 0 (standard output flushed, then _exit(0)).
  std::function<void()> exit;
  // Runs `perform_update` off the UI thread (a detached thread).
  std::function<void(std::function<void()>)> start_thread;
  // Prints one console line such as "[update] Version check failed: ..." (standard output) from its tag
  // ("update") and its text.
  std::function<void(std::string_view tag, std::string_view text)> console;
  // Where the installer is downloaded (store::installer_file()).
  std::filesystem::path installer;
  // The time limit of the version check.
  std::chrono::milliseconds check_time_limit{10000};
};

// The body of the one-shot update-check thread: fetches the manifest at `url` and, when it offers a newer
// version, posts `prompt_update`. Failures only print "[update] Version check failed: {error}".
void check_for_updates(const UpdateUi& ui, const UpdateHooks& hooks = {},
                       const std::string& url = version_check_url());

// UI thread: asks whether to update; on Yes disables the start button and starts `perform_update` through
// `hooks.start_thread`. On No nothing happens (the offer comes again at the next start).
void prompt_update(const UpdateUi& ui, const UpdateHooks& hooks, const std::string& server_version,
                   const std::string& download_url, const std::string& expected_checksum);

// The body of the download thread: downloads, verifies and hands over to the installer, or reports the
// failure and posts `reset_buttons`. Returns only when the update failed (or a test's `exit` returned).
void perform_update(const UpdateUi& ui, const UpdateHooks& hooks, const std::string& download_url,
                    const std::string& expected_checksum);

}  // namespace kelo::update
