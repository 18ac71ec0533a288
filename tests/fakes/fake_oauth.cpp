// The OAuth part of the local Google stand-in, strict where Google is: registered client, loopback
// redirect, S256 PKCE, single-use codes, form bodies only.
#include "fake_oauth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace kelo::fake {

namespace {

using Json = nlohmann::ordered_json;
using Params = std::map<std::string, std::string>;

// Two lowercase hex digits per random byte, so random_hex(6) gives 12 characters. Throws rather
// than hand out a predictable value when RAND_bytes fails.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    throw std::runtime_error("RAND_bytes failed");
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Percent-encodes each byte outside the unreserved set, so the "4/0Afake-" at the start of a code
// becomes "4%2F0Afake-" and a space becomes %20, not '+'. The unsigned char loop keeps bytes above
// 127 valid as arguments of std::isalnum and as table indexes.
std::string url_encode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The form flavour of decoding: '+' is a space as well as %20. A '%' without two hex digits after
// it is kept as it stands, so "50%" and "%zz" come through unchanged and std::stoi is not reached
// with text it would throw on.
std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an encoded %26 or %3D inside a value cannot split it.
// Empty pieces are skipped, a name without '=' gets an empty value, and a repeated name keeps its
// last value.
Params parse_form(const std::string& text) {
  Params out;
  std::size_t start = 0;
  // With <= an empty text still makes one harmless pass. The loop ends because the last piece sets
  // end to text.size(), which moves start one past it.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out[url_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// Parses the raw target, so that queries and form bodies are decoded by the same rules.
Params query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? Params{} : parse_form(req.target.substr(q + 1));
}

// A missing parameter and an empty one look the same here; the revoke route, which has to tell
// them apart, uses count() instead.
std::string value_of(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The PKCE S256 challenge: SHA-256 of the verifier in base64url without padding. The 32 digest
// bytes are 256 bits, which give 42 full characters and 4 bits left over, so the result has 43
// characters.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned i = 0; i < size; ++i) {
    // Old bits may fall off the top of `bits`: at most 12 are pending at a time (4 left over plus
    // 8 new), and the mask with 63 drops those already written.
    bits = (bits << 8) | digest[i];
    count += 8;
    while (count >= 6) {
      out += alphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  // The last 4 bits are shifted left by 2, filling the sixtet with zeros as base64 requires.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

// RFC 7636 limits: 43 to 128 characters, all unreserved.
bool valid_verifier(const std::string& verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (unsigned char c : verifier)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  return true;
}

// http://127.0.0.1:PORT/..., http://[::1]:PORT/... or http://localhost:PORT/... with any port.
bool loopback_redirect(const std::string& uri) {
  // No two prefixes can match the same URI, so the first match decides. Only http with an explicit
  // port passes.
  for (const char* prefix : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
    const std::string p = prefix;
    if (uri.rfind(p, 0) != 0) continue;
    std::size_t i = p.size(), digits = 0;
    while (i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i]))) ++i, ++digits;
    return digits > 0 && (i == uri.size() || uri[i] == '/');
  }
  return false;
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The flat error object of OAuth, unlike the nested one FakeGoogle::error_json builds for the
// APIs.
void json_error(httplib::Response& res, int status, const std::string& code, const std::string& description) {
  Json body = {{"error", code}, {"error_description", description}};
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// For the routes a browser visits. The error stays in the browser as a page and is not sent on to
// the redirect URI, so a client listening there hears nothing.
void error_page(httplib::Response& res, int status, const std::string& code, const std::string& why) {
  res.status = status;
  res.set_content("<!DOCTYPE html><html><body><h1>Error " + std::to_string(status) + ": " +
                      html_escape(code) + "</h1><p>" + html_escape(why) + "</p></body></html>",
                  "text/html; charset=utf-8");
}

// A prefix test, so that a parameter such as "; charset=UTF-8" may follow. A missing header counts
// as not a form.
bool form_content(const httplib::Request& req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

}  // namespace

// Each instance has its own client id and secret, so a client must take them from this object or
// its credentials file. The route handlers capture `this`, so the object must stay alive as long
// as the server may serve requests.
FakeOAuth::FakeOAuth(FakeGoogle& google)
    : google_(google),
      client_id_("fake-" + random_hex(6) + ".apps.googleusercontent.com"),
      client_secret_("GOCSPX-fake-" + random_hex(12)) {
  install_routes();
}

// Applies to later authorization requests; a consent page already shown still waits for its own
// decision. The setters lock because the handlers read these values on server threads.
void FakeOAuth::set_consent(Consent consent) {
  std::lock_guard lock(mutex_);
  consent_ = consent;
}

// Replaces the scope the client asked for; nullopt grants what was asked. It is read when a code
// is made, so codes already handed out keep their scope.
void FakeOAuth::set_granted_scope(std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  granted_scope_ = std::move(scope);
}

// Affects tokens issued from now on, since the registry fixes the expiry at issue. Zero or less
// gives tokens that are already expired when the client gets them.
void FakeOAuth::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}

// Touches the refresh_token grant alone: code exchanges still work, and the grants stay live, so
// switching it off makes their refresh tokens usable again.
void FakeOAuth::set_refuse_refresh(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_refresh_ = refuse;
}

// The port is known only after google_.start(), so ask for these URIs, and write the credentials
// file, after that.
std::string FakeOAuth::auth_uri() const {
  return google_.base_url() + "/o/oauth2/auth";
}
std::string FakeOAuth::token_uri() const {
  return google_.base_url() + "/token";
}
std::string FakeOAuth::revoke_uri() const {
  return google_.base_url() + "/revoke";
}

// Writes the "installed" layout of a Desktop client, replacing the file if it exists. The
// revoke_uri key appears only when one is given.
void FakeOAuth::write_credentials_json(const std::filesystem::path& path,
                                       const std::string& revoke_uri) const {
  Json client = {{"client_id", client_id_},
                 {"project_id", "kelo-fake"},
                 {"auth_uri", auth_uri()},
                 {"token_uri", token_uri()},
                 {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
                 {"client_secret", client_secret_},
                 {"redirect_uris", Json::array({"http://localhost"})}};
  if (!revoke_uri.empty()) client["revoke_uri"] = revoke_uri;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << Json{{"installed", client}}.dump();
}

// Creates a live grant as if consent had already been given, without an entry in the consent or
// token log. set_granted_scope() has no effect on it.
std::string FakeOAuth::issue_refresh_token() {
  std::lock_guard lock(mutex_);
  std::string refresh = "1//fake-" + random_hex(20);
  grants_[refresh] = Grant{"https://www.googleapis.com/auth/drive.file", {}, true};
  return refresh;
}

// Holds only requests that passed every check of the authorization route, with their parameters
// decoded.
std::vector<std::map<std::string, std::string>> FakeOAuth::consent_requests() const {
  std::lock_guard lock(mutex_);
  return consent_log_;
}

// Each call has its grant type and error code; an empty code means that tokens were issued.
std::vector<FakeOAuth::TokenCall> FakeOAuth::token_calls() const {
  std::lock_guard lock(mutex_);
  return token_log_;
}

std::vector<FakeOAuth::Revocation> FakeOAuth::revocations() const {
  std::lock_guard lock(mutex_);
  return revocation_log_;
}

// True for tokens ended through the revoke route, including the other tokens of the same grant.
// Mere expiry does not count.
bool FakeOAuth::revoked(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return revoked_.count(token) > 0;
}

std::string FakeOAuth::redirect_for(const ConsentRequest& request, bool allow) {
  std::string location = request.redirect_uri;
  location += location.find('?') == std::string::npos ? '?' : '&';
  std::string state = request.state.empty() ? "" : "state=" + url_encode(request.state) + "&";
  if (!allow) return location + state + "error=access_denied";
  std::lock_guard lock(mutex_);
  std::string code = "4/0Afake-" + random_hex(16);
  std::string scope = granted_scope_.value_or(request.scope);
  // The code remembers what it was asked for with, because the token route compares the redirect
  // URI and the PKCE challenge against these values.
  codes_[code] = PendingCode{request.client_id, request.redirect_uri, request.challenge, scope};
  return location + state + "code=" + url_encode(code) + "&scope=" + url_encode(scope);
}

void FakeOAuth::install_routes() {
  auto& server = google_.server();

  // Checks the request, logs it, then either redirects at once or shows a page and leaves the
  // answer to the consent route.
  auto consent = [this](const httplib::Request& req, httplib::Response& res) {
    Params q = query_of(req);
    if (value_of(q, "client_id") != client_id_)
      return error_page(res, 401, "invalid_client", "The OAuth client was not found.");
    std::string redirect = value_of(q, "redirect_uri");
    if (!loopback_redirect(redirect))
      return error_page(res, 400, "redirect_uri_mismatch",
                        "A Desktop client may only redirect to a loopback address.");
    if (value_of(q, "response_type") != "code")
      return error_page(res, 400, "unsupported_response_type", "response_type must be code.");
    if (value_of(q, "code_challenge").empty() || value_of(q, "code_challenge_method") != "S256")
      return error_page(res, 400, "invalid_request", "PKCE with code_challenge_method=S256 is required.");
    if (value_of(q, "scope").empty()) return error_page(res, 400, "invalid_scope", "Missing scope.");

    ConsentRequest request{redirect, value_of(q, "state"), value_of(q, "scope"), client_id_,
                           value_of(q, "code_challenge")};
    Consent mode;
    {
      std::lock_guard lock(mutex_);
      consent_log_.push_back(q);
      mode = consent_;
    }
    // The request is parked under a random id that both links carry; no code exists until one of
    // them is followed.
    if (mode == Consent::page) {
      std::string id = random_hex(8);
      {
        std::lock_guard lock(mutex_);
        waiting_[id] = request;
      }
      // The &amp; is for the HTML attribute; the browser sends a plain '&', so `decision` arrives
      // as a parameter of its own.
      std::string base = "/o/oauth2/consent?request=" + id + "&amp;decision=";
      res.set_content(
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in - Google Accounts "
          "(stand-in)</title>"
          // The two links look and act like the buttons of Google's page.
          "<style>body{font-family:sans-serif;max-width:36em;margin:4em auto;color:#202124}"
          "#allow,#deny{display:inline-block;padding:.6em 1.6em;margin-right:1em;border-radius:4px;"
          "text-decoration:none;font-weight:bold}#allow{background:#1a73e8;color:#fff}"
          "#deny{border:1px solid #dadce0;color:#1a73e8}</style>"
          "</head><body><h1>Kelo Driftkeep wants to access your Google Account</h1>"
          "<p>It will be able to see, edit, create and delete only the specific Google Drive files it uses "
          "with "
          "this app (" +
              html_escape(request.scope) + ").</p><p><a id=\"deny\" href=\"" + base +
              "deny\">Deny</a> <a id=\"allow\" href=\"" + base + "allow\">Allow</a></p></body></html>",
          "text/html; charset=utf-8");
      return;
    }
    res.set_redirect(redirect_for(request, mode == Consent::allow), 302);
  };
  server.Get("/o/oauth2/v2/auth", consent);
  server.Get("/o/oauth2/auth", consent);

  server.Get("/o/oauth2/consent", [this](const httplib::Request& req, httplib::Response& res) {
    Params q = query_of(req);
    ConsentRequest request;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(value_of(q, "request"));
      if (it == waiting_.end())
        return error_page(res, 400, "invalid_request", "This consent page has expired.");
      request = it->second;
      // Each page takes one decision; following a link a second time finds nothing and gets 400.
      waiting_.erase(it);
    }
    // Anything but "allow" counts as a denial.
    res.set_redirect(redirect_for(request, value_of(q, "decision") == "allow"), 302);
  });

  server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    // Runs before the lock, so a held or delayed request does not block the other calls that need
    // mutex_.
    if (google_.apply_fault(req, res)) return;
    std::lock_guard lock(mutex_);
    // Logs and answers in one step, so each refusal below shows up in token_calls(). It relies on
    // the lock taken above.
    auto answer_error = [&](int status, const std::string& grant, const std::string& code,
                            const std::string& why) {
      token_log_.push_back({grant, code});
      json_error(res, status, code, why);
    };
    // Any query string is refused, even beside a correct body. The grant is logged as empty
    // because the form has not been parsed yet.
    if (!form_content(req) || req.target.find('?') != std::string::npos)
      return answer_error(400, "", "invalid_request", "Parameters must be sent in a form-encoded body.");
    Params form = parse_form(req.body);
    std::string grant = value_of(form, "grant_type");
    // Checked before the code is looked up, so a wrong secret does not use the code up.
    if (value_of(form, "client_id") != client_id_ || value_of(form, "client_secret") != client_secret_)
      return answer_error(401, grant, "invalid_client", "The OAuth client was not found.");

    std::string refresh, scope;
    if (grant == "authorization_code") {
      auto it = codes_.find(value_of(form, "code"));
      if (it == codes_.end()) return answer_error(400, grant, "invalid_grant", "Malformed auth code.");
      PendingCode pending = it->second;
      codes_.erase(it);  // single use, even when the rest is wrong
      if (value_of(form, "redirect_uri") != pending.redirect_uri)
        return answer_error(400, grant, "redirect_uri_mismatch", "Bad Request");
      std::string verifier = value_of(form, "code_verifier");
      // By now the code is gone, so a client with a wrong verifier has to go through consent
      // again.
      if (!valid_verifier(verifier) || s256(verifier) != pending.challenge)
        return answer_error(400, grant, "invalid_grant", "Invalid code verifier.");
      refresh = "1//fake-" + random_hex(20);
      scope = pending.scope;
      grants_[refresh] = Grant{scope, {}, true};
    } else if (grant == "refresh_token") {
      refresh = value_of(form, "refresh_token");
      auto it = grants_.find(refresh);
      // A revoked grant stays in the map with live false, and gets the same answer as an unknown
      // token.
      if (refuse_refresh_ || it == grants_.end() || !it->second.live)
        return answer_error(400, grant, "invalid_grant", "Token has been expired or revoked.");
      scope = it->second.scope;
    } else {
      return answer_error(400, grant, "unsupported_grant_type", "Invalid grant_type: " + grant);
    }
    std::string access = google_.tokens().issue(lifetime_);
    // Ties the access token to its grant, so that revoking either token can end both. The entry
    // exists on both paths by now.
    grants_[refresh].access_tokens.insert(access);
    Json body = {{"access_token", access}, {"expires_in", lifetime_.count()}};
    // A refresh returns no new refresh token; the client goes on using the one it has.
    if (grant == "authorization_code") body["refresh_token"] = refresh;
    body["scope"] = scope;
    body["token_type"] = "Bearer";
    token_log_.push_back({grant, ""});
    res.set_content(body.dump(), "application/json");
  });

  // Accepts the token from the form body or the query, and records which one was used so tests can
  // check it. The body wins when both carry one.
  server.Post("/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    Revocation entry;
    entry.content_type = req.get_header_value("Content-Type");
    Params q = query_of(req);
    Params body = form_content(req) ? parse_form(req.body) : Params{};
    entry.token_in_query = q.count("token") > 0;
    entry.token_in_body = body.count("token") > 0;
    entry.token = entry.token_in_body ? value_of(body, "token") : value_of(q, "token");

    std::lock_guard lock(mutex_);
    // Either token of a grant ends the whole grant; an access token only while it lives (Google answers
    // an expired one with invalid_token and leaves the grant alone).
    const bool live_access = !entry.token.empty() && google_.tokens().valid(entry.token);
    bool known = false;
    for (auto& [refresh, grant] : grants_) {
      // Dead grants are skipped, so revoking the same refresh token twice gives 200 and then 400.
      if (!grant.live || (refresh != entry.token && !(live_access && grant.access_tokens.count(entry.token))))
        continue;
      known = true;
      grant.live = false;
      revoked_.insert(refresh);
      for (const auto& access : grant.access_tokens) {
        google_.tokens().revoke(access);
        revoked_.insert(access);
      }
    }
    // A token put straight into the registry belongs to no grant, so it is revoked on its own.
    if (!known && !entry.token.empty() && google_.tokens().valid(entry.token)) {
      known = true;
      google_.tokens().revoke(entry.token);
      revoked_.insert(entry.token);
    }
    entry.status = known ? 200 : 400;
    // Refused attempts are logged too, with the status they are about to get.
    revocation_log_.push_back(entry);
    if (known)
      res.set_content("{}", "application/json");
    else
      json_error(res, 400, "invalid_token", "Token expired or revoked");
  });
}

}  // namespace kelo::fake
