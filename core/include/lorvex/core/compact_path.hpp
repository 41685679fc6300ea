#pragma once
// CompactPath: a path held as its native text, for records kept by the hundred thousand
// (a scan's entries). A std::filesystem::path also keeps a list of its components, about
// 500 bytes for a path in a cache; the paths of one entry share its folder's text instead.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

namespace lorvex::core {

namespace fs = std::filesystem;

// A plain value: copies share the folder's text, which is never changed, so copies may
// live on different threads. Converts to std::filesystem::path wherever one is taken.
class CompactPath {
 public:
  CompactPath() = default;
  CompactPath(const fs::path& path) : CompactPath(std::string_view(path.native())) {}  // NOLINT: a path is one
  CompactPath(std::string_view native);
  CompactPath(const std::string& native) : CompactPath(std::string_view(native)) {}
  CompactPath(const char* native) : CompactPath(std::string_view(native)) {}
  CompactPath(const CompactPath& other);
  CompactPath(CompactPath&& other) noexcept;
  CompactPath& operator=(const CompactPath& other);
  CompactPath& operator=(CompactPath&& other) noexcept;
  ~CompactPath();

  // This path's text followed by `rest` (which begins with the separator, or is empty),
  // sharing this path's text.
  CompactPath followed_by(std::string_view rest) const;

  // The text in its two pieces: the shared one and this path's own rest.
  std::string_view shared_text() const;
  std::string_view own_text() const { return rest_; }
  std::size_t size() const { return shared_text().size() + rest_.size(); }
  bool empty() const { return size() == 0; }

  std::string native() const;
  fs::path path() const { return fs::path(native()); }
  operator fs::path() const { return path(); }  // NOLINT: taken wherever a path is

  // As std::filesystem::path compares (component by component).
  friend bool operator==(const CompactPath& a, const CompactPath& b) { return a.path() == b.path(); }
  friend bool operator==(const CompactPath& a, const fs::path& b) { return a.path() == b; }
  friend fs::path operator/(const CompactPath& a, const fs::path& b) { return a.path() / b; }
  friend std::ostream& operator<<(std::ostream& os, const CompactPath& p);  // as a path prints

 private:
  struct Shared;  // a text and the number of paths that hold it
  Shared* shared_ = nullptr;
  std::string rest_;
};

}  // namespace lorvex::core
