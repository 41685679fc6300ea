#pragma once
// Whole-file reads and writes with the system's error text, shared by every module.

#include <filesystem>
#include <string>
#include <string_view>

#include "lorvex/core/result.hpp"

namespace lorvex::core {

// The whole file, read only when it is a regular file (links followed); fails with the
// system's text: a folder in the way fails with EISDIR's, a FIFO, socket or device with
// "not a regular file", at once (the open never waits for a FIFO's writer).
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);

enum class Durability { Buffered, Synced };

// Creates or replaces `path` with `bytes`. Synced flushes the data to the disk before
// returning, for a temporary file that a rename is about to make the real one: a crash
// then cannot leave an empty file behind.
Result<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                           Durability durability = Durability::Buffered);

}  // namespace lorvex::core
