// The JSON writer against Python's json.dumps defaults. The expected texts were produced once by
// /usr/bin/python3 (json.dumps of json.loads of the input; repr of the double; json.dumps of the bytes
// decoded with errors="surrogateescape") and are kept here as they came out.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "store/store.h"
#include "test_support.h"

namespace {

using kelo::store::dump_json;
using kelo::store::Json;

struct TextCase {
  const char* input;
  const char* expected;
};

// A file as read from disk and written back: key order, separators, escapes, numbers.
constexpr TextCase kTextCases[] = {
    {"{}", "{}"},
    {"[]", "[]"},
    {"{\"a\": []}", "{\"a\": []}"},
    {"[1,2,3]", "[1, 2, 3]"},
    {"{\"folder_path\":\"\",\"sync_interval\":3600}", "{\"folder_path\": \"\", \"sync_interval\": 3600}"},
    {"{\"b\":1,\"a\":2,\"c\":{\"z\":[true,false,null],\"y\":\"x\"}}",
     "{\"b\": 1, \"a\": 2, \"c\": {\"z\": [true, false, null], \"y\": \"x\"}}"},
    {"{\"a\":1.0,\"b\":-0.0,\"c\":1e16,\"d\":1E5,\"e\":0.1,\"f\":1700000000.123456,\"g\":-0}",
     "{\"a\": 1.0, \"b\": -0.0, \"c\": 1e+16, \"d\": 100000.0, \"e\": 0.1, \"f\": 1700000000.123456, \"g\": "
     "0}"},
    {"{\"x\":123456789012345678,\"y\":-9223372036854775808,\"z\":18446744073709551615}",
     "{\"x\": 123456789012345678, \"y\": -9223372036854775808, \"z\": 18446744073709551615}"},
    {"[1e-5,0.0001,1e15,123456789012345680.0,5e-324,1.7976931348623157e308,2.5e-7,1e22,1e21]",
     "[1e-05, 0.0001, 1000000000000000.0, 1.2345678901234568e+17, 5e-324, 1.7976931348623157e+308, 2.5e-07, "
     "1e+22, 1e+21]"},
    {"{\"dup\":1,\"other\":2,\"dup\":3}", "{\"dup\": 3, \"other\": 2}"},
    {"{\"s\":\"tab\\there \\\"quoted\\\" back\\\\slash /slash \\u0000\\u001f\\u007f\"}",
     "{\"s\": \"tab\\there \\\"quoted\\\" back\\\\slash /slash \\u0000\\u001f\\u007f\"}"},
    {"{\"\\u00e9t\\u00e9\":\"caf\\u00e9 \\u65e5\\u672c \\ud83d\\udd04 \\u2028\"}",
     "{\"\\u00e9t\\u00e9\": \"caf\\u00e9 \\u65e5\\u672c \\ud83d\\udd04 \\u2028\"}"},
    {"{\"k\":\"\\ud83d\\udee1\\ufe0f\\ud83d\\udcc1\"}", "{\"k\": \"\\ud83d\\udee1\\ufe0f\\ud83d\\udcc1\"}"},
    {"  {\"spaced\" : [ 1 , { } , [ ] ] }  ", "{\"spaced\": [1, {}, []]}"},
};

TEST(DumpJson, MatchesPythonForParsedText) {
  for (const auto& c : kTextCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dump_json(Json::parse(c.input)), c.expected);
  }
}

struct DoubleCase {
  double value;
  const char* expected;
};

