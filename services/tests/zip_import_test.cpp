#include "lorvex/services/zip_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/services/path_hash.hpp"
#include "zip_writer.hpp"

namespace lorvex::services {
namespace {

using core::Result;
using fixtures::read_file;
using fixtures::ready_within;
using fixtures::TempDir;
using fixtures::write_file;
using testzip::build_zip;
using testzip::RawEntry;

const std::string kIncons = [] {
  zip_error_t e;
  zip_error_init_with_code(&e, ZIP_ER_INCONS);
  std::string t = zip_error_strerror(&e);
  zip_error_fini(&e);
  return t;
}();

// Writes an archive with libzip: name -> content; names ending in "/" are folders.
void libzip_write(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& items) {
  int err = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : items) {
    if (!name.empty() && name.back() == '/') {
      ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, nullptr);
    zip_source_begin_write(src);
    zip_source_write(src, data.data(), data.size());
    zip_source_commit_write(src);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The names a folder holds, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// The lock file of an archive's extraction in its base folder.
std::string lock_name(const std::string& archive_text) { return fmt::format(".{}.lock", fnv1a64_hex(archive_text)); }

const std::string kTwin = LORVEX_BINARY_DIR "/services/lorvex-services-twin";

// Another program (the services twin) that the test can stop (SIGSTOP) and let go on,
// its standard output kept in a file. It starts stopped. Whatever happens, it is let go
// on and waited for (killed after the test's patience) when the test ends.
class StoppableProgram {
 public:
  StoppableProgram(const std::vector<std::string>& argv, fs::path out) : out_(std::move(out)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) stop();
  }
  ~StoppableProgram() {
    if (!running()) return;
    if (!finish()) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }
  StoppableProgram(const StoppableProgram&) = delete;
  StoppableProgram& operator=(const StoppableProgram&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Lets it run in slices of a few milliseconds until `reached` holds while it is
  // stopped; false when it ended first or the test's patience ran out.
  template <class Reached>
  bool run_until(Reached&& reached) {
    const auto until = std::chrono::steady_clock::now() + fixtures::kPatience;
    while (running() && std::chrono::steady_clock::now() < until) {
      if (reached()) return true;
      ::kill(pid_, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!stop()) return false;
    }
    return false;
  }

  // Lets it run to its end; its exit code and output, or nothing when it does not end
  // within the test's patience.
  std::optional<std::pair<int, std::string>> finish() {
    if (running()) {
      ::kill(pid_, SIGCONT);
      if (!fixtures::eventually([&] { return reap(WNOHANG); })) return std::nullopt;
    }
    if (!started()) return std::nullopt;
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::make_pair(WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_), ss.str());
  }

 private:
  bool running() const { return started() && !ended_; }

  // Stops it and waits until it is; false when it ended instead.
  bool stop() {
    ::kill(pid_, SIGSTOP);
    while (!ended_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WUNTRACED);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid_ && WIFSTOPPED(status)) return true;
      ended_ = true;
      status_ = status;
    }
    return false;
  }

  // Whether it has ended (and is reaped).
  bool reap(int options) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    if (r != pid_ || WIFSTOPPED(status)) return false;
    ended_ = true;
    status_ = status;
    return true;
  }

  fs::path out_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

constexpr int kManyFiles = 8000;

