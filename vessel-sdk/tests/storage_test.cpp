#include "vessel/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "lorvex/fixtures/left_behind.hpp"
#include "lorvex/fixtures/other_program.hpp"
#include "test_support.hpp"

namespace {

using vessel::Json;
using vessel::SdkConfig;
using vessel::SdkStorage;
using vessel_test::read_text;
using vessel_test::TempDir;
using vessel_test::write_text;
namespace fs = std::filesystem;

SdkStorage open_storage(const TempDir& dir) {
  SdkConfig config("lorvex", "0.2.1");
  config.storage_dir = dir.path();
  auto storage = SdkStorage::init(config);
  EXPECT_TRUE(storage.ok());
  return std::move(storage).value();
}

Json numbered(int n) { return Json{{"n", n}}; }

// Runs the twin program twice at once, started together; each one's exit code and
// standard output.
std::array<std::pair<int, std::string>, 2> run_twins(const fs::path& barrier,
                                                     const std::array<std::vector<std::string>, 2>& args) {
  auto run = [&barrier](std::vector<std::string> rest) {
    std::vector<std::string> argv{LORVEX_BINARY_DIR "/vessel-sdk/vessel-twin", "--barrier", barrier.string(), "2"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::make_pair(-1, std::string("pipe"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; rc == 0 && ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return std::make_pair(-1, std::string("cannot start the twin"));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out);
  };
  auto first = std::async(std::launch::async, run, args[0]);
  auto second = std::async(std::launch::async, run, args[1]);
  return {first.get(), second.get()};
}

// The call's result when it returns within minutes. When it does not (it waits on the
// FIFO `fifo` for a writer), the FIFO is opened for writing until the call returns, and
// the result is nothing: the test fails instead of hanging.
template <class Call>
auto unless_blocked(Call call, const fs::path& fifo) -> std::optional<decltype(call())> {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(std::chrono::minutes(3)) == std::future_status::ready) return result.get();
  while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return std::nullopt;
}

TEST(SdkErrorTest, DisplayAndDebugForms) {
  const vessel::SdkError io = vessel::SdkError::io("No such file or directory");
  EXPECT_EQ(io.display(), "io error: No such file or directory");
  EXPECT_EQ(io.debug(), "Io(\"No such file or directory\")");
  const vessel::SdkError net = vessel::SdkError::network("say \"hi\"\n");
  EXPECT_EQ(net.display(), "network error: say \"hi\"\n");
  EXPECT_EQ(net.debug(), "Network(\"say \\\"hi\\\"\\n\")");
}

TEST(StorageRootTest, StorageDirWinsOverTheEnvironment) {
  TempDir dir;
  ::setenv("VESSEL_SDK_HOME", (dir.path() / "home").c_str(), 1);
  SdkConfig config("lorvex", "1");
  EXPECT_EQ(vessel::storage_root(config), dir.path() / "home" / "lorvex");
  config.storage_dir = dir.path() / "given";
  EXPECT_EQ(vessel::storage_root(config), dir.path() / "given" / "lorvex");
  ::unsetenv("VESSEL_SDK_HOME");
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(vessel::default_storage_home(), fs::path("/xdg/config/vessel-sdk"));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(StorageTest, InitCreatesParentsAndFailsWhenAFileIsInTheWay) {
  TempDir dir;
  SdkConfig config("lorvex", "1");
  config.storage_dir = dir.path() / "a" / "b";
  auto storage = SdkStorage::init(config);
  ASSERT_TRUE(storage.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "lorvex"));

  write_text(dir.path() / "file", "x");
  config.storage_dir = dir.path() / "file";
  auto blocked = SdkStorage::init(config);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, vessel::SdkError::Kind::Io);
}

TEST(StorageTest, WriteJsonIsCompactAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto storage = open_storage(dir);
  ASSERT_TRUE(storage.write_json("x.json", Json{{"b", 1}, {"a", Json::array({1, 2})}}).ok());
  EXPECT_EQ(read_text(storage.root() / "x.json"), "{\"a\":[1,2],\"b\":1}");
  EXPECT_EQ(storage.read_json("x.json"), (Json{{"a", {1, 2}}, {"b", 1}}));
  // A failed write leaves its temporary file neither.
  {
    vessel_test::FileSizeLimit full(4);
    auto failed = storage.write_json("x.json", Json{{"c", 3}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, vessel::SdkError::Kind::Io);
  }
  EXPECT_EQ(storage.read_json("x.json"), (Json{{"a", {1, 2}}, {"b", 1}}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(storage.root())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"x.json", std::string(vessel::kLockFile)}));
}

TEST(StorageTest, WriteErrorsAreIoAndJsonErrors) {
  TempDir dir;
  auto storage = open_storage(dir);
  fs::create_directories(storage.root() / "target.json");  // a folder in the way of the rename
  auto renamed = storage.write_json("target.json", Json::object());
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind, vessel::SdkError::Kind::Io);

