#pragma once
// The cover picture of an entry folder: one rule shared by the entry view, the cover
// reader and the cover copy of a conversion.

#include <filesystem>
#include <optional>

namespace lorvex::core {

// "cover.jpg", "cover.png", "cover.webp" when one is a regular file (links followed);
// else the first item of the folder listing whose extension is jpg, jpeg, png or webp
// in any ASCII case and that is not a FIFO, socket or device (links followed; a folder
// is not excluded; a name like ".png" has no extension). Nothing when neither is found
// or the folder cannot be listed. One listing, at most three file tests and a stat for
// a listed link; never fails.
std::optional<std::filesystem::path> find_cover(const std::filesystem::path& entry_dir);

}  // namespace lorvex::core
