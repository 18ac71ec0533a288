// The token file at rest: AES-256-GCM under a random key kept in the Secret Service (or, when none answers,
// in a private key file beside the token file). Layout: "KDTF", a version byte, a 12-byte nonce, the
// ciphertext and the 16-byte tag; the magic and version are authenticated too.
#include "account/account.h"
#include "platform/keyring.h"
#include "store/store.h"
#include "util/console.h"
#include "util/crypto.h"
#include "util/file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kelo::account {

namespace {

namespace fs = std::filesystem;

constexpr char kMagic[] = {'K', 'D', 'T', 'F'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderSize = sizeof kMagic + 1;
constexpr std::size_t kNonceSize = util::kGcmNonceSize;
constexpr std::size_t kTagSize = util::kGcmTagSize;
constexpr std::size_t kKeySize = util::kAesKeySize;
constexpr std::size_t kKeyTextSize = 4 * ((kKeySize + 2) / 3);  // base64: 44 characters

// A key that is wiped when it goes.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { util::wipe(bytes.data(), bytes.size()); }
};

std::string header() {
  return std::string(kMagic, sizeof kMagic) + static_cast<char>(kVersion);
}

std::string seal(const Key& key, const std::string& plain) {
  unsigned char nonce[kNonceSize];
  util::random_bytes(nonce, sizeof nonce);
  const std::string aad = header();
  return aad + std::string(reinterpret_cast<const char*>(nonce), sizeof nonce) +
         util::aes_gcm_seal(key.bytes.data(), nonce, aad, plain);
}

// The plain text, or nullopt when this key does not open the file (wrong key or altered bytes).
std::optional<std::string> unseal(const Key& key, const std::string& sealed) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kHeaderSize);
  return util::aes_gcm_open(key.bytes.data(), nonce, std::string_view(sealed).substr(0, kHeaderSize),
                            std::string_view(sealed).substr(kHeaderSize + kNonceSize));
}

std::string key_text(const Key& key) {
  return util::base64_encode(key.bytes.data(), kKeySize);
}

std::optional<Key> key_from_text(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() != kKeyTextSize || text[kKeyTextSize - 1] != '=' || text[kKeyTextSize - 2] == '=')
    return std::nullopt;
  std::optional<std::string> decoded = util::base64_decode(text);
  util::wipe(text.data(), text.size());
  if (!decoded || decoded->size() != kKeySize) {
    if (decoded) util::wipe(decoded->data(), decoded->size());
    return std::nullopt;
  }
  Key key;
  std::memcpy(key.bytes.data(), decoded->data(), kKeySize);
  util::wipe(decoded->data(), decoded->size());
  return key;
}

Key new_key() {
  Key key;
  util::random_bytes(key.bytes.data(), kKeySize);
  return key;
}

// The fallback is announced once per process, however often the key file is used.
void announce_key_file(const fs::path& key_file, const std::string& why) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  util::console_line("token", "Secret Service not available (" + why + "); the token key is kept in " +
                                  key_file.string() + " (readable by this user only)");
}

// What the keyring said about the key: found, absent, or not reachable (with the reason).
struct KeyringAnswer {
  std::optional<Key> key;
  std::optional<std::string> unavailable;
};

KeyringAnswer ask_keyring(const fs::path& token_path,
                          platform::Ask ask = platform::Ask::unless_it_went_silent) {
  KeyringAnswer answer;
  try {
    if (auto secret =
            platform::keyring_lookup(keyring_item_for(token_path), platform::kKeyringTimeLimit, ask)) {
      answer.key = key_from_text(*secret);
      util::wipe(secret->data(), secret->size());
    }
  } catch (const platform::KeyringError& e) {
    answer.unavailable = e.what();
  }
  return answer;
}

std::optional<Key> read_key_file(const fs::path& key_file) {
  std::error_code ec;
  if (!fs::exists(key_file, ec)) return std::nullopt;
  auto text = util::read_file(key_file);
  if (!text) return std::nullopt;
  return key_from_text(std::move(*text));
}

// Held while a token file is written, from choosing its key to the rename, and while a plain file is
// checked and rewritten. Two threads protecting the same plain file at once (the account lookup and a run,
// both at start-up) would otherwise each make a key of their own, and the file could end up sealed with
// the key that the key file no longer holds.
std::mutex& writing() {
  static std::mutex mutex;
  return mutex;
}

