// The self-updater: the one version check per start, the question to the user, the verified download of
// the program's own Debian package and its hand-over to the system's software installer (PackageKit), then
// the installed version started in this one's place. It never touches the window itself; the application
// hands it the few UI operations it needs, and workers reach them only through `post`.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::update {

// The package this program is shipped in.
inline constexpr const char* PACKAGE_NAME = "kelo-driftkeep";

// The manifest's address: $KELO_UPDATE_URL when set and non-empty, else the build's default
// (-DKELO_UPDATE_URL), else "": no update address, so no check at all.
std::string version_check_url();

// A version (text, or a number turned into text first) as its dot-separated integers; {0} when any piece
// is not a decimal integer. Other JSON types count as 0 as well. Compare the results with `<`.
std::vector<long long> parse_version(const nlohmann::json& v);

// What a manifest offers: the version text as the server wrote it, the package's address, its SHA-256
// digest (64 hexadecimal digits, either case) and, when the manifest gives it, its size in bytes.
struct Offer {
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
};

// The offer in `manifest_body` when it is newer than `current_version`; nothing when it is not newer or
// when "url" or "sha256" is missing, empty, not text, or (for the digest) not 64 hexadecimal digits. A
// "size" that is not a whole number of bytes is left out. Throws std::runtime_error when the body is not
// valid JSON or not a JSON object.
std::optional<Offer> decide_offer(std::string_view manifest_body, const std::string& current_version);

// The text of the question for `offer`; `from_source` when the running copy is not the one the package
// installed.
std::string question_text(const Offer& offer, bool from_source);

// A byte count as the question shows it ("850 bytes", "12.4 KB", "3.1 MB"; units of 1,000).
std::string plain_size(std::uint64_t bytes);

// True when the file's SHA-256 (lower-case hex) equals `expected_sha256` lower-cased; false when the file
// cannot be read. Reads in blocks of 65,536 bytes. Throws util::CryptoError when SHA-256 cannot be had.
bool verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256);

// The fields of a Debian package's control file that say what it is.
struct PackageFields {
  std::string package, version, architecture;
};
// The control fields of the Debian package open at `fd` (read by dpkg-deb through that descriptor, never
// by a path). Throws std::runtime_error with a clear message when the file is not a Debian package.
PackageFields read_package_fields(int fd);
// Throws std::runtime_error with a clear message unless `fields` name this program's package, the offered
// version (the Debian version's upstream part, compared as versions are) and `arch`.
void check_package(const PackageFields& fields, const std::string& offered_version, const std::string& arch);

// How the hand-over to the system's software installer ended.
struct InstallOutcome {
  enum class Kind {
    installed,     // the package is installed
    failed,        // the installer refused or failed; `reason` says why in plain words
    cancelled,     // the user (or the installer) cancelled
    no_installer,  // no PackageKit on the system bus (or no system bus)
  };
  Kind kind = Kind::failed;
  std::string reason;
};

// The window operations the updater uses. Each runs on the UI thread only; worker threads reach them by
// handing a closure to `post`, which queues it for the UI thread and returns at once (closures run in the
// order posted).
struct UpdateUi {
  std::function<void(std::function<void()>)> post;
  std::function<void(int pct, const std::string& text, const std::string& color)> update_ui;
  std::function<void(const std::string& title, const std::string& message)> error_box;
  std::function<void(const std::string& title, const std::string& message)> info_box;
  std::function<bool(const std::string& title, const std::string& message)> ask_yes_no;
  std::function<void()> disable_start_button;
  std::function<void()> reset_buttons;
  // True when the program was started with --silent and its window is still hidden: the installed version
  // then starts hidden too.
  std::function<bool()> started_hidden;
};

// What the updater does to the rest of the system. An empty member means the real thing (noted beside
// each); tests replace them.
struct UpdateHooks {
  // Hands the package file to the system's software installer and waits for the end, reporting
  // PackageKit's percentages (0 to 100) on the calling thread (install_with_packagekit).
  std::function<InstallOutcome(const std::filesystem::path&, const std::function<void(int)>&)> install;
  // Without PackageKit: opens the package with the desktop's handler for Debian packages; false when there
  // is none (gio open, else xdg-open).
  std::function<bool(const std::filesystem::path&)> open_package;
  // True when the running executable belongs to the package PACKAGE_NAME (dpkg-query -S /proc/self/exe).
  std::function<bool()> installed_by_package;
  // The installed package's program, once the install is done (dpkg-query -L PACKAGE_NAME).
  std::function<std::optional<std::filesystem::path>()> installed_program;
  // This machine's architecture as dpkg names it (dpkg --print-architecture).
  std::function<std::string()> architecture;
  // Gives up the instance lock and the session-bus name, so that the version started next owns them.
  // Runs on the UI thread. Nothing by default.
  std::function<void()> release_instance;
  // Starts the installed version detached with these arguments; throws when it cannot be started
  // (platform::spawn_detached).
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> start_program;
  // Ends the process at once with exit code 0 (standard output flushed, then _exit(0)).
  std::function<void()> exit;
  // Runs `perform_update` off the UI thread (a detached thread).
  std::function<void(std::function<void()>)> start_thread;
  // Prints one console line such as "[update] Version check failed: ..." (standard output) from its tag
  // ("update") and its text.
  std::function<void(std::string_view tag, std::string_view text)> console;
  // Where the package is downloaded, by version and architecture (store::update_package_file).
  std::function<std::filesystem::path(const std::string& version, const std::string& arch)> package_file;
  // The time limit of the version check.
  std::chrono::milliseconds check_time_limit{10000};
};

// The body of the one-shot update-check thread: fetches the manifest at `url` and, when it offers a newer
// version, posts `prompt_update`. Failures only print "[update] Version check failed: {error}". With no
// address (`url` empty) it does nothing and prints nothing.
void check_for_updates(const UpdateUi& ui, const UpdateHooks& hooks = {},
                       const std::string& url = version_check_url());

// UI thread: asks whether to update; on Yes disables the start button and starts `perform_update` through
// `hooks.start_thread`. On No nothing happens (the offer comes again at the next start).
void prompt_update(const UpdateUi& ui, const UpdateHooks& hooks, const Offer& offer, bool from_source);

// The body of the download thread: downloads and checks the package, hands it to the installer and, once
// it is installed, starts the installed version and ends the process. Every failure is reported (a box,
// the status line, the controls reset) and the program goes on; then it returns.
void perform_update(const UpdateUi& ui, const UpdateHooks& hooks, const Offer& offer);

}  // namespace kelo::update
