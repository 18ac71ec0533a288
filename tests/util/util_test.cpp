#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/console.h"
#include "util/file.h"
#include "util/text.h"

namespace kelo::util {
namespace {

TEST(TextTest, CaseAndHex) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("Location", "Locations"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/\xC3\x89"), "https://example.com/\xC3\x89");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(bytes, sizeof bytes), "000fa5ff");
}

TEST(TextTest, DecodeUtf8) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"ascii", "a", U'a', 1, true},
      {"two bytes", "\xC3\xA9", U'\u00e9', 2, true},
      {"three bytes", "\xE2\x82\xAC", U'\u20ac', 3, true},
      {"four bytes", "\xF0\x9F\x94\x84", U'\U0001F504', 4, true},
      {"stray continuation", "\x80x", 0xfffd, 1, false},
      {"overlong two bytes", "\xC0\xAF", 0xfffd, 1, false},
      {"overlong three bytes", "\xE0\x80\xAF", 0xfffd, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xfffd, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xfffd, 1, false},
      {"cut off after two of three", "\xE2\x82", 0xfffd, 2, false},
      {"broken third byte", "\xF0\x9F\x94x", 0xfffd, 3, false},
  };
  for (const auto& c : cases) {
    const Utf8Char ch = decode_utf8(c.text, 0);
    EXPECT_EQ(ch.code_point, c.code_point) << c.name;
    EXPECT_EQ(ch.length, c.length) << c.name;
    EXPECT_EQ(ch.valid, c.valid) << c.name;
  }
}

TEST(FileTest, ReadFileSaysWhyItFailed) {
  testing::TempDir dir;
  const std::string bytes = std::string("a\0b", 3) + std::string(200000, 'x');
  testing::write_file(dir / "f", bytes);
  EXPECT_EQ(read_file(dir / "f"), bytes);

  int error = 0;
  EXPECT_EQ(read_file(dir / "missing", &error), std::nullopt);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(read_file(dir.path(), &error), std::nullopt);
  EXPECT_EQ(error, EISDIR);
}

TEST(FileTest, WriteAllWritesEverythingOrSaysWhy) {
  testing::TempDir dir;
  const std::string bytes(300000, 'k');
  const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, bytes));
  ::close(fd);
  EXPECT_EQ(testing::read_file(dir / "out"), bytes);

  const int read_only = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  errno = 0;
  EXPECT_FALSE(write_all(read_only, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(read_only);
}

TEST(ConsoleTest, LinesFromManyThreadsStayWhole) {
  testing::TempDir dir;
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  const std::string text(3000, 'z');  // longer than one stdio buffer fill
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&text] {
        for (int i = 0; i < 50; ++i) console_line("sync", "Error: " + text);
      });
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);

  const std::string out = testing::read_file(dir / "console");
  const std::string line = "[sync] Error: " + text + "\n";
  ASSERT_EQ(out.size(), 400 * line.size());
  for (std::size_t at = 0; at < out.size(); at += line.size())
    ASSERT_EQ(out.compare(at, line.size(), line), 0) << "line at byte " << at;
}

}  // namespace
}  // namespace kelo::util
