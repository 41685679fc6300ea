/*
 * Tests the conversion state file. save_state_file writes every ConvertTask in a fixed JSON layout
 * to the path given by state_temp_path, then renames it into place, and fails with a Json or Io
 * error. load_state_file parses text strictly into a version and StateTask records, and takes each
 * record either as an object or as an array. done_outputs_from_state and read_done_outputs reduce
 * the records to a map from output path to size and attempts for Done tasks. A missing or
 * unreadable file gives an empty map.
 */
#include "lorvex/core/state_file.hpp"

#include <gtest/gtest.h>

#include "lorvex/fixtures/media.hpp"

namespace lorvex::core {
namespace {

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

// Fills only the fields the state file uses; the entry root becomes the saved "source". When
// `output` is unset, the saved "output" is planned_output, as task b below shows.
ConvertTask make_task(fs::path root, fs::path planned, TaskStatus status,
                      std::optional<fs::path> output = std::nullopt,
                      std::optional<std::uint64_t> bytes = std::nullopt, std::uint32_t attempts = 0) {
  ConvertTask t;
  t.entry.root = std::move(root);
  t.planned_output = std::move(planned);
  t.status = status;
  t.output = std::move(output);
  t.bytes = bytes;
  t.attempts = attempts;
  return t;
}

TEST(StateFile, SavesEveryTaskInOrderAndLoadsItBack) {
  TempDir dir;
  const fs::path state = dir / "conversion-state.json";
  const std::vector<ConvertTask> tasks = {
      make_task("/c/a", "/o/A.mp4", TaskStatus::Done, fs::path("/o/A (2).mp4"), 1234, 2),
      make_task("/c/b", "/o/B.mp4", TaskStatus::SkippedIncomplete),
      make_task("/c/\"q\"", "/o/Q.mp4", TaskStatus::Pending, fs::path("/o/Q.mp4")),
  };
  ASSERT_TRUE(save_state_file(state, tasks).ok());
  // After a successful save, no temporary file is left.
  EXPECT_FALSE(fs::exists(dir / "conversion-state.json.tmp"));

  // The layout is fixed: two-space indent, keys in this order, a null size when bytes is unset,
  // and quotes escaped in paths.
  EXPECT_EQ(read_file(state),
            "{\n"
            "  \"version\": 1,\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"source\": \"/c/a\",\n"
            "      \"output\": \"/o/A (2).mp4\",\n"
            "      \"status\": \"done\",\n"
            "      \"size\": 1234,\n"
            "      \"attempts\": 2\n"
            "    },\n"
            "    {\n"
            "      \"source\": \"/c/b\",\n"
            "      \"output\": \"/o/B.mp4\",\n"
            "      \"status\": \"skipped_incomplete\",\n"
            "      \"size\": null,\n"
            "      \"attempts\": 0\n"
            "    },\n"
            "    {\n"
            "      \"source\": \"/c/\\\"q\\\"\",\n"
            "      \"output\": \"/o/Q.mp4\",\n"
            "      \"status\": \"pending\",\n"
            "      \"size\": null,\n"
            "      \"attempts\": 0\n"
            "    }\n"
            "  ]\n"
            "}");

  auto loaded = load_state_file(read_file(state));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->version, 1u);
  // state_tasks_of turns the tasks into the same records the loader returns.
  EXPECT_EQ(loaded->tasks, state_tasks_of(tasks));
}

TEST(StateFile, EmptyTaskListAndEveryStatusName) {
  TempDir dir;
  ASSERT_TRUE(save_state_file(dir / "s.json", std::vector<ConvertTask>{}).ok());
  // An empty list still writes the version and an empty tasks array.
  EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"version\": 1,\n  \"tasks\": []\n}");

