#pragma once
// The cover picture of an entry folder: one rule shared by the entry view, the cover
// reader and the cover copy of a conversion.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lorvex::core {

// A picture larger than this is no cover: no real cover comes near it, and the page
// gets the whole file as a data URL.
inline constexpr std::uint64_t kMaxCoverBytes = 16u << 20;

// "cover.jpg", "cover.png", "cover.webp" when one is a regular file of at most
// kMaxCoverBytes; else the first item of the folder listing whose extension is jpg,
// jpeg, png or webp in any ASCII case and that is such a file or a folder (a name like
// ".png" has no extension). Links are never followed below the folder (a link to a
// picture is no cover: a cover.jpg linking to a system file must not reach the page),
// and a FIFO, socket or device is no picture. Nothing when neither is found or the
// folder cannot be listed. One listing, a file test for each fixed name that is there
// and one for each listed picture tried; never fails.
std::optional<std::filesystem::path> find_cover(const std::filesystem::path& entry_dir);

}  // namespace lorvex::core
