// The Google account: client configuration, the credential record and its protected token file,
// credentials for a sync run (with refresh), and the network part of disconnecting.
// The browser sign-in is in "account/login.h".
#pragma once

#include <nlohmann/json.hpp>

#include "net/http.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::account {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Access limited to the files and folders the program creates itself.
extern const std::vector<std::string> SCOPES;

inline constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDefaultRevokeUri = "https://oauth2.googleapis.com/revoke";

// The Desktop client from "credentials.json" (Google's client-secrets format).
struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;
  std::string revoke_uri = kDefaultRevokeUri;  // optional key "revoke_uri"
};

// Reads an "installed" (or "web") client. Throws std::runtime_error naming the file and what is missing
// or wrong; an address must be https (plain http only to a loopback host). Never quotes the secret.
ClientConfig load_client_config(const std::filesystem::path& path);
// The revocation address for a disconnect: credentials.json's "revoke_uri" when the file is readable and
// has one, else kDefaultRevokeUri. Never throws.
std::string configured_revoke_uri(const std::filesystem::path& credentials_path);

// The account's credentials, in the keys of Google's authorized-user token file.
struct CredentialRecord {
  std::string token;          // access token ("" when none)
  std::string refresh_token;  // "" when none
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::optional<Time> expiry;  // of the access token
  // The account's e-mail address, as Drive names it (google-auth's "account" key, which it writes as "" when
  // it does not know it). Not known when absent or empty.
  std::optional<std::string> account;
  Json extra = Json::object();  // keys this program does not use, kept in their order

  bool operator==(const CredentialRecord&) const = default;
};

// "2025-03-01T12:34:56.789012Z" (no fraction when the microseconds are 0), as Python's google-auth writes.
std::string format_expiry(Time time);
// Reads that format (a fraction of any length, or none). Throws std::runtime_error when it is not one.
Time parse_expiry(const std::string& text);

// JSON in google-auth's key order; empty texts and an unknown expiry are left out.
Json record_to_json(const CredentialRecord& record);
// Any subset of the keys is accepted; "scopes" may also be one space-separated text. Throws
// std::runtime_error naming the key whose value has the wrong type. Never quotes a value.
CredentialRecord record_from_json(const Json& json);

// Reads a token file: protected (written by `write_token_file`) or plain JSON (an earlier version's).
// Throws std::runtime_error with a clear reason (unreadable, damaged, key not available, not JSON, wrong
// types); the text never holds any of the file's content. A plain file that reads well is rewritten at
// once in the protected form (unless `protect_plain` is false: a caller that deletes it next); when that
// fails, one "[token] ..." console line says why and the record is returned all the same.
CredentialRecord read_token_file(const std::filesystem::path& path, bool protect_plain = true);
// Writes the record encrypted (AES-256-GCM) through a temporary file, mode 0600, replacing the old file.
// The key is kept in the Secret Service; when none answers in time it goes to a mode-0600 key file beside
// the token file, and one "[token] ..." console line says so. Throws std::runtime_error.
void write_token_file(const std::filesystem::path& path, const CredentialRecord& record);
// The fallback key file that belongs to the token file `path`.
std::filesystem::path key_file_for(const std::filesystem::path& path);
// The Secret Service item (see platform/keyring.h) that holds the key of the token file `path`: one per
// application folder.
std::string keyring_item_for(const std::filesystem::path& path);

// The status line when the token endpoint refuses the refresh token: only a new sign-in helps.
inline constexpr const char* kRefreshRefusedText = "Token refresh failed. Please reconnect.";

// A refresh that did not work. Holds no token. `refused()`: the token endpoint turned the refresh token
// down (a 4xx answer such as invalid_grant). Otherwise the endpoint could not be reached or kept failing
// after the retries, or its answer made no sense; what() then gives the real cause, such as "Could not
// connect to oauth2.googleapis.com: Connection refused".
class RefreshError : public std::runtime_error {
 public:
  RefreshError(const std::string& message, bool refused) : std::runtime_error(message), refused_(refused) {}
  bool refused() const { return refused_; }

 private:
  bool refused_;
};

// Credentials as one sync run uses them. Refreshing changes only this copy, never the token file.
struct RunCredentials {
  CredentialRecord record;
  // For the token endpoint, as for Drive's requests: connection failures, time-outs, 408, 429, 5xx and
  // the endpoint's own "try later" codes are tried again.
  net::RetryPolicy retry;

