#pragma once
// The one POSIX reader of whole files, shared by read_whole_file and the tree walk.

#include <string>

#include "lorvex/core/result.hpp"

namespace lorvex::core::detail {

// The text of the refusal of a file that is neither regular nor a folder.
inline constexpr const char* kNotARegularFile = "not a regular file";

// Reads the whole file `name` relative to the open folder `dir_fd` (AT_FDCWD: the
// working folder, or an absolute name). The open never blocks (a FIFO put in the file's
// place would otherwise wait for a writer for good) and only a regular file is read: a
// folder fails with EISDIR's text, a FIFO, socket or device with kNotARegularFile.
// `follow_link` false refuses a link in the last component (ELOOP). Other failures give
// the system's text.
Result<std::string, std::string> read_regular_file_at(int dir_fd, const char* name, bool follow_link);

}  // namespace lorvex::core::detail
