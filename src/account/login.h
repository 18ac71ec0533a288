// Browser sign-in: Google's flow for installed applications with a loopback redirect (RFC 8252), a fresh
// state and PKCE (S256) for every attempt.
#pragma once

#include "account/account.h"

#include <filesystem>
#include <functional>
#include <string>

namespace kelo::account {

// Opens the consent page; throws when the browser cannot be started.
using BrowserOpener = std::function<void(const std::string& url)>;

// Listens on 127.0.0.1 (a port the OS chooses), opens the consent page through `open_browser` and waits,
// without a time limit, for the redirect that carries this attempt's state. A redirect with another state
// and a request without an answer are refused with a page and ignored; other paths get 404. An error
// redirect (such as access_denied) ends the attempt. The code is exchanged with the verifier before the
// browser is told the outcome. Throws std::runtime_error with a text fit for the status line (no code,
// token or secret in it).
CredentialRecord run_login_flow(const ClientConfig& config, const BrowserOpener& open_browser);

// What a sign-in reaches outside itself. Each function is called on the sign-in's thread; the caller makes
// the window ones post to the UI thread.
struct LoginHooks {
  std::function<void(const std::string& text)> set_status;  // text only, colour unchanged
  std::function<void(const std::string& text, const std::string& color)> update_status;
  std::function<void()> check_account_status;
  BrowserOpener open_browser;              // empty: platform::open_browser ($BROWSER, else xdg-open)
  std::filesystem::path credentials_path;  // empty: credentials.json in the resource folder
  std::filesystem::path token_path;        // empty: the token file in the application folder
};

// The sign-in thread's body: "Opening secure browser...", then the flow, the token file, the account
// panel and "✅ Connected Successfully!" in "#198754"; any failure gives "Connection Error: {error}" in
// "#dc3545" and leaves the account panel alone. Never throws.
void perform_login(const LoginHooks& hooks);

}  // namespace kelo::account
