#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "lorvex/core/file_io.hpp"
#include "tree_walk.hpp"

namespace lorvex::core::detail {
namespace {

// The listing is read with getdents64 into a buffer of each depth's own, which the walk
// reuses from folder to folder: opening a DIR stream for every folder costs a stat, a
// flags query and a buffer of its own, in a walk over many small folders.
constexpr std::size_t kListingBytes = 32 * 1024;

// Opens a folder relative to an open parent (no path lookup from the top, which is
// most of the cost of a walk over many small folders). Links are not followed.
int open_sub(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The item's kind from the listing; only file systems that do not give it cost a stat.
unsigned char kind_of(int parent, const dirent64* ent) {
  if (ent->d_type != DT_UNKNOWN) return ent->d_type;
  struct stat st {};
  if (::fstatat(parent, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;  // links and other kinds are skipped alike
}

class PosixWalkedFile final : public WalkedFile {
 public:
  PosixWalkedFile(const std::string& path, int folder, const char* name) : path_(path), folder_(folder), name_(name) {}
  const std::string& path() const override { return path_; }
  Result<std::string, std::string> read(std::uint64_t cap) const override {
    auto bytes = read_regular_file_at(folder_, name_, Links::Refuse, cap);
    if (!bytes) return unexpected(std::move(bytes).error().text);
    return std::move(bytes).value();
  }

 private:
  const std::string& path_;
  int folder_;
  const char* name_;
};

// One folder being listed.
struct Level {
  int fd;
  std::size_t path_len;  // length of this folder's path text
  std::size_t next = 0;  // the next record in the depth's buffer
  std::size_t end = 0;   // the end of what the last read gave
};

}  // namespace

void walk_tree(const std::filesystem::path& root, TreeVisitor& visitor) {
  std::string path = root.native();
  if (path.empty()) return;
  const int root_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  std::vector<Level> stack;
  try {
    stack.push_back({root_fd, path.size()});
  } catch (...) {
    ::close(root_fd);
    throw;
  }
  // 8-byte words: the records the system writes are aligned to them.
  std::vector<std::unique_ptr<std::uint64_t[]>> buffers;
  try {
    visitor.enter_folder();
    while (!stack.empty()) {
      const std::size_t depth = stack.size() - 1;
      if (buffers.size() <= depth) buffers.push_back(std::make_unique<std::uint64_t[]>(kListingBytes / 8));
      char* buf = reinterpret_cast<char*>(buffers[depth].get());
      Level& level = stack.back();
      path.resize(level.path_len);
      if (level.next == level.end) {
        const ssize_t n = ::getdents64(level.fd, buf, kListingBytes);
        if (n <= 0) {  // the end, or a listing error: this folder is done either way
          ::close(level.fd);
          stack.pop_back();
          visitor.leave_folder();
          continue;
        }
        level.next = 0;
        level.end = static_cast<std::size_t>(n);
      }
      const auto* ent = reinterpret_cast<const dirent64*>(buf + level.next);
      level.next += ent->d_reclen;
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (path.back() != '/') path.push_back('/');
      path.append(name);
      const int fd = level.fd;  // `level` moves when the stack grows
      const unsigned char kind = kind_of(fd, ent);
      if (kind == DT_DIR) {
        const int sub = open_sub(fd, name);
        if (sub >= 0) {
          try {
            stack.push_back({sub, path.size()});
          } catch (...) {
            ::close(sub);
            throw;
          }
          visitor.enter_folder();
        }
      } else if (kind == DT_REG) {
        visitor.on_file(PosixWalkedFile(path, fd, name));
      }
    }
  } catch (...) {
    for (auto& level : stack) ::close(level.fd);
    throw;
  }
}

}  // namespace lorvex::core::detail
