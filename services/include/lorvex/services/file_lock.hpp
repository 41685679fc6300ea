#pragma once
// A lock held across the threads of this process and across processes: two programs
// (a user opens the program twice) that write the same premuxed copy, extraction folder
// or settings file hold the same lock, so the second waits and then finds the finished
// result instead of writing over the first.
//
// Across processes it is flock(2) on a lock file, created when missing and never
// removed (removing it would let a late arrival lock a fresh file beside a holder).
// Within the process a mutex keyed by the lock file's path comes first, so threads
// exclude each other even where the lock file cannot be opened (something in its way).
//
// The holder may be another program that is stopped, stuck or slow: a taker waits for
// it only as long as its Wait allows, and then goes without the lock (held() is false).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace lorvex::services {

class FileLock {
 public:
  struct Wait {
    // The longest wait in all.
    std::chrono::milliseconds bound;
    // When not zero, the wait also ends once the holder has let this long pass without
    // a refresh(): a holder at work refreshes more often, a stuck or stopped one not at
    // all. Measured from the start of the wait or the last refresh seen.
    std::chrono::milliseconds idle{0};
  };

  // Waits until no other holder of `lock_file` is alive, in this process or another, or
  // until the wait runs out (then held() is false and nothing is held).
  FileLock(const std::filesystem::path& lock_file, Wait wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether the lock was had before the wait ran out.
  bool held() const { return slot_ != nullptr; }
  // Whether other processes are shut out too: false when the lock file could not be
  // opened or locked (then only this process's threads are), or nothing is held.
  bool across_processes() const { return fd_ >= 0; }
  // The system's text when the lock file could not be opened (or created); empty when it
  // was, even if its file system refused the lock itself.
  const std::string& open_error() const { return open_error_; }

  // The holder is still at work: takers waiting with an idle bound wait on. Cheap (it
  // sets the lock file's time); may be called from any thread while held.
  void refresh() const;

  struct Slot;  // defined in the .cpp

 private:
  void take(const std::filesystem::path& lock_file, const Wait& wait);

  std::string key_;
  std::shared_ptr<Slot> slot_;
  int fd_ = -1;
  std::string open_error_;
};

}  // namespace lorvex::services
