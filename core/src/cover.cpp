#include "lorvex/core/cover.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <string>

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

// `name` of the folder `dir_fd` (AT_FDCWD: `name` is a whole path), not through a link.
bool is_small_regular_file(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) <= kMaxCoverBytes;
}

std::optional<fs::path> first_fixed_name(int dir_fd, const fs::path& dir, const std::array<bool, 3>& present) {
  for (std::size_t i = 0; i < kFixedNames.size(); ++i) {
    if (!present[i]) continue;
    const fs::path candidate = dir / kFixedNames[i];
    if (is_small_regular_file(dir_fd, dir_fd == AT_FDCWD ? candidate.c_str() : kFixedNames[i])) return candidate;
  }
  return std::nullopt;
}

// A listed picture: a regular file within the size cap, or a folder (reading one fails
// with the system's text). A link, FIFO, socket or device is none. The listing gives
// the kind; a file's size, and a kind the file system does not give, cost a stat.
bool may_be_cover(DIR* d, const dirent* item) {
  const unsigned char kind = item->d_type;
  if (kind == DT_DIR) return true;
  if (kind != DT_REG && kind != DT_UNKNOWN) return false;
  struct stat st {};
  if (::fstatat(::dirfd(d), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxCoverBytes;
}

}  // namespace

// One listing serves both steps: a fixed name can only be a file when the listing
// holds it, so the file tests run only for names that are there (a view is built for
// every entry of every scan). A folder that cannot be listed still gets the three tests.
std::optional<fs::path> find_cover(const fs::path& entry_dir) {
  DIR* d = ::opendir(entry_dir.c_str());
  if (!d) return first_fixed_name(AT_FDCWD, entry_dir, {true, true, true});
  std::array<bool, 3> present{false, false, false};
  std::optional<fs::path> listed_picture;
  // readdir ends at the end of the listing and at an item it cannot read alike.
  while (const dirent* item = ::readdir(d)) {
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    for (std::size_t i = 0; i < kFixedNames.size(); ++i) {
      if (name == kFixedNames[i]) present[i] = true;
    }
    if (!listed_picture && is_picture_name(name) && may_be_cover(d, item)) {
      listed_picture = entry_dir / name;
    }
  }
  auto fixed = first_fixed_name(::dirfd(d), entry_dir, present);
  ::closedir(d);
  if (fixed) return fixed;
  return listed_picture;
}

}  // namespace lorvex::core
