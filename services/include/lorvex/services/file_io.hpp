#pragma once
// Small file helpers shared by the services that name files by time and write them whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lorvex/core/file_io.hpp"

namespace lorvex::services {

using core::read_whole_file;
using core::write_whole_file;

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_seconds_now();


}  // namespace lorvex::services