// An archive of many small files, so that its extraction takes a while; the lines the
// twin prints for it ("file=NAME SIZE HASH", sorted).
std::string many_files_zip(const fs::path& out, int count) {
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    const std::string name = "e/" + std::to_string(i) + ".txt";
    std::string data(1024, static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    lines.push_back("file=" + name + " " + std::to_string(data.size()) + " " + fnv1a64_hex(data));
    items.emplace_back(name, std::move(data));
  }
  libzip_write(out, items);
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The temporary folder of `pid`'s extraction of an archive, in its base folder.
fs::path extraction_in_progress(const fs::path& base, const std::string& archive_text, pid_t pid) {
  return base / fmt::format(".{}.{}.tmp", fnv1a64_hex(archive_text), pid);
}

bool holds_an_item(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// A file's modification time in nanoseconds, -1 when it cannot be read.
std::int64_t modified_at(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(PathHash, Fnv1aVectors) {
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(ZipExtractDir, NameIsStemAndHashOfTheTextAsGiven) {
  struct Case {
    std::string text;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"/home/u/cache.zip", "cache"},
      {"/home/u/cache.tar.zip", "cache.tar"},
      {"/home/u/noext", "noext"},
      {"/", "archive"},
      {"", "archive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zip_extract_dir("/base", c.text), fs::path("/base") / (c.stem + "-" + fnv1a64_hex(c.text)))
        << c.text;
  }
  EXPECT_NE(zip_extract_dir("/b", "/x/a.zip"), zip_extract_dir("/b", "/x//a.zip"));
}

TEST(SafeEntryPath, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> rel;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"},
      {"a/../b.txt", "b.txt"},
      {"./a/./b", "a/b"},
      {"a\\b.txt", "a/b.txt"},
      {"dir/", "dir"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = safe_entry_path(c.name);
    if (c.rel) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, fs::path(*c.rel)) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

TEST(ExtractZip, WritesSafeEntriesAndSkipsHostileNames) {
  TempDir t;
  const fs::path zip = t / "in.zip";
  libzip_write(zip, {{"e/entry.json", "{}"},
                     {"e/80/", ""},
                     {"e/80/video.m4s", std::string(100000, 'v')},
                     {"x/../top.txt", "top"},
                     {"../escape.txt", "no"},
                     {"/abs.txt", "no"},
                     {"sub\\..\\..\\win.txt", "no"},
                     {"C:/drive.txt", "no"}});
  const fs::path dest = t / "out" / "deep";
  ASSERT_TRUE(extract_zip(zip, dest));
  EXPECT_EQ(read_file(dest / "e/entry.json"), "{}");
  EXPECT_EQ(read_file(dest / "e/80/video.m4s"), std::string(100000, 'v'));
  EXPECT_EQ(read_file(dest / "top.txt"), "top");
  EXPECT_FALSE(fs::exists(t / "out" / "escape.txt"));
  EXPECT_FALSE(fs::exists(t / "out" / "win.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_FALSE(fs::exists(dest / "C:"));
}

TEST(ExtractZip, NameWithNulIsJudgedAsTheReaderDecodesIt) {
  TempDir t;
  // The reader turns a NUL inside a name into a blank; the rest of the name still counts.
  write_file(t / "nul.zip", build_zip({{std::string("ok.txt\0/../../x", 15), "no", {}, false, 0},
                                       {std::string("a\0b", 3), "yes", {}, false, 0}}));
  ASSERT_TRUE(extract_zip(t / "nul.zip", t / "d" / "out"));
  EXPECT_FALSE(fs::exists(t / "x"));
  EXPECT_FALSE(fs::exists(t / "d" / "out" / "ok.txt"));
  EXPECT_EQ(read_file(t / "d" / "out" / "a b"), "yes");
}

TEST(ExtractZip, ErrorsOfTheArchive) {
  TempDir t;
  write_file(t / "junk.zip", "this is not a zip archive at all");
  auto missing = extract_zip(t / "none.zip", t / "d1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法打开 zip：No such file or directory");
  auto junk = extract_zip(t / "junk.zip", t / "d2");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("zip 读取失败：", 0), 0u) << junk.error();
  EXPECT_FALSE(fs::exists(t / "d2"));
}

// Only a regular file is an archive: a FIFO would keep the job's thread waiting for a
// writer for good (and with it every later call for the same path).
TEST(OpenZipJob, AnythingButARegularFileIsRefusedAtOnce) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe.zip").c_str(), 0644), 0);
  fs::create_directories(t / "folder.zip");
  const std::pair<fs::path, std::string> cases[] = {
      {t / "pipe.zip", "无法打开 zip：not a regular file"},
      {t / "folder.zip", "无法打开 zip：Is a directory"},
      {"/dev/zero", "无法打开 zip：not a regular file"},
  };
  for (const auto& [archive, text] : cases) {
    SCOPED_TRACE(archive.string());
    const std::string archive_text = archive.string();
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = fixtures::unless_blocked([&] { return open_zip_job(archive_text, t / "base"); },
                                              {t / "pipe.zip"});
      ASSERT_TRUE(r) << "open_zip blocks";
      ASSERT_FALSE(*r) << r->value();
      EXPECT_EQ(r->error(), text);
    }
    EXPECT_FALSE(fs::exists(zip_extract_dir(t / "base", archive_text)));
  }
}

TEST(ExtractZip, EntryCountLimit) {
  TempDir t;
  // Duplicate folder entries keep the archives small and the extraction quick.
  const std::vector<RawEntry> at_limit(kZipMaxEntries, RawEntry{"d/", "", {}, false, 0});
  write_file(t / "ok.zip", build_zip(at_limit));
  auto over = at_limit;
  over.push_back({"d/", "", {}, false, 0});
  write_file(t / "over.zip", build_zip(over));

  ASSERT_TRUE(extract_zip(t / "ok.zip", t / "ok"));
  EXPECT_TRUE(fs::is_directory(t / "ok" / "d"));
  auto r = open_zip_job((t / "over.zip").string(), t / "base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip 条目数超过上限（100000），已中止解压");
  EXPECT_EQ(listing(t / "base"), std::vector<std::string>{lock_name((t / "over.zip").string())});
}

TEST(ExtractZip, DeclaredTotalLimitCountsZip64Sizes) {
  TempDir t;
  // Declared sizes only: stored data shorter than declared, in folder entries that copy nothing.
  const std::uint64_t gib = 1ULL << 30;
  write_file(t / "exact.zip", build_zip({{"a/", "", 40 * gib, true, 0}, {"b/", "", 24 * gib, true, 0}}));
  EXPECT_TRUE(extract_zip(t / "exact.zip", t / "exact"));

  write_file(t / "over.zip",
             build_zip({{"a/", "", 40 * gib, true, 0}, {"b/", "", 30 * gib, true, 0}, {"c.txt", "c", {}, false, 0}}));
  const std::string text = (t / "over.zip").string();
  auto r = extract_zip(text, t / "over");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip 解压总量超过上限（64GB），已中止");
  EXPECT_TRUE(fs::is_directory(t / "over" / "a"));
  EXPECT_FALSE(fs::exists(t / "over" / "b"));
  EXPECT_FALSE(fs::exists(t / "over" / "c.txt"));

  // One unsafe entry's declared size does not count.
  write_file(t / "skip.zip", build_zip({{"../a", "", 60 * gib, true, 0}, {"b/", "", 10 * gib, true, 0}}));
  EXPECT_TRUE(extract_zip(t / "skip.zip", t / "skip"));
}

TEST(ExtractZip, EntryYieldingMoreThanDeclaredFails) {
  TempDir t;
  // Stored data of 4096 bytes declared as 10.
  write_file(t / "lie.zip", build_zip({{"ok.txt", "fine", {}, false, 0},
                                       {"lie.bin", std::string(4096, 'x'), 10, false, 0},
                                       {"after.txt", "after", {}, false, 0}}));
  auto r = extract_zip(t / "lie.zip", t / "out");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kIncons);
  EXPECT_EQ(read_file(t / "out" / "ok.txt"), "fine");
  EXPECT_LE(fs::file_size(t / "out" / "lie.bin"), 10u);
  EXPECT_FALSE(fs::exists(t / "out" / "after.txt"));

  // A deflated bomb: 8 MiB of zeros whose headers claim 1000 bytes.
  libzip_write(t / "bomb.zip", {{"bomb.bin", std::string(8 << 20, '\0')}});
  std::string bytes = read_file(t / "bomb.zip");
  auto patch = [&](const std::string& sig, std::size_t at) {
    const std::size_t pos = bytes.find(sig);
    ASSERT_NE(pos, std::string::npos);
    const std::uint32_t v = 1000;
    for (int k = 0; k < 4; ++k) bytes[pos + at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  patch(std::string("PK\x03\x04", 4), 22);
  patch(std::string("PK\x01\x02", 4), 24);
  write_file(t / "bomb.zip", bytes);
  auto b = extract_zip(t / "bomb.zip", t / "bomb");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), kIncons);
  EXPECT_LE(fs::file_size(t / "bomb" / "bomb.bin"), 1000u);
}

TEST(ExtractZip, NeverCreatesOrFollowsLinks) {
  TempDir t;
  const fs::path outside = t / "outside";
  write_file(outside / "victim.txt", "keep");
  const fs::path dest = t / "dest";
  fs::create_directories(dest);
  fs::create_symlink(outside / "victim.txt", dest / "file.txt");
  fs::create_symlink(outside, dest / "dir");
  write_file(t / "links.zip", build_zip({{"file.txt", "new", {}, false, 0},
                                         {"dir/victim.txt", "new", {}, false, 0},
                                         {"link", "/etc/passwd", {}, false, 0120777}}));
  ASSERT_TRUE(extract_zip(t / "links.zip", dest));
  EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dest / "file.txt"));
  EXPECT_EQ(read_file(dest / "file.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(dest / "dir"));
  EXPECT_EQ(read_file(dest / "dir" / "victim.txt"), "new");
  EXPECT_FALSE(fs::is_symlink(dest / "link"));
  EXPECT_EQ(read_file(dest / "link"), "/etc/passwd");
}

TEST(OpenZipJob, ExtractsOncePerPathText) {
  TempDir t;
  const fs::path zip = t / "c.zip";
  libzip_write(zip, {{"e/entry.json", "{}"}});
  const fs::path base = t / "cache" / "zip";
  auto first = open_zip_job(zip.string(), base);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, zip_extract_dir(base, zip.string()).string());
  EXPECT_EQ(read_file(fs::path(*first) / "e/entry.json"), "{}");
  // A second call answers the folder without opening the archive.
  fs::rename(zip, t / "moved.zip");
  auto second = open_zip_job(zip.string(), base);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Another text of the same file is another folder.
  fs::rename(t / "moved.zip", zip);
  const std::string other = (t.path() / "." / "c.zip").string();
  auto third = open_zip_job(other, base);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(read_file(fs::path(*third) / "e/entry.json"), "{}");
}

// An extraction that stops part way (a damaged entry, the size limit, a full disk) leaves
// nothing that a later call could take for a finished import: it is tried again, and
// fails again. A temporary folder of a program that ended during an extraction goes too.
TEST(OpenZipJob, FailedExtractionIsNeverAnsweredLater) {
  TempDir t;
  const std::uint64_t gib = 1ULL << 30;
  struct Case {
    std::string name;
    std::vector<RawEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"damaged.zip",
       {{"e/ok.txt", "fine", {}, false, 0}, {"e/lie.bin", std::string(4096, 'x'), 10, false, 0}},
       kIncons},
      {"over.zip", {{"a/", "", 40 * gib, true, 0}, {"b/", "", 30 * gib, true, 0}}, "zip 解压总量超过上限（64GB），已中止"},
  };
  const fs::path base = t / "cache" / "zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t / c.name, build_zip(c.entries));
    const std::string text = (t / c.name).string();
    const fs::path stale = base / fmt::format(".{}.999999999.tmp", fnv1a64_hex(text));
    write_file(stale / "e" / "ok.txt", "left by a program that ended");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = open_zip_job(text, base);
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(zip_extract_dir(base, text)));
    }
    EXPECT_FALSE(fs::exists(stale));
  }
  std::vector<std::string> locks{lock_name((t / "damaged.zip").string()), lock_name((t / "over.zip").string())};
  std::sort(locks.begin(), locks.end());
  EXPECT_EQ(listing(base), locks);
}

