/*
 * Ends the process with a fatal error naming the state type the application context was asked for
 * but does not manage.
 */
#include "lorvex/services/app_context.hpp"

#include <string>

#include "lorvex/core/fatal.hpp"

namespace lorvex::services {

void AppContext::missing_state(const char* type_name, std::source_location where) {
  core::fatal_error(std::string("state not managed for field: ") + type_name, where);
}

}  // namespace lorvex::services
