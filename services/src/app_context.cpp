#include "lorvex/services/app_context.hpp"

#include <cstdio>
#include <cstdlib>

namespace lorvex::services {

void AppContext::missing_state(const char* type_name) {
  std::fprintf(stderr, "state not managed for field: %s\n", type_name);
  std::abort();
}

}  // namespace lorvex::services
