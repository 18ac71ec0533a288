// The self-updater: version check, the question, the verified download and the hand-over to the installer.
#include "update/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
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
#include "platform/platform.h"
#include "platform/version.h"
#include "store/store.h"
#include "util/console.h"
#include "util/env.h"
#include "util/file.h"
#include "util/text.h"

namespace kelo::update {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The maker's server; a build may name another with -DKELO_UPDATE_URL=...
#ifdef KELO_DEFAULT_UPDATE_URL
constexpr const char* DEFAULT_VERSION_CHECK_URL = KELO_DEFAULT_UPDATE_URL;
#else
constexpr const char* DEFAULT_VERSION_CHECK_URL =
    "https://updates.kelo-driftkeep.example/updates/version.json";
#endif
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

// ---- the installer file ----------------------------------------------------------------------------------

// The installer being written: replaced from scratch, owner-only, and not inherited by programs that other
// threads start meanwhile (an open writer would make exec fail with "Text file busy").
class InstallerFile {
 public:
  explicit InstallerFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("Could not open ");
  }
  ~InstallerFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;

  void write(const char* data, std::size_t size) {
    if (!util::write_all(fd_, std::string_view(data, size))) fail("Could not write ");
  }

  void close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("Could not write ");
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(what + path_.string() + ": " + std::strerror(errno));
  }
  fs::path path_;
  int fd_ = -1;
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
  Download(UiRef ui, InstallerFile& file) : ui_(std::move(ui)), file_(file) {}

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
      // An error page or a redirect: its body is not the installer.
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
  InstallerFile& file_;
  int status_ = 0;
  std::vector<net::Header> headers_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::string pending_;
  std::exception_ptr failure_;
  bool stopped_for_status_ = false;
};

// The installer from `url` into `path`, closed.
void download_installer(const UiRef& ui, std::string url, const fs::path& path) {
  InstallerFile file(path);
  Download download(ui, file);
  int hops = 0;
  while (true) {
    download.reset_for_next_hop();
    // No time limit: an installer may take long on a slow line.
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
  file.close();
}

// ---- defaults --------------------------------------------------------------------------------------------

UpdateHooks with_defaults(const UpdateHooks& given) {
  UpdateHooks hooks = given;
  if (!hooks.sleep) hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!hooks.spawn) hooks.spawn = [](const fs::path& program) { platform::spawn_detached(program); };
  if (!hooks.exit)
    hooks.exit = [] {
      std::fflush(stdout);
      _exit(0);
    };
  if (!hooks.start_thread)
    hooks.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  if (!hooks.console) hooks.console = util::console_line;
  return hooks;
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
  return Offer{version_text(version).value_or("0"), *url, *sha256};
}

bool verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256) {
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> block(DIGEST_BLOCK);
  while (ok) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) return false;
  return util::iequals(util::hex(digest, digest_size), expected_sha256);
}

void check_for_updates(const UpdateUi& ui, const UpdateHooks& given, const std::string& url) {
  UpdateHooks hooks = with_defaults(given);
  try {
    std::string body = fetch_manifest(url, hooks.check_time_limit);
    auto offer = decide_offer(body, APP_VERSION);
    if (!offer) return;
    ui.post(
        [ui, hooks, offer = *offer] { prompt_update(ui, hooks, offer.version, offer.url, offer.sha256); });
  } catch (const std::exception& e) {
    hooks.console("update", std::string("Version check failed: ") + e.what());
  } catch (...) {
    hooks.console("update", "Version check failed: unknown error");
  }
}

void prompt_update(const UpdateUi& ui, const UpdateHooks& given, const std::string& server_version,
                   const std::string& download_url, const std::string& expected_checksum) {
  try {
    UpdateHooks hooks = with_defaults(given);
    bool yes = ui.ask_yes_no("Update Available!", "A new version of Kelo Driftkeep (v" + server_version +
                                                      ") is available.\n\nWould you like to update now?");
    if (!yes) return;
    ui.disable_start_button();
    hooks.start_thread([ui, hooks, download_url, expected_checksum] {
      perform_update(ui, hooks, download_url, expected_checksum);
    });
  } catch (const std::exception& e) {
    // The start button may already be disabled: hand the controls back as after any failed update.
    report_update_failure(std::make_shared<const UpdateUi>(ui), e.what());
  }
}

void perform_update(const UpdateUi& given_ui, const UpdateHooks& given, const std::string& download_url,
                    const std::string& expected_checksum) {
  UiRef ui;
  try {
    ui = std::make_shared<const UpdateUi>(given_ui);
    UpdateHooks hooks = with_defaults(given);
    show(ui, 0, "Downloading new Setup...", BLUE);
    const fs::path installer = hooks.installer.empty() ? store::installer_file() : hooks.installer;
    download_installer(ui, download_url, installer);
    show(ui, 100, "Verifying integrity...", CYAN);
    if (!verify_checksum(installer, expected_checksum)) {
      std::error_code ignored;
      fs::remove(installer, ignored);
      post_error_box(ui, "Update Error",
                     "Integrity check failed. The downloaded file was deleted. Please try again or update "
                     "manually.");
      show(ui, 0, "Update failed: integrity check.", RED);
      post_reset_buttons(ui);
      return;
    }
    show(ui, 100, "⏳ Installing Update...", YELLOW);
    hooks.sleep(2000ms);
    fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace);
    hooks.spawn(installer);
    hooks.exit();
  } catch (const std::exception& e) {
    if (ui) report_update_failure(ui, e.what());
  } catch (...) {
    if (ui) report_update_failure(ui, "unknown error");
  }
}

}  // namespace kelo::update
