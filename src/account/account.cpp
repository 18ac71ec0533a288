// Client configuration, the credential record's JSON form, credentials for a run, and revocation.
#include "account/account.h"

#include "account/oauth_util.h"
#include "net/http.h"
#include "store/store.h"
#include "util/console.h"
#include "util/file.h"

#include <ctime>

namespace kelo::account {

// Loads the OAuth client's settings, converts the stored credential record to and from JSON, and
// turns that record into credentials a run can use. load_run_credentials reads the token file,
// checks the token's expiry and calls refresh when needed; read and refresh failures come back as
// a status, which credential_failure_text puts into words. refresh changes the record in memory
// and writes no file. disconnect goes the other way: it revokes the token at the endpoint, then
// deletes the file and its key even if the revocation failed.
const std::vector<std::string> SCOPES = {"https://www.googleapis.com/auth/drive.file"};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Set as the total limit of one request, so a refresh that is tried again can take longer than
// this in all.
constexpr milliseconds kTokenEndpointLimit{30000};
constexpr milliseconds kRevokeLimit{10000};

// Parses without ever letting the parser's message (which quotes the text near the fault) into an error.
Json parse_json_quietly(const std::string& text, const std::string& what) {
  std::optional<Json> value = store::parse_json(text);
  if (!value) throw std::runtime_error(what + " is not valid JSON");
  return std::move(*value);
}

std::string read_whole(const fs::path& path, const std::string& what) {
  std::error_code ec;
  // Tells a missing file from an unreadable one. If the check itself fails, exists returns false
  // and the file is reported as not found.
  if (!fs::exists(path, ec)) throw std::runtime_error(what + " not found at " + path.string());
  auto text = util::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + what + " at " + path.string());
  return std::move(*text);
}

// A missing key and a null count as the same: an error when required, otherwise an empty string,
// which callers read as "not given". A value of another type throws even when the key is optional.
// The messages name the key but never quote its value, which may be a secret.
std::string text_key(const Json& object, const char* key, const std::string& where, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) throw std::runtime_error(where + " has no \"" + std::string(key) + "\"");
    return {};
  }
  if (!it->is_string()) throw std::runtime_error(where + ": \"" + std::string(key) + "\" is not a text");
  if (required && it->get_ref<const std::string&>().empty())
    throw std::runtime_error(where + ": \"" + std::string(key) + "\" is empty");
  return it->get<std::string>();
}

// A failure that may pass (google-auth's rule): 408, 429 and 5xx, and the endpoint's own codes for a
// passing fault whatever the status.
bool passing_failure(const net::Response& response, const Json& body) {
  // The status decides first, so a 503 with an unreadable body still passes. The body matters for
  // other statuses: a 400 with "temporarily_unavailable" is tried again, a 400 with
  // "invalid_grant" is not.
  if (response.status == 408 || response.status == 429 || response.status >= 500) return true;
  for (const char* key : {"error", "error_description"}) {
    const std::string code = detail::answer_text(body, key);
    if (code == "internal_failure" || code == "server_error" || code == "temporarily_unavailable")
      return true;
  }
  return false;
}

std::string without_host(std::string text, const std::string& url, const std::string& replacement) {
  std::string host = net::url_host(url);
  // An empty search text matches at every position, so the loop below would keep inserting the
  // replacement without end.
  if (host.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that itself contains the host
  // cannot loop forever.
  for (auto at = text.find(host); at != std::string::npos; at = text.find(host, at + replacement.size()))
    text.replace(at, host.size(), replacement);
  return text;
}

}  // namespace

