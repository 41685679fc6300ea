/*
 * Turns convert tasks into a JSON state file, writes it, and reads it back. Saving builds
 * `{"version":1,"tasks":[...]}` from the tasks, writes the text to a temp file beside the target
 * and renames it into place. Loading parses with duplicate keys rejected and reads each record
 * strictly by type, taking either named object members or positional array elements.
 * read_done_outputs puts these steps together to map the output text of every Done task to its
 * size and attempts. Any failure to read or parse the file gives an empty map.
 */
#include "lorvex/core/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "lorvex/core/json.hpp"
#include "lorvex/core/text.hpp"

namespace lorvex::core {

namespace {

using Json = nlohmann::ordered_json;

// The real output once the task has one; until then, the output the plan chose.
const fs::path& output_of(const ConvertTask& t) { return t.output ? *t.output : t.planned_output; }

// Typed reading of one record: `fields` in key order, each read by its reader either from
// the object member of that name or from the array element at its position.
template <class Reader>
Result<void, std::string> read_record(const Json& value, std::string_view what,
                                      std::span<const std::string_view> fields,
                                      std::span<const bool> optional, Reader&& read_field) {
  // Object form: members not named in `fields` are never looked at, and an optional field that is
  // missing is skipped, so its target keeps whatever value it had.
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(std::string(fields[i]));
      if (it == value.end()) {
        if (optional[i]) continue;
        return unexpected(fmt::format("missing field `{}` in {}", fields[i], what));
      }
      if (auto r = read_field(i, *it); !r) return r;
    }
    return {};
  }
  // Array form: element i goes to field i, so only optional fields at the end may be left out. For
  // StateTask, a 4-element array lacks the required `attempts` and gives "invalid length 4,
  // expected struct StateTask with 5 elements"; a 6-element array fails before any element is
  // read.
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                    value.size(), what, fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (optional[i]) continue;
        return unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                      value.size(), what, fields.size()));
      }
      if (auto r = read_field(i, value[i]); !r) return r;
    }
    return {};
  }
  // Strings, numbers, booleans and null are neither form.
  return unexpected(fmt::format("invalid type, expected {}", what));
}

// Accepts only JSON integers stored as unsigned, so negative numbers and floats are refused.
// Anything above T's maximum fails: 4294967296 for a uint32_t `attempts` gives "out of range".
template <class T>
Result<T, std::string> read_unsigned(const Json& v, std::string_view field) {
  if (!v.is_number_unsigned()) {
    return unexpected(fmt::format("invalid type for `{}`, expected an unsigned integer", field));
  }
  // Safe to read as 64 bits, because the unsigned check above guarantees the value fits.
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) {
    return unexpected(fmt::format("invalid value {} for `{}`, out of range", n, field));
  }
  return static_cast<T>(n);
}

// Reads one task. `size` is the only optional field: absent or null, it is left untouched.
Result<StateTask, std::string> read_state_task(const Json& value) {
  static constexpr std::string_view kFields[] = {"source", "output", "status", "size", "attempts"};
  static constexpr bool kOptional[] = {false, false, false, true, false};
  StateTask t;
  auto r = read_record(value, "struct StateTask", kFields, kOptional,
                       [&](std::size_t i, const Json& v) -> Result<void, std::string> {
    switch (i) {
      case 0:
      case 1:
        if (!v.is_string()) {
          return unexpected(fmt::format("invalid type for `{}`, expected a string", kFields[i]));
        }
        (i == 0 ? t.source : t.output) = v.get<std::string>();
        return {};
      case 2: {
        if (!v.is_string()) return unexpected(std::string("invalid type for `status`, expected a string"));
        // An unknown status name fails the whole task with the error from task_status_from_name.
        auto s = task_status_from_name(v.get_ref<const std::string&>());
        if (!s) return unexpected(s.error());
        t.status = *s;
        return {};
      }
      case 3: {
        if (v.is_null()) return {};
        auto n = read_unsigned<std::uint64_t>(v, "size");
        if (!n) return unexpected(n.error());
        t.size = *n;
        return {};
      }
      default: {
        auto n = read_unsigned<std::uint32_t>(v, "attempts");
        if (!n) return unexpected(n.error());
        t.attempts = *n;
        return {};
      }
    }
  });
  if (!r) return unexpected(r.error());
  return t;
}