  // google-auth's margin: a token that ends within 3 min 45 s counts as expired already, so that a run
  // never starts with one that dies on the way.
  static constexpr std::chrono::seconds kExpiryMargin{225};

  // An access token is present and not expired.
  bool valid(Clock::time_point now = Clock::now()) const;
  // An expiry is known and has passed (within the margin). A token without "expiry" is not expired, as in
  // google-auth: it is used until Drive turns it down, and then refreshed.
  bool expired(Clock::time_point now = Clock::now()) const;
  bool has_refresh_token() const { return !record.refresh_token.empty(); }
  const std::string& access_token() const { return record.token; }

  // grant_type=refresh_token at the record's token_uri (Google's when it has none), retried as `retry`
  // says. Throws RefreshError.
  void refresh(Clock::time_point now = Clock::now());
};

// What loading credentials for a run came to.
enum class CredentialStatus {
  ready,           // `credentials` may be used
  read_error,      // the token file could not be read; `error` says why
  refresh_failed,  // the token endpoint refused the refresh token; `error` says why (not for the window)
  refresh_error,   // the refresh did not work for another cause (a dead network, a failing endpoint);
                   // `error` is that cause, for the run's error path
  auth_required,   // no token file, or nothing usable in it
};

struct RunCredentialsResult {
  CredentialStatus status = CredentialStatus::auth_required;
  std::optional<RunCredentials> credentials;
  std::string error;
};

// Loads the token file at `token_path` (absent: auth_required), uses it when valid, and refreshes it
// (retried as `retry` says) when it is not valid but holds a refresh token: an expired access token, or
// none at all. Never throws.
RunCredentialsResult load_run_credentials(const std::filesystem::path& token_path,
                                          Clock::time_point now = Clock::now(), net::RetryPolicy retry = {});
// The status line for a result that is not ready: "Token read error: {error}", "Token refresh failed.
// Please reconnect.", "Authentication required...", or for refresh_error the error itself.
std::string credential_failure_text(const RunCredentialsResult& result);

// The token a disconnect revokes: "refresh_token" when not empty (Google then ends the whole grant, and it
// is still good when the access token has expired), else "token", else none.
std::optional<std::string> token_to_revoke(const CredentialRecord& record);
// POSTs `token` to `revoke_uri` in the form-encoded body (never in the address), with a 10-second limit.
// A 2xx answer is success, and so is 400 invalid_token (the token was dead already). Anything else (no
// answer, a time-out, another refusal) throws std::runtime_error whose text names neither the address nor
// the token.
void revoke_token(const std::string& token, const std::string& revoke_uri);

// Google's page where a user sees and removes the programs that have access to their account.
inline constexpr const char* kThirdPartyAccessPage = "https://myaccount.google.com/connections";

// What a disconnect came to at Google. The local sign-out happens whatever it is.
struct DisconnectOutcome {
  enum class Revocation {
    revoked,            // Google confirmed it (or the token was dead already)
    nothing_to_revoke,  // the record held no token
    not_confirmed,      // the record could not be read, or revocation did not succeed
  };
  Revocation revocation = Revocation::not_confirmed;
  std::string error;  // with not_confirmed: why, fit for a message box (no token, no address)
};

// The disconnect without its questions and boxes: calls `clear_folder_cache` (which must not throw), reads
// the token file, revokes its token, deletes the file and its key (in the keyring and the key file). A
// failure to read or revoke prints "[logout] Token revocation failed: {error}"; a failure to delete the
// key prints one "[logout] ..." line; a failure to delete the file is ignored. Never throws.
DisconnectOutcome disconnect(const std::filesystem::path& token_path, const std::string& revoke_uri,
                             const std::function<void()>& clear_folder_cache);
// The box after a disconnect that did not reach a confirmed revocation: signed out here, access not
// confirmed as revoked, and where to remove it by hand.
std::string disconnect_unconfirmed_text(const DisconnectOutcome& outcome);

// Deletes the key of the token file `path`: the keyring's item and the key file. Throws std::runtime_error
// when the keyring could not be asked and there was no key file (so the key may still be in the keyring).
void remove_token_key(const std::filesystem::path& path);

}  // namespace kelo::account
