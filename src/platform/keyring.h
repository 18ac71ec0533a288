// Small secrets in the user's Secret Service keyring (libsecret), with a time limit on every call so that a
// missing, hung or prompting keyring never blocks the program.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelo::platform {

// The keyring could not be asked: no Secret Service on the bus, no bus, no answer in time, a locked
// collection that was not unlocked. `what()` says which; it never holds the secret.
class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Long enough for a keyring started on demand, short enough that a silent one is given up quickly.
inline constexpr std::chrono::milliseconds kKeyringTimeLimit{5000};

// Once one call has not been answered within its limit, every later call of the process fails at once
// with that reason (the keyring is not asked again), so a silent keyring costs the program one wait.
// Only a lookup made with `Ask::even_after_a_time_out` still goes to the keyring (for a secret that is
// kept nowhere else), and once such a lookup is answered the keyring is asked again by every call.
enum class Ask { unless_it_went_silent, even_after_a_time_out };

// Items are found by the program's name and `item` (an identifier chosen by the caller).
// The secret of `item`, or nullopt when the keyring holds none. Throws KeyringError.
std::optional<std::string> keyring_lookup(const std::string& item,
                                          std::chrono::milliseconds limit = kKeyringTimeLimit,
                                          Ask ask = Ask::unless_it_went_silent);
// Stores (or replaces) the secret of `item` in the default collection under the visible `label`.
// Throws KeyringError.
void keyring_store(const std::string& item, const std::string& label, const std::string& secret,
                   std::chrono::milliseconds limit = kKeyringTimeLimit);
// Removes the secret of `item`; true when one was removed. Throws KeyringError.
bool keyring_remove(const std::string& item, std::chrono::milliseconds limit = kKeyringTimeLimit);

// The attribute names and the program's value, for tools outside the program (secret-tool) and tests.
inline constexpr const char* kKeyringAppAttribute = "application";
inline constexpr const char* kKeyringAppValue = "kelo-driftkeep";
inline constexpr const char* kKeyringItemAttribute = "item";

}  // namespace kelo::platform
