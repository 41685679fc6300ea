#pragma once
// The conversion state file: a JSON record of a batch's tasks, written after every task
// that ends Done or Failed and at the end of the batch, and read at its start so that
// done outputs can be recognised.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvex/core/convert_types.hpp"
#include "lorvex/core/error.hpp"

namespace lorvex::core {

struct StateTask {
  std::string source;  // the entry folder
  std::string output;  // the task's output, else its planned output
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::uint64_t> size;
  std::uint32_t attempts = 0;

  bool operator==(const StateTask&) const = default;
};

struct StateFile {
  std::uint32_t version = 1;
  std::vector<StateTask> tasks;
};

struct DoneOutput {
  std::uint64_t size = 0;  // 0 when the file recorded none
  std::uint32_t attempts = 0;

  bool operator==(const DoneOutput&) const = default;
};

// Keyed by the output text exactly as recorded.
using DoneOutputs = std::map<std::string, DoneOutput>;

// One record per task, in task order. Paths that are not UTF-8 come out with U+FFFD;
// save_state_file refuses them before it gets here.
std::vector<StateTask> state_tasks_of(std::span<const ConvertTask> tasks);

// The text written to disk: two-space pretty print, keys in field order, no final line
// end. Fails with CoreError::Json when a path is not valid UTF-8.
CoreResult<std::string> state_file_text(std::span<const ConvertTask> tasks);

// Writes the text to the path with its extension replaced by "json.tmp", then renames
// it over the path. Nothing is written when the text cannot be made; a failed rename
// leaves the temporary file.
CoreResult<void> save_state_file(const fs::path& path, std::span<const ConvertTask> tasks);

// "conversion-state.json" -> "conversion-state.json.tmp"; "state" -> "state.json.tmp".
fs::path state_temp_path(const fs::path& path);

// Strict: one object, optional white space after it, no repeated key, both keys present,
// exact status names, 32-bit version and attempts, 64-bit size. A record may also be an
// array of its values in key order. The error is a description of the first problem.
Result<StateFile, std::string> load_state_file(std::string_view bytes);

// The outputs of the "done" tasks; of two with one output, the later wins.
DoneOutputs done_outputs_from_state(std::span<const StateTask> tasks);

// Reads and parses the file; anything missing, unreadable or invalid gives no outputs.
DoneOutputs read_done_outputs(const fs::path& path);

}  // namespace lorvex::core