ClientConfig load_client_config(const fs::path& path) {
  const std::string name = "credentials.json";
  std::error_code ec;
  // Checked here before read_whole does the same, so that a missing file gets the message with the
  // README hint.
  if (!fs::exists(path, ec))
    throw std::runtime_error(name + " not found at " + path.string() +
                             "; README's \"Getting credentials.json\" says how to get one");
  Json root = parse_json_quietly(read_whole(path, name), name);
  if (!root.is_object()) throw std::runtime_error(name + " does not hold a JSON object");
  // "installed" wins when both kinds are present.
  std::string kind = root.contains("installed") ? "installed" : root.contains("web") ? "web" : "";
  if (kind.empty()) throw std::runtime_error(name + " has neither an \"installed\" nor a \"web\" client");
  const Json& client = root[kind];
  std::string where = name + " (\"" + kind + "\")";
  if (!client.is_object()) throw std::runtime_error(where + " is not a JSON object");

  ClientConfig config;
  config.client_id = text_key(client, "client_id", where, true);
  config.client_secret = text_key(client, "client_secret", where, true);
  config.auth_uri = text_key(client, "auth_uri", where, true);
  config.token_uri = text_key(client, "token_uri", where, true);
  std::string revoke = text_key(client, "revoke_uri", where, false);
  // Without a revoke_uri in the file, the value that ClientConfig starts with stays in place.
  if (!revoke.empty()) config.revoke_uri = revoke;
  // Runs after all three addresses are set, so a default revoke_uri passes the same check. The
  // client secret and the tokens are sent to these endpoints, which is why plain http is refused
  // for other machines.
  for (auto [key, value] :
       {std::pair{"auth_uri", &config.auth_uri}, std::pair{"token_uri", &config.token_uri},
        std::pair{"revoke_uri", &config.revoke_uri}}) {
    if (!net::url_allowed(*value))
      throw std::runtime_error(where + ": \"" + key +
                               "\" must be an https address (http only on this machine)");
  }
  return config;
}

// Any fault in credentials.json, even one in an unrelated field, gives the default address instead
// of an error, so a missing or broken file does not stop a sign-out.
std::string configured_revoke_uri(const fs::path& credentials_path) {
  try {
    return load_client_config(credentials_path).revoke_uri;
  } catch (const std::exception&) {
    return kDefaultRevokeUri;
  }
}

std::string format_expiry(Time time) {
  // floor rounds down for times before 1970 too, so the remainder is never negative: half a second
  // before the epoch becomes -1 s plus 500000 microseconds.
  auto seconds_part = floor<seconds>(time);
  auto micros = (time - seconds_part).count();
  std::time_t t = Clock::to_time_t(seconds_part);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The zero padding carries the value: 2500 microseconds must become ".002500", as ".2500" would
  // read back as a quarter of a second. A whole second gets no fraction.
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "Z";
}

// Accepts what format_expiry writes, and fractions of any length. An offset such as +00:00 in
// place of Z is refused.
Time parse_expiry(const std::string& text) {
  auto bad = [] { return std::runtime_error("\"expiry\" is not a valid time"); };
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  if (text.size() < 20 || text.back() != 'Z') throw bad();
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // strptime also takes fields with fewer digits, so the end must lie at exactly 19 characters for
  // the slice below to start at the fraction.
  if (!end || end != text.c_str() + 19) throw bad();
  long long micros = 0;
  // Takes what lies between the seconds and the Z: a text of 22 characters ending in ".5Z" leaves
  // ".5".
  std::string rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) throw bad();
    int digits = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] < '0' || rest[i] > '9') throw bad();
      // Digits after the sixth are checked but dropped, so ".1234567" gives 123456. Shorter
      // fractions are filled up below: ".5" becomes 5, then 500000.
      if (digits < 6) {
        micros = micros * 10 + (rest[i] - '0');
        ++digits;
      }
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  std::time_t t = timegm(&tm);
  return time_point_cast<microseconds>(Clock::from_time_t(t)) + microseconds(micros);
}

