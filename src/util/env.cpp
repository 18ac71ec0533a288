/*
 * Wraps getenv so that callers have a single null check to make.
 */
#include "util/env.h"

#include <cstdlib>

namespace kelo::util {

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace kelo::util
