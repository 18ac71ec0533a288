// Reading the settings and history files: the tree must be the one nlohmann's own parser builds (member
// order, repeated keys, value types, the exact bits of every double), only without its linear search per
// key, so that a history of tens of thousands of entries loads quickly.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "backup/history.h"
#include "store/store.h"
#include "test_support.h"

namespace fs = std::filesystem;
using kelo::store::dump_json;
using kelo::store::Json;
using kelo::testing::ScopedEnv;
using kelo::testing::TempDir;
using kelo::testing::write_file;

namespace {

// Equal in structure, member order and value type, doubles bit for bit. Json's own == is not enough: it
// finds 1 equal to 1.0, 0.0 to -0.0, and an unsigned 5 to a signed 5.
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.items().begin(), j = b.items().begin(); i != a.items().end(); ++i, ++j)
        if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

std::string shown(const Json& value) {
  return value.is_discarded() ? "(invalid)" : value.dump();
}

// An object of `n` members "k00", "k01", ... holding their number, then the repeated members `tail`.
std::string numbered_object(int n, const std::string& tail) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    char member[32];
    std::snprintf(member, sizeof member, "%s\"k%02d\": %d", i ? ", " : "", i, i);
    text += member;
  }
  return text + tail + "}";
}

// Random JSON text with few distinct keys, so that objects grow past the point where the reader starts
// hashing and keys repeat before and after it.
class RandomDocument {
 public:
  explicit RandomDocument(unsigned seed) : rng_(seed) {}

  std::string object(int depth) {
    std::string text = "{";
    const int members = pick(0, depth == 0 ? 60 : 25);
    for (int i = 0; i < members; ++i) {
      if (i) text += ", ";
      text += "\"k" + std::to_string(pick(0, 30)) + "\": " + value(depth + 1);
    }
    return text + "}";
  }

 private:
  std::string value(int depth) {
    static const char* const kScalars[] = {"null",
                                           "true",
                                           "false",
                                           "0",
                                           "-0",
                                           "7",
                                           "-12",
                                           "1.0",
                                           "-0.0",
                                           "0.1",
                                           "1e16",
                                           "1700000000.123456",
                                           "18446744073709551615",
                                           "-9223372036854775808",
                                           "\"\"",
                                           "\"caf\\u00e9 \\ud83d\\udd04\""};
    const int kind = pick(0, depth > 3 ? 0 : 9);
    if (kind == 8) return object(depth);
    if (kind == 9) {
      std::string text = "[";
      for (int i = pick(0, 4); i > 0; --i) text += value(depth + 1) + (i > 1 ? ", " : "");
      return text + "]";
    }
    return kScalars[pick(0, static_cast<int>(std::size(kScalars)) - 1)];
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937 rng_;
};

class ReadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp.path().string()};
  fs::path dir = tmp.path() / "Kelo_Driftkeep";

  // Checks that both files read `text` exactly as the library's parser does, with each reader's fallback
  // and the settings reader's added interval.
  void expect_read_like_the_library(const std::string& text) {
    fs::create_directories(dir);
    write_file(dir / "sync_history.json", text);
    write_file(dir / "kelo_settings.json", text);
    const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);

    const Json history = parsed.is_object() ? parsed : Json::object();
    const Json loaded_history = kelo::backup::load_sync_history();
    EXPECT_TRUE(identical(loaded_history, history))
        << "library: " << shown(parsed) << "\nread:    " << loaded_history.dump();

    Json settings = parsed;
    if (!settings.is_object()) settings = Json{{"folder_path", ""}, {"sync_interval", 3600}};
    if (!settings.contains("sync_interval")) settings["sync_interval"] = 3600;
    const Json loaded_settings = kelo::store::load_settings();
    EXPECT_TRUE(identical(loaded_settings, settings))
        << "library: " << shown(parsed) << "\nread:    " << loaded_settings.dump();
  }
};

