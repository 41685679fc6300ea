#pragma once
// Planning of a conversion batch: one task per entry, each converted or skipped, each
// with an output path of its own.

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "lorvex/core/convert_types.hpp"
#include "lorvex/core/error.hpp"
#include "lorvex/core/state_file.hpp"

namespace lorvex::core {

struct BatchPlan {
  std::vector<ConvertTask> tasks;  // one per entry, in entry order
  std::deque<std::size_t> queue;   // the Pending tasks, in entry order
};

// Names every entry by the templates and decides: no video and no segments, or
// MissingVideo: SkippedNoStreams; Incomplete (unless included): SkippedIncomplete; an
// output of the expected size already there, or one that `done` records with exactly
// its current size: SkippedExisting; otherwise Pending at the first free path. No two
// tasks of the batch claim the same path text (compared exactly); a task that must move
// off a claimed path takes the next numbered name at which nothing exists, and is then
// Pending, whatever it was before. Skipped events go to `sink` here, in entry order.
// Fails with CoreError::Io when a path that exists cannot be examined; events already
// sent stay sent.
CoreResult<BatchPlan> plan_batch(std::span<const Entry> entries, const ConvertOptions& options,
                                 const DoneOutputs& done, const TaskEventSink& sink);

}  // namespace lorvex::core
