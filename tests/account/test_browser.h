// A stand-in for the user's browser during sign-in: it opens the consent URL and follows the redirect to
// the program's loopback listener, as a user clicking Allow would. Steps before the real redirect (a
// forged state, a favicon request) can be added to see that the listener ignores them.
#pragma once

#include <httplib.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::testing {

struct Visit {
  std::string url;
  int status = 0;
  std::string body;
};

// GET without following redirects, waiting up to `read_limit` seconds for the answer.
inline Visit browser_get(const std::string& url, time_t read_limit = 40) {
  std::smatch m;
  static const std::regex parts(R"(^(http://[^/]+)(/.*)?$)");
  if (!std::regex_match(url, m, parts)) throw std::runtime_error("test browser: not an http URL: " + url);
  httplib::Client client(m[1].str());
  client.set_connection_timeout(5);
  client.set_read_timeout(read_limit);
  std::string target = m[2].matched ? m[2].str() : "/";
  auto res = client.Get(target.c_str());
  if (!res) throw std::runtime_error("test browser: no answer from " + url);
  Visit visit{url, res->status, res->body};
  if (res->status >= 300 && res->status < 400) visit.body = res->get_header_value("Location");
  return visit;
}

// Replaces the value of query parameter `name` in `url`.
inline std::string with_param(const std::string& url, const std::string& name, const std::string& value) {
  std::regex re("([?&]" + name + "=)[^&]*");
  return std::regex_replace(url, re, "$1" + value);
}

// The redirect_uri's origin, "http://127.0.0.1:PORT".
inline std::string origin_of(const std::string& url) {
  std::smatch m;
  static const std::regex origin(R"(^(http://[^/]+))");
  if (!std::regex_search(url, m, origin)) throw std::runtime_error("test browser: no origin in " + url);
  return m[1].str();
}

class TestBrowser {
 public:
  // Called with the redirect the consent page gave (the loopback URL) before it is followed; it may visit
  // other URLs first.
  std::function<void(TestBrowser&, const std::string& redirect)> before_redirect;
  // The button pressed when the stand-in shows its consent page: "allow" or "deny".
  std::string page_button = "allow";

  std::vector<Visit> visits;
  std::string consent_url;

  Visit get(const std::string& url) {
    visits.push_back(browser_get(url));
    return visits.back();
  }

  void open(const std::string& url) {
    consent_url = url;
    Visit consent = get(url);
    if (consent.status == 200) {
      // The stand-in's consent page: press one of its buttons.
      std::smatch m;
      std::regex button("id=\"" + page_button + "\" href=\"([^\"]+)\"");
      if (!std::regex_search(consent.body, m, button))
        throw std::runtime_error("test browser: no such button");
      consent = get(origin_of(url) + std::regex_replace(m[1].str(), std::regex("&amp;"), "&"));
    }
    if (consent.status != 302)
      throw std::runtime_error("test browser: consent answered " + std::to_string(consent.status));
    if (before_redirect) before_redirect(*this, consent.body);
    get(consent.body);
  }

  // The seam the sign-in takes.
  std::function<void(const std::string&)> opener() {
    return [this](const std::string& url) { open(url); };
  }
};

}  // namespace kelo::testing
