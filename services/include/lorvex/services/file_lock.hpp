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

#include <filesystem>
#include <memory>
#include <string>

namespace lorvex::services {

class FileLock {
 public:
  // Blocks until no other holder of `lock_file` is alive, in this process or another.
  explicit FileLock(const std::filesystem::path& lock_file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether other processes are shut out too: false when the lock file could not be
  // opened or locked (then only this process's threads are).
  bool across_processes() const { return fd_ >= 0; }
  // The system's text when the lock file could not be opened (or created); empty when it
  // was, even if its file system refused the lock itself.
  const std::string& open_error() const { return open_error_; }

  struct Slot;  // defined in the .cpp

 private:
  std::string key_;
  std::shared_ptr<Slot> slot_;
  int fd_ = -1;
  std::string open_error_;
};

}  // namespace lorvex::services
