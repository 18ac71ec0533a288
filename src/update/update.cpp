// The self-updater: version check, the question, the verified download of the package, its hand-over to
// the system's software installer and the start of the installed version.
#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/http.h"
#include "platform/package.h"
#include "platform/platform.h"
#include "platform/version.h"
#include "store/store.h"
#include "update/packagekit.h"
#include "util/console.h"
#include "util/crypto.h"
#include "util/env.h"
#include "util/file.h"
#include "util/text.h"

namespace kelo::update {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The maker's server, when the build names one with -DKELO_UPDATE_URL=...; without it there is no check.
#ifdef KELO_DEFAULT_UPDATE_URL
constexpr const char* DEFAULT_VERSION_CHECK_URL = KELO_DEFAULT_UPDATE_URL;
#else
constexpr const char* DEFAULT_VERSION_CHECK_URL = "";
#endif
// The program inside the package.
constexpr const char* PROGRAM_NAME = "kelo-driftkeep";
constexpr const char* USER_AGENT = "Mozilla/5.0";
constexpr std::size_t DOWNLOAD_BLOCK = 8192;
constexpr std::size_t DIGEST_BLOCK = 65536;
// Enough for a CDN hop or two; a loop ends here.
constexpr int MAX_REDIRECTS = 5;

constexpr const char* BLUE = "#0d6efd";
constexpr const char* CYAN = "#0dcaf0";
constexpr const char* YELLOW = "#ffc107";
constexpr const char* RED = "#dc3545";

// ---- versions and manifests ------------------------------------------------------------------------------

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One piece of a version as a decimal integer (surrounding blanks and a sign allowed); nothing otherwise.
std::optional<long long> parse_piece(std::string_view piece) {
  while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  long long value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // A piece too long for 64 bits is no version we can compare.
    if (value > (std::numeric_limits<long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The text form of a manifest's version, as the question shows it.
std::optional<std::string> version_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A non-empty text value of `key`, or nothing.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// ---- HTTP ------------------------------------------------------------------------------------------------

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string status_error(int status, const std::string& url) {
  return "HTTP " + std::to_string(status) + " from " + net::url_host(url);
}

std::optional<std::string> find_header(const std::vector<net::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (util::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string next_hop(const std::string& url, const std::vector<net::Header>& headers, int status, int& hops) {
  auto location = find_header(headers, "Location");
  if (!location || location->empty()) throw std::runtime_error(status_error(status, url));
  if (++hops > MAX_REDIRECTS) throw std::runtime_error("Too many redirects from " + net::url_host(url));
  // Where it leads may be anywhere; the request there is held to the same https-or-loopback rule.
  std::optional<std::string> next = net::resolve_url(url, *location);
  if (!next) throw std::runtime_error(status_error(status, url));
  return *next;
}

net::Request get_request(const std::string& url) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"User-Agent", USER_AGENT});
  return request;
}

// The manifest's body, all hops within `limit`.
std::string fetch_manifest(std::string url, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int hops = 0;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms)
      throw net::HttpError(net::HttpError::Kind::timeout, "Timed out waiting for " + net::url_host(url));
    net::Request request = get_request(url);
    request.connect_timeout = left;
    request.total_timeout = left;
    net::Response response = net::send(request);
    if (is_success(response.status)) return std::move(response.body);
    if (!is_redirect(response.status)) throw std::runtime_error(status_error(response.status, url));
    url = next_hop(url, response.headers, response.status, hops);
  }
}

// ---- the package file -----------------------------------------------------------------------------------

// The downloaded package: a new file made for this download alone (never a link followed, never a file
// that was there before), owner-only, not inherited by programs that other threads start meanwhile. Its
// digest and its control fields are read through the same descriptor, so what is checked is what was
// written; PackageKit later reads it by its name in the owner-only application folder.
class PackageFile {
 public:
  explicit PackageFile(fs::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      // A stale download of the same version goes; anything else under that name is left alone.
      if (!S_ISREG(st.st_mode))
        throw std::runtime_error(path_.string() +
                                 " is in the way: it is not a regular file (a symbolic link or a folder). "
                                 "Remove it, then try again.");
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("Could not remove the old ");
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Could not create ");
  }
  // Unless kept for the user, the file goes with this object: a download that failed, was refused or was
  // installed leaves nothing behind, and the offer comes again at the next start with a fresh one.
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

  void write(const char* data, std::size_t size) {
    if (!util::write_all(fd_, std::string_view(data, size))) fail("Could not write ");
  }

