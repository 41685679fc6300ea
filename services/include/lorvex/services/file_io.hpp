#pragma once
// Small file helpers shared by the services that name files by time and write them whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lorvex/core/result.hpp"

namespace lorvex::services {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_seconds_now();

// Creates or replaces `path` with `bytes` in one write; fails with the system's text.
core::Result<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file; fails with the system's text (a folder fails with EISDIR's).
core::Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace lorvex::services