TEST_F(ReadTest, BuildsTheTreeTheLibraryBuilds) {
  const std::string deep = std::string(300, '[') + "{\"a\": {\"b\": []}}" + std::string(300, ']');
  const std::string cases[] = {
      "{}",
      " \n\t{ } \n",
      "\xEF\xBB\xBF{\"bom\": 1}",
      // order of first appearance; a repeated key keeps its place and takes the last value
      R"({"b": 1, "a": 2, "b": 3, "c": 4, "a": 5})",
      R"({"": 1, "": 2})",
      R"({"a": {"x": 1, "y": 2}, "b": 0, "a": {"y": 3}})",
      R"({"a": [1, {"k": 1, "k": 2}], "a": "s"})",
      R"({"a": "s", "a": [1, {"k": 1, "k": 2}], "b": {"c": {"d": {"d": 1, "e": 2, "d": 3}}}})",
      R"({"a": 1, "\u0061": 2})",
      "{\"\\u00e9\": 1, \"\xC3\xA9\": 2}",
      // past the point where the reader hashes keys, at the top and nested
      numbered_object(16, ""),
      numbered_object(17, ", \"k00\": \"first\", \"k16\": \"last\""),
      numbered_object(40, ", \"k03\": 100, \"k30\": {\"n\": [1]}, \"k39\": null, \"new\": 1, \"k30\": 2"),
      "{\"outer\": " + numbered_object(40, ", \"k05\": -5") +
          ", \"outer\": " + numbered_object(20, ", \"k19\": " + numbered_object(30, ", \"k29\": 0.5")) + "}",
      "{\"list\": [" + numbered_object(30, ", \"k01\": 1.5") + ", " + numbered_object(30, "") + "]}",
      // numbers exactly as the lexer reads them
      R"({"i": 0, "n": -1, "z": -0, "f": -0.0, "one": 1.0, "e": 1E2, "u": 18446744073709551615,
          "over": 18446744073709551616, "min": -9223372036854775808, "under": -9223372036854775809})",
      R"({"t": 1700000000.123456, "p": 0.30000000000000004, "d": 5e-324, "tiny": 1e-400,
          "max": 1.7976931348623157e308, "x": 1712345678.9876543, "g": 123456789012345678901234567890})",
      R"({"inf": 1e400})",
      // strings: escapes, surrogate pairs, raw UTF-8, NUL
      R"({"\ud83d\udd04 k\u0000": "\ud83d\ude00 \u00e9\u65e5\/\"\\\b\f\n\r\t", "\u2028": ""})",
      "{\"raw\": \"caf\xC3\xA9 \xF0\x9F\x94\x84\"}",
      R"({"lone": "\ud83d"})",
      R"({"lone": "\udd04 x"})",
      "{\"bad\": \"caf\xE9\"}",
      "{\"ctl\": \"a\tb\"}",
      // not JSON, or not an object
      "",
      "   ",
      R"({"a": 1} x)",
      R"({"a": 1}{"b": 2})",
      R"({"a": 1,})",
      R"({"a": 1 /* note */})",
      R"({"a": tru})",
      R"({"a": NaN})",
      R"({'a': 1})",
      R"({"a": 01})",
      R"({"a": 1)",
      "{\"a\": [1, 2}",
      R"([{"a": 1}])",
      R"("text")",
      "3.5",
      "null",
      deep,
      "{\"deep\": " + deep + "}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 200));
    expect_read_like_the_library(text);
  }
}

TEST_F(ReadTest, RepeatedKeysFollowPythonsRule) {
  // json.dumps(json.loads(text)) of Python 3: the dict keeps a key where it first came, with its last value.
  struct Case {
    const char* text;
    const char* python;
  } cases[] = {
      {R"({"b": 1, "a": 2, "b": 3, "c": 4, "a": 5})", R"({"b": 3, "a": 5, "c": 4})"},
      {R"({"a": {"x": 1, "y": 2}, "b": 0, "a": {"y": 3}})", R"({"a": {"y": 3}, "b": 0})"},
      {R"({"a": 1, "\u0061": 2})", R"({"a": 2})"},
  };
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "sync_history.json", c.text);
    EXPECT_EQ(dump_json(kelo::backup::load_sync_history()), c.python);
  }
  // The same past the point where keys are hashed.
  write_file(dir / "sync_history.json", numbered_object(40, ", \"k03\": 100, \"new\": 1, \"k39\": 139"));
  const Json back = kelo::backup::load_sync_history();
  ASSERT_EQ(back.size(), 41u);
  int i = 0;
  for (const auto& [key, value] : back.items()) {
    char name[16];
    std::snprintf(name, sizeof name, "k%02d", i);
    if (i == 40) {
      EXPECT_EQ(key, "new");
    } else {
      EXPECT_EQ(key, name);
      EXPECT_EQ(value, i == 3 ? 100 : i == 39 ? 139 : i);
    }
    ++i;
  }
}

