// libcrypto behind a table of the few functions the program calls, filled with dlsym on first use from
// the soname the build was linked against. libcrypto cannot be unloaded (it marks itself NODELETE), so
// once loaded the table stays valid for the rest of the process.
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <dlfcn.h>
#include <string.h>

#include <climits>
#include <memory>
#include <mutex>

#include "util/library.h"

#ifndef KELO_CRYPTO_SONAME
#error "KELO_CRYPTO_SONAME (libcrypto's soname) comes from the build"
#endif

namespace kelo::util {

namespace {

// Each member takes its type from the OpenSSL header through decltype, which names the function
// without using it, so calls are type-checked while the linker needs no libcrypto symbol. An entry
// stays null until resolve_symbol finds it; api() hands out the table only once every entry is
// filled.
struct CryptoApi {
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_md5) md5 = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_MD_fetch) md_fetch = nullptr;
  decltype(&EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&EVP_DigestUpdate) digest_update = nullptr;
  decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&RAND_bytes) rand_bytes = nullptr;
  decltype(&EVP_CIPHER_CTX_new) cipher_ctx_new = nullptr;
  decltype(&EVP_CIPHER_CTX_free) cipher_ctx_free = nullptr;
  decltype(&EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl = nullptr;
  decltype(&EVP_aes_256_gcm) aes_256_gcm = nullptr;
  decltype(&EVP_EncryptInit_ex) encrypt_init = nullptr;
  decltype(&EVP_EncryptUpdate) encrypt_update = nullptr;
  decltype(&EVP_EncryptFinal_ex) encrypt_final = nullptr;
  decltype(&EVP_DecryptInit_ex) decrypt_init = nullptr;
  decltype(&EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&EVP_DecryptFinal_ex) decrypt_final = nullptr;
  decltype(&EVP_EncodeBlock) encode_block = nullptr;
  decltype(&EVP_DecodeBlock) decode_block = nullptr;
  decltype(&OPENSSL_thread_stop) thread_stop = nullptr;
};

// The mutex covers the load and the flag. `api` is written once, just before `loaded` is set, and
// not changed after that, so a reference to it can be used without the lock.
struct Library {
  std::mutex mutex;
  const char* soname = KELO_CRYPTO_SONAME;
  bool loaded = false;
  CryptoApi api;
};

// Never destroyed: workers may still hash while the process ends.
Library& library() {
  static Library* value = new Library;
  return *value;
}

// The table, loading libcrypto first if need be. A load that failed is tried again at the next call.
const CryptoApi& api() {
  Library& l = library();
  // Held across the whole load: when two threads make the first call together, the second waits
  // here and then finds the table ready.
  std::lock_guard lock(l.mutex);
  if (l.loaded) return l.api;
  std::string why;
  void* handle = load_library(l.soname, &why);
  if (!handle)
    throw CryptoError(std::string("Could not load the cryptography library ") + l.soname + ": " + why);
  // Filled as a local copy, so a library that lacks a symbol leaves the shared table untouched.
  CryptoApi a;
  std::string missing;
  resolve_symbol(handle, "EVP_MD_CTX_new", a.md_ctx_new, missing);
  resolve_symbol(handle, "EVP_MD_CTX_free", a.md_ctx_free, missing);
  resolve_symbol(handle, "EVP_md5", a.md5, missing);
  resolve_symbol(handle, "EVP_sha256", a.sha256, missing);
  resolve_symbol(handle, "EVP_MD_fetch", a.md_fetch, missing);
  resolve_symbol(handle, "EVP_DigestInit_ex", a.digest_init, missing);
  resolve_symbol(handle, "EVP_DigestUpdate", a.digest_update, missing);
  resolve_symbol(handle, "EVP_DigestFinal_ex", a.digest_final, missing);
  resolve_symbol(handle, "RAND_bytes", a.rand_bytes, missing);
  resolve_symbol(handle, "EVP_CIPHER_CTX_new", a.cipher_ctx_new, missing);
  resolve_symbol(handle, "EVP_CIPHER_CTX_free", a.cipher_ctx_free, missing);
  resolve_symbol(handle, "EVP_CIPHER_CTX_ctrl", a.cipher_ctx_ctrl, missing);
  resolve_symbol(handle, "EVP_aes_256_gcm", a.aes_256_gcm, missing);
  resolve_symbol(handle, "EVP_EncryptInit_ex", a.encrypt_init, missing);
  resolve_symbol(handle, "EVP_EncryptUpdate", a.encrypt_update, missing);
  resolve_symbol(handle, "EVP_EncryptFinal_ex", a.encrypt_final, missing);
  resolve_symbol(handle, "EVP_DecryptInit_ex", a.decrypt_init, missing);
  resolve_symbol(handle, "EVP_DecryptUpdate", a.decrypt_update, missing);
  resolve_symbol(handle, "EVP_DecryptFinal_ex", a.decrypt_final, missing);
  resolve_symbol(handle, "EVP_EncodeBlock", a.encode_block, missing);
  resolve_symbol(handle, "EVP_DecodeBlock", a.decode_block, missing);
  resolve_symbol(handle, "OPENSSL_thread_stop", a.thread_stop, missing);
  // `missing` names the first absent symbol only, but one is enough to refuse the library. No
  // pointer into it has been kept, so the handle can be closed before throwing.
  if (!missing.empty()) {
    dlclose(handle);
    throw CryptoError(std::string("The cryptography library ") + l.soname +
                      " is not the one expected: it has no " + missing);
  }
  // The handle itself is not stored: from here on nothing in the program closes it, and the
  // pointers in the table rely on that.
  l.api = a;
  l.loaded = true;
  return l.api;
}

