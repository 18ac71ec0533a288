// The pieces of a run that are plain functions: month and day folders in local time, the file key, the
// modification time with nanoseconds, the error shortening counted in characters, the UTF-8 repair, the
// Drive name of a name that is not UTF-8 and the content type.
#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace kelo::testing {
namespace {

struct DateCase {
  const char* tz;
  std::time_t when;
  double fraction;
  const char* month;
  const char* day;
};

TEST(DateFolders, FollowTheLocalZoneWithEnglishMonthNames) {
  const DateCase cases[] = {
      {"UTC", utc(2026, 1, 9, 8, 0), 0, "January 2026", "09.01.2026"},
      {"UTC", utc(2026, 2, 28, 23, 59, 59), 0.25, "February 2026", "28.02.2026"},
      {"UTC", utc(2026, 3, 5, 12, 0), 0, "March 2026", "05.03.2026"},
      {"UTC", utc(2025, 4, 30, 0, 0), 0, "April 2025", "30.04.2025"},
      {"UTC", utc(2025, 5, 1, 0, 0), 0, "May 2025", "01.05.2025"},
      {"UTC", utc(2025, 6, 15, 0, 0), 0, "June 2025", "15.06.2025"},
      {"UTC", utc(2025, 7, 15, 0, 0), 0, "July 2025", "15.07.2025"},
      {"UTC", utc(2025, 8, 15, 0, 0), 0, "August 2025", "15.08.2025"},
      {"UTC", utc(2025, 9, 15, 0, 0), 0, "September 2025", "15.09.2025"},
      {"UTC", utc(2025, 10, 15, 0, 0), 0, "October 2025", "15.10.2025"},
      {"UTC", utc(2025, 11, 15, 0, 0), 0, "November 2025", "15.11.2025"},
      {"UTC", utc(1999, 12, 31, 23, 0), 0, "December 1999", "31.12.1999"},
      // East of UTC the evening is already the next day, at a month's and a year's end too.
      {"CET-1", utc(2026, 3, 4, 23, 30), 0, "March 2026", "05.03.2026"},
      {"CET-1", utc(2026, 3, 31, 23, 30), 0, "April 2026", "01.04.2026"},
      {"Europe/Berlin", utc(2026, 12, 31, 23, 30), 0, "January 2027", "01.01.2027"},
      {"Europe/Berlin", utc(2026, 7, 4, 22, 30), 0, "July 2026", "05.07.2026"},  // summer time: UTC+2
      // West of it the morning is still the day before.
      {"EST5", utc(2026, 3, 5, 3, 0), 0, "March 2026", "04.03.2026"},
      // Half a microsecond before midnight rounds up to the next day, as the earlier version's dates did.
      {"UTC", utc(2026, 3, 5, 23, 59, 59), 0.9999996, "March 2026", "06.03.2026"},
      {"UTC", utc(2026, 3, 5, 23, 59, 59), 0.999999, "March 2026", "05.03.2026"},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.when));
    ScopedEnv tz("TZ", c.tz);
    tzset();
    const backup::DateFolders folders = backup::date_folders(static_cast<double>(c.when) + c.fraction);
    EXPECT_EQ(folders.month, c.month);
    EXPECT_EQ(folders.day, c.day);
  }
  tzset();
}

TEST(FileKey, JoinsWithOneSlash) {
  EXPECT_EQ(backup::file_key("/home/me/photos", "a.jpg"), "/home/me/photos/a.jpg");
  EXPECT_EQ(backup::file_key("/home/me/photos/", "a.jpg"), "/home/me/photos/a.jpg");
  EXPECT_EQ(backup::file_key("/", "a.jpg"), "/a.jpg");
  EXPECT_EQ(backup::file_key("relative", "a b.jpg"), "relative/a b.jpg");
}

TEST(ModificationTime, IsSecondsPlusNanosecondsAndFollowsLinks) {
  TempDir dir;
  const auto file = dir / "f.txt";
  write_file(file, "x");
  const std::time_t when = utc(2026, 3, 5, 12, 0);
  for (long nanoseconds : {0L, 1L, 123456789L, 500000000L, 999999999L}) {
    SCOPED_TRACE(nanoseconds);
    set_mtime(file, when, nanoseconds);
    EXPECT_EQ(backup::modification_time(file.string()),
              static_cast<double>(when) + static_cast<double>(nanoseconds) * 1e-9);
  }
  std::filesystem::create_symlink(file, dir / "link");
  timespec link_times[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(backup::modification_time((dir / "link").string()), backup::modification_time(file.string()));
  EXPECT_THROW(backup::modification_time((dir / "missing").string()), std::filesystem::filesystem_error);
}

TEST(ShortenError, CountsCharactersNotBytes) {
  const std::string forty_ascii(40, 'e');
  const std::string forty_umlauts = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ü";
    return s;
  }();
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {forty_ascii, forty_ascii},
      {forty_ascii + "f", forty_ascii + ".."},
      {forty_umlauts, forty_umlauts},
      {forty_umlauts + "ü", forty_umlauts + ".."},
      {std::string(39, 'x') + "🔄", std::string(39, 'x') + "🔄"},
      {std::string(39, 'x') + "🔄!", std::string(39, 'x') + "🔄.."},
      // A stray byte counts as one character and is shown as U+FFFD.
      {std::string(39, 'x') + "\xff", std::string(39, 'x') + "\xEF\xBF\xBD"},
      {std::string(40, 'x') + "\xff", std::string(40, 'x') + ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::shorten_error(c.text), c.shown) << c.text;
}

TEST(ValidUtf8, ReplacesEveryByteThatIsNotPartOfACharacter) {
  const struct {
    std::string text;
    std::string repaired;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x84", "caf\xC3\xA9 \xF0\x9F\x94\x84"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                                  // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(backup::valid_utf8(c.text), c.repaired);
}

// Valid names go to Drive as they are; others read with U+FFFD and carry "~" and 8 hex digits of the raw
// name's SHA-256 before the extension (not before the dot of a name that only starts with one).
TEST(DriveName, ValidNamesStayAndOthersGetATagFromTheirBytes) {
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"report.xlsx", "report.xlsx"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg", "caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg"},
      {"a\xEF\xBF\xBD.txt", "a\xEF\xBF\xBD.txt"},
      {"a\xFF.txt", "a\xEF\xBF\xBD~c7455079.txt"},
      {"a\xFE.txt", "a\xEF\xBF\xBD~a8208e22.txt"},
      {"caf\xE9.tar.gz", "caf\xEF\xBF\xBD.tar~e79a8150.gz"},
      {"\xFF", "\xEF\xBF\xBD~a8100ae6"},
      {".\xFF", ".\xEF\xBF\xBD~72998900"},
      {"x.tar.\xE9", "x.tar~6ae1d763.\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::drive_name(c.raw), c.shown) << c.raw;
}

TEST(ContentType, IsGuessedFromTheNameAndOctetStreamWhenUnknown) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"IMG_0001.JPG", "image/jpeg"},
      {"holiday.png", "image/png"},
      {"notes.txt", "text/plain"},
      {"film.mp4", "video/mp4"},
      {"archive.tar.gz", "application/x-compressed-tar"},
      {"caf\xE9.pdf", "application/pdf"},
      {"data.kelo-unknown", "application/octet-stream"},
      {"no-extension", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup::content_type_for(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kelo::testing
