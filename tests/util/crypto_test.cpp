// Digests, AES-256-GCM, base64 and random bytes from libcrypto as loaded on first use, and the clean pages of
// what was loaded given back without changing what it computes. This test does not link libcrypto (see
// CMakeLists.txt): the first call maps it through load_library.
#include "util/crypto.h"
#include "util/library.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::util {
namespace {

// Digests and sealed data come back as raw bytes in a std::string; hex makes them comparable with
// the expected values and readable in a failure.
std::string hex_of(const std::string& bytes) {
  return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Takes two digits at a time, so "cafe" gives the bytes 0xca and 0xfe. A single digit left at the
// end is ignored, so the inputs must have an even length.
std::string from_hex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The pointer leads into the string itself, so it is good only while that string lives and is not
// changed.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Resident KiB of libcrypto's mappings: those never written (read-only, no Anonymous pages) and the others,
// and the others' written (Anonymous) pages.
struct Resident {
  long clean_rss = 0, written_rss = 0, written_anonymous = 0;
  // Tells a library that is not loaded from one that is loaded but has no resident pages, since
  // both leave the sums at 0.
  bool mapped = false;
};

// What is kept of one smaps entry while its lines are being read; sizes are in KiB.
struct Mapping {
  bool writable = false;
  long rss = 0, anonymous = 0;
};

// Both conditions are needed. A mapping can be read-only now and still hold pages written earlier,
// as when the loader relocates data and then protects it; its Anonymous count shows that, and it
// goes with the written ones.
void add(Resident& r, const Mapping& m) {
  if (!m.writable && m.anonymous == 0) {
    r.clean_rss += m.rss;
  } else {
    r.written_rss += m.rss;
    r.written_anonymous += m.anonymous;
  }
}

// Each smaps entry is a header line followed by "Key: value" lines. An entry is therefore added to
// the sums only when the next header, or the end of the file, shows that it is complete.
Resident libcrypto_resident() {
  Resident r;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  std::optional<Mapping> current;
  while (std::getline(in, line)) {
    const auto dash = line.find('-');
    // A header starts with an address range such as 7f01-7f02, so it has a dash before its first
    // space. Lines such as "Rss: 120 kB" have none.
    if (dash != std::string::npos && dash < line.find(' ') && line.find(':') > dash) {
      if (current) add(r, *current);
      current.reset();
      // current is empty at this point, so the value lines of a mapping that is not libcrypto's
      // are skipped below.
      if (line.find("/libcrypto.so") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      // Permissions read like "rw-p", with the write flag second.
      current = Mapping{perms[1] == 'w'};
      r.mapped = true;
      continue;
    }
    if (!current) continue;
    const auto colon = line.find(':');
    const std::string key = line.substr(0, colon);
    // std::stol skips the padding after the colon and stops at the unit: "   120 kB" gives 120.
    if (key == "Rss") current->rss = std::stol(line.substr(colon + 1));
    if (key == "Anonymous") current->anonymous = std::stol(line.substr(colon + 1));
  }
  // No header follows the last entry, so it would be lost without this.
  if (current) add(r, *current);
  return r;
}

struct DigestCase {
  DigestKind kind;
  std::string input;
  std::string expected;
};

TEST(Crypto, DigestsMatchTheirPublishedValues) {
  // Covers an input far longer than one 64-byte block of the hash.
  const std::string million(1000000, 'a');
  const std::vector<DigestCase> cases = {
      {DigestKind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {DigestKind::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(digest_of(c.kind, c.input)), c.expected) << c.input.substr(0, 20);
    // Fed in uneven pieces, the same.
    Digest d(c.kind);
    // The pieces are 1, 4, 13, 40 bytes and so on, so their edges fall at varied places within the
    // hash's blocks. std::min cuts the last piece to what is left. For an empty input the loop
    // does not run, and finish() alone must give the digest of nothing.
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      ASSERT_TRUE(d.update(c.input.data() + at, std::min(step, c.input.size() - at)));
    EXPECT_EQ(hex_of(d.finish()), c.expected) << c.input.substr(0, 20);
  }
}

// "a" goes in before the move and "bc" after it, so the result is the digest of "abc" only if the
// state reached so far moved along. The object moved from must then throw instead of giving a
// digest.
TEST(Crypto, ADigestMovedOnGoesOnWhereItWas) {
  Digest first(DigestKind::sha256);
  first.update("a", 1);
  Digest moved = std::move(first);
  moved.update("bc", 2);
  EXPECT_EQ(hex_of(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(first.finish(), CryptoError);
}

// The test vectors of AES-256 in McGrew and Viega's GCM paper (cases 13, 14 and 16).
struct GcmCase {
  // All fields are in hex: 64 digits make a 32-byte key and 24 digits a 12-byte nonce. The tag
  // stands apart here, though aes_gcm_seal returns it joined to the cipher text.
  std::string key, nonce, aad, plain, cipher, tag;
};

TEST(Crypto, AesGcmMatchesThePublishedVectorsAndOpensWhatItSeals) {
  const std::string zero_key(64, '0'), zero_nonce(24, '0');
  const std::vector<GcmCase> cases = {
      {zero_key, zero_nonce, "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zero_key, zero_nonce, "", std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16ae"
       "d"
       "f5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e"
       "6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const std::string key = from_hex(c.key), nonce = from_hex(c.nonce), aad = from_hex(c.aad),
                      plain = from_hex(c.plain);
    const std::string sealed = aes_gcm_seal(bytes(key), bytes(nonce), aad, plain);
    // The sealed form is the cipher text followed directly by the tag, so an empty text seals to
    // the 16 bytes of the tag alone.
    EXPECT_EQ(hex_of(sealed), c.cipher + c.tag);
    EXPECT_EQ(aes_gcm_open(bytes(key), bytes(nonce), aad, sealed), plain);
  }
}

TEST(Crypto, AesGcmOpensNothingThatDiffersInAnyPart) {
  const std::string key(kAesKeySize, 'k'), other_key(kAesKeySize, 'K'), nonce(kGcmNonceSize, 'n'),
      other_nonce(kGcmNonceSize, 'N');
  const std::string sealed = aes_gcm_seal(bytes(key), bytes(nonce), "header", "the refresh token");
  // GCM adds no padding: the 17 characters of the text stay 17 bytes, and the tag follows.
  ASSERT_EQ(sealed.size(), 17 + kGcmTagSize);
  // Shows first that the unaltered data opens; otherwise the failures below would prove nothing.
  ASSERT_EQ(aes_gcm_open(bytes(key), bytes(nonce), "header", sealed), "the refresh token");
  // Flips the lowest bit of one byte at a time, first through the 17 bytes of cipher text and then
  // through the tag. Any single change must make opening fail, not return altered text.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_EQ(aes_gcm_open(bytes(key), bytes(nonce), "header", altered), std::nullopt) << i;
  }
  EXPECT_EQ(aes_gcm_open(bytes(other_key), bytes(nonce), "header", sealed), std::nullopt);
  EXPECT_EQ(aes_gcm_open(bytes(key), bytes(other_nonce), "header", sealed), std::nullopt);
  // The header is not encrypted, but the tag covers it, so one changed letter is enough.
  EXPECT_EQ(aes_gcm_open(bytes(key), bytes(nonce), "headex", sealed), std::nullopt);
  EXPECT_EQ(aes_gcm_open(bytes(key), bytes(nonce), "header", sealed.substr(0, sealed.size() - 1)),
            std::nullopt);
  // One byte less than a tag: there is no room for any cipher text, and the length has to be
  // checked before the tag size is subtracted from it.
  EXPECT_EQ(aes_gcm_open(bytes(key), bytes(nonce), "header", sealed.substr(0, kGcmTagSize - 1)),
            std::nullopt);
}

TEST(Crypto, Base64AsRfc4648) {
  // Input lengths from 0 to 6 pass through each padding form: one byte left over gives "==", two
  // give "=", none gives no padding. The last case gives its length explicitly because it contains
  // a null byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain), plain.size()), text);
    EXPECT_EQ(base64_decode(text), plain) << text;
  }
  // In turn: a length that is not a multiple of four, a character outside the alphabet, a lone
  // character that holds only 6 bits, spaces inside and in front, and padding followed by more
  // text or placed first.
  for (const std::string bad : {"Zg=", "Zm9*", "Z===", "Zm 9v", " Zm9v", "Zg=a", "=Zm9"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Crypto, RandomBytesDifferFromDrawToDraw) {
  unsigned char a[32] = {}, b[32] = {};
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  // Two equal draws of 32 bytes are possible in theory, but at a chance of 1 in 2^256.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a),
            std::string(reinterpret_cast<char*>(b), sizeof b));
  // Guards against a call that succeeds without filling the buffer.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(sizeof a, '\0'));
}

TEST(Crypto, WipeLeavesZeros) {
  std::string secret = "a secret of some length";
  wipe(secret.data(), secret.size());
  // The string keeps its length; only its contents become zero.
  EXPECT_EQ(secret, std::string(secret.size(), '\0'));
}

TEST(LibraryPages, TheLoadedLibrarysCleanPagesGoAndItStillComputesTheSame) {
  const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Computing a digest first loads the library and brings its code into memory, so the test also
  // works when it is run alone.
  ASSERT_EQ(hex_of(digest_of(DigestKind::sha256, "abc")), expected);
  const Resident before = libcrypto_resident();
  ASSERT_TRUE(before.mapped);
  // Without clean pages and written pages to begin with, the comparisons after the release would
  // hold trivially.
  ASSERT_GT(before.clean_rss, 0);
  ASSERT_GT(before.written_anonymous, 0);

  const std::size_t released = release_library_pages();
  const Resident after = libcrypto_resident();
  // Both figures are in KiB. This is a lower bound because the release is not limited to libcrypto
  // by name here.
  EXPECT_GE(released, static_cast<std::size_t>(before.clean_rss));
  EXPECT_EQ(after.clean_rss, 0);
  // A mapping the library wrote to keeps every page.
  EXPECT_EQ(after.written_rss, before.written_rss);
  EXPECT_EQ(after.written_anonymous, before.written_anonymous);

  // The code comes back from the file as it is used.
  EXPECT_EQ(hex_of(digest_of(DigestKind::sha256, "abc")), expected);
  const std::string key(kAesKeySize, 'k'), nonce(kGcmNonceSize, 'n');
  // Runs cipher code as well as the hash, so that more of the dropped pages have to be read in
  // again.
  EXPECT_EQ(aes_gcm_open(bytes(key), bytes(nonce), "", aes_gcm_seal(bytes(key), bytes(nonce), "", "text")),
            "text");
  // Pages are resident again, so the release gave up memory and not the mapping itself.
  EXPECT_GT(libcrypto_resident().clean_rss, 0);
}

TEST(LibraryPages, ALibraryThatCannotBeFoundSaysWhy) {
  std::string why;
  EXPECT_EQ(load_library("libkelo-not-there.so.7", &why), nullptr);
  EXPECT_NE(why.find("libkelo-not-there.so.7"), std::string::npos) << why;
}

}  // namespace
}  // namespace kelo::util