TEST_F(ReadTest, RandomDocumentsMatchTheLibrary) {
  RandomDocument generate(20260305);
  for (int n = 0; n < 150; ++n) {
    const std::string text = generate.object(0);
    SCOPED_TRACE(text);
    expect_read_like_the_library(text);
    if (HasFailure()) break;
  }
}

// `{"x": [[...[1]...]]}` with `depth` containers in all.
std::string nested(std::size_t depth) {
  return "{\"x\": " + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
}

// A file nested thousands of levels deep used to bring the program down at every start (the settings
// are copied, and copying recurses); past the limit such a file counts as unreadable, like broken text.
TEST_F(ReadTest, NestingPastTheLimitIsUnreadable) {
  const Json defaults = {{"folder_path", ""}, {"sync_interval", 3600}};
  for (std::size_t depth : {std::size_t{513}, std::size_t{200000}}) {
    SCOPED_TRACE(depth);
    fs::create_directories(dir);
    write_file(dir / "sync_history.json", nested(depth));
    write_file(dir / "kelo_settings.json", nested(depth));
    EXPECT_TRUE(identical(kelo::backup::load_sync_history(), Json::object()));
    EXPECT_TRUE(identical(kelo::store::load_settings(), defaults));
    std::string why;
    EXPECT_FALSE(kelo::store::parse_json(nested(depth), &why));
    EXPECT_EQ(why, "JSON nested deeper than 512 levels");
    // An array at the top and a deep string of objects are no different.
    EXPECT_FALSE(kelo::store::parse_json(std::string(depth, '[') + std::string(depth, ']')));
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
    EXPECT_FALSE(kelo::store::parse_json(objects + "0" + std::string(depth, '}')));
  }
  // The limit itself is still read.
  write_file(dir / "kelo_settings.json", nested(512));
  const Json settings = kelo::store::load_settings();
  EXPECT_EQ(settings.at("sync_interval"), 3600);
  EXPECT_TRUE(identical(settings.at("x"), Json::parse(nested(512)).at("x")));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(kelo::store::parse_json("{\"x\": \"" + std::string(100000, '[') + "\"}"));
}

TEST_F(ReadTest, LargeHistoryLoadsWhole) {
  constexpr int kEntries = 50000;
  std::vector<std::pair<std::string, double>> entries;
  Json written = Json::object();
  std::string text = "{";
  for (int i = 0; i < kEntries; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "/home/user/Pictures/2026/IMG_%06d.jpg", (i * 7919) % kEntries);
    const double mtime = 1772712000.0 + i + (i % 1000) * 1e-6;
    entries.emplace_back(key, mtime);
    text += (i ? ", " : "") + dump_json(Json(key)) + ": " + dump_json(Json(mtime));
  }
  text += ", " + dump_json(Json(entries[10].first)) + ": 1.5}";  // a repeated key at the very end
  entries[10].second = 1.5;
  fs::create_directories(dir);
  write_file(dir / "sync_history.json", text);

  // How long this takes is measured in bench/ (bench_scan); here only what comes back counts.
  const Json history = kelo::backup::load_sync_history();

  ASSERT_EQ(history.size(), entries.size());
  std::size_t i = 0;
  for (const auto& [key, value] : history.items()) {
    ASSERT_EQ(key, entries[i].first) << "member " << i;
    ASSERT_TRUE(value.is_number_float()) << key;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(value.get<double>()),
              std::bit_cast<std::uint64_t>(entries[i].second))
        << key;
    ++i;
  }
}

}  // namespace