// Two programs opening one archive at once (the user opened the program twice): the
// second asks while the first extracts; both answer the one folder, and each finds it
// whole the moment it has its answer.
TEST(OpenZipJob, TwoProgramsOpeningOneArchiveAtOnceBothFindItWhole) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> items;
  std::vector<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "e/" + std::to_string(i) + ".m4s";
    std::string data(1 << 20, static_cast<char>('a' + i % 26));
    data[static_cast<std::size_t>(i)] = '!';
    expected.push_back("file=" + name + " " + std::to_string(data.size()) + " " + fnv1a64_hex(data));
    items.emplace_back(name, std::move(data));
  }
  std::sort(expected.begin(), expected.end());
  libzip_write(t / "big.zip", items);
  const std::string text = (t / "big.zip").string();
  const fs::path base = t / "cache" / "zip";
  auto start = [&] {
    return std::async(std::launch::async, [&] {
      std::string out;
      const int code = fixtures::run_program(
          {LORVEX_BINARY_DIR "/services/lorvex-services-twin", "zip", text, base.string()}, &out);
      return std::to_string(code) + "\n" + out;
    });
  };
  // The second program asks while the first one's extraction is under way.
  std::array<std::future<std::string>, 2> runs;
  runs[0] = start();
  ASSERT_TRUE(fixtures::eventually([&] {
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().string().ends_with(".lock")) return true;
    }
    return false;
  }));
  runs[1] = start();
  const std::string want = "0\ndir=" + zip_extract_dir(base, text).string() + "\n" + [&] {
    std::string s;
    for (const auto& l : expected) s += l + "\n";
    return s;
  }();
  for (auto& run : runs) EXPECT_EQ(run.get(), want);
}

