// Installing: `cmake --install` into a temporary DESTDIR lays the program out the way desktops and Debian
// expect, the installed program finds its logo and icon in share/kelo-driftkeep, and `cpack -G DEB` gives a
// package with those files that depends on the Debian packages of every library the program loads.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "desktop_session.h"
#include "packaging_support.h"
#include "platform/version.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kelo::testing::look_at_program;
using kelo::testing::TempDir;
using kelo::testing::WindowFindings;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Env = kelo::testing::Environment;

const std::vector<int> ICON_SIZES = {16, 32, 48, 256};

int run(const std::vector<std::string>& argv, const Env& env, std::string* output = nullptr) {
  return kelo::testing::run_tool(argv, env, output);
}

std::map<std::string, std::string> desktop_entry(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(kelo::testing::read_file(path));
  std::string line, group;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') group = line;
    auto eq = line.find('=');
    if (group == "[Desktop Entry]" && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Width and height from a PNG's IHDR chunk; {0, 0} when the file is not a PNG.
std::pair<int, int> png_size(const fs::path& path) {
  std::string bytes = kelo::testing::read_file(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](std::size_t at) {
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// The installed tree, made once for the whole suite.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dest_ = new TempDir;
    std::string output;
    install_status_ = run({CMAKE_COMMAND, "--install", KELO_BINARY_DIR, "--prefix", "/usr"},
                          {{"DESTDIR", dest_->path().string()}}, &output);
    install_output_ = new std::string(output);
  }
  static void TearDownTestSuite() {
    delete dest_;
    delete install_output_;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << *install_output_; }
  static fs::path usr() { return dest_->path() / "usr"; }

  static TempDir* dest_;
  static int install_status_;
  static std::string* install_output_;
};
TempDir* Installed::dest_ = nullptr;
int Installed::install_status_ = -1;
std::string* Installed::install_output_ = nullptr;

TEST_F(Installed, LaysOutTheProgramItsAssetsTheDesktopEntryAndTheIcons) {
  struct stat st {};
  ASSERT_EQ(stat((usr() / "bin/kelo-driftkeep").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXOTH) << "the program must be executable by every user";

  const fs::path share = usr() / "share/kelo-driftkeep";
  for (const char* asset : {"logo.png", "app_icon.ico"}) {
    SCOPED_TRACE(asset);
    ASSERT_TRUE(fs::exists(share / asset));
    EXPECT_EQ(kelo::testing::read_file(share / asset),
              kelo::testing::read_file(fs::path(KELO_SOURCE_DIR) / "assets" / asset));
  }
  // A client file is installed only when the build was given one.
  EXPECT_EQ(fs::exists(share / "credentials.json"), !std::string(KELO_CREDENTIALS_JSON_GIVEN).empty());

  auto entry = desktop_entry(usr() / "share/applications/kelo-driftkeep.desktop");
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "Kelo Driftkeep");
  EXPECT_FALSE(entry["Comment"].empty());
  EXPECT_EQ(entry["Exec"], "kelo-driftkeep");
  EXPECT_EQ(entry["Icon"], "kelo-driftkeep");
  EXPECT_EQ(entry["Categories"], "Utility;Archiving;");
  EXPECT_EQ(entry["Terminal"], "false");
  EXPECT_EQ(entry["StartupWMClass"], "Kelo-driftkeep");

  for (int size : ICON_SIZES) {
    SCOPED_TRACE(size);
    const std::string dim = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(usr() / "share/icons/hicolor" / dim / "apps/kelo-driftkeep.png"),
              std::make_pair(size, size));
  }

  // What a Debian system expects of every package, and the README the program's messages point to; the
  // changelog and the manual page as gzip -9n makes them (no name, no time stamp).
  const fs::path doc = usr() / "share/doc/kelo-driftkeep";
  EXPECT_EQ(kelo::testing::read_file(doc / "copyright"),
            kelo::testing::read_file(fs::path(KELO_SOURCE_DIR) / "packaging/copyright"));
  EXPECT_EQ(kelo::testing::read_file(doc / "README.md"),
            kelo::testing::read_file(fs::path(KELO_SOURCE_DIR) / "README.md"));
  for (const fs::path& gz : {doc / "changelog.Debian.gz", usr() / "share/man/man1/kelo-driftkeep.1.gz"}) {
    SCOPED_TRACE(gz);
    const std::string bytes = kelo::testing::read_file(gz);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes.substr(3, 5), std::string(5, '\0')) << "a name or a time stamp in the gzip header";
  }
  std::string changelog;
  ASSERT_EQ(run({"gzip", "-dc", (doc / "changelog.Debian.gz").string()}, {}, &changelog), 0) << changelog;
  EXPECT_EQ(changelog.substr(0, changelog.find('\n')),
            std::string("kelo-driftkeep (") + kelo::APP_VERSION + "-1) stable; urgency=medium");
  std::string manual;
  ASSERT_EQ(run({"gzip", "-dc", (usr() / "share/man/man1/kelo-driftkeep.1.gz").string()}, {}, &manual), 0);
  EXPECT_THAT(manual, HasSubstr(std::string("\"kelo-driftkeep ") + kelo::APP_VERSION + "\""));
  // It says what the command line and the logon entry do, and names the paths of the prefix installed into.
  for (const std::string& said :
       {std::string(".B \\-\\-help"), std::string(".B \\-\\-version"),
        std::string("Kelo Driftkeep ") + kelo::APP_VERSION, std::string(".B Hidden=true"),
        std::string("/usr/share/kelo\\-driftkeep/credentials.json"),
        std::string("/usr/share/doc/kelo\\-driftkeep/README.md")})
    EXPECT_THAT(manual, HasSubstr(said));
  EXPECT_THAT(manual, ::testing::Not(HasSubstr("/usr/local")));
}

