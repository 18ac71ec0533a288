// One version number: the CMake project version makes the program's APP_VERSION and the package's
// version, and the configure step refuses a changelog whose newest entry is another version, also in a
// build without the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "packaging_support.h"
#include "platform/version.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::read_file;
using kelo::testing::TempDir;
using kelo::testing::write_file;
using ::testing::HasSubstr;

// What a configure step needs of the sources (no tests, no benchmarks).
void copy_sources(const fs::path& to) {
  const fs::path from = KELO_SOURCE_DIR;
  fs::create_directories(to);
  for (const char* part : {"CMakeLists.txt", "src", "packaging", "assets"})
    fs::copy(from / part, to / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(to / "assets/credentials.json");
}

int configure(const fs::path& src, std::string* output) {
  return kelo::testing::run_tool({CMAKE_COMMAND, "-S", src.string(), "-B", (src / "build").string(),
                                  "-DKELO_BUILD_TESTS=OFF", "-DCMAKE_BUILD_TYPE=Release"},
                                 {}, output, std::chrono::seconds(300));
}

// The project's version raised to `version` in the copy's CMakeLists.txt.
void raise_project_version(const fs::path& src, const std::string& version) {
  const std::string cmake = read_file(src / "CMakeLists.txt");
  const std::regex project(R"(project\(kelo_driftkeep VERSION [0-9.]+ )");
  ASSERT_TRUE(std::regex_search(cmake, project)) << "no project version in CMakeLists.txt";
  write_file(src / "CMakeLists.txt",
             std::regex_replace(cmake, project, "project(kelo_driftkeep VERSION " + version + " ",
                                std::regex_constants::format_first_only));
}

TEST(OneVersion, TheProjectVersionIsTheProgramsAndTheChangelogMustAgree) {
  TempDir work;
  const fs::path src = work / "src";
  copy_sources(src);
  std::string output;

  // The sources as they are: the program's version is the project's.
  ASSERT_EQ(configure(src, &output), 0) << output;
  EXPECT_THAT(read_file(src / "build/generated/platform/version.h"),
              HasSubstr(std::string("APP_VERSION = \"") + kelo::APP_VERSION + "\""));

  // Only the CMake version raised: the configure step stops and says what is missing.
  fs::remove_all(src / "build");
  raise_project_version(src, "2.9.1");
  ASSERT_NE(configure(src, &output), 0) << "a changelog of another version was taken:\n" << output;
  EXPECT_THAT(output, HasSubstr("packaging/changelog: the newest entry is"));
  EXPECT_THAT(output, HasSubstr("add one for 2.9.1-1 at the top"));

  // With the changelog's entry too, the program and the package both say 2.9.1.
  write_file(src / "packaging/changelog",
             "kelo-driftkeep (2.9.1-1) stable; urgency=medium\n\n  * A test.\n\n"
             " -- Test <test@example.org>  Mon, 21 Dec 2026 02:00:00 +0000\n\n" +
                 read_file(src / "packaging/changelog"));
  ASSERT_EQ(configure(src, &output), 0) << output;
  EXPECT_THAT(read_file(src / "build/generated/platform/version.h"), HasSubstr("APP_VERSION = \"2.9.1\""));
  EXPECT_THAT(read_file(src / "build/CPackConfig.cmake"), HasSubstr("set(CPACK_PACKAGE_VERSION \"2.9.1\")"));
}

}  // namespace
