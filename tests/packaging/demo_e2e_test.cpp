// The demo from end to end, headless: ./scripts/demo with this build's programs on a private X server, a
// browser stand-in that presses Allow or Deny on the stand-in's consent page, a folder typed into the window
// and Force Sync Now clicked; the stand-in's tree page then lists every file. When the program ends, the
// stand-in is stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>

#include <ctime>
#include <regex>

#include "desktop_session.h"
#include "platform/version.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::Blob;
using kelo::testing::Child;
using kelo::testing::Image;
using kelo::testing::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string MAIN_TITLE = std::string("Kelo Driftkeep Pro (v") + kelo::APP_VERSION + ")";
// The window's own colours: primary and Disconnect buttons, the enabled start button, Browse, the field.
constexpr std::uint32_t BLUE = 0x0d6efd, RED = 0xdc3545, GREEN = 0x198754, GREY = 0x6c757d, FIELD = 0xf8f9fa;

std::string md5_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// Sets a file's modification time to noon of a local date.
void set_mtime(const fs::path& path, int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A button: wider than high, in one flat colour.
std::optional<Blob> button_of(const Image& image, std::uint32_t colour) {
  for (const auto& blob : kelo::testing::blobs_of(image, colour))
    if (blob.width > 2 * blob.height && blob.height >= 12) return blob;
  return std::nullopt;
}

// Pixels of red text on white: "#dc3545" and its blends with the background.
std::size_t reddish_pixels(const Image& image) {
  std::size_t n = 0;
  for (std::uint32_t p : image.pixels) {
    int r = static_cast<int>(p >> 16), g = static_cast<int>((p >> 8) & 255), b = static_cast<int>(p & 255);
    if (r > 150 && r - g > 80 && r - b > 70) ++n;
  }
  return n;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_folder());
    fs::create_directories(home());
    fs::create_directories(folder());
    // A settings file of the demo's own, without a folder: the folder is typed into the window later, so
    // no automatic run at start-up can do what Force Sync Now is to do.
    kelo::testing::write_file(app_folder() / "kelo_settings.json",
                              R"({"folder_path": "", "sync_interval": 3600})");
  }
  void TearDown() override {
    if (HasFailure()) {
      kelo::testing::save_screenshot(
          x.display(),
          std::string("demo_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::cout << "demo output:\n"
                << output() << "\nstand-in log:\n"
                << read(dir / "demo/google-fake.log") << "\n";
    }
    if (program > 0 && demo && !demo->status()) ::kill(program, SIGKILL);
  }

  fs::path home() const { return dir / "home"; }
  fs::path folder() const { return dir / "folder"; }
  fs::path app_folder() const { return dir / "demo/appdata/Kelo_Driftkeep"; }
  std::string output() const { return read(dir / "demo.txt"); }
  static std::string read(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? kelo::testing::read_file(path) : std::string();
  }

  // Starts the demo; the browser stand-in will press `button`. Waits for the stand-in and the window.
  void start(const std::string& button) {
    demo = std::make_unique<Child>(
        std::vector<std::string>{std::string(KELO_SOURCE_DIR) + "/scripts/demo", "--no-build", "--build-dir",
                                 KELO_BINARY_DIR, "--demo-dir", (dir / "demo").string()},
        kelo::testing::Environment{
            {"DISPLAY", x.display()},
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"BROWSER", std::string(KELO_SOURCE_DIR) + "/tests/packaging/consent_browser.sh"},
            {"KELO_TEST_CONSENT_BUTTON", button},
            {"KELO_TEST_BROWSER_LOG", (dir / "browser.html").string()},
            // No bus: neither a tray nor a keyring of the caller's session is touched.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"APPDATA", std::nullopt},
            {"KELO_RESOURCE_DIR", std::nullopt},
            {"KELO_DRIVE_API_ROOT", std::nullopt},
            {"KELO_UPDATE_URL", std::nullopt},
            {"KELO_TRAY_WAIT_MS", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XAUTHORITY", std::nullopt}},
        dir / "demo.txt");
    std::smatch m;
    std::regex started(R"(Google stand-in at (http://127\.0\.0\.1:[0-9]+)/[\s\S]*running \(pid ([0-9]+)\))");
    ASSERT_TRUE(kelo::testing::wait_for(
        [&] {
          std::string text = output();
          return demo->status() || std::regex_search(text, started);
        },
        20s));
    ASSERT_FALSE(demo->status()) << "the demo ended";
    std::string text = output();
    ASSERT_TRUE(std::regex_search(text, m, started));
    base = m[1].str();
    program = std::stoi(m[2].str());

    screen = std::make_unique<kelo::testing::XScreen>(x.display());
    ASSERT_TRUE(
        kelo::testing::wait_for([&] { return demo->status() || (window = screen->find(MAIN_TITLE)); }, 20s));
    ASSERT_TRUE(window) << "no main window";
  }

  Image image() { return screen->grab(*window); }
  // Waits for a button of `colour` to be drawn.
  void wait_button(std::uint32_t colour, const char* what) {
    ASSERT_TRUE(
        kelo::testing::wait_for([&] { return (button = button_of(image(), colour)).has_value(); }, 20s))
        << "no " << what << " button";
  }
  void click_button(std::uint32_t colour, const char* what) {
    ASSERT_NO_FATAL_FAILURE(wait_button(colour, what));
    screen->click(*window, button->centre_x(), button->centre_y());
  }
  // Clicks into the folder field (left of Browse, on its line) and types `text`.
  void type_folder(const std::string& text) {
    Image shot = image();
    auto browse = button_of(shot, GREY);
    ASSERT_TRUE(browse) << "no Browse button";
    std::optional<Blob> field;
    for (const auto& blob : kelo::testing::blobs_of(shot, FIELD)) {
      if (!field && blob.x + blob.width <= browse->x && blob.y <= browse->centre_y() &&
          blob.y + blob.height > browse->centre_y())
        field = blob;
    }
    ASSERT_TRUE(field) << "no folder field";
    screen->click(*window, field->centre_x(), field->centre_y(), /*stay=*/true);
    screen->type(text);
  }
  std::string tree_page() {
    auto port = std::stoi(base.substr(base.rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    auto res = client.Get("/");
    return res && res->status == 200 ? res->body : std::string();
  }

  TempDir dir;
  kelo::testing::PrivateX x;
  std::unique_ptr<kelo::testing::XScreen> screen;
  std::unique_ptr<Child> demo;
  std::string base;
  pid_t program = 0;
  std::optional<unsigned long> window;
  std::optional<Blob> button;  // the last one waited for
};

TEST_F(Demo, AllowThenForceSyncNowPutsEveryFileOnTheTreePageAndEndingTheProgramStopsTheStandIn) {
  struct File {
    std::string name, content, shown;
    int year, month, day;
  };
  const std::vector<File> files = {
      {"report.txt", "Quarterly figures\n", "report.txt", 2026, 3, 5},
      {"notes & plans.txt", "Bread, milk\n", "notes &amp; plans.txt", 2026, 4, 17},
      {"Prüfung.txt", "äöü\n", "Prüfung.txt", 2026, 4, 17},
      {"recording.bin", std::string(6 * 1024 * 1024, 'r'), "recording.bin", 2026, 3, 5},  // two upload chunks
  };
  for (const auto& f : files) {
    kelo::testing::write_file(folder() / f.name, f.content);
    ASSERT_NO_FATAL_FAILURE(set_mtime(folder() / f.name, f.year, f.month, f.day));
  }
  ASSERT_NO_FATAL_FAILURE(start("allow"));
  EXPECT_THAT(tree_page(), HasSubstr("Nothing has been backed up yet."));

  ASSERT_NO_FATAL_FAILURE(click_button(BLUE, "Connect Google Drive"));
  ASSERT_TRUE(kelo::testing::wait_for([&] { return fs::exists(app_folder() / "token.json"); }, 20s))
      << "no sign-in; browser saw: " << read(dir / "browser.html");
  // The program answers the browser while another of its threads keeps the token, so the page may still
  // be on its way (the browser stand-in writes it once it has it all).
  kelo::testing::wait_for([&] { return read(dir / "browser.html").find("</html>") != std::string::npos; },
                          10s);
  EXPECT_THAT(read(dir / "browser.html"), HasSubstr("<h1>Connected</h1>"));
  ASSERT_TRUE(kelo::testing::wait_for([&] { return button_of(image(), RED).has_value(); }, 10s))
      << "no Disconnect button";

  ASSERT_NO_FATAL_FAILURE(type_folder(folder().string()));
  ASSERT_NO_FATAL_FAILURE(click_button(GREEN, "Force Sync Now"));
  std::string page;
  bool listed = kelo::testing::wait_for(
      [&] {
        page = tree_page();
        for (const auto& f : files)
          if (page.find(f.shown) == std::string::npos) return false;
        return true;
      },
      30s);
  ASSERT_TRUE(listed) << page;
  EXPECT_THAT(page, HasSubstr("Kelo_Driftkeep_Backups/"));
  for (const char* dated : {"March 2026/", "05.03.2026/", "April 2026/", "17.04.2026/"})
    EXPECT_THAT(page, HasSubstr(dated));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_THAT(page, HasSubstr("<td>" + std::to_string(f.content.size()) + " bytes"));
    EXPECT_THAT(page, HasSubstr("<code>" + md5_hex(f.content) + "</code>"));
  }
  EXPECT_THAT(page, HasSubstr("4 files,"));

  // The logon entry went to the demo's folder, not the user's.
  EXPECT_TRUE(fs::exists(dir / "demo/config/autostart/Kelo_Driftkeep_Backup.desktop"));
  EXPECT_FALSE(fs::exists(home() / ".config/autostart"));

  // The program ends; the demo stops the stand-in and ends with it.
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  auto status = demo->wait_exit(15s);
  ASSERT_TRUE(status) << "the demo did not end with the program";
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_THAT(read(dir / "demo/google-fake.log"), HasSubstr("kelo-google-fake stopped"));
  EXPECT_EQ(tree_page(), "");
}

TEST_F(Demo, DenyEndsTheSignInWithTheProgramsErrorMessage) {
  ASSERT_NO_FATAL_FAILURE(start("deny"));
  ASSERT_NO_FATAL_FAILURE(wait_button(BLUE, "Connect Google Drive"));
  std::size_t red_before = reddish_pixels(image());
  screen->click(*window, button->centre_x(), button->centre_y());
  ASSERT_TRUE(kelo::testing::wait_for([&] { return !read(dir / "browser.html").empty(); }, 20s));
  EXPECT_THAT(read(dir / "browser.html"), HasSubstr("<h1>Sign-in failed</h1>"));
  // "Connection Error: ..." in red on the status line; the account stays unconnected.
  EXPECT_TRUE(kelo::testing::wait_for([&] { return reddish_pixels(image()) > red_before + 300; }, 10s))
      << red_before << " red pixels before";
  EXPECT_TRUE(button_of(image(), BLUE).has_value());
  EXPECT_FALSE(fs::exists(app_folder() / "token.json"));
  EXPECT_FALSE(demo->status());
}

}  // namespace
