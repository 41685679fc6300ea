#include <algorithm>

#include "lorvex/core/scanner.hpp"

namespace lorvex::core {
namespace {

// Components of a path without the empty name that a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

}  // namespace

bool path_less(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), ae = a.end();
  auto bi = b.begin(), be = b.end();
  for (; ai != ae && bi != be; ++ai, ++bi) {
    // Native names are UTF-8 bytes here; byte order equals code-point order.
    const int c = ai->native().compare(bi->native());
    if (c != 0) return c < 0;
  }
  return ai == ae && bi != be;
}

bool path_in_folder(const fs::path& path, const fs::path& folder) {
  const auto pc = components(path);
  const auto fc = components(folder);
  if (fc.size() > pc.size()) return false;
  return std::equal(fc.begin(), fc.end(), pc.begin(),
                    [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

}  // namespace lorvex::core
