// Browser sign-in: Google's flow for installed applications with a loopback redirect (RFC 8252), a fresh
// state and PKCE (S256) for every attempt.
#pragma once

#include "account/account.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kelo::account {

// Opens the consent page; throws when the browser cannot be started.
using BrowserOpener = std::function<void(const std::string& url)>;

// A sign-in that is waiting, as the rest of the program reaches it: each call may come from any thread.
class LoginControl {
 public:
  LoginControl();
  ~LoginControl();
  LoginControl(const LoginControl&) = delete;
  LoginControl& operator=(const LoginControl&) = delete;

  // Ends the sign-in: its listener closes and it fails with kLoginCancelledText.
  void cancel();
  bool cancelled() const;
  // The browser could not show the page (it ended with an error): the address is offered at once.
  void browser_failed();

  struct State;  // defined in login.cpp
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// How long a sign-in waits. Tests make these short.
struct LoginTiming {
  // The sign-in ends by itself after this, and its listener closes.
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  // The consent address is offered for copying after this even when the browser seemed to start.
  std::chrono::milliseconds address_after{std::chrono::seconds(4)};
};

inline constexpr const char* kLoginCancelledText = "Sign-in cancelled.";

// What the flow reaches outside itself besides the browser. Every member may be empty.
struct LoginFlowHooks {
  std::shared_ptr<LoginControl> control;
  // The consent address, once, before the browser is started (to show it again later on request).
  std::function<void(const std::string& url)> consent_url;
  // The consent address, for a user whose browser did not open it: called at most once, on the sign-in's
  // thread, at once when the browser cannot be started or failed, else after `timing.address_after`.
  std::function<void(const std::string& url)> show_address;
  LoginTiming timing;
};

// Listens on 127.0.0.1 (a port the OS chooses), opens the consent page through `open_browser` and waits for
// the redirect that carries this attempt's state, until `hooks.timing.time_limit` or a cancel. A redirect
// with another state and a request without an answer are refused with a page and ignored; other paths get
// 404. An error redirect (such as access_denied) ends the attempt. The code is exchanged with the verifier
// before the browser is told the outcome. The listener is one thread serving every connection from one
// event loop: each connection has a few seconds for its request, and the oldest idle one goes when too many
// are open, so slow or idle local connections cannot keep the browser's redirect waiting. Throws
// std::runtime_error with a text fit for the status line (no code, token or secret in it).
CredentialRecord run_login_flow(const ClientConfig& config, const BrowserOpener& open_browser,
                                const LoginFlowHooks& hooks = {});

// Loopback listeners open right now in this process (for tests: a second Connect must open none).
int open_login_listeners();

// What a sign-in reaches outside itself. Each function is called on the sign-in's thread; the caller makes
// the window ones post to the UI thread.
struct LoginHooks {
  std::function<void(const std::string& text)> set_status;  // text only, colour unchanged
  std::function<void(const std::string& text, const std::string& color)> update_status;
  std::function<void()> check_account_status;
  BrowserOpener open_browser;              // empty: platform::open_browser ($BROWSER, else xdg-open)
  std::filesystem::path credentials_path;  // empty: credentials.json in the resource folder
  std::filesystem::path token_path;        // empty: the token file in the application folder
  // Whose account the new credentials open (its e-mail address); empty: not asked. A failure (it throws)
  // leaves the record without the address and prints one "[login] ..." line.
  std::function<std::string(const CredentialRecord& record)> account_of;
  // After the token file is written: the account's address ("" when not known).
  std::function<void(const std::string& address)> account_known;
  LoginFlowHooks flow;
  // Last of all, whatever the outcome.
  std::function<void()> finished;
};

// The sign-in thread's body: "Opening secure browser...", then the flow, whose account it is, the token
// file, the account panel and "✅ Connected Successfully!" in "#198754"; a cancel gives kLoginCancelledText
// in the default colour; any failure gives "Connection Error: {error}" in "#dc3545" and leaves the account
// panel alone. Never throws.
void perform_login(const LoginHooks& hooks);

// Reads the token file `token_path` and, when its record does not name its account, asks `account_of` once
// and keeps the answer in the file (unless the file changed or went meanwhile). Returns the address ("" when
// it is not known or the file cannot be read); a failure to ask prints one "[login] ..." line. Never throws.
std::string ensure_account_known(
    const std::filesystem::path& token_path,
    const std::function<std::string(const CredentialRecord& record)>& account_of);

}  // namespace kelo::account
