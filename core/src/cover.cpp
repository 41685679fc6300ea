#include "lorvex/core/cover.hpp"

#include <string>
#include <system_error>

#include "lorvex/core/text.hpp"

namespace lorvex::core {
namespace {

namespace fs = std::filesystem;

bool is_picture_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;  // nothing before the dot
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  const std::string lower = ascii_lower(ext);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

}  // namespace

std::optional<fs::path> find_cover(const fs::path& entry_dir) {
  for (const char* name : {"cover.jpg", "cover.png", "cover.webp"}) {
    std::error_code ec;
    fs::path candidate = entry_dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(entry_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing cannot go on past an unreadable item
    if (is_picture_name(it->path().filename().native())) return it->path();
  }
  return std::nullopt;
}

}  // namespace lorvex::core