// The key a new token file is written with: the one already kept (keyring first), else a new one that
// goes to the keyring, or to the key file when the keyring cannot take it.
Key key_for_writing(const fs::path& token_path) {
  KeyringAnswer answer = ask_keyring(token_path);
  if (answer.key) return *answer.key;
  const fs::path key_file = key_file_for(token_path);
  if (auto key = read_key_file(key_file)) {
    announce_key_file(key_file, answer.unavailable.value_or("no key stored there"));
    return *key;
  }
  Key key = new_key();
  std::string why = answer.unavailable.value_or("");
  if (!answer.unavailable) {
    std::string secret = key_text(key);
    try {
      platform::keyring_store(keyring_item_for(token_path), "Kelo Driftkeep token key", secret);
      util::wipe(secret.data(), secret.size());
      return key;
    } catch (const platform::KeyringError& e) {
      util::wipe(secret.data(), secret.size());
      why = e.what();
    }
  }
  std::string secret = key_text(key) + "\n";
  try {
    store::write_file_atomic(key_file, secret);
  } catch (...) {
    util::wipe(secret.data(), secret.size());
    throw;
  }
  util::wipe(secret.data(), secret.size());
  announce_key_file(key_file, why);
  return key;
}

// Seals `record` with the key for writing and puts it in place. The caller holds writing().
void write_sealed(const fs::path& path, const CredentialRecord& record) {
  Key key = key_for_writing(path);
  std::string plain = store::dump_json(record_to_json(record));
  std::string sealed = seal(key, plain);
  util::wipe(plain.data(), plain.size());
  store::write_file_atomic(path, sealed);
}

std::string open_protected(const fs::path& token_path, const std::string& bytes) {
  if (bytes.size() < kHeaderSize + kNonceSize + kTagSize)
    throw std::runtime_error("token file is damaged (too short)");
  auto version = static_cast<unsigned char>(bytes[sizeof kMagic]);
  if (version != kVersion)
    throw std::runtime_error("token file has an unknown format (version " + std::to_string(version) + ")");

  // The key file first: a key kept there is read without the keyring, which may be slow or silent.
  const std::optional<Key> file_key = read_key_file(key_file_for(token_path));
  if (file_key)
    if (auto plain = unseal(*file_key, bytes)) return *plain;
  // Else the key can only be in the keyring. It is asked even when an earlier call went unanswered: a
  // keyring that was slow once (as it may be just after logon) still holds the key, and the sign-in would
  // otherwise be unreadable for the rest of the program's life.
  KeyringAnswer answer = ask_keyring(token_path, platform::Ask::even_after_a_time_out);
  if (answer.key)
    if (auto plain = unseal(*answer.key, bytes)) return *plain;
  if (answer.unavailable)
    throw std::runtime_error("token file's key is not available (" + *answer.unavailable +
                             (file_key ? ", and the key file does not open it)" : ", no key file)"));
  if (!file_key && !answer.key)
    throw std::runtime_error("token file's key is not available (no key in the Secret Service, no key file)");
  throw std::runtime_error("token file cannot be decrypted (it is damaged or its key has changed)");
}

// An earlier version's plain token file is replaced by the protected form once it has been read. A
// disconnect may have removed it, or a sign-in replaced it, since it was read: then it is left alone.
void protect_plain_file(const fs::path& path, const std::string& bytes_read, const CredentialRecord& record) {
  try {
    std::lock_guard lock(writing());
    auto now = util::read_file(path);
    const bool unchanged = now && *now == bytes_read;
    if (now) util::wipe(now->data(), now->size());
    if (unchanged) write_sealed(path, record);
  } catch (const std::exception& e) {
    util::console_line(
        "token", std::string("Could not rewrite the plain token file in its protected form: ") + e.what());
  }
}

}  // namespace

fs::path key_file_for(const fs::path& path) {
  return path.parent_path() / "token.key";
}

std::string keyring_item_for(const fs::path& path) {
  return "token-key:" + fs::absolute(path).lexically_normal().parent_path().string();
}

void remove_token_key(const fs::path& path) {
  std::error_code ec;
  const bool had_key_file = fs::remove(key_file_for(path), ec);
  try {
    platform::keyring_remove(keyring_item_for(path));
  } catch (const platform::KeyringError& e) {
    // A key kept in the key file means the keyring never had it.
    if (!had_key_file) throw std::runtime_error(e.what());
  }
}

CredentialRecord read_token_file(const fs::path& path, bool protect_plain) {
  int error = 0;
  auto bytes = util::read_file(path, &error);
  if (!bytes) throw std::runtime_error(std::string("cannot read the token file: ") + std::strerror(error));
  const bool plain = bytes->compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0;
  std::string text;
  if (!plain) {
    text = open_protected(path, *bytes);
  } else {
    // An earlier version's plain JSON.
    auto first = bytes->find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (*bytes)[first] != '{')
      throw std::runtime_error("token file is neither protected nor JSON");
    text = *bytes;
  }
  std::optional<Json> json = store::parse_json(text);
  util::wipe(text.data(), text.size());
  if (!json) {
    util::wipe(bytes->data(), bytes->size());
    throw std::runtime_error("token file does not hold valid JSON");
  }
  CredentialRecord record = record_from_json(*json);
  if (plain && protect_plain) protect_plain_file(path, *bytes, record);
  util::wipe(bytes->data(), bytes->size());
  return record;
}

void write_token_file(const fs::path& path, const CredentialRecord& record) {
  std::lock_guard lock(writing());
  write_sealed(path, record);
}

}  // namespace kelo::account
