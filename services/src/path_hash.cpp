/*
 * Computes the 64-bit FNV-1a hash of a byte string and its hexadecimal form.
 */
#include "lorvex/services/path_hash.hpp"

#include <fmt/format.h>

namespace lorvex::services {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Zero-padded lowercase hex, always 16 characters long.
std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

}  // namespace lorvex::services
