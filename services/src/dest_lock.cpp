#include "lorvex/services/dest_lock.hpp"

#include <map>
#include <mutex>

namespace lorvex::services {

struct DestLock::Slot {
  std::mutex mu;
  int users = 0;  // guarded by the registry lock
};

namespace {
std::mutex registry_mu;
// Slots live while someone holds or waits for them, so the map stays small.
std::map<std::string, std::shared_ptr<DestLock::Slot>>& registry() {
  static std::map<std::string, std::shared_ptr<DestLock::Slot>> r;
  return r;
}
}  // namespace

DestLock::DestLock(std::string key) : key_(std::move(key)) {
  {
    std::lock_guard g(registry_mu);
    auto& s = registry()[key_];
    if (!s) s = std::make_shared<Slot>();
    ++s->users;
    slot_ = s;
  }
  slot_->mu.lock();
}

DestLock::~DestLock() {
  slot_->mu.unlock();
  std::lock_guard g(registry_mu);
  if (--slot_->users == 0) registry().erase(key_);
}

}  // namespace lorvex::services
