// A machine whose libgio cannot be loaded: every file is sent as application/octet-stream, and the console
// says so once, naming the library. This test's copy of the run's code is built to look for a library
// that is not there.
#include <gtest/gtest.h>

#include <string>

#include "backup/sync_run.h"

namespace kelo::backup {
namespace {

TEST(ContentTypeMissing, EveryFileIsOctetStreamAndTheConsoleSaysWhyOnce) {
  ::testing::internal::CaptureStdout();
  for (const char* name : {"budget.xlsx", "IMG_0001.JPG", "notes.txt"})
    EXPECT_EQ(content_type_for(name), "application/octet-stream") << name;
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string expected = "[sync] Could not load libkelo-no-gio.so.0 (";
  EXPECT_EQ(console.substr(0, expected.size()), expected) << console;
  EXPECT_NE(console.find("cannot open shared object file"), std::string::npos) << console;
  EXPECT_NE(console.find("): files are sent as application/octet-stream\n"), std::string::npos) << console;
  EXPECT_EQ(console.find('\n'), console.size() - 1) << console;
}

}  // namespace
}  // namespace kelo::backup
