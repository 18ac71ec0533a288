// The updater's pure parts: version numbers, the offer decision, the digest check, the manifest address.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "update/update.h"

namespace {

using kelo::update::decide_offer;
using kelo::update::parse_version;
using kelo::update::verify_checksum;
using nlohmann::json;

// The offer tests hash nothing with this value: its length of 64 and its lower-case hex digits are
// what count there. It contains letters, so turning it to upper case really yields a different
// string.
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The input is JSON and not a string because a manifest may give its version as a number, a
// boolean or null.
struct VersionCase {
  json input;
  std::vector<long long> expected;
};

// One part that is not a whole number spoils the whole version: "2.8-beta" gives {0}, not {2, 0},
// and "2..7" does the same for its empty part. Spaces around a part are dropped. A number is read
// like its text, so 2.8 gives {2, 8}, and a part too large for long long gives {0} instead of
// overflowing.
TEST(ParseVersion, ReadsDotSeparatedIntegersAndCountsAnythingElseAsZero) {
  const std::vector<VersionCase> cases = {
      {"2.7", {2, 7}},
      {"2.10", {2, 10}},
      {"2.7.0", {2, 7, 0}},
      {"0", {0}},
      {" 2 . 7 ", {2, 7}},
      {"2.8-beta", {0}},
      {"v2.8", {0}},
      {"", {0}},
      {"2..7", {0}},
      {"2.", {0}},
      {"99999999999999999999.1", {0}},
      {2.8, {2, 8}},
      {3, {3}},
      {1e20, {0}},
      {true, {0}},
      {nullptr, {0}},
      {json::array({2, 8}), {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.input), c.expected) << c.input.dump();
}

struct OfferCase {
  const char* name;
  // The manifest as text, so that each case passes through the JSON parser just as a downloaded
  // one would.
  std::string manifest;
  std::optional<std::string> offered_version;  // nothing: no offer
};

// The defaults make a complete manifest, so a case names only what it changes. A discarded value
// leaves its key out altogether, while "" or 5 keeps the key with an unusable value; the two are
// separate cases below.
json manifest(json version, json url = "https://updates.example/setup.exe", json sha256 = DIGEST) {
  json m = json::object();
  if (!version.is_discarded()) m["version"] = version;
  if (!url.is_discarded()) m["url"] = url;
  if (!sha256.is_discarded()) m["sha256"] = sha256;
  return m;
}

// Null could not mark a missing key, because null is itself a value that a manifest can hold.
const json ABSENT = json(json::value_t::discarded);

// Versions compare part by part as numbers: 2.10 beats 2.7 because 10 > 7, though as text it would
// sort lower. When one is the beginning of the other, the longer is newer, so {2, 7, 0} beats {2,
// 7}. A missing or unusable field means no offer; it is not an error.
TEST(DecideOffer, OffersOnlyANewerVersionWithAnAddressAndAUsableDigest) {
  std::string upper = DIGEST;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits come through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<OfferCase> cases = {
      {"same version", manifest("2.7").dump(), std::nullopt},
      {"older", manifest("2.6").dump(), std::nullopt},
      {"patch newer", manifest("2.7.1").dump(), "2.7.1"},
      {"2.10 beats 2.7", manifest("2.10").dump(), "2.10"},
      {"longer is newer", manifest("2.7.0").dump(), "2.7.0"},
      {"major newer", manifest("3").dump(), "3"},
      {"suffix counts as 0", manifest("2.8-beta").dump(), std::nullopt},
      {"number version", manifest(2.8).dump(), "2.8"},
      {"integer version", manifest(3).dump(), "3"},
      {"older integer", manifest(2).dump(), std::nullopt},
      {"version absent", manifest(ABSENT).dump(), std::nullopt},
      {"url absent", manifest("2.8", ABSENT).dump(), std::nullopt},
      {"url empty", manifest("2.8", "").dump(), std::nullopt},
      {"url not text", manifest("2.8", 5).dump(), std::nullopt},
      {"sha256 absent", manifest("2.8", "https://u/s", ABSENT).dump(), std::nullopt},
      {"sha256 empty", manifest("2.8", "https://u/s", "").dump(), std::nullopt},
      {"sha256 short", manifest("2.8", "https://u/s", DIGEST.substr(1)).dump(), std::nullopt},
      {"sha256 not hex", manifest("2.8", "https://u/s", "z" + DIGEST.substr(1)).dump(), std::nullopt},
      {"sha256 not text", manifest("2.8", "https://u/s", 12345).dump(), std::nullopt},
      {"sha256 upper case", manifest("2.8", "https://u/s", upper).dump(), "2.8"},
      {"other keys ignored",
       R"({"version":"2.8","url":"https://u/s","sha256":")" + DIGEST + R"(","notes":[1]})", "2.8"},
  };
  for (const auto& c : cases) {
    auto offer = decide_offer(c.manifest, "2.7");
    // An assertion and not an expectation: past this line both optionals are filled or both are
    // empty, so c.offered_version can be dereferenced below.
    ASSERT_EQ(offer.has_value(), c.offered_version.has_value()) << c.name;
    if (offer) {
      // The offer carries the version as text, also where the manifest had a number: 2.8 becomes
      // "2.8".
      EXPECT_EQ(offer->version, *c.offered_version) << c.name;
      EXPECT_FALSE(offer->url.empty()) << c.name;
      EXPECT_EQ(offer->sha256.size(), 64u) << c.name;
    }
  }
}

// The space in the address must survive: nothing is percent-encoded or trimmed on the way from the
// manifest to the offer.
TEST(DecideOffer, CarriesTheManifestsAddressAndDigestAsWritten) {
  auto offer = decide_offer(manifest("2.8", "https://cdn.example/a b.exe").dump(), "2.7");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->url, "https://cdn.example/a b.exe");
  EXPECT_EQ(offer->sha256, DIGEST);
}

// A body that cannot be read as an object throws, unlike an object with bad fields, which simply
// gives no offer. The last two bodies are an object cut off before its closing brace and a string
// holding a byte that is not valid UTF-8.
TEST(DecideOffer, ThrowsOnAManifestThatIsNotAJsonObject) {
  for (const char* body :
       {"[1, 2]", "not json", "", "null", "\"2.8\"", "{\"version\": \"2.8\"", "{\"v\": \"\xff\"}"})
    EXPECT_THROW(decide_offer(body, "2.7"), std::runtime_error) << body;
}

TEST(DecideOffer, ManifestNestedTooDeeplyIsNotValidJson) {
  std::string body = manifest("2.8", "https://cdn.example/setup.exe").dump();
  // The insertion goes just before the closing brace, so the text stays balanced and well formed.
  // Only its 200,000 nested arrays can make the parser reject it.
  body.insert(body.size() - 1, ", \"x\": " + std::string(200000, '[') + std::string(200000, ']'));
  try {
    decide_offer(body, "2.7");
    // Reached only if decide_offer returned; without it a missing exception would let the test
    // pass.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The manifest is not valid JSON: JSON nested deeper than 512 levels");
  }
}

TEST(VerifyChecksum, ComparesTheDigestInEitherCaseAcrossManyBlocks) {
  kelo::testing::TempDir dir;
  auto file = dir / "setup.bin";
  // Several 65,536-byte blocks and a tail.
  std::string bytes;
  // The pattern repeats every 251 bytes, which does not divide 65,536, so neighbouring blocks
  // differ and a block skipped or read twice would change the digest. 200,000 bytes make three
  // full blocks (196,608) and a tail of 3,392.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 251);
  kelo::testing::write_file(file, bytes);
  // The reference digest comes from the system's sha256sum so the test does not restate the code.
  std::string out;
  ASSERT_EQ(kelo::testing::run_program({"sha256sum", file.string()}, &out), 0);
  // sha256sum prints the 64 hex digits first and the file name after them.
  std::string expected = out.substr(0, 64);
  std::string upper = expected;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_checksum(file, expected));
  EXPECT_TRUE(verify_checksum(file, upper));
  std::string other = expected;
  // Picks a digit that is sure to differ from the one there, so that exactly one of the 64 is
  // changed.
  other[10] = other[10] == '0' ? '1' : '0';
  EXPECT_FALSE(verify_checksum(file, other));
  EXPECT_FALSE(verify_checksum(file, ""));
  // A file that cannot be read counts as a mismatch and does not throw.
  EXPECT_FALSE(verify_checksum(dir / "missing.bin", expected));
  EXPECT_FALSE(verify_checksum(dir.path(), expected));  // a folder cannot be read as a file
}

// Reading no bytes is not a failure: the file must match the SHA-256 of empty input.
TEST(VerifyChecksum, AnEmptyFileHasTheEmptyDigest) {
  kelo::testing::TempDir dir;
  kelo::testing::write_file(dir / "empty", "");
  EXPECT_TRUE(
      verify_checksum(dir / "empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(VersionCheckUrl, UsesTheSettingWhenSetAndTheBuildsDefaultOtherwiseWhichMayBeNone) {
  // The test build's own -DKELO_UPDATE_URL (normally none: no address, no check).
  const std::string build_default = KELO_BUILD_UPDATE_URL;
  {
    // std::nullopt stands for a variable that is not set, as opposed to the empty one in the next
    // block; both must lead to the default. Each block destroys its ScopedEnv before the next one
    // is made.
    kelo::testing::ScopedEnv env("KELO_UPDATE_URL", std::nullopt);
    EXPECT_EQ(kelo::update::version_check_url(), build_default);
  }
  {
    kelo::testing::ScopedEnv env("KELO_UPDATE_URL", "");
    EXPECT_EQ(kelo::update::version_check_url(), build_default);
  }
  kelo::testing::ScopedEnv env("KELO_UPDATE_URL", "http://127.0.0.1:9/updates/version.json");
  EXPECT_EQ(kelo::update::version_check_url(), "http://127.0.0.1:9/updates/version.json");
}

// The size is optional, so a bad one costs only the size and never the offer. Zero is a real size
// and must stay distinct from no size.
TEST(DecideOffer, TakesTheSizeOnlyAsAWholeNumberOfBytes) {
  const std::vector<std::pair<json, std::optional<std::uint64_t>>> cases = {
      {3456789, 3456789},
      {0, 0},
      {"3456789", std::nullopt},
      {-5, std::nullopt},
      {1.5, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [size, expected] : cases) {
    // Starting from a complete manifest with a newer version means that the size alone varies.
    json m = manifest("2.8");
    m["size"] = size;
    auto offer = decide_offer(m.dump(), "2.7");
    ASSERT_TRUE(offer) << size.dump();
    EXPECT_EQ(offer->size, expected) << size.dump();
  }
  EXPECT_EQ(decide_offer(manifest("2.8").dump(), "2.7")->size, std::nullopt);
}

// The unit is chosen after rounding: 999,949 is 999.9 KB, but 999,950 would round to 1000.0 KB and
// so becomes 1.0 MB. Below a thousand there is no decimal, and 1 takes the singular.
TEST(PlainSize, BytesInUnitsOfAThousandWithOneDecimal) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},         {1, "1 byte"},
      {999, "999 bytes"},     {1000, "1.0 KB"},
      {12400, "12.4 KB"},     {999949, "999.9 KB"},
      {999950, "1.0 MB"},     {3456789, "3.5 MB"},
      {2500000000, "2.5 GB"}, {7 * 1000000000000ull, "7.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(kelo::update::plain_size(bytes), text) << bytes;
}

TEST(QuestionText, SaysWhatWillHappenWithTheSizeWhenKnownAndWhenThisCopyIsNotThePackages) {
  // With no size in the offer, the whole "Download size" line has to be left out.
  kelo::update::Offer offer{"2.8", "https://u/p.deb", DIGEST, std::nullopt};
  EXPECT_EQ(
      kelo::update::question_text(offer, false),
      "A new version of Kelo Driftkeep (v2.8) is available.\n\nThe new version will be installed with "
      "your system's software installer; you may be asked for your password.\n\nWould you like to update "
      "now?");
  offer.size = 850;
  // The second argument, true here, is what adds the paragraph about a copy built from source.
  EXPECT_EQ(
      kelo::update::question_text(offer, true),
      "A new version of Kelo Driftkeep (v2.8) is available.\n\nDownload size: 850 bytes\nThe new version "
      "will be installed with your system's software installer; you may be asked for your password.\n\n"
      "This copy of Kelo Driftkeep was built from source. Yes installs the package kelo-driftkeep, whose "
      "program then starts at logon in its place.\n\nWould you like to update now?");
}

}  // namespace
