// Digests (MD5 of uploads, SHA-256 of packages and sign-in codes), the token file's AES-256-GCM, random
// bytes and base64, from OpenSSL's libcrypto. The library is loaded on first use, not at start: a program
// idling in the tray needs none of it. Every call throws CryptoError when libcrypto cannot be loaded.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelo::util {

// libcrypto could not be loaded (the text names it and says why) or one of its calls failed.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DigestKind { md5, sha256 };

// A digest fed piece by piece.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&& other) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // False when libcrypto failed; finish() then throws.
  bool update(const void* data, std::size_t size) noexcept;
  // The digest's bytes (16 for MD5, 32 for SHA-256). Nothing may be added afterwards.
  std::string finish();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX
  bool failed_ = false;
};

// The digest of `data` in one call.
std::string digest_of(DigestKind kind, std::string_view data);

// `size` bytes from the system's random generator, as OpenSSL seeds it.
void random_bytes(unsigned char* out, std::size_t size);

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM of `plain` under `key` (kAesKeySize bytes) and `nonce` (kGcmNonceSize bytes), `aad`
// authenticated too: the ciphertext, as long as `plain`, followed by the kGcmTagSize-byte tag.
std::string aes_gcm_seal(const unsigned char* key, const unsigned char* nonce, std::string_view aad,
                         std::string_view plain);
// The plain text of what aes_gcm_seal made, or nullopt when key, nonce, aad or any byte differ.
std::optional<std::string> aes_gcm_open(const unsigned char* key, const unsigned char* nonce,
                                        std::string_view aad, std::string_view sealed);

// Base64 with '=' padding, as RFC 4648 section 4.
std::string base64_encode(const unsigned char* data, std::size_t size);
// The bytes of `text` (whose length is a multiple of 4), or nullopt when it is not base64.
std::optional<std::string> base64_decode(std::string_view text);

// Frees what libcrypto keeps for the calling thread (its error queue, its random generator), which it would
// otherwise free as the thread ends, running its code again: a thread about to end calls this before
// release_library_pages. Nothing when libcrypto was never loaded.
void end_thread_crypto() noexcept;

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps (keys, plain texts). Needs no
// library.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace kelo::util
