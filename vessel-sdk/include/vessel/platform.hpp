#pragma once
// What the SDK writes about itself and the machine it runs on.

#include <cstdint>
#include <string_view>

namespace vessel {

inline constexpr std::string_view kSdkVersion = "0.1.0";

// The operating system the program was built for and runs on.
#if defined(__linux__)
inline constexpr std::string_view kPlatform = "linux";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kPlatform = "macos";
#else
inline constexpr std::string_view kPlatform = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kArch = "x86";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 when the clock is before 1970.
std::uint64_t unix_millis_now();

}  // namespace vessel
