#include "account/oauth_util.h"

#include <sstream>

namespace kelo::account::detail {

std::vector<std::string> split_spaces(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

std::string answer_text(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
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
        return std::nullopt;
      }
    }
  }
  return lifetime;
}

}  // namespace kelo::account::detail