constexpr DoubleCase kDoubleCases[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1.0, "1.0"},
    {-1.5, "-1.5"},
    {0.1, "0.1"},
    {0.2, "0.2"},
    {1.0 / 3.0, "0.3333333333333333"},
    {2.0 / 3.0, "0.6666666666666666"},
    {1e16, "1e+16"},
    {1e15, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {1e-4, "0.0001"},
    {1e-5, "1e-05"},
    {1.5e-5, "1.5e-05"},
    {123.456, "123.456"},
    {1700000000.123456, "1700000000.123456"},
    {1700000000.5, "1700000000.5"},
    {1712345678.9876543, "1712345678.9876542"},
    {5e-324, "5e-324"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {4.35, "4.35"},
    {0.3, "0.3"},
    {100.0, "100.0"},
    {1e100, "1e+100"},
    {1.2345678901234567e-300, "1.2345678901234568e-300"},
    {12345678.123456789, "12345678.12345679"},
    {9007199254740992.0, "9007199254740992.0"},
    {9223372036854775808.0, "9.223372036854776e+18"},
    {-18446744073709551616.0, "-1.8446744073709552e+19"},
    {1e23, "1e+23"},
    {8.41e21, "8.41e+21"},
    {9007199254740993.0, "9007199254740992.0"},
    {0.1 + 0.2, "0.30000000000000004"},
};

TEST(DumpJson, WritesDoublesLikePythonRepr) {
  for (const auto& c : kDoubleCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(dump_json(Json(c.value)), c.expected);
  }
}

// Strings that are not valid UTF-8 (a file name in another encoding, surrogates from a toolkit) are
// written with each byte outside a valid character as the lone surrogate U+DC80 + byte, exactly as Python
// writes a name it decoded with "surrogateescape".
constexpr TextCase kRawStringCases[] = {
    {"plain", "\"plain\""},
    {"caf\xc3\xa9", "\"caf\\u00e9\""},
    {"\xf0\x9f\x94\x84", "\"\\ud83d\\udd04\""},
    {"a\xff"
     "b",
     "\"a\\udcffb\""},
    {"\xe2\x82", "\"\\udce2\\udc82\""},
    {"\xe2\x82x", "\"\\udce2\\udc82x\""},
    {"\xf0\x80\x80", "\"\\udcf0\\udc80\\udc80\""},
    {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
    {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
    {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"\xf0\x9f\x94", "\"\\udcf0\\udc9f\\udc94\""},
    {"\x80\x80", "\"\\udc80\\udc80\""},
    {"\xef\xbb\xbf", "\"\\ufeff\""},
    {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
    {"\xee\x80\x80", "\"\\ue000\""},
};

TEST(DumpJson, EscapesEveryNonAsciiCharacterAndEveryByteOfBrokenUtf8) {
  for (const auto& c : kRawStringCases) {
    SCOPED_TRACE(c.expected);
    const std::string text = dump_json(Json(std::string(c.input)));
    EXPECT_EQ(text, c.expected);
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
  }
}

// Two names that differ only in such bytes stay two keys, on disk and read back, and every other string
// of the file reads as it did.
TEST(DumpJson, BytesThatAreNotUtf8ReadBackAsTheSameBytes) {
  kelo::testing::TempDir dir;
  Json record = Json::object();
  record["/home/u/a\xff.txt"] = 1.5;
  record["/home/u/a\xfe.txt"] = 2.5;
  record["/home/u/caf\xc3\xa9 \xf0\x9f\x92\x80.txt"] = 3.0;
  for (const auto& c : kRawStringCases) record[c.input] = std::string(c.input) + "\x80 value";
  const std::string text = dump_json(record);
  kelo::testing::write_file(dir / "h.json", text);
  const std::optional<Json> back = kelo::store::read_json_object(dir / "h.json");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), record.size());
  auto j = back->begin();
  for (auto i = record.begin(); i != record.end(); ++i, ++j) {
    EXPECT_EQ(i.key(), j.key());
    EXPECT_EQ(*i, *j);
  }
  EXPECT_EQ(dump_json(*back), text);
}

// Only a lone \udc80 to \udcff is a raw byte: the low half of a pair and an escaped backslash read as
// the library reads them, other lone surrogates not at all (nullopt: the file is unreadable). Keys, values
// in arrays and repeated keys keep their places.
TEST(DumpJson, OnlyLoneEscapesOfBytesReadAsBytes) {
  kelo::testing::TempDir dir;
  const struct {
    const char* text;
    std::optional<Json> value;
  } cases[] = {
      {R"({"k": "\ud83d\udc80"})", "\xf0\x9f\x92\x80"},
      // The lowest byte alone: the only escape of the text.
      {R"({"k": "\udc80"})", "\x80"},
      {R"({"k": "\udcff"})", "\xff"},
      {R"({"k": "\\udcff"})", "\\udcff"},
      {R"({"k": "\\\udcff"})", "\\\xff"},
      {R"({"k": "\uDCFF\udc80x\t"})", "\xff\x80x\t"},
      {R"({"k": ["\udc80", 1, "\"\udcfe"]})", Json::array({"\x80", 1, "\"\xfe"})},
      {R"({"\udcff": 1, "k": 2, "k": "\udcfe"})", "\xfe"},
      {R"({"k": "\udc7f"})", std::nullopt},
      {R"({"k": "\ud800"})", std::nullopt},
      {R"({"k": "\udcff)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kelo::testing::write_file(dir / "h.json", c.text);
    const std::optional<Json> back = kelo::store::read_json_object(dir / "h.json");
    ASSERT_EQ(back.has_value(), c.value.has_value());
    if (back) {
      EXPECT_EQ(back->at("k"), *c.value);
    }
  }
}

TEST(DumpJson, EscapesControlCharactersAndDelete) {
  std::string all;
  for (int c = 1; c < 0x20; ++c) all += static_cast<char>(c);
  all += '\x7f';
  all += std::string(1, '\0');
  EXPECT_EQ(dump_json(Json(all)),
            "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f\\u0010"
            "\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\u007f\\u0000\"");
}

TEST(DumpJson, KeepsInsertionOrderOfBuiltObjects) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({1.5, "x", nullptr, Json::object()});
  j["mid"] = false;
  EXPECT_EQ(dump_json(j), "{\"zeta\": 1, \"alpha\": [1.5, \"x\", null, {}], \"mid\": false}");
}

TEST(DumpJson, RefusesNanAndInfinity) {
  // Python would write NaN, which no strict reader (ours included) accepts: the whole file would be lost.
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(dump_json(Json::array({1, v})), std::invalid_argument);
  }
}

TEST(DumpJson, EveryFiniteDoubleReadsBackExactly) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    if (i % 2) v = std::ldexp(static_cast<double>(rng() >> 11), -20) + 1.6e9;  // mtime-like values
    const std::string text = dump_json(Json(v));
    const double back = Json::parse(text).get<double>();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

}  // namespace