  // The file's SHA-256 (lower-case hex), read from the start through this descriptor.
  std::string sha256() const {
    util::Digest digest(util::DigestKind::sha256);
    std::vector<unsigned char> block(DIGEST_BLOCK);
    off_t offset = 0;
    while (true) {
      ssize_t n = ::pread(fd_, block.data(), block.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Could not read ");
      if (n == 0) break;
      offset += n;
      if (!digest.update(block.data(), static_cast<std::size_t>(n)))
        throw std::runtime_error("SHA-256 failed");
    }
    const std::string sum = digest.finish();
    return util::hex(reinterpret_cast<const unsigned char*>(sum.data()), sum.size());
  }

  void flush() {
    if (::fsync(fd_) != 0) fail("Could not write ");
  }

  // Deletes the file (a failure to delete is ignored).
  void remove() const { ::unlink(path_.c_str()); }
  // Leaves the file in place for the user (a desktop handler or a command of theirs installs it).
  void keep() { keep_ = true; }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(what + path_.string() + ": " + std::strerror(errno));
  }
  fs::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

// ---- posting to the window -------------------------------------------------------------------------------

// Posted closures share one copy of the callbacks instead of copying them for every progress message.
using UiRef = std::shared_ptr<const UpdateUi>;

void show(const UiRef& ui, int pct, const std::string& text, const std::string& color) {
  ui->post([ui, pct, text, color] { ui->update_ui(pct, text, color); });
}

void post_error_box(const UiRef& ui, const std::string& title, const std::string& message) {
  ui->post([ui, title, message] { ui->error_box(title, message); });
}

void post_reset_buttons(const UiRef& ui) {
  ui->post([ui] { ui->reset_buttons(); });
}

// Any failure of the download or the hand-over.
void report_update_failure(const UiRef& ui, const std::string& error) noexcept {
  try {
    post_error_box(ui, "Update Error", "Update error:\n" + error);
    show(ui, 0, "Update failed. Try again.", RED);
    post_reset_buttons(ui);
  } catch (const std::exception& e) {
    util::console_line("update", "Could not report a failed update: " + std::string(e.what()));
  } catch (...) {
  }
}

// ---- the download ----------------------------------------------------------------------------------------

// One GET of the installer, fed by net's body callbacks. Nothing may throw through those callbacks, so a
// failure is kept and the transfer stopped.
class Download {
 public:
  Download(UiRef ui, PackageFile& file) : ui_(std::move(ui)), file_(file) {}

