#pragma once
// Analytics events and the feedback queue, and their uploads.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vessel/backend.hpp"
#include "vessel/config.hpp"
#include "vessel/storage.hpp"

namespace vessel {

// Name and value pairs added to every event's properties under "_context".
using SuperProperties = std::vector<std::pair<std::string, Json>>;

inline constexpr std::size_t kEventBatchSize = 100;

// May be used from several threads at once.
class Analytics {
 public:
  Analytics(SdkConfig config, std::string device_id, std::string sdk_version,
            std::shared_ptr<const Backend> backend, std::shared_ptr<const SdkStorage> storage,
            SuperProperties super_properties = {});

  // Builds the event and appends it to the analytics queue (a failed append is dropped).
  // Properties absent means an empty object; properties that are not an object are kept
  // unchanged and get no "_context". Gives the event.
  Json track(std::string_view event_name, std::optional<Json> properties = std::nullopt);

  // Uploads the queue in batches of 100 while the backend answers 200; gives the number of
  // events accepted. Without a base address: 0 and no request. Stops at the first failure,
  // which it logs as a warning, and also when the shortened queue cannot be written back.
  std::size_t flush();

 private:
  SdkConfig config_;
  std::string device_id_;
  std::string sdk_version_;
  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<const SdkStorage> storage_;
  std::mutex super_mutex_;  // held only while an event is built
  SuperProperties super_properties_;
};

// The feedback queue's upload. The program adds no feedback items itself.
class Feedback {
 public:
  Feedback(SdkConfig config, std::string device_id, std::string sdk_version,
           std::shared_ptr<const Backend> backend, std::shared_ptr<const SdkStorage> storage);

  // Uploads the queue one item at a time, oldest first, while the backend answers 200.
  std::size_t flush();

 private:
  SdkConfig config_;
  std::string device_id_;
  std::string sdk_version_;
  std::shared_ptr<const Backend> backend_;
  std::shared_ptr<const SdkStorage> storage_;
};

// The one-item upload of a queue, shared by feedback and crash reports. `error_warning` and
// `status_warning` begin the warnings logged under `target`.
struct OneByOneUpload {
  std::string_view queue;
  std::string_view path;
  std::string_view error_warning;
  std::string_view status_warning;
  std::string_view target;
};
std::size_t upload_one_by_one(const Backend& backend, const SdkStorage& storage,
                              const OneByOneUpload& upload);

}  // namespace vessel
