/*
 * Checks text helpers, whole-file reads and writes, private folders, console output and the log
 * that copies it, mostly against real files in a temporary folder. The log is state of the whole
 * process: open_log starts it, console_line adds to it and close_log ends it, so a test that opens
 * one also holds a LogClosed. That object is declared after the TempDir and so is destroyed first,
 * closing the log while its folder still exists. The umask and standard output also belong to the
 * process, and the tests that change them put them back.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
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
  // One text being the beginning of the other is not enough; the lengths must match too.
  EXPECT_FALSE(iequals("Location", "Locations"));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM/\xC3\x89"), "https://example.com/\xC3\x89");
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // Each byte gives two digits, so 0x0f keeps its leading zero.
  EXPECT_EQ(hex(bytes, sizeof bytes), "000fa5ff");
}

// Accepts the characters from space to ~ other than the quote and the backslash, which can stand
// in a JSON string without escaping. Text such as "\xC3\xA9" is turned down although JSON allows
// it unescaped, so false does not mean that the text is invalid.
TEST(TextTest, JsonPlainTextIsPrintableAsciiWithoutQuoteOrBackslash) {
  EXPECT_TRUE(json_plain_text(""));
  EXPECT_TRUE(json_plain_text("report 2026-03-05.xlsx ~!#"));
  for (const char* text : {"a\"b", "a\\b", "tab\there", "del\x7f", "\xC3\xA9t\xC3\xA9", "nl\n"})
    EXPECT_FALSE(json_plain_text(text)) << text;
}

// An invalid sequence gives U+FFFD and takes up only the bytes that could have begun a valid
// character. "\xF0\x9F\x94x" uses 3, so the x is still there to be decoded next. "\xE0\x80\xAF"
// uses 1, because 0x80 may not follow 0xE0.
TEST(TextTest, DecodeUtf8) {
  struct Case {
    const char* name;
    std::string text;
    char32_t code_point;
    // How many bytes the caller must step over; it is at least 1 in the invalid cases too, so a
    // loop over bad text always moves on.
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
  // The explicit length 3 keeps the null byte, at which a plain C string would end.
  const std::string bytes = std::string("a\0b", 3) + std::string(200000, 'x');
  testing::write_file(dir / "f", bytes);
  EXPECT_EQ(read_file(dir / "f"), bytes);

  int error = 0;
  EXPECT_EQ(read_file(dir / "missing", &error), std::nullopt);
  EXPECT_EQ(error, ENOENT);
  // On Linux a folder can be opened for reading, and it is the read that fails with EISDIR. The
  // reason must therefore be reported from that later step as well.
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
  // Cleared so that the check below cannot be met by a value left over from an earlier call.
  errno = 0;
  // The descriptor is valid but not open for writing, which write() reports as EBADF.
  EXPECT_FALSE(write_all(read_only, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(read_only);
}

TEST(ConsoleTest, LinesFromManyThreadsStayWhole) {
  testing::TempDir dir;
  // Text already buffered has to go out before the descriptor is switched, or it would end up in
  // the file and upset the byte count.
  std::fflush(stdout);
  // Keeps the real standard output reachable, so that it can be put back after the threads are
  // done.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  const std::string text(3000, 'z');  // longer than one stdio buffer fill
  {
    // The block ends the life of the threads: std::jthread joins when destroyed, so all lines are
    // written before the flush that follows.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&text] {
        for (int i = 0; i < 50; ++i) console_line("sync", "Error: " + text);
      });
  }
  // Must come before standard output is switched back; anything still buffered would otherwise go
  // to the real console and be missing from the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);

  const std::string out = testing::read_file(dir / "console");
  const std::string line = "[sync] Error: " + text + "\n";
  // 8 threads with 50 lines each make 400.
  ASSERT_EQ(out.size(), 400 * line.size());
  // All lines are identical, so whatever order the threads ran in, each step of one line length
  // must land on a line start. Two mixed lines would keep the total size but fail here.
  for (std::size_t at = 0; at < out.size(); at += line.size())
    ASSERT_EQ(out.compare(at, line.size(), line), 0) << "line at byte " << at;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission bits, together with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

// The umask for the life of the object (the process's own: only for tests that start no program meanwhile).
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the previous one in the same call, which is how the old
  // value is obtained.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Closes the log at the end of a test, so that no later test writes into a folder that is gone.
struct LogClosed {
  // A destructor also runs when an ASSERT leaves the test early, so the log is closed on that path
  // too.
  ~LogClosed() { close_log(); }
};

// The newline at the end of the text does not produce an extra empty line, so the count equals the
// number of lines logged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogTest, HoldsEveryConsoleLineWithItsDateAndTimeInPrivateFolders) {
  testing::TempDir dir;
  LogClosed closed;
  const std::filesystem::path file = dir / "state" / "kelo-driftkeep" / "kelo-driftkeep.log";
  {
    // With a umask of 0 nothing is masked out, so a file created with 0666 or a folder with 0777
    // would show up as such in the checks below.
    ScopedUmask open_to_all(0);  // what every folder and the file get must not depend on the umask
    std::string error;
    ASSERT_TRUE(open_log(file, &error)) << error;
  }
  const std::time_t before = std::time(nullptr);
  console_line("sync", "Uploading: report.txt");
  console_line("update", "Version check failed: Could not resolve host");
  const std::vector<std::string> lines = lines_of(testing::read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  // Groups 1 to 6 are the date and time, and group 7 is the console line with its tag. The offset
  // from UTC must be there but is not captured.
  const std::regex form(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) [+-]\d{4} (.*))");
  const std::string expected[] = {"[sync] Uploading: report.txt",
                                  "[update] Version check failed: Could not resolve host"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    EXPECT_EQ(m[7].str(), expected[i]);
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so 2026-03 becomes 126 and 2.
    when.tm_year = std::stoi(m[1]) - 1900;
    when.tm_mon = std::stoi(m[2]) - 1;
    when.tm_mday = std::stoi(m[3]);
    when.tm_hour = std::stoi(m[4]);
    when.tm_min = std::stoi(m[5]);
    when.tm_sec = std::stoi(m[6]);
    // Lets mktime work out whether summer time applies. A fixed 0 would put summer times an hour
    // off, far outside the 120 seconds allowed.
    when.tm_isdst = -1;
    // Local time, as the user's clock shows it (a generous window: the machine may be slow).
    EXPECT_LE(std::abs(std::difftime(std::mktime(&when), before)), 120.0) << lines[i];
  }
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // The folder above the log's own was missing as well, so it too must have been created private.
  EXPECT_EQ(mode_of(dir / "state"), 0700u);

  // A log there already, open to others, is closed up; its lines stay and new ones follow them.
  close_log();
  ::chmod(file.c_str(), 0644);
  ::chmod(file.parent_path().c_str(), 0755);
  ASSERT_TRUE(open_log(file));
  console_line("tray", "No notification area");
  // Two lines from before and one new: opening the log again must append and not truncate.
  EXPECT_EQ(lines_of(testing::read_file(file)).size(), 3u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // Once closed, lines go to the console alone.
  close_log();
  console_line("tray", "not logged");
  EXPECT_EQ(lines_of(testing::read_file(file)).size(), 3u);
}

TEST(LogTest, AFullLogBecomesTheOlderOneAndOnlyOneOlderIsKept) {
  testing::TempDir dir;
  LogClosed closed;
  const std::filesystem::path file = dir / "kelo-driftkeep.log", older = dir / "kelo-driftkeep.log.1";
  // The third argument is the size limit in bytes, set low so that a few lines reach it.
  ASSERT_TRUE(open_log(file, nullptr, 200));
  const std::string text(40, 'x');  // each line about 75 bytes with its time
  // Two such lines fit into 200 bytes and three do not, so ten lines make the log turn over
  // several times.
  for (int i = 0; i < 10; ++i) console_line("n" + std::to_string(i), text);
  const std::string now = testing::read_file(file), before = testing::read_file(older);
  EXPECT_LE(now.size(), 200u);
  EXPECT_LE(before.size(), 200u);
  // The newest lines are in the log, the ones just before them in the older file, the first ones gone.
  EXPECT_THAT(now, ::testing::HasSubstr("[n9] "));
  EXPECT_THAT(before, ::testing::Not(::testing::HasSubstr("[n9] ")));
  // The first line was in an older file that has since been replaced, so it must be in neither of
  // the two.
  EXPECT_THAT(before + now, ::testing::Not(::testing::HasSubstr("[n0] ")));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  // Just the log and its ".1": repeated turn-overs must not leave further files behind.
  EXPECT_EQ(files, 2u);
  // The file begun at a turn-over must be as private as the first one.
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(LogTest, TheLimitIsAboutOneMebibyte) {
  testing::TempDir dir;
  LogClosed closed;
  const std::filesystem::path file = dir / "kelo-driftkeep.log";
  // Leaves 100 bytes of room. The first line takes 35 with its 26 characters of date and time, so
  // it fits; the second takes 131 and would pass the limit.
  const std::string full(LOG_LIMIT - 100, 'o');
  testing::write_file(file, full);
  // The size the file already has must count towards the limit, not just what this process writes.
  ASSERT_TRUE(open_log(file));
  console_line("a", "fits");
  EXPECT_FALSE(std::filesystem::exists(dir / "kelo-driftkeep.log.1"));
  console_line("b", std::string(100, 'p'));
  // The older file begins with the old contents, so it was moved as a whole and not cut.
  EXPECT_EQ(testing::read_file(dir / "kelo-driftkeep.log.1").substr(0, full.size()), full);
  EXPECT_THAT(testing::read_file(file), ::testing::EndsWith("[b] " + std::string(100, 'p') + "\n"));
}

// Another start of the program on the same log (a second start that hands over) may have begun a new
// log already: the lines go on into that one, and the older file is not replaced again.
TEST(LogTest, ANewLogBegunByAnotherProgramIsTakenUp) {
  testing::TempDir dir;
  LogClosed closed;
  const std::filesystem::path file = dir / "kelo-driftkeep.log", older = dir / "kelo-driftkeep.log.1";
  // The two lines need 39 and 40 bytes, less than the limit of 100 together, so size is not what
  // sends the second one to the new file.
  ASSERT_TRUE(open_log(file, nullptr, 100));
  console_line("mine", "first");
  // A descriptor follows its file through a rename. A log that only kept writing to the one it had
  // open would put "second" into the older file.
  std::filesystem::rename(file, older);
  testing::write_file(file, "");
  console_line("mine", "second");
  // Had the older file been replaced again, by the new and empty log, this line would be lost.
  EXPECT_THAT(testing::read_file(older), ::testing::HasSubstr("[mine] first"));
  EXPECT_THAT(testing::read_file(older), ::testing::Not(::testing::HasSubstr("second")));
  EXPECT_THAT(testing::read_file(file), ::testing::HasSubstr("[mine] second"));
}

TEST(LogTest, ALogThatCannotBeOpenedSaysWhyAndTheConsoleGoesOn) {
  testing::TempDir dir;
  LogClosed closed;
  // A plain file in the place of a folder makes creating the folders below it fail.
  testing::write_file(dir / "state", "a file where the folder should be");
  std::string error;
  EXPECT_FALSE(open_log(dir / "state" / "kelo-driftkeep" / "kelo-driftkeep.log", &error));
  EXPECT_THAT(error, ::testing::HasSubstr((dir / "state").string()));
  // A link in the log's place is not followed.
  std::filesystem::create_directories(dir / "logs");
  // The link points to nothing yet, so an open that followed it would create "elsewhere"; the
  // check two lines down looks for that.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "logs" / "kelo-driftkeep.log");
  EXPECT_FALSE(open_log(dir / "logs" / "kelo-driftkeep.log", &error));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_NO_THROW(console_line("sync", "still printed"));
}

TEST(LogTest, DefaultFileFollowsTheBaseDirectoryRules) {
  struct Case {
    // Unset and set to "" are different inputs here, which is why these are optional.
    std::optional<std::string> state, home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"/s", "/h", "/s/kelo-driftkeep/kelo-driftkeep.log"},
      {"", "/h", "/h/.local/state/kelo-driftkeep/kelo-driftkeep.log"},
      {std::nullopt, "/h", "/h/.local/state/kelo-driftkeep/kelo-driftkeep.log"},
      {"relative/state", "/h", "/h/.local/state/kelo-driftkeep/kelo-driftkeep.log"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // An empty or relative XDG_STATE_HOME counts as unset, and the path is then built from HOME.
  // With neither variable there is no default file at all.
  for (const auto& c : cases) {
    testing::ScopedEnv state("XDG_STATE_HOME", c.state), home("HOME", c.home);
    EXPECT_EQ(default_log_file(), c.expected) << c.state.value_or("(unset)");
  }
}

TEST(FileTest, PrivateFoldersAre0700WhateverTheUmask) {
  testing::TempDir dir;
  // With a umask of 0 the folders' modes come from the call alone; a plain 0777 would be seen.
  ScopedUmask open_to_all(0);
  ASSERT_TRUE(make_private_folders(dir / "a" / "b" / "c"));
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / sub), 0700u) << sub;
  // Folders that are there stay as they are.
  ::chmod((dir / "a").c_str(), 0750);
  // Only "d" is new here, so "a" must keep the 0750 it was just given and not be tightened to
  // 0700.
  ASSERT_TRUE(make_private_folders(dir / "a" / "d"));
  EXPECT_EQ(mode_of(dir / "a"), 0750u);
  testing::write_file(dir / "f", "x");
  errno = 0;
  // "f" is a file, so nothing can be created below it, and errno must still hold that reason when
  // the call returns.
  EXPECT_FALSE(make_private_folders(dir / "f" / "g"));
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace kelo::util
