// about.get, kept apart from the file client: it is asked once per sign-in, outside any run.
#include "drive/about.h"

#include <nlohmann/json.hpp>

#include "drive/drive_client.h"
#include "net/http.h"
#include "store/store.h"

namespace kelo::drive {

namespace {

using json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kAboutLimit{30000};

// Gives an empty string when `object` is not an object, the key is missing or its value is not a
// string, so callers can pass a null `json` unchecked.
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

DriveUser about_user(const std::string& api_root, const std::string& access_token) {
  net::Request request;
  request.url = api_root + "/drive/v3/about?fields=" + net::url_encode("user(displayName,emailAddress)");
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  request.total_timeout = kAboutLimit;
  net::Response response = net::send(request);
  // An unreadable body becomes null instead of throwing, so the status check below still decides:
  // a 502 with an HTML page ends as "Drive API 502: about.get failed".
  json body = store::parse_json(response.body).value_or(json());
  if (response.status != 200) {
    json error = body.is_object() && body.contains("error") ? body["error"] : json();
    std::string reason;
    // Element 0 is read only once `errors` is known to be a non-empty array; otherwise `reason`
    // stays empty and DriveError leaves it out of its text.
    if (error.is_object() && error.contains("errors") && error["errors"].is_array() &&
        !error["errors"].empty())
      reason = text_of(error["errors"][0], "reason");
    std::string message = text_of(error, "message");
    throw DriveError(response.status, reason, message.empty() ? "about.get failed" : message);
  }
  json user = body.is_object() && body.contains("user") ? body["user"] : json();
  DriveUser out{text_of(user, "displayName"), text_of(user, "emailAddress")};
  // A 200 whose body was unreadable or had no `user` also ends here, while an empty display name
  // is let through.
  if (out.email_address.empty()) throw std::runtime_error("Drive did not say whose account this is");
  return out;
}

}  // namespace kelo::drive
