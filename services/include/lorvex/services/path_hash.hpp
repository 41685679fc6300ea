#pragma once
// Names of the files the services keep below the per-user cache folder: premuxed play
// copies and archive extraction folders are named by a hash of the path text exactly as
// the page gave it, so one text always finds the same file again.

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvex::services {

// 64-bit FNV-1a over the bytes; an empty text gives the offset basis.
std::uint64_t fnv1a64(std::string_view bytes);
// The hash as 16 lower-case hexadecimal digits, zero-padded.
std::string fnv1a64_hex(std::string_view bytes);

}  // namespace lorvex::services
