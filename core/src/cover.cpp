#include "lorvex/core/cover.hpp"

#include <dirent.h>

#include <array>
#include <string>
#include <system_error>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> kFixedNames{"cover.jpg", "cover.png", "cover.webp"};

bool is_picture_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // nothing before the dot
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  const std::string lower = ascii_lower(ext);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

std::optional<fs::path> first_regular_fixed_name(const fs::path& dir, const std::array<bool, 3>& present) {
  for (std::size_t i = 0; i < kFixedNames.size(); ++i) {
    if (!present[i]) continue;
    std::error_code ec;
    fs::path candidate = dir / kFixedNames[i];
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A FIFO, socket or device is no picture, whatever its name: reading one would block or
// never end. Folders stay candidates (reading one fails with the system's text). The
// listing gives the kind; only a link, or a file system that gives none, costs a stat.
bool may_be_picture_file(const fs::path& dir, const dirent* item) {
  const unsigned char kind = item->d_type;
  if (kind == DT_LNK || kind == DT_UNKNOWN) {
    std::error_code ec;
    const auto type = fs::status(dir / item->d_name, ec).type();  // follows links
    return type != fs::file_type::fifo && type != fs::file_type::socket &&
           type != fs::file_type::character && type != fs::file_type::block;
  }
  return kind != DT_FIFO && kind != DT_SOCK && kind != DT_CHR && kind != DT_BLK;
}

}  // namespace

// One listing serves both steps: a fixed name can only be a file when the listing
// holds it, so the file tests run only for names that are there (a view is built for
// every entry of every scan). A folder that cannot be listed still gets the three tests.
std::optional<fs::path> find_cover(const fs::path& entry_dir) {
  DIR* d = ::opendir(entry_dir.c_str());
  if (!d) return first_regular_fixed_name(entry_dir, {true, true, true});
  std::array<bool, 3> present{false, false, false};
  std::optional<fs::path> listed_picture;
  // readdir ends at the end of the listing and at an item it cannot read alike.
  while (const dirent* item = ::readdir(d)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    for (std::size_t i = 0; i < kFixedNames.size(); ++i) {
      if (name == kFixedNames[i]) present[i] = true;
    }
    if (!listed_picture && is_picture_name(name) && may_be_picture_file(entry_dir, item)) {
      listed_picture = entry_dir / name;
    }
  }
  ::closedir(d);
  if (auto fixed = first_regular_fixed_name(entry_dir, present)) return fixed;
  return listed_picture;
}

}  // namespace lorvex::core