// The EVP calls take their lengths as int. 2147483647 bytes still pass; one more would turn
// negative in the cast, so it throws instead.
int int_size(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw CryptoError("too much data for one cryptography call");
  return static_cast<int>(size);
}

// Carries the table along, so freeing a cipher takes no lock and cannot throw, even while another
// exception unwinds. unique_ptr skips the deleter for a null context.
struct CipherDeleter {
  const CryptoApi* api;
  void operator()(EVP_CIPHER_CTX* ctx) const { api->cipher_ctx_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

Cipher new_cipher(const CryptoApi& a) {
  Cipher ctx(a.cipher_ctx_new(), CipherDeleter{&a});
  if (!ctx) throw CryptoError("out of memory for a cipher");
  return ctx;
}

// The view is not necessarily NUL-terminated, so its length has to be passed beside the pointer.
const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

namespace {

// The digest's algorithm, fetched from the library once: one named by its legacy handle is looked up again
// at every start, which cost as much as hashing a small file. The table never goes away, nor does this.
const EVP_MD* algorithm(const CryptoApi& a, DigestKind kind) {
  // Both algorithms are fetched on the first call, whichever kind it asks for, and the language
  // makes this initialisation safe between threads. A fetch that fails stays null for the rest of
  // the process, and each later call then falls back to the legacy handle.
  static const EVP_MD* const md5 = a.md_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha256 = a.md_fetch(nullptr, "SHA256", nullptr);
  if (kind == DigestKind::md5) return md5 ? md5 : a.md5();
  return sha256 ? sha256 : a.sha256();
}

}  // namespace

Digest::Digest(DigestKind kind) {
  const CryptoApi& a = api();
  auto* ctx = a.md_ctx_new();
  if (!ctx) throw CryptoError("out of memory for a digest");
  // The destructor does not run for a constructor that throws, so the context is freed by hand
  // here and goes into `context_` only once the digest has started.
  if (a.digest_init(ctx, algorithm(a, kind), nullptr) != 1) {
    a.md_ctx_free(ctx);
    throw CryptoError(kind == DigestKind::md5 ? "Could not start an MD5 digest" : "SHA-256 is not available");
  }
  context_ = ctx;
}

// A digest with a context was made through the loaded table, which never goes away.
Digest::~Digest() {
  // Goes straight to the table instead of through api(), which locks and may throw.
  if (context_) library().api.md_ctx_free(static_cast<EVP_MD_CTX*>(context_));
}

// The source is left without a context: its destructor frees nothing, its update() returns false
// and its finish() throws.
Digest::Digest(Digest&& other) noexcept : context_(other.context_), failed_(other.failed_) {
  other.context_ = nullptr;
}

Digest& Digest::operator=(Digest&& other) noexcept {
  // Without this test, moving a digest onto itself would free its context and leave it empty.
  if (this != &other) {
    if (context_) library().api.md_ctx_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = other.context_;
    failed_ = other.failed_;
    other.context_ = nullptr;
  }
  return *this;
}

bool Digest::update(const void* data, std::size_t size) noexcept {
  // A failure sticks: once `failed_` is set, the || stops before libcrypto is called again. A
  // digest that was finished or moved from has no context and fails the same way.
  failed_ = failed_ || !context_ ||
            library().api.digest_update(static_cast<EVP_MD_CTX*>(context_), data, size) != 1;
  return !failed_;
}

std::string Digest::finish() {
  if (failed_ || !context_) throw CryptoError("digest failed");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  const bool ok = api().digest_final(static_cast<EVP_MD_CTX*>(context_), out, &size) == 1;
  // Freed before the result is checked, so the failing path releases it too. Clearing the pointer
  // keeps the destructor from freeing it twice and makes a second finish() throw.
  api().md_ctx_free(static_cast<EVP_MD_CTX*>(context_));
  context_ = nullptr;
  if (!ok) throw CryptoError("digest failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string digest_of(DigestKind kind, std::string_view data) {
  Digest d(kind);
  // The result can be ignored, because finish() throws if this update failed.
  d.update(data.data(), data.size());
  return d.finish();
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (api().rand_bytes(out, int_size(size)) != 1) throw CryptoError("no random numbers");
}

// The nonce is not part of the result, so the caller has to keep it for aes_gcm_open. GCM loses
// its protection when a nonce is used twice under one key.
std::string aes_gcm_seal(const unsigned char* key, const unsigned char* nonce, std::string_view aad,
                         std::string_view plain) {
  const CryptoApi& a = api();
  Cipher ctx = new_cipher(a);
  // Room for the text, a spare cipher block for the final call, and the tag. Five bytes of text
  // get 37 bytes here: 5 are written, the tag goes to offset 5, and the resize at the end leaves
  // 21.
  std::string out(plain.size() + 16 + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order matters: cipher first, then the nonce length, and only then key and nonce, which are
  // read at that length. The aad goes in before the text, with a null output because it yields
  // none; the last update overwrites the aad's count in `len` with the text's.
  if (a.encrypt_init(ctx.get(), a.aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      a.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      a.encrypt_init(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      a.encrypt_update(ctx.get(), nullptr, &len, bytes(aad), int_size(aad.size())) != 1 ||
      a.encrypt_update(ctx.get(), dst, &len, bytes(plain), int_size(plain.size())) != 1)
    throw CryptoError("could not encrypt");
  int total = len;
  if (a.encrypt_final(ctx.get(), dst + total, &len) != 1) throw CryptoError("could not encrypt");
  total += len;
  // The tag exists only after the final call has succeeded.
  if (a.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), dst + total) != 1)
    throw CryptoError("could not encrypt");
  out.resize(static_cast<std::size_t>(total) + kGcmTagSize);
  return out;
}

std::optional<std::string> aes_gcm_open(const unsigned char* key, const unsigned char* nonce,
                                        std::string_view aad, std::string_view sealed) {
  // Anything shorter cannot hold a tag. Exactly 16 bytes is allowed: a tag over an empty text.
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  const CryptoApi& a = api();
  const std::size_t body_size = sealed.size() - kGcmTagSize;
  unsigned char tag[kGcmTagSize];
  // With 21 sealed bytes the body is the first 5 and the tag starts at offset 5. It is copied
  // because the ctrl call takes a non-const pointer.
  memcpy(tag, sealed.data() + body_size, kGcmTagSize);
  Cipher ctx = new_cipher(a);
  std::string plain(body_size + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (a.decrypt_init(ctx.get(), a.aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      a.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      a.decrypt_init(ctx.get(), nullptr, nullptr, key, nonce) != 1 ||
      a.decrypt_update(ctx.get(), nullptr, &len, bytes(aad), int_size(aad.size())) != 1 ||
      a.decrypt_update(ctx.get(), dst, &len, bytes(sealed), int_size(body_size)) != 1) {
    // Decryption writes text before the tag has been checked, so whatever is there is zeroed
    // before the buffer is released.
    wipe(plain.data(), plain.size());
    return std::nullopt;
  }
  int total = len;
  // The tag must be set before the final call, which compares it. Until that returns 1 the text in
  // `plain` is unverified and must not leave this function.
  if (a.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1 ||
      a.decrypt_final(ctx.get(), dst + total, &len) != 1) {
    wipe(plain.data(), plain.size());
    return std::nullopt;
  }
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  // Every 3 bytes started give 4 characters, plus one for the NUL that EVP_EncodeBlock writes.
  // Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = api().encode_block(reinterpret_cast<unsigned char*>(out.data()), data, int_size(size));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock takes more than base64 (blanks around the text, '=' in the middle of a group).
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A last group holds at least two characters of data, so "A===" is refused here.
  if (padding > 2) return std::nullopt;
  // Checks everything before the padding, which also catches an '=' further inside the text.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return std::nullopt;
  }
  // Four characters decode to three bytes. "QQ==" yields n = 3 with two bytes of padding, leaving
  // the single byte "A".
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      api().decode_block(reinterpret_cast<unsigned char*>(out.data()), bytes(text), int_size(text.size()));
  if (n < 0) {
    wipe(out.data(), out.size());
    return std::nullopt;
  }
  // EVP_DecodeBlock counts each '=' of padding as a zero byte.
  const std::size_t size = static_cast<std::size_t>(n);
  // Keeps the unsigned subtraction below from wrapping round.
  if (size < padding) return std::nullopt;
  out.resize(size - padding);
  return out;
}

void end_thread_crypto() noexcept {
  // Looks at the flag instead of calling api(), which would load the library just to clean up
  // after it.
  Library& l = library();
  std::lock_guard lock(l.mutex);
  if (l.loaded) l.api.thread_stop();
}

void wipe(void* data, std::size_t size) noexcept {
  explicit_bzero(data, size);
}

}  // namespace kelo::util
