/*
 * Turns a token endpoint's answer into plain values and a short error text without throwing on a
 * malformed body, and owns the one mutex that guards the token file.
 */
#include "account/oauth_util.h"

#include "store/store.h"

#include <sstream>

namespace kelo::account::detail {

std::vector<std::string> split_spaces(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  // Extraction skips any whitespace, tabs and newlines included, so no empty word is stored and
  // blank text gives an empty list.
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

std::string answer_text(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string endpoint_error(const net::Response& response) {
  // A body that is not JSON becomes a null value, for which answer_text gives empty texts, leaving
  // just "HTTP 502", say.
  Json body = store::parse_json(response.body).value_or(Json());
  const std::string code = answer_text(body, "error");
  const std::string description = answer_text(body, "error_description");
  // Only short plain text from the answer goes into a message.
  auto clean = [](std::string text) {
    // The cut comes before the replacement, so a UTF-8 character split here still ends up as '?'.
    if (text.size() > 120) text = text.substr(0, 120) + "..";
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return text;
  };
  std::string out = "HTTP " + std::to_string(response.status);
  if (!code.empty()) out += ", " + clean(code);
  if (!description.empty()) out += " (" + clean(description) + ")";
  return out;
}

std::optional<long long> token_lifetime(const Json& body) {
  long long lifetime = 3600;
  if (!body.is_object()) return lifetime;
  if (auto it = body.find("expires_in"); it != body.end()) {
    if (it->is_number_integer()) {
      lifetime = it->get<long long>();
    } else if (it->is_string()) {
      try {
        lifetime = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
        // Text without a leading number ("soon") and one too large for long long both land here.
        return std::nullopt;
      }
    }
  }
  return lifetime;
}

std::mutex& token_file_mutex() {
  // Created on first use, which C++ makes thread-safe; it is not recursive, so a holder must not
  // lock it again.
  static std::mutex mutex;
  return mutex;
}

}  // namespace kelo::account::detail