// The manual page of an install into another prefix names that prefix's paths.
TEST(ManualPage, NamesThePathsOfThePrefixInstalledInto) {
  TempDir dest;
  std::string output;
  ASSERT_EQ(run({CMAKE_COMMAND, "--install", KELO_BINARY_DIR, "--prefix", "/opt/kelo", "--component",
                 "kelo_resources"},
                {{"DESTDIR", dest.path().string()}}, &output),
            0)
      << output;
  std::string manual;
  ASSERT_EQ(
      run({"gzip", "-dc", (dest / "opt/kelo/share/man/man1/kelo-driftkeep.1.gz").string()}, {}, &manual), 0)
      << manual;
  EXPECT_THAT(manual, HasSubstr("/opt/kelo/share/kelo\\-driftkeep/credentials.json"));
  EXPECT_THAT(manual, HasSubstr("/opt/kelo/share/doc/kelo\\-driftkeep/README.md"));
  EXPECT_THAT(manual, ::testing::Not(HasSubstr("/usr/share")));
}

// ./scripts/setup installs what building and running need and nothing of the test suite's; with --tests
// (as ./scripts/test runs it) the test tools come too. Stand-ins for dpkg-query (nothing is installed),
// apt-get and sudo record what would be installed.
TEST(Setup, InstallsNoTestToolUnlessAskedForTheTests) {
  const std::vector<std::string> test_tools = {
      "googletest",    "libgtest-dev", "libgmock-dev",       "xvfb",    "xdotool", "imagemagick", "openbox",
      "gnome-keyring", "lintian",      "desktop-file-utils", "x11-apps"};
  const std::vector<std::string> build_needs = {
      "build-essential",        "cmake",   "tk8.6-dev", "libcurl4-openssl-dev", "libsecret-1-dev",
      "fonts-noto-color-emoji", "dpkg-dev"};
  for (const bool tests : {false, true}) {
    SCOPED_TRACE(tests ? "--tests" : "no arguments");
    TempDir bin;
    kelo::testing::write_file(bin / "dpkg-query", "#!/bin/sh\nexit 1\n");
    kelo::testing::write_file(bin / "apt-get", "#!/bin/sh\necho \"apt-get $*\" >> \"$SETUP_LOG\"\n");
    kelo::testing::write_file(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    for (const char* tool : {"dpkg-query", "apt-get", "sudo"})
      fs::permissions(bin / tool, fs::perms::owner_all);
    std::vector<std::string> argv = {std::string(KELO_SOURCE_DIR) + "/scripts/setup"};
    if (tests) argv.push_back("--tests");
    std::string output;
    ASSERT_EQ(
        run(argv, {{"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"SETUP_LOG", (bin / "log").string()}},
            &output),
        0)
        << output;
    // One line says what comes, before apt-get's own output.
    EXPECT_THAT(output, ::testing::StartsWith("Installing "));
    EXPECT_THAT(output,
                HasSubstr(tests ? " Debian packages for building, running and testing Kelo Driftkeep: "
                                : " Debian packages for building and running Kelo Driftkeep: "));
    const std::string log = kelo::testing::read_file(bin / "log");
    std::string install_line;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" install ") != std::string::npos) install_line = line + " ";
    ASSERT_FALSE(install_line.empty()) << log;
    EXPECT_THAT(log, HasSubstr(" update"));
    for (const auto& package : build_needs) EXPECT_THAT(install_line, HasSubstr(" " + package + " "));
    for (const auto& package : test_tools) {
      if (tests)
        EXPECT_THAT(install_line, HasSubstr(" " + package + " "));
      else
        EXPECT_THAT(install_line, ::testing::Not(HasSubstr(" " + package + " ")));
    }
  }
}

TEST_F(Installed, TheInstalledProgramFindsItsLogoAndIconInShare) {
  TempDir home;
  WindowFindings found = look_at_program(usr() / "bin/kelo-driftkeep", home.path(), "as_installed");
  ASSERT_TRUE(found.drawn) << "the window was not drawn; program output:\n" << found.output;
  EXPECT_TRUE(found.logo) << "no logo in the window";
  std::set<std::pair<unsigned long, unsigned long>> expected;
  for (int size : ICON_SIZES) expected.insert({size, size});
  EXPECT_EQ(found.icon_sizes, expected) << "_NET_WM_ICON of the main window";
  EXPECT_TRUE(found.icon_has_blue);
  // The desktop matches the window with its menu entry by this class.
  EXPECT_EQ(found.wm_class, "kelo-driftkeep/Kelo-driftkeep");
}

// The same program with the two assets taken out of share/kelo-driftkeep shows neither: what the test
// above saw came from there.
TEST_F(Installed, WithoutTheInstalledAssetsNeitherLogoNorIconAppears) {
  TempDir copy;
  fs::copy(usr(), copy / "usr", fs::copy_options::recursive);
  fs::remove(copy / "usr/share/kelo-driftkeep/logo.png");
  fs::remove(copy / "usr/share/kelo-driftkeep/app_icon.ico");
  TempDir home;
  WindowFindings found = look_at_program(copy / "usr/bin/kelo-driftkeep", home.path(), "without_assets");
  ASSERT_TRUE(found.drawn) << "the window was not drawn; program output:\n" << found.output;
  EXPECT_FALSE(found.logo);
  EXPECT_TRUE(found.icon_sizes.empty());
}

// The Debian package that holds a library, or "" when none does. dpkg knows each file under the path its
// package shipped it with; with /lib merged into /usr/lib that may be either spelling, and the name may be
// the link's or its target's. A failing dpkg-query fails the test with its own words.
std::string package_of(const fs::path& library) {
  std::vector<fs::path> candidates;
  for (const fs::path& name : {library.filename(), fs::canonical(library).filename()}) {
    for (const fs::path& dir : {library.parent_path(), fs::canonical(library.parent_path())}) {
      candidates.push_back(dir / name);
      const std::string text = dir.string();
      candidates.push_back(text.rfind("/usr/", 0) == 0 ? fs::path(text.substr(4)) / name
                                                       : "/usr" / dir.relative_path() / name);
    }
  }
  for (const auto& candidate : candidates) {
    std::optional<std::string> owner = kelo::testing::package_owning(candidate);
    if (!owner) return {};
    if (!owner->empty()) return *owner;
  }
  return {};
}

// The packages of the libraries the program names itself (its NEEDED entries), as ldd resolves them.
std::set<std::string> packages_of_direct_libraries(const fs::path& exe) {
  std::string dynamic, ldd;
  EXPECT_EQ(run({"readelf", "-d", exe.string()}, {}, &dynamic), 0) << dynamic;
  EXPECT_EQ(run({"ldd", exe.string()}, {}, &ldd), 0) << ldd;
  std::map<std::string, std::string> resolved;
  std::regex line(R"((\S+) => (/\S+) \()");
  for (std::sregex_iterator it(ldd.begin(), ldd.end(), line), end; it != end; ++it)
    resolved[(*it)[1]] = (*it)[2];
  // The dynamic loader, when named (the static C++ runtime asks it for _dl_find_object), is shown by its
  // path alone.
  std::regex loader(R"(\s(/\S*/(ld-linux[^/\s]*)) \()");
  for (std::sregex_iterator it(ldd.begin(), ldd.end(), loader), end; it != end; ++it)
    resolved[(*it)[2]] = (*it)[1];
  std::set<std::string> packages;
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it) {
    auto path = resolved.find((*it)[1].str());
    if (path == resolved.end()) {
      ADD_FAILURE() << (*it)[1].str() << " is not resolved by ldd:\n" << ldd;
      continue;
    }
    std::string package = package_of(path->second);
    if (::testing::Test::HasFailure()) break;  // dpkg-query failed: said once, with its words
    if (package.empty())
      ADD_FAILURE() << path->second << " belongs to no Debian package";
    else
      packages.insert(package);
  }
  if (!::testing::Test::HasFailure()) {
    EXPECT_FALSE(packages.empty()) << dynamic;
  }
  return packages;
}

