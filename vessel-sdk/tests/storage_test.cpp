#include "vessel/storage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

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
  EXPECT_FALSE(fs::exists(storage.root() / ".x.json.tmp"));
  EXPECT_EQ(storage.read_json("x.json"), (Json{{"a", {1, 2}}, {"b", 1}}));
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

TEST(StorageTest, RemoveFromQueueKeepsItemsAppendedMeanwhile) {
  TempDir dir;
  auto storage = open_storage(dir);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(storage.append_queue("q.json", numbered(i)).ok());
  auto sent = storage.read_queue("q.json");
  ASSERT_TRUE(storage.append_queue("q.json", numbered(3)).ok());
  ASSERT_TRUE(storage.remove_from_queue("q.json", {sent[0], sent[1]}).ok());
  EXPECT_EQ(storage.read_queue("q.json"), (std::vector<Json>{numbered(2), numbered(3)}));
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

TEST(DeviceIdTest, UnwritableDeviceFileStillGivesAnId) {
  TempDir dir;
  auto storage = open_storage(dir);
  fs::create_directories(storage.root() / "device.json");
  const std::string first = vessel::load_or_create_device_id(storage);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(vessel::load_or_create_device_id(storage), first);
}

}  // namespace
