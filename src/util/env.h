// The process environment.
#pragma once

namespace kelo::util {

// The value of environment variable `name`, or nullptr when it is unset or empty.
const char* env_value(const char* name);

}  // namespace kelo::util
