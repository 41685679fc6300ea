#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lorvex/core/file_io.hpp"
#include "tree_walk.hpp"

namespace lorvex::core::detail {
namespace {

// Opens a folder relative to an open parent (no path lookup from the top, which is
// most of the cost of a walk over many small folders). Links are not followed.
DIR* open_sub(DIR* parent, const char* name) {
  const int fd = ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return d;
}

// The item's kind from the listing; only file systems that do not give it cost a stat.
unsigned char kind_of(DIR* parent, const dirent* ent) {
  if (ent->d_type != DT_UNKNOWN) return ent->d_type;
  struct stat st {};
  if (::fstatat(::dirfd(parent), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;  // links and other kinds are skipped alike
}

class PosixWalkedFile final : public WalkedFile {
 public:
  PosixWalkedFile(const std::string& path, DIR* folder, const char* name)
      : path_(path), folder_(folder), name_(name) {}
  const std::string& path() const override { return path_; }
  Result<std::string, std::string> read(std::uint64_t cap) const override {
    auto bytes = read_regular_file_at(::dirfd(folder_), name_, Links::Refuse, cap);
    if (!bytes) return unexpected(std::move(bytes).error().text);
    return std::move(bytes).value();
  }

 private:
  const std::string& path_;
  DIR* folder_;
  const char* name_;
};

}  // namespace

void walk_regular_files(const std::filesystem::path& root,
                        const std::function<void(const WalkedFile& file)>& on_file) {
  struct Level {
    DIR* dir;
    std::size_t path_len;  // length of this folder's path text
  };
  std::string path = root.native();
  if (path.empty()) return;
  const int root_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  DIR* root_dir = ::fdopendir(root_fd);
  if (!root_dir) {
    ::close(root_fd);
    return;
  }
  std::vector<Level> stack;
  stack.push_back({root_dir, path.size()});
  try {
    while (!stack.empty()) {
      DIR* dir = stack.back().dir;
      path.resize(stack.back().path_len);
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (!ent) {  // the end, or a listing error: this folder is done either way
        ::closedir(dir);
        stack.pop_back();
        continue;
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (path.back() != '/') path.push_back('/');
      path.append(name);
      const unsigned char kind = kind_of(dir, ent);
      if (kind == DT_DIR) {
        if (DIR* sub = open_sub(dir, name)) stack.push_back({sub, path.size()});
      } else if (kind == DT_REG) {
        on_file(PosixWalkedFile(path, dir, name));
      }
    }
  } catch (...) {
    for (auto& level : stack) ::closedir(level.dir);
    throw;
  }
}

}  // namespace lorvex::core::detail
