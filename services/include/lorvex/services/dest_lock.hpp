#pragma once
// In-process locks keyed by a destination path text. Two jobs that would write the same
// extraction folder or the same premuxed copy hold the same lock, so the second waits
// and then finds the finished result instead of writing over the first.

#include <memory>
#include <string>

namespace lorvex::services {

class DestLock {
 public:
  // Blocks until no other DestLock of the same key is alive in this process.
  explicit DestLock(std::string key);
  ~DestLock();
  DestLock(const DestLock&) = delete;
  DestLock& operator=(const DestLock&) = delete;

  struct Slot;  // defined in the .cpp

 private:
  std::string key_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace lorvex::services