Json record_to_json(const CredentialRecord& record) {
  Json out = Json::object();
  // Empty texts are left out, and record_from_json reads a missing key as empty, so they survive
  // the round trip.
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("token", record.token);
  put("refresh_token", record.refresh_token);
  put("token_uri", record.token_uri);
  put("client_id", record.client_id);
  put("client_secret", record.client_secret);
  out["scopes"] = record.scopes;
  if (record.extra.is_object()) {
    // Unknown keys from the file are written back, but never over a key set above. "expiry" and
    // "account" are named because they are set only later: if the record has none, a leftover in
    // extra must not bring one back.
    for (const auto& [key, value] : record.extra.items())
      if (!out.contains(key) && key != "expiry" && key != "account") out[key] = value;
  }
  if (record.account) out["account"] = *record.account;
  if (record.expiry) out["expiry"] = format_expiry(*record.expiry);
  return out;
}

CredentialRecord record_from_json(const Json& json) {
  const std::string where = "token file";
  if (!json.is_object()) throw std::runtime_error(where + " does not hold a JSON object");
  CredentialRecord record;
  record.token = text_key(json, "token", where, false);
  record.refresh_token = text_key(json, "refresh_token", where, false);
  record.token_uri = text_key(json, "token_uri", where, false);
  record.client_id = text_key(json, "client_id", where, false);
  record.client_secret = text_key(json, "client_secret", where, false);
  // Tests for the key rather than for a text: a null or empty "account" still sets the optional,
  // which keeps it apart from a file without the key.
  if (json.contains("account")) record.account = text_key(json, "account", where, false);
  if (auto it = json.find("scopes"); it != json.end() && !it->is_null()) {
    // Both forms are accepted: one text with the scopes separated by spaces, or a list of texts.
    // Missing or null leaves the list empty.
    if (it->is_string()) {
      record.scopes = detail::split_spaces(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& scope : *it) {
        if (!scope.is_string())
          throw std::runtime_error(where + ": \"scopes\" holds something other than text");
        record.scopes.push_back(scope.get<std::string>());
      }
    } else {
      throw std::runtime_error(where + ": \"scopes\" is neither a list nor a text");
    }
  }
  std::string expiry = text_key(json, "expiry", where, false);
  if (!expiry.empty()) {
    // Caught only to put "token file" in front of the message.
    try {
      record.expiry = parse_expiry(expiry);
    } catch (const std::exception& e) {
      throw std::runtime_error(where + ": " + e.what());
    }
  }
  // Must name each key read above. A new field left out here would also land in extra.
  static const char* const known[] = {"token",         "refresh_token", "token_uri", "client_id",
                                      "client_secret", "scopes",        "expiry",    "account"};
  for (const auto& [key, value] : json.items()) {
    bool is_known = false;
    for (const char* k : known) is_known = is_known || key == k;
    if (!is_known) record.extra[key] = value;
  }
  return record;
}

bool RunCredentials::valid(Clock::time_point now) const {
  return !record.token.empty() && !expired(now);
}

// Without an expiry the token never counts as expired. Otherwise it does from kExpiryMargin before
// its time, that moment included, so that it does not run out during a request.
bool RunCredentials::expired(Clock::time_point now) const {
  return record.expiry && now + kExpiryMargin >= *record.expiry;
}