  // Every status round-trips through its state name. State names are snake case, and display names
  // are the enum spelling.
  for (std::uint8_t i = 0; i < kTaskStatusCount; ++i) {
    const auto s = static_cast<TaskStatus>(i);
    auto back = task_status_from_name(task_status_state_name(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(task_status_state_name(TaskStatus::SkippedNoStreams), "skipped_no_streams");
  EXPECT_EQ(task_status_display_name(TaskStatus::SkippedNoStreams), "SkippedNoStreams");
}

TEST(StateFile, TemporaryPathReplacesTheExtension) {
  // The last extension is replaced with ".json.tmp", and the suffix is added when there is none.
  EXPECT_EQ(state_temp_path("/x/conversion-state.json"), fs::path("/x/conversion-state.json.tmp"));
  EXPECT_EQ(state_temp_path("/x/state"), fs::path("/x/state.json.tmp"));
  EXPECT_EQ(state_temp_path("/x/run.v2.state"), fs::path("/x/run.v2.json.tmp"));
}

TEST(StateFile, PathThatIsNotUtf8FailsAndWritesNothing) {
  TempDir dir;
  const fs::path state = dir / "s.json";
  const std::vector<ConvertTask> tasks = {
      make_task(std::string("/c/\xff\xfe"), "/o/A.mp4", TaskStatus::Pending)};
  auto r = save_state_file(state, tasks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Json);
  EXPECT_EQ(r.error().detail, "path contains invalid UTF-8 characters");
  // Neither the state file nor the temporary file exists, so the check runs before anything is
  // written.
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(state_temp_path(state)));
}

TEST(StateFile, WriteOrRenameInTheWayIsAnIoError) {
  TempDir dir;
  const std::vector<ConvertTask> tasks = {make_task("/c/a", "/o/A.mp4", TaskStatus::Pending)};
  // A folder where the temporary file goes.
  fs::create_directories(dir / "a.json.tmp");
  auto w = save_state_file(dir / "a.json", tasks);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, CoreErrorKind::Io);

  // A non-empty folder at the state path: the rename fails and the temporary file stays.
  write_file(dir / "b.json" / "keep", "x");
  auto r = save_state_file(dir / "b.json", tasks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Io);
  EXPECT_TRUE(fs::is_regular_file(dir / "b.json.tmp"));
}

// A named text and whether load_state_file should accept it.
struct LoadCase {
  const char* what;
  std::string text;
  bool ok;
};

// One complete valid record, with every key present.
constexpr const char* kTask =
    R"({"source":"/c/a","output":"/o/A.mp4","status":"done","size":5,"attempts":1})";

std::string file_with(const std::string& task) {
  return std::string(R"({"version":1,"tasks":[)") + task + "]}";
}

// Extra keys, a missing or null size, any version number and trailing white space are accepted.
// Other trailing data, duplicate keys, statuses in another case, an attempts value of 4294967296
// (2^32), a negative or fractional size, and sizes of 2^64 or more are rejected. Array records
// take source, output, status, size and attempts in that order. Text after a NUL counts as
// trailing data.
TEST(StateFile, LoadIsStrict) {
  const std::vector<LoadCase> cases = {
      {"plain", file_with(kTask), true},
      {"any version", R"({"version":7,"tasks":[]})", true},
      {"white space after", file_with(kTask) + " \n\t\r", true},
      {"unknown keys skipped", R"({"version":1,"extra":[1],"tasks":[{"source":"s","output":"o","status":"failed","attempts":2,"note":"x"}]})", true},
      {"size missing", R"({"version":1,"tasks":[{"source":"s","output":"o","status":"failed","attempts":2}]})", true},
      {"size null", R"({"version":1,"tasks":[{"source":"s","output":"o","status":"failed","size":null,"attempts":2}]})", true},
      {"records as arrays", R"([1,[["s","o","done",7,1],["s","o","pending",null,0]]])", true},
      {"trailing data", file_with(kTask) + "x", false},
      {"second document", file_with(kTask) + "{}", false},
      {"duplicate top key", R"({"version":1,"version":1,"tasks":[]})", false},
      {"duplicate task key", file_with(R"({"source":"s","source":"t","output":"o","status":"done","attempts":1})"), false},
      {"status in other case", file_with(R"({"source":"s","output":"o","status":"Done","attempts":1})"), false},
      {"unknown status", file_with(R"({"source":"s","output":"o","status":"paused","attempts":1})"), false},
      {"missing tasks", R"({"version":1})", false},
      {"missing version", R"({"tasks":[]})", false},
      {"missing attempts", file_with(R"({"source":"s","output":"o","status":"done"})"), false},
      {"attempts too big", file_with(R"({"source":"s","output":"o","status":"done","attempts":4294967296})"), false},
      {"negative size", file_with(R"({"source":"s","output":"o","status":"done","size":-1,"attempts":1})"), false},
      {"fractional size", file_with(R"({"source":"s","output":"o","status":"done","size":1.5,"attempts":1})"), false},
      {"size past 64 bits", file_with(R"({"source":"s","output":"o","status":"done","size":18446744073709551616,"attempts":1})"), false},
      {"source not text", file_with(R"({"source":1,"output":"o","status":"done","attempts":1})"), false},
      {"short array record", R"([1,[["s","o","done"]]])", false},
      {"not an object", R"("state")", false},
      {"cut off", file_with(kTask).substr(0, 30), false},
      {"text after a NUL", file_with(kTask) + std::string(1, '\0') + "x", false},
      {"nested too deep", R"({"version":1,"tasks":[],"x":)" + fixtures::nested_json_arrays(60000) + "}", false},
  };
  for (const auto& c : cases) {
    auto r = load_state_file(c.text);
    // On failure the error text is added to the message.
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error());
  }
}

// Only Done tasks count. A/2 replaces A because it is later for the same output. C has no size and
// maps to 0. SkippedExisting is left out despite its size.
TEST(StateFile, DoneOutputsKeepOnlyDoneTasksAndTheLaterWins) {
  const std::vector<StateTask> tasks = {
      {"/c/a", "/o/A.mp4", TaskStatus::Done, 10, 1},
      {"/c/b", "/o/B.mp4", TaskStatus::Failed, std::nullopt, 2},
      {"/c/c", "/o/C.mp4", TaskStatus::Done, std::nullopt, 1},
      {"/c/a2", "/o/A.mp4", TaskStatus::Done, 20, 2},
      {"/c/d", "/o/D.mp4", TaskStatus::SkippedExisting, 99, 0},
  };
  const DoneOutputs done = done_outputs_from_state(tasks);
  EXPECT_EQ(done, (DoneOutputs{{"/o/A.mp4", {20, 2}}, {"/o/C.mp4", {0, 1}}}));
}

TEST(StateFile, DamagedOrMissingFileGivesNoDoneOutputs) {
  TempDir dir;
  // A missing file, cut-off text and a folder all give an empty map and no error.
  EXPECT_TRUE(read_done_outputs(dir / "missing.json").empty());
  write_file(dir / "cut.json", file_with(kTask).substr(0, 40));
  EXPECT_TRUE(read_done_outputs(dir / "cut.json").empty());
  fs::create_directories(dir / "folder.json");
  EXPECT_TRUE(read_done_outputs(dir / "folder.json").empty());
  write_file(dir / "good.json", file_with(kTask));
  EXPECT_EQ(read_done_outputs(dir / "good.json"), (DoneOutputs{{"/o/A.mp4", {5, 1}}}));
}

}  // namespace
}  // namespace lorvex::core
