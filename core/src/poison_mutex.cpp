/*
 * Reports a poisoned lock through fatal_error, passing a message that names the guarded state and
 * the caller's source location.
 */
#include "lorvex/core/poison_mutex.hpp"

#include <string>

#include "lorvex/core/fatal.hpp"

namespace lorvex::core {

void fatal_poisoned_lock(const char* state_name, std::source_location where) {
  // state_name must be a non-null, NUL-terminated string, since it is appended directly into the
  // message.
  fatal_error(std::string("lock of ") + state_name +
                  " poisoned: an earlier holder ended with a fatal error",
              where);
}

}  // namespace lorvex::core
