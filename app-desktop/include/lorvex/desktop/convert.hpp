#pragma once
// The conversion commands' shared state and records: ConvertState (the running
// conversion's cancel token), the request `convert` reads and the summary it answers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvex/core/cancel.hpp"
#include "lorvex/core/convert_types.hpp"
#include "lorvex/core/poison_mutex.hpp"
#include "lorvex/core/result.hpp"
#include "lorvex/desktop/args.hpp"

namespace lorvex::desktop {

inline constexpr const char* kConvertLockPoisoned = "状态锁中毒";
inline constexpr const char* kConvertBusy = "已有转换任务在进行";
inline constexpr const char* kConvertStateLost = "转换状态丢失";

// One slot for the token of the conversion that runs, under a lock of its own. Only
// convert, cancel_convert and the exit request touch it; each call holds the lock for one short step and
// never together with another lock. A lock poisoned by a failed holder makes `convert`
// refuse and makes cancelling and finishing leave the slot alone.
class ConvertState {
 public:
  enum class Start { Started, Poisoned, Busy };

  // Stores `fresh` unless the slot holds a token that is not cancelled (Busy) or the
  // lock is poisoned; a cancelled token in the slot is replaced.
  Start start(const core::CancelToken& fresh);
  // A shared copy of `own` while the slot still holds it; else "状态锁中毒", or
  // "转换状态丢失" when the slot no longer holds this run's token.
  core::Result<core::CancelToken, std::string> running_token(const core::CancelToken& own);
  // The end of the run that stored `own`: empties the slot only while it still holds
  // `own`, so a run started after a cancel keeps its token (and stays cancellable, and
  // keeps refusing a third run) when the cancelled one ends later.
  void finish(const core::CancelToken& own);
  // Sets the slot's token, when there is one. Never fails.
  void cancel();
  // For the exit request: cancels the running conversion, then waits at most `limit`
  // until every run that was started has ended (its tasks have killed their ffmpeg and
  // removed their temporary files by then). Whether none is left running.
  bool cancel_and_wait(std::chrono::milliseconds limit);

  // Whether the slot holds a token (for tests).
  bool occupied();
  // The lock itself, so tests can poison it.
  core::PoisonMutex& mutex() { return mu_; }

 private:
  core::PoisonMutex mu_;
  std::optional<core::CancelToken> slot_;
  // Runs between a start that stored their token and their finish; a lock of its own,
  // never held together with mu_, so a poisoned slot does not hide a running run.
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::size_t runs_ = 0;
};

// The argument `req` of convert: an object with `roots` (required) and `entryRoots`
// (optional; null acts as absent; other keys ignored), or an array of exactly these
// two values.
struct ConvertRequest {
  std::vector<std::string> roots;
  std::optional<std::vector<std::string>> entry_roots;
};
// The JSON reader's description on failure ("missing field `roots`", "invalid length 3,
// expected struct ConvertRequest with 2 elements", "invalid type: ..., expected ...").
core::Result<ConvertRequest, std::string> convert_request_from_json(const Json& value);

struct ConvertRecord {
  std::string name;
  std::string status;  // the TaskStatus display name
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> error;
};

struct ConvertSummary {
  std::uint64_t done = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t skipped_incomplete = 0;
  std::uint64_t skipped_no_streams = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t suspicious = 0;  // whatever the status
  std::vector<ConvertRecord> records;  // one per task, in the list's order
};

ConvertRecord convert_record_of_task(const core::ConvertTask& task);
ConvertSummary convert_summary_of_tasks(std::span<const core::ConvertTask> tasks);

// Keys in field order; an absent bytes or error is null.
Json convert_record_to_json(const ConvertRecord& r);
Json convert_summary_to_json(const ConvertSummary& s);

}  // namespace lorvex::desktop
