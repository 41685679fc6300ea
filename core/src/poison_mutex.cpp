#include "lorvex/core/poison_mutex.hpp"

#include <cstdio>
#include <cstdlib>

namespace lorvex::core {

void fatal_poisoned_lock(const char* state_name) {
  std::fprintf(stderr, "lock of %s poisoned: an earlier holder ended with a fatal error\n",
               state_name);
  std::abort();
}

}  // namespace lorvex::core