// Trades the refresh token for a new access token. The flag in RefreshError tells a refusal
// (true), where a new sign-in is needed, from a fault that may not last (false). The record stays
// untouched until the answer has passed its checks, so a failed refresh leaves the old values.
void RunCredentials::refresh(Clock::time_point now) {
  if (record.refresh_token.empty()) throw RefreshError("no refresh token", true);
  std::string uri = record.token_uri.empty() ? kDefaultTokenUri : record.token_uri;
  const std::string host = net::url_host(uri);
  net::Request request;
  request.method = "POST";
  request.url = uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = net::form_encode({{"grant_type", "refresh_token"},
                                   {"refresh_token", record.refresh_token},
                                   {"client_id", record.client_id},
                                   {"client_secret", record.client_secret}});
  request.total_timeout = kTokenEndpointLimit;

  // A dead network or a busy endpoint is tried again, like a Drive request; a refusal is final.
  const auto started = steady_clock::now();
  std::minstd_rand jitter(std::random_device{}());
  net::Response response;
  Json body;
  Clock::time_point sent_at = now;
  for (int tries = 1;; ++tries) {
    std::string passing;
    try {
      // Set anew for each try, so the lifetime counts from the request that succeeded: with now at
      // 12:00:00, a second try 8 s later and 3600 s of life, the token expires at 13:00:08.
      sent_at = now + duration_cast<Clock::duration>(steady_clock::now() - started);
      response = net::send(request);
      // A body that is not JSON, such as a proxy's error page, becomes null, and the status
      // decides.
      body = store::parse_json(response.body).value_or(Json());
      if (response.status == 200) break;
      if (passing_failure(response, body)) {
        passing = "The token endpoint at " + host + " answered " + detail::endpoint_error(response);
      } else if (response.status >= 400 && response.status < 500) {
        // A 4xx that passing_failure did not claim is final: sending the same token again would
        // get the same answer.
        throw RefreshError("token endpoint refused the refresh: " + detail::endpoint_error(response), true);
      } else {
        throw RefreshError("The token endpoint at " + host + " answered " + detail::endpoint_error(response),
                           false);
      }
    } catch (const net::HttpError& e) {
      if (!e.transient()) throw RefreshError(e.what(), false);
      passing = e.what();
    }
    // Checked before the wait, so the last failure is reported at once: max_tries of 3 means three
    // requests and two waits.
    if (tries >= retry.max_tries) throw RefreshError(passing, false);
    net::wait_before_retry(retry, tries, jitter);
  }
  std::string access = detail::answer_text(body, "access_token");
  if (access.empty()) throw RefreshError("token endpoint sent no access token", false);
  auto lifetime = detail::token_lifetime(body);
  if (!lifetime) throw RefreshError("token endpoint sent an unreadable \"expires_in\"", false);

  record.token = std::move(access);
  record.expiry = time_point_cast<microseconds>(sent_at) + seconds(*lifetime);
  // Google normally keeps the refresh token; when it sends a new one, that one counts.
  if (auto fresh = detail::answer_text(body, "refresh_token"); !fresh.empty()) record.refresh_token = fresh;
  // The answer may leave out "scope" when nothing changed, so an empty list keeps the stored
  // scopes.
  auto granted = detail::split_spaces(detail::answer_text(body, "scope"));
  if (!granted.empty()) record.scopes = granted;
}

RunCredentialsResult load_run_credentials(const fs::path& token_path, Clock::time_point now,
                                          net::RetryPolicy retry) {
  RunCredentialsResult result;
  std::error_code ec;
  // No token file is the normal state before the first sign-in, so it is reported as auth_required
  // and not as an error.
  if (!fs::exists(token_path, ec)) {
    result.status = CredentialStatus::auth_required;
    return result;
  }
  RunCredentials creds;
  creds.retry = std::move(retry);
  try {
    creds.record = read_token_file(token_path);
  } catch (const std::exception& e) {
    result.status = CredentialStatus::read_error;
    result.error = e.what();
    return result;
  }
  if (!creds.valid(now)) {
    // google-auth refreshes whatever is not valid: an expired token, or a record with a refresh token
    // only (as gcloud writes them).
    if (!creds.has_refresh_token()) {
      result.status = CredentialStatus::auth_required;
      return result;
    }
    try {
      creds.refresh(now);
    } catch (const RefreshError& e) {
      // A refusal needs a new sign-in; any other failure may pass, so the two get separate
      // statuses.
      result.status = e.refused() ? CredentialStatus::refresh_failed : CredentialStatus::refresh_error;
      result.error = e.what();
      return result;
    }
  }
  result.status = CredentialStatus::ready;
  // Credentials are set only together with ready; on the other statuses the result carries none.
  result.credentials = std::move(creds);
  return result;
}