// Nothing when the file cannot be opened or read (a folder in the way reads as EISDIR).
std::optional<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero bytes is end of file.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Both paths go through path_to_text, so bytes that are not UTF-8 come out escaped rather than
// lost.
std::vector<StateTask> state_tasks_of(std::span<const ConvertTask> tasks) {
  std::vector<StateTask> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    out.push_back(StateTask{path_to_text(t.entry.root), path_to_text(output_of(t)), t.status,
                            t.bytes, t.attempts});
  }
  return out;
}

// Every path is checked before anything is built, so a bad path gives only the error, never
// partial text.
CoreResult<std::string> state_file_text(std::span<const ConvertTask> tasks) {
  for (const auto& t : tasks) {
    if (!is_valid_utf8(t.entry.root.native()) || !is_valid_utf8(output_of(t).native())) {
      return CoreError::json("path contains invalid UTF-8 characters");
    }
  }
  Json list = Json::array();
  for (const auto& st : state_tasks_of(tasks)) {
    Json j = Json::object();
    j["source"] = st.source;
    j["output"] = st.output;
    j["status"] = std::string(task_status_state_name(st.status));
    // A task without a size is written as null; read_state_task reads null back as "no size".
    j["size"] = st.size ? Json(*st.size) : Json(nullptr);
    j["attempts"] = st.attempts;
    list.push_back(std::move(j));
  }
  Json top = Json::object();
  top["version"] = 1;
  top["tasks"] = std::move(list);
  return dump_json(top, 2);
}

// replace_extension swaps only the last extension: "state.json" and "state" both become
// "state.json.tmp", while "a.b" becomes "a.json.tmp".
fs::path state_temp_path(const fs::path& path) {
  return fs::path(path).replace_extension(".json.tmp");
}

CoreResult<void> save_state_file(const fs::path& path, std::span<const ConvertTask> tasks) {
  auto text = state_file_text(tasks);
  if (!text) return text.error();
  const fs::path tmp = state_temp_path(path);
  {
    // trunc overwrites a temp file left behind by an earlier failed rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return CoreError::io(fmt::format("cannot write {}: {}", path_to_text(tmp),
                                       std::error_code(errno, std::generic_category()).message()));
    }
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    out.close();
    // Checked after close, because close flushes and a failed flush only shows up here.
    if (!out) return CoreError::io("cannot write " + path_to_text(tmp));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);  // replaces the old file in one step; tmp stays on failure
  if (ec) return CoreError::io(ec);
  return {};
}

// The version is stored as read; any value that fits in 32 bits is accepted. The first task that
// fails to read fails the whole file.
Result<StateFile, std::string> load_state_file(std::string_view bytes) {
  auto parsed = parse_json(bytes, JsonReadOptions{.reject_duplicate_keys = true});
  if (!parsed) return unexpected(parsed.error());
  static constexpr std::string_view kFields[] = {"version", "tasks"};
  static constexpr bool kOptional[] = {false, false};
  StateFile file;
  auto r = read_record(*parsed, "struct StateFile", kFields, kOptional,
                       [&](std::size_t i, const Json& v) -> Result<void, std::string> {
    if (i == 0) {
      auto n = read_unsigned<std::uint32_t>(v, "version");
      if (!n) return unexpected(n.error());
      file.version = *n;
      return {};
    }
    if (!v.is_array()) return unexpected(std::string("invalid type for `tasks`, expected a sequence"));
    for (const auto& item : v) {
      auto t = read_state_task(item);
      if (!t) return unexpected(t.error());
      file.tasks.push_back(std::move(*t));
    }
    return {};
  });
  if (!r) return unexpected(r.error());
  return file;
}

// Only Done tasks count. The key is the output text made lossy UTF-8, a missing size becomes 0,
// and when two tasks share an output, the later one wins.
DoneOutputs done_outputs_from_state(std::span<const StateTask> tasks) {
  DoneOutputs out;
  for (const auto& t : tasks) {
    if (t.status != TaskStatus::Done) continue;
    out[utf8_lossy(t.output)] = DoneOutput{t.size.value_or(0), t.attempts};
  }
  return out;
}

// No file, an unreadable file and a malformed file all give the same empty map.
DoneOutputs read_done_outputs(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return {};
  auto file = load_state_file(*bytes);
  if (!file) return {};
  return done_outputs_from_state(file->tasks);
}

}  // namespace lorvex::core