// A program stopped (or stuck) in the middle of an extraction holds the archive's lock:
// a second program opening the same archive is not kept waiting for it, but answers
// that the archive is being extracted elsewhere, once the first has shown no progress
// for the idle bound, and leaves nothing behind. The first, let go on, finishes.
TEST(OpenZipJob, ASecondProgramGivesUpOnAnExtractionThatIsStopped) {
  TempDir t;
  const std::string text = (t / "many.zip").string();
  const std::string files = many_files_zip(text, kManyFiles);
  const fs::path base = t / "cache" / "zip";
  const fs::path dir = zip_extract_dir(base, text);
  std::future<std::pair<int, std::string>> second;
  StoppableProgram first({kTwin, "zip", text, base.string()}, t / "first.out");
  ASSERT_TRUE(first.started());
  const fs::path partial = extraction_in_progress(base, text, first.pid());
  ASSERT_TRUE(first.run_until([&] { return holds_an_item(partial); })) << "never caught extracting";

  second = std::async(std::launch::async, [&] {
    std::string out;
    const int code = fixtures::run_program({kTwin, "zip", text, base.string()}, &out);
    return std::make_pair(code, out);
  });
  ASSERT_TRUE(ready_within(second)) << "still waiting for the stopped extraction";
  EXPECT_EQ(second.get(), std::make_pair(1, "error=" + std::string(kZipStalledText) + "\n"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(listing(base), sorted({lock_name(text), partial.filename().string()}));

  const auto done = first.finish();
  ASSERT_TRUE(done) << "the first program did not end";
  EXPECT_EQ(*done, std::make_pair(0, "dir=" + dir.string() + "\n" + files));
  EXPECT_EQ(listing(base), sorted({lock_name(text), dir.filename().string()}));
}

// An extraction that gets on, if slowly, is waited for past the idle bound, and its
// folder is answered; the overall bound still ends a wait, with its own text.
TEST(OpenZipJob, AnExtractionThatGetsOnIsWaitedForUpToTheBound) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  TempDir t;
  const std::string text = (t / "many.zip").string();
  const std::string files = many_files_zip(text, kManyFiles);
  const fs::path base = t / "cache" / "zip";
  const fs::path dir = zip_extract_dir(base, text);
  const fs::path lock = base / lock_name(text);
  constexpr std::chrono::milliseconds kIdle = 4s;
  std::future<Result<std::string, std::string>> patient, capped;
  StoppableProgram first({kTwin, "zip", text, base.string()}, t / "first.out");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.run_until([&] { return holds_an_item(extraction_in_progress(base, text, first.pid())); }))
      << "never caught extracting";
  // Moved away (the first has it open): a call that extracted again instead of waiting
  // for the first one's folder would fail.
  fs::rename(text, t / "moved.zip");

  patient = std::async(std::launch::async, [&] { return open_zip_job(text, base, {fixtures::kPatience, kIdle}); });
  capped = std::async(std::launch::async, [&] { return open_zip_job(text, base, {2 * kIdle, kIdle}); });
  // The first gets on a little at a time: a pause (longer than it lets pass between two
  // refreshes, well within the idle bound), then up to its next refresh of the lock; for
  // several idle bounds, and until the capped call has given up.
  const auto start = Clock::now();
  for (auto seen = modified_at(lock); Clock::now() - start < 3 * kIdle || !ready_within(capped, 0ms);) {
    ASSERT_LT(Clock::now() - start, fixtures::kPatience);
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(first.run_until([&] { return modified_at(lock) != seen; })) << "no refresh while extracting";
    seen = modified_at(lock);
  }
  const auto gave_up = capped.get();
  ASSERT_FALSE(gave_up) << *gave_up;
  EXPECT_EQ(gave_up.error(), kZipBusyText);
  EXPECT_FALSE(ready_within(patient, 0ms)) << "gave up on an extraction at work";

  const auto done = first.finish();
  ASSERT_TRUE(done) << "the first program did not end";
  EXPECT_EQ(*done, std::make_pair(0, "dir=" + dir.string() + "\n" + files));
  ASSERT_TRUE(ready_within(patient));
  const auto answer = patient.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, dir.string());
  EXPECT_EQ(listing(base), sorted({lock_name(text), dir.filename().string()}));
}