  void on_headers(int status, const std::vector<net::Header>& headers) {
    try {
      status_ = status;
      headers_ = headers;
      total_.reset();
      if (!is_success(status)) return;
      auto length = find_header(headers, "Content-Length");
      if (length) total_ = parse_length(*length);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  bool on_block(const char* data, std::size_t size) {
    if (failure_) return false;
    if (!is_success(status_)) {
      // An error page or a redirect: its body is not the package.
      stopped_for_status_ = true;
      return false;
    }
    try {
      if (!total_) {
        file_.write(data, size);
        received_ += size;
        return true;
      }
      if (received_ + pending_.size() + size > *total_)
        throw std::runtime_error("The server sent more data than its Content-Length of " +
                                 std::to_string(*total_) + " bytes");
      pending_.append(data, size);
      std::size_t offset = 0;
      while (pending_.size() - offset >= DOWNLOAD_BLOCK) {
        write_block(pending_.data() + offset, DOWNLOAD_BLOCK);
        offset += DOWNLOAD_BLOCK;
      }
      pending_.erase(0, offset);
      return true;
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  // After the transfer. Returns the next address when the answer was a redirect, nothing when the body
  // is complete.
  std::optional<std::string> finish(const std::string& url, int& hops) {
    if (failure_) std::rethrow_exception(failure_);
    if (is_redirect(status_)) return next_hop(url, headers_, status_, hops);
    if (!is_success(status_)) throw std::runtime_error(status_error(status_, url));
    if (!total_) {
      show(ui_, 100, "Download finished!", BLUE);
      return std::nullopt;
    }
    if (!pending_.empty()) write_block(pending_.data(), pending_.size());
    pending_.clear();
    if (received_ != *total_)
      throw std::runtime_error("Download incomplete: received " + std::to_string(received_) + " of " +
                               std::to_string(*total_) + " bytes");
    return std::nullopt;
  }

  // True when this object stopped the transfer (net then reports it as aborted).
  bool stopped_here() const { return failure_ || stopped_for_status_; }

  void reset_for_next_hop() {
    status_ = 0;
    headers_.clear();
    total_.reset();
    stopped_for_status_ = false;
  }

 private:
  static std::uint64_t parse_length(const std::string& text) {
    if (text.empty() || text.size() > 19) throw std::runtime_error("Invalid Content-Length: " + text);
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') throw std::runtime_error("Invalid Content-Length: " + text);
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }

  void write_block(const char* data, std::size_t size) {
    file_.write(data, size);
    received_ += size;
    int pct = static_cast<int>(static_cast<double>(received_) / static_cast<double>(*total_) * 100.0);
    show(ui_, pct, "Downloading... (" + std::to_string(pct) + "%)", BLUE);
  }

  UiRef ui_;
  PackageFile& file_;
  int status_ = 0;
  std::vector<net::Header> headers_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::string pending_;
  std::exception_ptr failure_;
  bool stopped_for_status_ = false;
};

// The package from `url` into `file`.
void download_package(const UiRef& ui, std::string url, PackageFile& file) {
  Download download(ui, file);
  int hops = 0;
  while (true) {
    download.reset_for_next_hop();
    // No time limit: a package may take long on a slow line.
    net::Request request = get_request(url);
    // Read to the end of the connection so that a body longer than its Content-Length shows as such.
    request.read_until_close = true;
    request.on_headers = [&download](int status, const std::vector<net::Header>& headers) {
      download.on_headers(status, headers);
    };
    request.on_body_block = [&download](const char* data, std::size_t size) {
      return download.on_block(data, size);
    };
    try {
      net::send(request);
    } catch (const net::HttpError&) {
      if (!download.stopped_here()) throw;
    }
    std::optional<std::string> next = download.finish(url, hops);
    if (!next) break;
    url = *next;
  }
  file.flush();
}

// ---- the package's identity -----------------------------------------------------------------------------

std::string trim(std::string text) {
  while (!text.empty() && is_space(text.back())) text.pop_back();
  std::size_t begin = 0;
  while (begin < text.size() && is_space(text[begin])) ++begin;
  return text.substr(begin);
}

// A Debian version's upstream part: no "epoch:" in front, no "-revision" behind.
std::string upstream_version(const std::string& debian_version) {
  std::string v = debian_version;
  auto colon = v.find(':');
  if (colon != std::string::npos) v.erase(0, colon + 1);
  auto dash = v.rfind('-');
  if (dash != std::string::npos) v.erase(dash);
  return v;
}

// The version as its numbers joined by dots ("2.8"): the form a file name gets.
std::string plain_version(const std::string& version) {
  std::string out;
  for (long long piece : parse_version(version)) out += (out.empty() ? "" : ".") + std::to_string(piece);
  return out;
}

// Single quotes for a shell, as the box shows a command to type.
std::string shell_quote(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' ||
          c == '+'))
      plain = false;
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- defaults --------------------------------------------------------------------------------------------

UpdateHooks with_defaults(const UpdateHooks& given) {
  UpdateHooks hooks = given;
  if (!hooks.install) hooks.install = install_with_packagekit;
  if (!hooks.open_package) hooks.open_package = platform::open_with_desktop;
  if (!hooks.installed_by_package)
    hooks.installed_by_package = [] {
      try {
        for (const auto& owner : platform::packages_owning(platform::executable_path()))
          if (owner == PACKAGE_NAME) return true;
      } catch (const std::exception&) {
      }
      return false;
    };
  if (!hooks.installed_program)
    hooks.installed_program = [] { return platform::package_program(PACKAGE_NAME, PROGRAM_NAME); };
  if (!hooks.architecture) hooks.architecture = platform::dpkg_architecture;
  if (!hooks.start_program)
    hooks.start_program = [](const fs::path& program, const std::vector<std::string>& args) {
      platform::spawn_detached(program, args);
    };
  if (!hooks.exit)
    hooks.exit = [] {
      std::fflush(stdout);
      _exit(0);
    };
  if (!hooks.start_thread)
    hooks.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  if (!hooks.console) hooks.console = util::console_line;
  if (!hooks.package_file) hooks.package_file = store::update_package_file;
  return hooks;
}

// UI thread, once the package is installed: the lock and the bus name go, the installed version starts
// (hidden when this one was started hidden and still is), and this one ends.
void start_installed_version(const UiRef& ui, const UpdateHooks& hooks, const fs::path& program) {
  const bool hidden = ui->started_hidden && ui->started_hidden();
  if (hooks.release_instance) hooks.release_instance();
  try {
    std::vector<std::string> args;
    if (hidden) args.push_back("--silent");
    hooks.start_program(program, args);
  } catch (const std::exception& e) {
    ui->error_box("Update Error", std::string("The update was installed, but the new version could not be "
                                              "started: ") +
                                      e.what() + "\n\nStart Kelo Driftkeep again to use it.");
    ui->update_ui(0, "Update installed; start the program again.", YELLOW);
    ui->reset_buttons();
    return;
  }
  hooks.exit();
}

// Without PackageKit: the desktop's handler for Debian packages, else the command to type.
void hand_to_desktop(const UiRef& ui, const UpdateHooks& hooks, const fs::path& package) {
  if (hooks.open_package(package)) {
    show(ui, 100, "Update opened in your software installer.", BLUE);
    post_reset_buttons(ui);
    return;
  }
  const std::string message =
      "No software installer answered on this system, so the update was not installed. It was downloaded "
      "to:\n\n" +
      package.string() + "\n\nTo install it, run in a terminal:\n\ncd " +
      shell_quote(package.parent_path().string()) + "\nsudo apt install ./" +
      shell_quote(package.filename().string());
  ui->post([ui, message] { ui->info_box("Update Downloaded", message); });
  show(ui, 0, "Update downloaded; install it by hand.", YELLOW);
  post_reset_buttons(ui);
}

}  // namespace

std::string version_check_url() {
  if (const char* value = util::env_value("KELO_UPDATE_URL")) return value;
  return DEFAULT_VERSION_CHECK_URL;
}

std::vector<long long> parse_version(const nlohmann::json& v) {
  auto text = version_text(v);
  if (!text) return {0};
  std::vector<long long> parts;
  std::string_view rest = *text;
  while (true) {
    auto dot = rest.find('.');
    auto piece = parse_piece(rest.substr(0, dot));
    if (!piece) return {0};
    parts.push_back(*piece);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<Offer> decide_offer(std::string_view manifest_body, const std::string& current_version) {
  std::string why;
  std::optional<store::Json> parsed = store::parse_json(manifest_body, &why);
  if (!parsed) throw std::runtime_error("The manifest is not valid JSON: " + why);
  const nlohmann::json manifest = *parsed;
  if (!manifest.is_object()) throw std::runtime_error("The manifest is not a JSON object");

  auto url = text_field(manifest, "url");
  auto sha256 = text_field(manifest, "sha256");
  // A digest that is not 64 hexadecimal digits could never match a download.
  if (!url || !sha256 || !is_sha256_hex(*sha256)) return std::nullopt;

  nlohmann::json version = manifest.contains("version") ? manifest["version"] : nlohmann::json("0");
  if (!(parse_version(current_version) < parse_version(version))) return std::nullopt;
  Offer offer{version_text(version).value_or("0"), *url, *sha256, std::nullopt};
  auto size = manifest.find("size");
  if (size != manifest.end() && size->is_number_unsigned()) offer.size = size->get<std::uint64_t>();
  return offer;
}

std::string plain_size(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  while (value >= 999.95 && unit < 3) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string question_text(const Offer& offer, bool from_source) {
  std::string text = "A new version of Kelo Driftkeep (v" + offer.version + ") is available.\n\n";
  if (offer.size) text += "Download size: " + plain_size(*offer.size) + "\n";
  text +=
      "The new version will be installed with your system's software installer; you may be asked for your "
      "password.\n\n";
  if (from_source)
    text += std::string("This copy of Kelo Driftkeep was built from source. Yes installs the package ") +
            PACKAGE_NAME + ", whose program then starts at logon in its place.\n\n";
  return text + "Would you like to update now?";
}

bool verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::optional<util::Digest> digest;
  try {
    digest.emplace(util::DigestKind::sha256);
  } catch (...) {
    ::close(fd);
    throw;
  }
  bool ok = true;
  std::vector<unsigned char> block(DIGEST_BLOCK);
  while (ok) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = digest->update(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  const std::string sum = digest->finish();
  return util::iequals(util::hex(reinterpret_cast<const unsigned char*>(sum.data()), sum.size()),
                       expected_sha256);
}

PackageFields read_package_fields(int fd) {
  platform::ToolResult answer;
  try {
    // dpkg-deb opens its own descriptor 3, the very file this program wrote and checked.
    answer = platform::run_tool({"dpkg-deb", "-f", "/proc/self/fd/3", "Package", "Version", "Architecture"},
                                std::chrono::seconds(60), fd);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The download cannot be checked: ") + e.what());
  }
  if (answer.status != 0) throw std::runtime_error("The downloaded file is not a Debian package.");
  PackageFields fields;
  std::string rest = answer.out;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t end = rest.find('\n', at);
    if (end == std::string::npos) end = rest.size();
    std::string line = rest.substr(at, end - at);
    at = end + 1;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (name == "Package") fields.package = value;
    if (name == "Version") fields.version = value;
    if (name == "Architecture") fields.architecture = value;
  }
  return fields;
}

void check_package(const PackageFields& fields, const std::string& offered_version, const std::string& arch) {
  if (fields.package != PACKAGE_NAME)
    throw std::runtime_error("The downloaded package is \"" + fields.package + "\", not " + PACKAGE_NAME +
                             ".");
  const std::string upstream = upstream_version(fields.version);
  const auto offered = parse_version(offered_version);
  if (parse_version(upstream) != offered || offered == std::vector<long long>{0})
    throw std::runtime_error("The downloaded package is version " + fields.version + ", not the offered " +
                             offered_version + ".");
  if (fields.architecture != arch)
    throw std::runtime_error(
        "The downloaded package is made for " +
        (fields.architecture.empty() ? std::string("no architecture") : fields.architecture) +
        "; this computer is " + arch + ".");
}

void check_for_updates(const UpdateUi& ui, const UpdateHooks& given, const std::string& url) {
  // No address: the maker has no update server, so there is nothing to ask and nothing to say.
  if (url.empty()) return;
  UpdateHooks hooks = with_defaults(given);
  try {
    std::string body = fetch_manifest(url, hooks.check_time_limit);
    auto offer = decide_offer(body, APP_VERSION);
    if (!offer) return;
    // dpkg is asked here, off the UI thread.
    const bool from_source = !hooks.installed_by_package();
    ui.post([ui, hooks, offer = *offer, from_source] { prompt_update(ui, hooks, offer, from_source); });
  } catch (const std::exception& e) {
    hooks.console("update", std::string("Version check failed: ") + e.what());
  } catch (...) {
    hooks.console("update", "Version check failed: unknown error");
  }
}

void prompt_update(const UpdateUi& ui, const UpdateHooks& given, const Offer& offer, bool from_source) {
  try {
    UpdateHooks hooks = with_defaults(given);
    bool yes = ui.ask_yes_no("Update Available!", question_text(offer, from_source));
    if (!yes) return;
    ui.disable_start_button();
    hooks.start_thread([ui, hooks, offer] { perform_update(ui, hooks, offer); });
  } catch (const std::exception& e) {
    // The start button may already be disabled: hand the controls back as after any failed update.
    report_update_failure(std::make_shared<const UpdateUi>(ui), e.what());
  }
}

void perform_update(const UpdateUi& given_ui, const UpdateHooks& given, const Offer& offer) {
  UiRef ui;
  try {
    ui = std::make_shared<const UpdateUi>(given_ui);
    UpdateHooks hooks = with_defaults(given);
    show(ui, 0, "Downloading new Setup...", BLUE);
    const std::string arch = hooks.architecture();
    PackageFile file(hooks.package_file(plain_version(offer.version), arch));
    download_package(ui, offer.url, file);
    show(ui, 100, "Verifying integrity...", CYAN);
    if (!util::iequals(file.sha256(), offer.sha256)) {
      file.remove();
      post_error_box(ui, "Update Error",
                     "Integrity check failed. The downloaded file was deleted. Please try again or update "
                     "manually.");
      show(ui, 0, "Update failed: integrity check.", RED);
      post_reset_buttons(ui);
      return;
    }
    try {
      check_package(read_package_fields(file.fd()), offer.version, arch);
    } catch (const std::exception&) {
      file.remove();
      throw;
    }

    show(ui, 0, "⏳ Installing Update...", YELLOW);
    InstallOutcome outcome =
        hooks.install(file.path(), [ui](int pct) { show(ui, pct, "⏳ Installing Update...", YELLOW); });
    switch (outcome.kind) {
      case InstallOutcome::Kind::installed: {
        file.remove();
        std::optional<fs::path> program = hooks.installed_program();
        if (!program)
          throw std::runtime_error(
              std::string("The update was installed, but the package's program was not "
                          "found. Start Kelo Driftkeep from the menu to use it."));
        show(ui, 100, "Update installed. Restarting...", BLUE);
        ui->post([ui, hooks, program = *program] { start_installed_version(ui, hooks, program); });
        return;
      }
      case InstallOutcome::Kind::no_installer:
        file.keep();
        hand_to_desktop(ui, hooks, file.path());
        return;
      case InstallOutcome::Kind::cancelled:
      case InstallOutcome::Kind::failed:
        // The offer comes again at the next start, with a fresh download.
        file.remove();
        report_update_failure(ui, outcome.reason);
        return;
    }
  } catch (const std::exception& e) {
    if (ui) report_update_failure(ui, e.what());
  } catch (...) {
    if (ui) report_update_failure(ui, "unknown error");
  }
}

}  // namespace kelo::update
