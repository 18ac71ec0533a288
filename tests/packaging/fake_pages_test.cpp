// The stand-in's tree page, fetched over HTTP as a person's browser would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fake_drive.h"
#include "fake_google.h"
#include "fake_pages.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh in-process server, empty drive and page. The drive is filled by direct
// calls and then read back over a real HTTP request, so a test checks the HTML that was served.
class TreePage : public ::testing::Test {
 protected:
  void SetUp() override { google.start(); }
  httplib::Result get() {
    httplib::Client client("127.0.0.1", google.port());
    return client.Get("/");
  }
  std::string body() {
    // A failed connection gives an empty result, so it is tested before being dereferenced. EXPECT
    // is used because ASSERT's bare return won't compile in a function that returns a string.
    auto res = get();
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return res->body;
  }
  // Whether the texts occur in this order.
  static bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& p : parts) {
      at = text.find(p, at);
      if (at == std::string::npos) return false;
      // Searching resumes after the match, so a text listed twice must also occur twice.
      at += p.size();
    }
    return true;
  }

  // Declaration order matters: drive refers to google and pages to both, so google must be built
  // first and destroyed last.
  kelo::fake::FakeGoogle google;
  kelo::fake::FakeDrive drive{google};
  kelo::fake::FakePages pages{google, drive};
};

TEST_F(TreePage, AnEmptyDriveSaysNothingWasBackedUp) {
  auto res = get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(res->body, HasSubstr("0 files, 0 bytes, in 0 folders."));
  EXPECT_THAT(res->body, HasSubstr("Nothing has been backed up yet."));
}

TEST_F(TreePage, ShowsFoldersInDateOrderAndEachFilesSizeTimeAndDigest) {
  // April is created before March and 05 before 02, so neither creation order nor alphabetical
  // month names would give the expected page.
  std::string top = drive.add_folder("Kelo_Driftkeep_Backups");
  std::string april = drive.add_folder("April 2026", top);
  std::string march = drive.add_folder("March 2026", top);
  std::string day17 = drive.add_folder("17.04.2026", april);
  std::string day05 = drive.add_folder("05.03.2026", march);
  std::string day02 = drive.add_folder("02.03.2026", march);
  drive.add_file("zeta.txt", day05, "hello");
  drive.add_file("a <b>&\"c\".txt", day05, std::string(3000, 'x'));
  drive.add_file("one.txt", day02, "1");
  drive.set_trashed(drive.add_file("gone.txt", day17, "bye"), true);
  auto zeta = drive.find("Kelo_Driftkeep_Backups/March 2026/05.03.2026/zeta.txt");
  ASSERT_TRUE(zeta);

  std::string page = body();
  EXPECT_TRUE(
      in_order(page, {"Kelo_Driftkeep_Backups/", "March 2026/", "02.03.2026/", "one.txt", "05.03.2026/",
                      "a &lt;b&gt;&amp;&quot;c&quot;.txt", "zeta.txt", "April 2026/", "17.04.2026/"}))
      << page;
  EXPECT_THAT(page, HasSubstr("<td>5 bytes</td>"));
  EXPECT_THAT(page, HasSubstr("<td>1 byte</td>"));
  EXPECT_THAT(page, HasSubstr("<td>3000 bytes (2.9 KiB)</td>"));
  // The MD5 of "hello", the content of zeta.txt.
  EXPECT_THAT(page, HasSubstr("<code>5d41402abc4b2a76b9719d911017c592</code>"));
  // Drive's modification time, shown in UTC.
  ASSERT_GE(zeta->modified_time.size(), 19u);
  // Characters 0-9 are the date and 11-18 the time; the separator at 10 becomes a space.
  EXPECT_THAT(
      page, HasSubstr(zeta->modified_time.substr(0, 10) + " " + zeta->modified_time.substr(11, 8) + " UTC"));
  EXPECT_THAT(page, Not(HasSubstr("gone.txt")));
  EXPECT_THAT(page, Not(HasSubstr("<b>")));
  // 5 + 3000 + 1 = 3006 bytes: the trashed file is not counted, but its folder 17.04.2026 is among
  // the six.
  EXPECT_THAT(page, HasSubstr("3 files, 3006 bytes (2.9 KiB), in 6 folders."));
}

TEST_F(TreePage, AReloadShowsWhatChangedSince) {
  std::string top = drive.add_folder("Kelo_Driftkeep_Backups");
  EXPECT_THAT(body(), Not(HasSubstr("later.txt")));
  drive.add_file("later.txt", top, "new");
  EXPECT_THAT(body(), HasSubstr("later.txt"));
}

}  // namespace
