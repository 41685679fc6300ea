#pragma once
// CancelToken: a shared stop flag handed from the convert command down to every task
// and every ffmpeg run.

#include <atomic>
#include <memory>

namespace lorvex::core {

// Copies share one flag; the flag lives as long as its longest holder. False at
// creation; once set, stays set (it is never cleared). Any thread may set or read it
// at any time without a lock.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
  // Returns whether this call was the one that set the flag.
  bool request_cancel() const { return !flag_->exchange(true, std::memory_order_acq_rel); }

  // True when both copies share one flag.
  bool same_as(const CancelToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A fresh token, not set.
inline CancelToken new_cancel_token() { return CancelToken{}; }

}  // namespace lorvex::core
