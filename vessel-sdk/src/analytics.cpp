/*
 * Builds analytics events and uploads the SDK's queues. track fills an event from the config, the
 * device id, a new UUID and the current time, nests the super-properties under "_context" while
 * holding super_mutex_, and appends the event to the analytics queue. Analytics::flush posts that
 * queue in batches, while Feedback::flush and the crash reporter go through upload_one_by_one, one
 * item per request. After each reply with status 200, only the items that were sent are removed,
 * so items appended during a request stay queued.
 */
#include "vessel/analytics.hpp"

#include "vessel/log.hpp"
#include "vessel/platform.hpp"

namespace vessel {
namespace {

// Set while this thread builds an event under the super-properties lock. A crash handler
// that runs on a thread stopped there records its event without the lock instead of
// waiting for itself.
thread_local bool t_building_event = false;

}  // namespace

Analytics::Analytics(SdkConfig config, std::string device_id, std::string sdk_version,
                     std::shared_ptr<const Backend> backend,
                     std::shared_ptr<const SdkStorage> storage, SuperProperties super_properties)
    : config_(std::move(config)),
      device_id_(std::move(device_id)),
      sdk_version_(std::move(sdk_version)),
      backend_(std::move(backend)),
      storage_(std::move(storage)),
      super_properties_(std::move(super_properties)) {}

Json Analytics::track(std::string_view event_name, std::optional<Json> properties) {
  Json props = properties ? std::move(*properties) : Json::object();
  Json event;
  auto build = [&](bool with_super) {
    // Properties that are not an object get no "_context", and a caller's own "_context" key is
    // replaced.
    if (with_super && !super_properties_.empty() && props.is_object()) {
      Json context = Json::object();
      for (const auto& [name, value] : super_properties_) context[name] = value;
      props["_context"] = std::move(context);
    }
    event = Json{
        {"app_version", config_.app_version},
        {"device_id", device_id_},
        {"event_id", new_uuid_v4()},
        {"event_name", std::string(event_name)},
        {"platform", std::string(kPlatform)},
        {"product_id", config_.product_id},
        {"properties", std::move(props)},
        {"sdk_version", sdk_version_},
        {"timestamp", unix_millis_now()},
    };
  };
  // Re-entered on this thread, as by a crash handler on a thread stopped inside the locked build:
  // build without the super-properties and without the lock, which this thread already holds and
  // would wait on forever.
  if (t_building_event) {
    build(false);
  } else {
    std::lock_guard lock(super_mutex_);
    t_building_event = true;
    // Clearing the flag before rethrowing keeps one failed build from making every later track on
    // this thread skip the lock.
    try {
      build(true);
    } catch (...) {
      t_building_event = false;
      throw;
    }
    t_building_event = false;
  }
  // A failed write loses only the stored copy; the event is still returned to the caller.
  [[maybe_unused]] auto ignored = storage_->append_queue(kAnalyticsQueue, event);
  return event;
}

std::size_t Analytics::flush() {
  // Without a base address nothing is read or sent.
  if (!backend_->base_url()) return 0;
  std::size_t sent = 0;
  for (;;) {
    auto queue = storage_->read_queue(kAnalyticsQueue);
    if (queue.empty()) return sent;
    const std::size_t held = queue.size();
    // Sends at most kEventBatchSize events per request, oldest first; held records whether more
    // than that were queued.
    if (queue.size() > kEventBatchSize) queue.resize(kEventBatchSize);
    const Json body{{"events", queue}};
    auto reply = backend_->post_json(kEventsPath, body);
    if (!reply) {
      log::warn("vessel_sdk::analytics", "analytics flush failed: " + reply.error().display());
      return sent;
    }
    if (reply->status != 200) {
      log::warn("vessel_sdk::analytics",
                "analytics flush got http " + std::to_string(reply->status));
      return sent;
    }
    sent += queue.size();
    // Events appended during the request stay; a queue that cannot be rewritten ends the
    // flush, as going on would send the same events again.
    if (!storage_->remove_from_queue(kAnalyticsQueue, queue)) return sent;
    // A queue that fit in one batch ends the flush; otherwise the loop rereads the queue and sends
    // the next batch.
    if (held <= kEventBatchSize) return sent;
  }
}

Feedback::Feedback(SdkConfig config, std::string device_id, std::string sdk_version,
                   std::shared_ptr<const Backend> backend,
                   std::shared_ptr<const SdkStorage> storage)
    : config_(std::move(config)),
      device_id_(std::move(device_id)),
      sdk_version_(std::move(sdk_version)),
      backend_(std::move(backend)),
      storage_(std::move(storage)) {}

std::size_t Feedback::flush() {
  return upload_one_by_one(*backend_, *storage_,
                           {kFeedbackQueue, kFeedbackPath, "feedback upload failed: ",
                            "feedback upload got http ", "vessel_sdk::feedback"});
}

// Posts the queue's front item alone and removes it after a 200, until the queue is empty. A
// network error or any other status stops at that item, which stays first for the next call.
// Returns how many items were accepted.
std::size_t upload_one_by_one(const Backend& backend, const SdkStorage& storage,
                              const OneByOneUpload& upload) {
  if (!backend.base_url()) return 0;
  std::size_t sent = 0;
  for (;;) {
    auto queue = storage.read_queue(upload.queue);
    if (queue.empty()) return sent;
    const Json item = queue.front();
    auto reply = backend.post_json(upload.path, item);
    if (!reply) {
      log::warn(upload.target, std::string(upload.error_warning) + reply.error().display());
      return sent;
    }
    if (reply->status != 200) {
      log::warn(upload.target, std::string(upload.status_warning) + std::to_string(reply->status));
      return sent;
    }
    ++sent;
    if (!storage.remove_from_queue(upload.queue, {item})) return sent;
  }
}

}  // namespace vessel