std::set<std::string> names_in_relation(const std::string& field) {
  std::set<std::string> names;
  std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9.+-]+))");
  for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

TEST(DebianPackage, HoldsTheInstalledFilesAndDependsOnEveryLibraryItLoads) {
  TempDir out;
  std::string output;
  ASSERT_EQ(run({CPACK_COMMAND, "-G", "DEB", "--config", std::string(KELO_BINARY_DIR) + "/CPackConfig.cmake",
                 "-B", out.path().string()},
                {}, &output),
            0)
      << output;
  std::vector<fs::path> debs;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  ASSERT_EQ(debs.size(), 1u) << output;
  EXPECT_THAT(debs[0].filename().string(),
              HasSubstr(std::string("kelo-driftkeep_") + kelo::APP_VERSION + "-1_"));
  // The version the program compares with the update server's is the one its package carries.
  std::string version;
  ASSERT_EQ(run({"dpkg-deb", "-f", debs[0].string(), "Version"}, {}, &version), 0) << version;
  EXPECT_EQ(version, std::string(kelo::APP_VERSION) + "-1\n");

  std::string listing;
  ASSERT_EQ(run({"dpkg-deb", "-c", debs[0].string()}, {}, &listing), 0) << listing;
  for (const std::string file :
       {"./usr/bin/kelo-driftkeep", "./usr/share/kelo-driftkeep/logo.png",
        "./usr/share/kelo-driftkeep/app_icon.ico", "./usr/share/applications/kelo-driftkeep.desktop",
        "./usr/share/icons/hicolor/16x16/apps/kelo-driftkeep.png",
        "./usr/share/icons/hicolor/256x256/apps/kelo-driftkeep.png",
        "./usr/share/doc/kelo-driftkeep/copyright", "./usr/share/doc/kelo-driftkeep/changelog.Debian.gz",
        "./usr/share/man/man1/kelo-driftkeep.1.gz"}) {
    EXPECT_THAT(listing, HasSubstr(" " + file + "\n"));
  }
  EXPECT_THAT(listing, HasSubstr("-rwxr-xr-x root/root"));

  std::string depends, recommends;
  ASSERT_EQ(run({"dpkg-deb", "-f", debs[0].string(), "Depends"}, {}, &depends), 0) << depends;
  ASSERT_EQ(run({"dpkg-deb", "-f", debs[0].string(), "Recommends"}, {}, &recommends), 0) << recommends;
  std::set<std::string> declared = names_in_relation(depends);
  for (const auto& package : packages_of_direct_libraries(fs::path(KELO_BINARY_DIR) / "kelo-driftkeep")) {
    EXPECT_TRUE(declared.count(package)) << package << " is missing from Depends: " << depends;
    // The sign-in's listener is the program's own; cpp-httplib serves only the tests' stand-ins.
    EXPECT_NE(package.rfind("libcpp-httplib", 0), 0u) << "the program links " << package;
  }
  for (const auto& package : declared)
    EXPECT_NE(package.rfind("libcpp-httplib", 0), 0u) << package << " is in Depends: " << depends;
  // Loaded at run time, so not among the linked libraries.
  for (const char* loaded : {"libcurl4", "libssl3", "libsecret-1-0"})
    EXPECT_TRUE(declared.count(loaded)) << loaded << " is missing from Depends: " << depends;
  for (const char* wanted : {"xdg-utils", "fonts-dejavu-core", "fonts-noto-color-emoji"})
    EXPECT_TRUE(names_in_relation(recommends).count(wanted))
        << wanted << " is not recommended: " << recommends;
  // The GNOME tray extension comes first among the notification-area hosts, so that apt picks it when the
  // machine has none of them.
  EXPECT_THAT(recommends, HasSubstr(", gnome-shell-extension-appindicator | plasma-workspace"));

  // Every line of the long description fits Debian's 80 columns.
  std::string description;
  ASSERT_EQ(run({"dpkg-deb", "-f", debs[0].string(), "Description"}, {}, &description), 0) << description;
  std::istringstream lines(description);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// -DKELO_CREDENTIALS_JSON=path puts the client file into share/kelo-driftkeep; a path that names no file
// stops the configuration with a message.
TEST(CredentialsOption, InstallsTheGivenFileOrRefusesAMissingOne) {
  struct Case {
    const char* name;
    bool file_exists;
  };
  for (const Case c : {Case{"given", true}, Case{"missing", false}}) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    const fs::path client = tree / "my client.json";
    const std::string content = R"({"installed": {"client_id": "x.apps.googleusercontent.com"}})";
    if (c.file_exists) kelo::testing::write_file(client, content);
    std::string output;
    int configured =
        run({CMAKE_COMMAND, "-S", KELO_SOURCE_DIR, "-B", (tree / "build").string(), "-DKELO_BUILD_TESTS=OFF",
             "-DKELO_BUILD_BENCH=OFF", "-DKELO_CREDENTIALS_JSON=" + client.string()},
            {}, &output);
    if (!c.file_exists) {
      EXPECT_NE(configured, 0);
      EXPECT_THAT(output, HasSubstr("KELO_CREDENTIALS_JSON: no such file"));
      continue;
    }
    ASSERT_EQ(configured, 0) << output;
    ASSERT_EQ(run({CMAKE_COMMAND, "--install", (tree / "build").string(), "--prefix", "/usr", "--component",
                   "kelo_credentials"},
                  {{"DESTDIR", (tree / "dest").string()}}, &output),
              0)
        << output;
    const fs::path installed = tree / "dest/usr/share/kelo-driftkeep/credentials.json";
    ASSERT_TRUE(fs::exists(installed)) << output;
    EXPECT_EQ(kelo::testing::read_file(installed), content);
    EXPECT_EQ(
        fs::status(installed).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

// -DKELO_UPDATE_URL must be an http(s) address (README's test builds with a good one and sees it used).
TEST(UpdateUrlOption, RefusesWhatIsNotAnHttpAddress) {
  TempDir tree;
  std::string output;
  EXPECT_NE(run({CMAKE_COMMAND, "-S", KELO_SOURCE_DIR, "-B", (tree / "build").string(),
                 "-DKELO_BUILD_TESTS=OFF", "-DKELO_UPDATE_URL=updates.example.org/version.json"},
                {}, &output),
            0);
  EXPECT_THAT(output, HasSubstr("KELO_UPDATE_URL: not an http(s) address"));
}

// While dpkg is busy, dpkg-query complains on its error stream (or fails outright); neither may be taken
// for the name of a package. A stand-in dpkg-query on PATH plays each answer.
TEST(DpkgQuery, ComplaintsAreReportedNeverTakenForAnOwner) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> owner;
    const char* failure;  // part of the test failure it must cause, or "" for none
  };
  const Case cases[] = {
      {"warning beside the answer",
       "echo \"dpkg-query: warning: files list file for package 'libx1' missing\" >&2\n"
       "echo 'libfoo1:amd64: /usr/lib/libfoo.so.1'",
       "libfoo1", ""},
      {"owned by none", "echo 'dpkg-query: no path found matching pattern /usr/lib/libfoo.so.1' >&2\nexit 1",
       "", ""},
      {"database busy",
       "echo \"dpkg-query: error: parsing file '/var/lib/dpkg/updates/0003' near line 0\" >&2\nexit 2",
       std::nullopt,
       "failed with status 2 (is another dpkg or apt run changing the package database?); it said: "
       "dpkg-query: error: parsing file '/var/lib/dpkg/updates/0003' near line 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    kelo::testing::write_file(bin / "dpkg-query", std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(bin / "dpkg-query", fs::perms::owner_all);
    const Env env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    std::optional<std::string> owner;
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      owner = kelo::testing::package_owning("/usr/lib/libfoo.so.1", std::chrono::seconds(0), env);
    }
    EXPECT_EQ(owner, c.owner);
    if (*c.failure) {
      ASSERT_EQ(failures.size(), 1);
      EXPECT_THAT(failures.GetTestPartResult(0).message(), HasSubstr(c.failure));
    } else {
      EXPECT_EQ(failures.size(), 0);
    }
  }
}

}  // namespace