std::string credential_failure_text(const RunCredentialsResult& result) {
  // There is no default case, so a compiler can warn when a new status is not handled. ready
  // shares the sign-in text, so call this only for a result that failed.
  switch (result.status) {
    case CredentialStatus::read_error:
      return "Token read error: " + result.error;
    case CredentialStatus::refresh_failed:
      return kRefreshRefusedText;
    case CredentialStatus::refresh_error:
      return result.error;
    case CredentialStatus::auth_required:
    case CredentialStatus::ready:
      break;
  }
  return "Authentication required...";
}

// The refresh token goes first because it outlives the access token and can get new ones. The
// access token is the fallback, and nullopt means the record holds neither.
std::optional<std::string> token_to_revoke(const CredentialRecord& record) {
  if (!record.refresh_token.empty()) return record.refresh_token;
  if (!record.token.empty()) return record.token;
  return std::nullopt;
}

// Makes one attempt without retries. A normal return means that the token no longer works; all
// other outcomes throw, and disconnect reports them as not confirmed.
void revoke_token(const std::string& token, const std::string& revoke_uri) {
  // The token goes in the body (RFC 7009): an address with a token in it ends up in logs.
  net::Request request;
  request.method = "POST";
  request.url = revoke_uri;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  request.body = net::form_encode({{"token", token}});
  request.connect_timeout = kRevokeLimit;
  request.total_timeout = kRevokeLimit;
  net::Response response;
  try {
    response = net::send(request);
  } catch (const net::HttpError& e) {
    // The text ends up in messages to the user, so the host in it is replaced by plain words.
    throw std::runtime_error(without_host(e.what(), revoke_uri, "the revocation endpoint"));
  }
  if (response.status >= 200 && response.status < 300) return;
  // Google's answer for a token that is invalid already (revoked, or an expired access token): nothing of
  // it is left to revoke. Any other refusal leaves the grant as it was.
  Json body = store::parse_json(response.body).value_or(Json());
  if (response.status == 400 && detail::answer_text(body, "error") == "invalid_token") return;
  throw std::runtime_error("the revocation endpoint refused: " + detail::endpoint_error(response));
}

// The token must be read and revoked before the file goes, since the file is its source. Whatever
// happens there is caught and kept in the outcome, so the local sign-out goes on without a
// network.
DisconnectOutcome disconnect(const fs::path& token_path, const std::string& revoke_uri,
                             const std::function<void()>& clear_folder_cache) {
  if (clear_folder_cache) clear_folder_cache();
  DisconnectOutcome outcome;
  try {
    if (auto token = token_to_revoke(read_token_file(token_path, false))) {
      revoke_token(*token, revoke_uri);
      outcome.revocation = DisconnectOutcome::Revocation::revoked;
    } else {
      outcome.revocation = DisconnectOutcome::Revocation::nothing_to_revoke;
    }
  } catch (const std::exception& e) {
    outcome.revocation = DisconnectOutcome::Revocation::not_confirmed;
    outcome.error = e.what();
    util::console_line("logout", std::string("Token revocation failed: ") + e.what());
  }
  // Locked only now, after the network call, so a slow endpoint does not hold up other users of
  // the token file.
  std::lock_guard lock(detail::token_file_mutex());
  std::error_code ec;
  fs::remove(token_path, ec);
  // A key that cannot be deleted is only logged; the outcome speaks of the revocation alone.
  try {
    remove_token_key(token_path);
  } catch (const std::exception& e) {
    util::console_line("logout", std::string("Could not delete the token key from the keyring: ") + e.what());
  }
  return outcome;
}

std::string disconnect_unconfirmed_text(const DisconnectOutcome& outcome) {
  // Without an error text the brackets are left out too, so the sentence ends in "was not
  // confirmed."
  std::string reason = outcome.error.empty() ? "" : " (" + outcome.error + ")";
  return "You are signed out on this computer, but the revocation of Kelo Driftkeep's access to your Google "
         "Drive was not confirmed" +
         reason + ".\n\nTo remove the access by hand, open your Google account's third-party access page, " +
         std::string(kThirdPartyAccessPage) + ", and remove Kelo Driftkeep there.";
}

}  // namespace kelo::account