TEST(OpenZipJob, EmptyArchiveLeavesAnEmptyFolder) {
  TempDir t;
  write_file(t / "empty.zip", build_zip({}));
  auto r = open_zip_job((t / "empty.zip").string(), t / "base");
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::is_directory(*r));
  EXPECT_TRUE(fs::is_empty(*r));
}

TEST(OpenZipJob, ConcurrentCallsForOneArchiveBothSeeTheWholeResult) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> items;
  for (int i = 0; i < 40; ++i) items.emplace_back("e/" + std::to_string(i) + ".m4s", std::string(1 << 20, 'a' + i % 26));
  libzip_write(t / "big.zip", items);
  const std::string text = (t / "big.zip").string();
  auto check = [&](std::string* answer, bool* complete) {
    auto r = open_zip_job(text, t / "base");
    if (!r) return;
    *answer = *r;
    *complete = true;
    for (int i = 0; i < 40; ++i) {
      std::error_code ec;
      if (fs::file_size(fs::path(*r) / "e" / (std::to_string(i) + ".m4s"), ec) != (1u << 20)) *complete = false;
    }
  };
  std::string a1, a2;
  bool c1 = false, c2 = false;
  std::thread th1(check, &a1, &c1);
  std::thread th2(check, &a2, &c2);
  th1.join();
  th2.join();
  EXPECT_TRUE(c1);
  EXPECT_TRUE(c2);
  EXPECT_EQ(a1, a2);
}

}  // namespace
}  // namespace lorvex::services
