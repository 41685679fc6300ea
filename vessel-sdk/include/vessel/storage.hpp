#pragma once
// The SDK's storage folder: small JSON files, the capped queues and the device id.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vessel/config.hpp"
#include "vessel/error.hpp"

namespace vessel {

// The SDK's JSON objects keep their keys in ascending byte order.
using Json = nlohmann::json;

inline constexpr std::size_t kQueueLimit = 500;
inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kAnalyticsQueue = "analytics_queue.json";
inline constexpr std::string_view kCrashQueue = "crash_queue.json";
inline constexpr std::string_view kFeedbackQueue = "feedback_queue.json";
// The lock file of the folder, shared by every program that writes it.
inline constexpr std::string_view kLockFile = ".storage.lock";
// A file of the folder larger than this is unreadable (reads as absent); the queues are
// written so that they never exceed it.
inline constexpr std::size_t kReadCap = 16u << 20;

// How long a write waits for the folder's lock. A writer holds it for one small read
// and write; a holder that keeps it longer (another program stopped in the middle of
// one) is not waited for: the write is skipped with an Io error, which the SDK's callers
// ignore, so that a host's start and exit never hang on another program.
inline constexpr std::chrono::milliseconds kLockWait{2000};

// Every operation may be called from several threads at once, also through different
// SdkStorage objects on the same folder and from other programs on it: all writers of one
// folder (compared after resolving links) share one lock, a process-wide one and, across
// processes, flock on kLockFile, so concurrent appends lose nothing. Each write goes
// through a temporary file of its own, so a reader sees a file whole. The lock is
// re-entrant within the process, so a crash handler that runs on a thread stopped inside
// a write does not wait for itself.
class SdkStorage {
 public:
  struct FolderLock;  // defined in the .cpp

  // Holds the folder's lock while alive, when it was had within kLockWait.
  class Turn {
   public:
    explicit Turn(FolderLock& lock);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool held() const { return held_; }

   private:
    FolderLock& lock_;
    bool held_ = false;
  };

  // Creates the storage root of `config` with all missing parents.
  static Result<SdkStorage> init(const SdkConfig& config);

  const std::filesystem::path& root() const { return root_; }

  // The folder's lock, for a read, change and write of a caller's own.
  [[nodiscard]] Turn take_turn() const { return Turn(*lock_); }

  // The parsed file; nothing when it is missing, unreadable, not JSON, not a regular file
  // (a FIFO is never waited on) or larger than kReadCap.
  std::optional<Json> read_json(std::string_view name) const;
  // Writes the value compactly to a temporary file of its own, "." + name + ".XXXXXX.tmp",
  // then renames it over `name`. A serialisation error is Json; a write or rename error
  // Io (the temporary file is removed).
  Result<void> write_json(std::string_view name, const Json& value) const;

  // The JSON objects of the array in `name`, in order, at most the first 500; other
  // elements are skipped; anything but an array reads as empty.
  std::vector<Json> read_queue(std::string_view name) const;
  // Appends one item, keeping the newest 500 (and, of those, the newest that fit in
  // kReadCap), and writes the queue back.
  Result<void> append_queue(std::string_view name, Json item) const;
  // Removes, for each of `sent`, its first equal item, and writes the queue back. Used
  // after an upload so that items appended meanwhile stay.
  Result<void> remove_from_queue(std::string_view name, const std::vector<Json>& sent) const;

 private:
  SdkStorage(std::filesystem::path root, std::shared_ptr<FolderLock> lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}

  // Writes the items as a JSON array, dropping the oldest while it would exceed kReadCap.
  Result<void> write_queue(std::string_view name, std::vector<Json> items) const;

  std::filesystem::path root_;
  std::shared_ptr<FolderLock> lock_;
};

// A random UUID version 4 from the system's random source, "xxxxxxxx-xxxx-4xxx-yxxx-..."
// in lower case.
std::string new_uuid_v4();

// The id in device.json when it holds a non-empty text "device_id"; otherwise a new one,
// written to device.json (a failed write is ignored: the new id is used anyway). A new
// id is made under the folder's lock, so two programs starting at once agree on one id;
// when the lock cannot be had, the new id is used for this run and not written.
std::string load_or_create_device_id(const SdkStorage& storage);

}  // namespace vessel