  auto bad_text = storage.write_json("bad.json", Json("\xff\xfe"));
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().kind, vessel::SdkError::Kind::Json);
  EXPECT_FALSE(fs::exists(storage.root() / "bad.json"));
}

TEST(StorageTest, ReadQueueKeepsObjectsOnly) {
  struct Case {
    const char* file;
    std::size_t expected;
  };
  const Case cases[] = {
      {"[1, {\"a\": 1}, \"x\"]", 1},
      {"{\"a\": 1}", 0},
      {"[{\"a\": 1}, {\"b\": 2}", 0},  // damaged
      {"", 0},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto storage = open_storage(dir);
    write_text(storage.root() / "q.json", c.file);
    EXPECT_EQ(storage.read_queue("q.json").size(), c.expected) << c.file;
    ASSERT_TRUE(storage.append_queue("q.json", numbered(7)).ok());
    const Json written = vessel_test::read_json_file(storage.root() / "q.json");
    ASSERT_TRUE(written.is_array());
    EXPECT_EQ(written.size(), c.expected + 1) << c.file;
    for (const auto& item : written) EXPECT_TRUE(item.is_object());
    EXPECT_EQ(written.back(), numbered(7));
  }
}

TEST(StorageTest, QueueKeepsTheNewest500) {
  TempDir dir;
  auto storage = open_storage(dir);
  Json six_hundred = Json::array();
  for (int i = 0; i < 600; ++i) six_hundred.push_back(numbered(i));
  ASSERT_TRUE(storage.write_json("q.json", six_hundred).ok());

  auto read = storage.read_queue("q.json");
  ASSERT_EQ(read.size(), 500u);
  EXPECT_EQ(read.front(), numbered(0));
  EXPECT_EQ(read.back(), numbered(499));

  ASSERT_TRUE(storage.append_queue("q.json", numbered(1000)).ok());
  auto after = storage.read_queue("q.json");
  ASSERT_EQ(after.size(), 500u);
  EXPECT_EQ(after.front(), numbered(1));
  EXPECT_EQ(after[498], numbered(499));
  EXPECT_EQ(after.back(), numbered(1000));

  TempDir fresh;
  auto appended = open_storage(fresh);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(appended.append_queue("q.json", numbered(i)).ok());
  auto kept = appended.read_queue("q.json");
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), numbered(100));
  EXPECT_EQ(kept.back(), numbered(599));
}

