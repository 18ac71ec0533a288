// Pieces of reading Google's OAuth answers that the sign-in and the refresh share. Internal to the
// account folder: not part of its interface.
#pragma once

#include "account/account.h"
#include "net/http.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo::account::detail {

// The words of a space-separated list such as a "scope" value; runs of spaces and the ends count as one.
std::vector<std::string> split_spaces(const std::string& text);

// The text member `key` of a token endpoint's answer; empty when the answer is not an object or the member
// is missing or not a text.
std::string answer_text(const Json& body, const char* key);

// An error answer of the token endpoint as "HTTP 400, invalid_grant (Token has been expired or revoked.)":
// the status, then the answer's "error" and "error_description" when it has them, each cut to 120
// characters with control and non-ASCII bytes shown as '?'.
std::string endpoint_error(const net::Response& response);

// The access token's lifetime in seconds from the answer's "expires_in", an integer or (from some servers)
// a text: 3600 when it has none, nullopt when it cannot be read.
std::optional<long long> token_lifetime(const Json& body);

// Held while the token file is written or deleted, so that a late write of an older sign-in's record never
// brings a disconnected account back.
std::mutex& token_file_mutex();

}  // namespace kelo::account::detail
