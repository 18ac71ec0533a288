// Whose Drive a token opens: about.get of the signed-in user.
#pragma once

#include <string>

namespace kelo::drive {

struct DriveUser {
  std::string display_name;
  std::string email_address;
};

// about.get with fields=user(displayName,emailAddress) at `api_root`, with `access_token`; one try, 30 s at
// most. Throws DriveError for Drive's refusals, net::HttpError for transport failures and
// std::runtime_error for an answer without the user's address.
DriveUser about_user(const std::string& api_root, const std::string& access_token);

}  // namespace kelo::drive