TEST(StorageTest, ConcurrentAppendsFromManyThreadsLoseNothing) {
  TempDir dir;
  // Two storage objects on one folder, as two services of one SDK would hold.
  auto first = open_storage(dir);
  auto second = open_storage(dir);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const SdkStorage& storage = t % 2 == 0 ? first : second;
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(storage.append_queue("q.json", Json{{"t", t}, {"i", i}}).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto items = first.read_queue("q.json");
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::pair<int, int>> seen;
  for (const auto& item : items) seen.emplace(item["t"].get<int>(), item["i"].get<int>());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Two programs recording at once (the user opened the program twice): every item of both
// is kept, every append succeeds, and a reader always finds a whole queue.
TEST(StorageTest, TwoProgramsAppendingAtOnceLoseNothing) {
  TempDir dir;
  auto storage = open_storage(dir);
  ASSERT_TRUE(storage.write_json(vessel::kAnalyticsQueue, Json::array()).ok());
  std::atomic<bool> running{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (running) {
      const std::string text = read_text(storage.root() / vessel::kAnalyticsQueue);
      if (!Json::accept(text)) ++torn;
    }
  });
  auto runs = run_twins(dir.path() / "barrier", {{{"append", dir.path().string(), "200", "one"},
                                                  {"append", dir.path().string(), "200", "two"}}});
  running = false;
  reader.join();
  for (const auto& [code, out] : runs) EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(torn.load(), 0);
  std::set<std::pair<std::string, int>> seen;
  for (const auto& item : storage.read_queue(vessel::kAnalyticsQueue)) {
    seen.emplace(item["tag"].get<std::string>(), item["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), 400u);
  // Nothing but the files and the lock file stays in the folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(storage.root())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{std::string(vessel::kAnalyticsQueue), std::string(vessel::kLockFile)}));
}

// Files that are no queue are read as absent, at once: a FIFO (which would wait for a
// writer for good, holding start-up), a folder, a file past the read cap (a 150 MB queue
// would take seconds at every event). The next append replaces them.
TEST(StorageTest, OnlyRegularFilesWithinTheCapAreRead) {
  TempDir dir;
  auto storage = open_storage(dir);
  const fs::path q = storage.root() / "q.json";

  ASSERT_EQ(::mkfifo(q.c_str(), 0644), 0);
  auto fifo_read = unless_blocked([&] { return storage.read_queue("q.json").size(); }, q);
  ASSERT_TRUE(fifo_read) << "reading a FIFO queue blocks";
  EXPECT_EQ(*fifo_read, 0u);
  auto fifo_append = unless_blocked([&] { return storage.append_queue("q.json", numbered(1)).ok(); }, q);
  ASSERT_TRUE(fifo_append) << "appending to a FIFO queue blocks";
  EXPECT_TRUE(*fifo_append);
  EXPECT_EQ(storage.read_queue("q.json"), std::vector<Json>{numbered(1)});

  const fs::path device = storage.root() / vessel::kDeviceFile;
  ASSERT_EQ(::mkfifo(device.c_str(), 0644), 0);
  auto id = unless_blocked([&] { return vessel::load_or_create_device_id(storage); }, device);
  ASSERT_TRUE(id) << "a FIFO device file blocks";
  EXPECT_EQ(id->size(), 36u);

  // At the cap a queue is read; one byte more and it is not.
  const std::string items = "[{\"n\":1},{\"n\":2}]";
  for (const std::size_t size : {vessel::kReadCap, vessel::kReadCap + 1}) {
    SCOPED_TRACE(size);
    write_text(q, items + std::string(size - items.size(), ' '));
    EXPECT_EQ(storage.read_queue("q.json").size(), size == vessel::kReadCap ? 2u : 0u);
    EXPECT_EQ(storage.read_json("q.json").has_value(), size == vessel::kReadCap);
  }
}

// A queue written is always one the next read takes: when the newest items would make it
// larger than the cap, the oldest go.
TEST(StorageTest, QueuesAreWrittenWithinTheReadCap) {
  TempDir dir;
  auto storage = open_storage(dir);
  const std::string filler(40000, 'x');
  Json big = Json::array();
  for (int i = 0; i < 400; ++i) big.push_back(Json{{"n", i}, {"s", filler}});
  ASSERT_LE(big.dump().size(), vessel::kReadCap);
  ASSERT_TRUE(storage.write_json("q.json", big).ok());
  ASSERT_TRUE(storage.append_queue("q.json", Json{{"n", 400}, {"s", std::string(1 << 20, 'y')}}).ok());
  EXPECT_LE(fs::file_size(storage.root() / "q.json"), vessel::kReadCap);
  auto kept = storage.read_queue("q.json");
  ASSERT_GT(kept.size(), 300u);
  ASSERT_LT(kept.size(), 400u);
  EXPECT_EQ(kept.back()["n"], 400);
  EXPECT_EQ(kept.front()["n"], 401 - static_cast<int>(kept.size()));
}

TEST(StorageTest, RemoveFromQueueKeepsItemsAppendedMeanwhile) {
  TempDir dir;
  auto storage = open_storage(dir);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage.append_queue("q.json", numbered(i)).ok());
  auto sent = storage.read_queue("q.json");
  ASSERT_TRUE(storage.append_queue("q.json", numbered(3)).ok());
  ASSERT_TRUE(storage.remove_from_queue("q.json", {sent[0], sent[1]}).ok());
  EXPECT_EQ(storage.read_queue("q.json"), (std::vector<Json>{numbered(2), numbered(3)}));
}

// Another program stopped in the middle of a write keeps the folder's lock: a write here
// waits for it only within the bound and fails (the SDK's callers drop it); the device id
// is still had, read without the lock when stored, else a new one for this run only.
TEST(StorageTest, AnotherProgramHoldingTheLockFailsWritesWithinTheBound) {
  TempDir dir;
  auto storage = open_storage(dir);
  ASSERT_TRUE(storage.append_queue("q.json", numbered(0)).ok());
  const std::string stored = vessel::load_or_create_device_id(storage);
  TempDir fresh;
  auto fresh_storage = open_storage(fresh);
  struct Outcome {
    bool appended, written, removed;
    std::string id, new_id;
  };
  std::future<Outcome> outcome;
  vessel_test::OtherProgramsLock other(storage.root() / vessel::kLockFile);
  vessel_test::OtherProgramsLock other_fresh(fresh_storage.root() / vessel::kLockFile);
  ASSERT_TRUE(other.locked() && other_fresh.locked());
  outcome = std::async(std::launch::async, [&] {
    return Outcome{storage.append_queue("q.json", numbered(1)).ok(), storage.write_json("x.json", Json::object()).ok(),
                   storage.remove_from_queue("q.json", {numbered(0)}).ok(), vessel::load_or_create_device_id(storage),
                   vessel::load_or_create_device_id(fresh_storage)};
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::minutes(3)), std::future_status::ready) << "still waiting for the lock";
  const Outcome o = outcome.get();
  EXPECT_FALSE(o.appended);
  EXPECT_FALSE(o.written);
  EXPECT_FALSE(o.removed);
  EXPECT_EQ(o.id, stored);
  EXPECT_EQ(o.new_id.size(), 36u);
  EXPECT_FALSE(fs::exists(fresh_storage.root() / vessel::kDeviceFile));
  EXPECT_EQ(storage.read_queue("q.json"), std::vector<Json>{numbered(0)});

  other.release();
  EXPECT_TRUE(storage.append_queue("q.json", numbered(1)).ok());
  EXPECT_EQ(storage.read_queue("q.json"), (std::vector<Json>{numbered(0), numbered(1)}));
}

// Writes whose wait for another program's lock runs out leave nothing of theirs behind:
// no thread still waiting for the lock, no descriptor of the lock file.
TEST(StorageTest, WritesThatRanOutOfTimeLeaveNoThreadOrDescriptorBehind) {
  TempDir dir;
  auto storage = open_storage(dir);
  lorvex::fixtures::OtherProgram other(
      {LORVEX_BINARY_DIR "/vessel-sdk/vessel-twin", "hold", (storage.root() / vessel::kLockFile).string()});
  ASSERT_EQ(other.line(), "held");
  const lorvex::fixtures::Held before = lorvex::fixtures::held_now();
  EXPECT_FALSE(storage.append_queue("q.json", numbered(0)).ok());
  EXPECT_FALSE(storage.write_json("x.json", Json::object()).ok());
  EXPECT_EQ(lorvex::fixtures::held_now(), before);
  other.end();
  EXPECT_TRUE(storage.append_queue("q.json", numbered(1)).ok());
}

// Another program that lets the folder's lock go and takes it again at once (one that
// writes in a loop) lets a write have it as it lets go, well within the bound.
TEST(StorageTest, WritesGetTheLockFromAnotherProgramThatTakesItAgainAtOnce) {
  TempDir dir;
  auto storage = open_storage(dir);
  lorvex::fixtures::OtherProgram other({LORVEX_BINARY_DIR "/vessel-sdk/vessel-twin", "hold-in-turns",
                                        (storage.root() / vessel::kLockFile).string(), "20"});
  ASSERT_EQ(other.line(), "held");
  int written = 0;
  for (int i = 0; i < 20; ++i) written += storage.append_queue("q.json", numbered(i)).ok() ? 1 : 0;
  EXPECT_EQ(written, 20);
  other.end();
  EXPECT_EQ(storage.read_queue("q.json").size(), 20u);
}

TEST(DeviceIdTest, UuidsAreVersion4InLowerCase) {
  // xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, lower-case hex, y one of 8, 9, a, b.
  auto well_formed = [](const std::string& id) {
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos)
      return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
      if (dash ? id[i] != '-' : !hex) return false;
    }
    return true;
  };
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = vessel::new_uuid_v4();
    EXPECT_TRUE(well_formed(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(DeviceIdTest, KeptWhenPresentReplacedWhenUnusable) {
  struct Case {
    const char* file;  // nullptr: no device.json
    bool kept;
  };
  const Case cases[] = {
      {"{\"device_id\":\"abc\",\"other\":1}", true},
      {"{\"device_id\":\"\"}", false},
      {"{\"device_id\":12}", false},
      {"{\"id\":\"abc\"}", false},
      {"[\"abc\"]", false},
      {"not json", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto storage = open_storage(dir);
    if (c.file != nullptr) write_text(storage.root() / "device.json", c.file);
    const std::string id = vessel::load_or_create_device_id(storage);
    if (c.kept) {
      EXPECT_EQ(id, "abc");
      EXPECT_EQ(read_text(storage.root() / "device.json"), c.file);
    } else {
      EXPECT_EQ(id.size(), 36u) << (c.file ? c.file : "(none)");
      EXPECT_EQ(read_text(storage.root() / "device.json"), "{\"device_id\":\"" + id + "\"}");
      EXPECT_EQ(vessel::load_or_create_device_id(storage), id);
    }
  }
}

// Two programs starting at once on a folder without a device id (the first start, opened
// twice) agree on one id, the one device.json keeps.
TEST(DeviceIdTest, TwoProgramsStartingAtOnceAgreeOnOneId) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto runs = run_twins(dir.path() / "barrier", {{{"device", dir.path().string()}, {"device", dir.path().string()}}});
    ASSERT_EQ(runs[0].first, 0) << runs[0].second;
    ASSERT_EQ(runs[1].first, 0) << runs[1].second;
    EXPECT_EQ(runs[0].second.size(), 37u) << runs[0].second;
    EXPECT_EQ(runs[0].second, runs[1].second);
    EXPECT_EQ(read_text(dir.path() / "lorvex" / "device.json"),
              "{\"device_id\":\"" + runs[0].second.substr(0, 36) + "\"}");
  }
}

TEST(DeviceIdTest, UnwritableDeviceFileStillGivesAnId) {
  TempDir dir;
  auto storage = open_storage(dir);
  fs::create_directories(storage.root() / "device.json");
  const std::string first = vessel::load_or_create_device_id(storage);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(vessel::load_or_create_device_id(storage), first);
}

}  // namespace
