// Google's OAuth 2.0 endpoints in the local stand-in: consent page, token endpoint (code exchange with
// PKCE, refresh) and revocation. Access tokens come from the shared registry, so FakeDrive accepts them.
//
//   GET  /o/oauth2/v2/auth, /o/oauth2/auth   checks the request, then answers as set by set_consent()
//   GET  /o/oauth2/consent?request=ID&decision=allow|deny   the buttons of the consent page
//   POST /token                                authorization_code (PKCE S256) or refresh_token, form body;
//                                              plays FakeGoogle's faults
//   only POST /revoke                               token in the query or the form body
#pragma once

#include "fake_google.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelo::fake {

class FakeOAuth {
 public:
  explicit FakeOAuth(FakeGoogle& google);
  FakeOAuth(const FakeOAuth&) = delete;
  FakeOAuth& operator=(const FakeOAuth&) = delete;

  // How the consent endpoint answers a valid request: at once as if the user clicked Allow or Deny (302
  // to the redirect_uri), or with an HTML page whose Allow and Deny buttons do that (for demos).
  enum class Consent { allow, deny, page };
  void set_consent(Consent consent);
  // The scope the redirect reports as granted; nullopt (the default) echoes the requested scope.
  void set_granted_scope(std::optional<std::string> scope);
  void set_access_token_lifetime(std::chrono::seconds lifetime);
  // Refuse every refresh with invalid_grant, as Google does for a revoked or expired refresh token.
  void set_refuse_refresh(bool refuse);

  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  std::string auth_uri() const;  // .../o/oauth2/auth, as client-secrets files name it
  std::string token_uri() const;
  std::string revoke_uri() const;

  // Writes a client-secrets file ("installed") pointing at this stand-in (after start()); with
  // `revoke_uri` empty the optional key is left out.
  void write_credentials_json(const std::filesystem::path& path, const std::string& revoke_uri) const;
  void write_credentials_json(const std::filesystem::path& path) const {
    write_credentials_json(path, revoke_uri());
  }

  // A refresh token of the registered client, as if a sign-in had happened (for hand-made token files).
  std::string issue_refresh_token();

  // The query parameters of every accepted consent request, oldest first.
  std::vector<std::map<std::string, std::string>> consent_requests() const;
  struct TokenCall {
    std::string grant_type;
    std::string error;  // empty when answered 200
  };
  std::vector<TokenCall> token_calls() const;
  struct Revocation {
    std::string token;
    bool token_in_query = false;
    bool token_in_body = false;
    std::string content_type;
    int status = 0;
  };
  std::vector<Revocation> revocations() const;
  // Whether the stand-in has revoked this access or refresh token.
  bool revoked(const std::string& token) const;

 private:
  struct PendingCode {
    std::string client_id, redirect_uri, challenge, scope;
  };
  struct Grant {
    std::string scope;
    std::set<std::string> access_tokens;
    bool live = true;
  };
  struct ConsentRequest {
    std::string redirect_uri, state, scope, client_id, challenge;
  };

  void install_routes();
  std::string redirect_for(const ConsentRequest& request, bool allow);  // locks

  FakeGoogle& google_;
  std::string client_id_;
  std::string client_secret_;

  mutable std::mutex mutex_;
  Consent consent_ = Consent::allow;
  std::optional<std::string> granted_scope_;
  std::chrono::seconds lifetime_{3599};
  bool refuse_refresh_ = false;
  std::map<std::string, ConsentRequest> waiting_;  // consent page shown, no button pressed yet
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, Grant> grants_;  // by refresh token
  std::set<std::string> revoked_;
  std::vector<std::map<std::string, std::string>> consent_log_;
  std::vector<TokenCall> token_log_;
  std::vector<Revocation> revocation_log_;
};

}  // namespace kelo::fake
