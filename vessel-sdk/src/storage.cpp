#include "vessel/storage.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace vessel {
namespace fs = std::filesystem;
namespace {

// One lock per storage folder for the whole process. Entries are never removed: a process
// has a handful of storage folders at most.
std::shared_ptr<std::recursive_mutex> folder_lock(const fs::path& root) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::recursive_mutex>> locks;
  std::lock_guard guard(map_mutex);
  auto& slot = locks[key.native()];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Writes all of `data` to a new or truncated `path`.
Result<void> write_file(const fs::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SdkError::io(errno_text(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SdkError::io(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return SdkError::io(errno_text(errno));
  return {};
}

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done < size) {
    // Kernels without getrandom: the random device gives the same bytes.
    std::ifstream dev("/dev/urandom", std::ios::binary);
    dev.read(reinterpret_cast<char*>(out + done), static_cast<std::streamsize>(size - done));
  }
}

}  // namespace

Result<SdkStorage> SdkStorage::init(const SdkConfig& config) {
  fs::path root = storage_root(config);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return SdkError::io(ec.message());
  if (!fs::is_directory(root, ec)) return SdkError::io(errno_text(ENOTDIR));
  auto lock = folder_lock(root);
  return SdkStorage(std::move(root), std::move(lock));
}

std::optional<Json> SdkStorage::read_json(std::string_view name) const {
  std::ifstream in(root_ / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  Json value = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Result<void> SdkStorage::write_json(std::string_view name, const Json& value) const {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception& e) {
    return SdkError::json(e.what());
  }
  const fs::path target = root_ / name;
  const fs::path temp = root_ / ("." + std::string(name) + ".tmp");
  std::lock_guard guard(*lock_);
  if (auto written = write_file(temp, text); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) return SdkError::io(errno_text(errno));
  return {};
}

std::vector<Json> SdkStorage::read_queue(std::string_view name) const {
  std::vector<Json> items;
  auto value = read_json(name);
  if (!value || !value->is_array()) return items;
  for (auto& element : *value) {
    if (items.size() == kQueueLimit) break;
    if (element.is_object()) items.push_back(std::move(element));
  }
  return items;
}

Result<void> SdkStorage::append_queue(std::string_view name, Json item) const {
  std::lock_guard guard(*lock_);
  auto items = read_queue(name);
  items.push_back(std::move(item));
  if (items.size() > kQueueLimit) {
    items.erase(items.begin(), items.begin() + static_cast<long>(items.size() - kQueueLimit));
  }
  return write_json(name, Json(std::move(items)));
}

Result<void> SdkStorage::remove_from_queue(std::string_view name,
                                           const std::vector<Json>& sent) const {
  std::lock_guard guard(*lock_);
  auto items = read_queue(name);
  for (const auto& item : sent) {
    auto it = std::find(items.begin(), items.end(), item);
    if (it != items.end()) items.erase(it);
  }
  return write_json(name, Json(std::move(items)));
}

std::string new_uuid_v4() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string load_or_create_device_id(const SdkStorage& storage) {
  if (auto value = storage.read_json(kDeviceFile); value && value->is_object()) {
    auto it = value->find("device_id");
    if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  std::string id = new_uuid_v4();
  [[maybe_unused]] auto ignored = storage.write_json(kDeviceFile, Json{{"device_id", id}});
  return id;
}

}  // namespace vessel
