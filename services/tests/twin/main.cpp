// A small program that tests run twice at once, as two copies of the program a user
// opened twice: each does one service's work on the same shared files and prints what
// it got. Test-only.
//
//   lorvex-services-twin [--barrier DIR N] settings-save DATA_DIR COUNT TAG
//   lorvex-services-twin [--barrier DIR N] settings-update DATA_DIR COUNT TAG
//   lorvex-services-twin [--barrier DIR N] settings-save-if DATA_DIR COUNT TAG
//   lorvex-services-twin [--barrier DIR N] premux CACHE_DIR ENTRY_DIR
//   lorvex-services-twin [--barrier DIR N] zip ARCHIVE BASE
//   lorvex-services-twin hold LOCK_FILE   holds the lock until its standard input ends
//   lorvex-services-twin hold-in-turns LOCK_FILE MS   the same, let go every MS and taken again at once
//   lorvex-services-twin write-in-place FILE TEXT   as an editor that rewrites FILE in place:
//                        truncates it, writes the first half of TEXT, says "half", and
//                        writes the rest once its standard input ends
//   lorvex-services-twin --as-nobody ...   does the rest as the user nobody
//
// --barrier: each copy makes a file in DIR and waits until DIR holds N, so that the
// copies start their work together. Exit code 0 when every call succeeded.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lorvex/core/file_io.hpp"
#include "lorvex/fixtures/other_program.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/path_hash.hpp"
#include "lorvex/services/playback.hpp"
#include "lorvex/services/settings.hpp"
#include "lorvex/services/zip_import.hpp"

namespace fs = std::filesystem;
using namespace lorvex;

namespace {

void wait_at_barrier(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  (void)core::write_whole_file(dir / std::to_string(::getpid()), "");
  for (;;) {
    std::error_code ec;
    const auto count = static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
    if (count >= n) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

int settings_save(const fs::path& data, int count, const std::string& tag) {
  fixtures::RecordingAppContext app{data};
  services::Settings s = services::default_settings();
  s.theme = tag;
  // A record of some size, so that a write takes a while.
  s.roots.assign(300, "/a/longer/folder/of/the/user/" + tag);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    s.sort_key = tag + "-" + std::to_string(i);
    if (auto r = services::save_settings_file(app, s); !r) {
      ++failures;
      std::printf("error=%s\n", r.error().c_str());
    }
  }
  std::printf("failures=%d\n", failures);
  return failures == 0 ? 0 : 1;
}

int settings_update(const fs::path& data, int count, const std::string& tag) {
  fixtures::RecordingAppContext app{data};
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string root = tag + "-" + std::to_string(i);
    auto r = services::update_settings_file(app, [&](services::Settings& s) { s.last_roots.push_back(root); });
    if (!r) {
      ++failures;
      std::printf("error=%s\n", r.error().c_str());
    }
  }
  std::printf("failures=%d\n", failures);
  return failures == 0 ? 0 : 1;
}

// As the page saves: the change made to the record loaded, saved only while that record
// is still the one stored, else made again to the record stored meanwhile.
int settings_save_if(const fs::path& data, int count, const std::string& tag) {
  fixtures::RecordingAppContext app{data};
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string root = tag + "-" + std::to_string(i);
    auto stored = services::load_settings_file(app);
    for (int tries = 0; stored && tries < 1000; ++tries) {
      services::Settings next = *stored;
      next.last_roots.push_back(root);
      auto r = services::save_settings_file_if(app, next, *stored);
      if (!r) {
        stored = core::unexpected(r.error());
      } else if (!r->has_value()) {
        break;
      } else {
        stored = std::move(**r);
      }
    }
    if (!stored) {
      ++failures;
      std::printf("error=%s\n", stored.error().c_str());
    }
  }
  std::printf("failures=%d\n", failures);
  return failures == 0 ? 0 : 1;
}

int premux(const fs::path& cache, const std::string& entry) {
  fixtures::RecordingAppContext app{cache / "data", cache};
  auto info = services::premux_play_info(app, entry);
  if (!info) {
    std::printf("error=%s\n", info.error().c_str());
    return 1;
  }
  std::printf("video=%s\n", info->video_path.value_or("").c_str());
  return 0;
}

// Answers the folder, then lists every file below it with its size and a hash of its
// bytes as this copy finds them right after its answer.
int zip(const std::string& archive, const fs::path& base) {
  auto dir = services::open_zip_job(archive, base);
  if (!dir) {
    std::printf("error=%s\n", dir.error().c_str());
    return 1;
  }
  std::printf("dir=%s\n", dir->c_str());
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(*dir)) {
    if (!e.is_regular_file()) continue;
    auto bytes = core::read_whole_file(e.path());
    lines.push_back("file=" + e.path().lexically_relative(*dir).string() + " " +
                    std::to_string(bytes ? bytes->size() : 0) + " " + services::fnv1a64_hex(bytes ? *bytes : ""));
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}

int write_in_place(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const std::string_view whole(text);
  if (fd < 0 || !core::write_all(fd, whole.substr(0, whole.size() / 2), core::Durability::Buffered)) {
    std::printf("error=%s\n", std::strerror(errno));
    return 1;
  }
  std::printf("half\n");
  std::fflush(stdout);
  for (char c;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  const bool written = core::write_all(fd, whole.substr(whole.size() / 2), core::Durability::Buffered).ok();
  ::close(fd);
  return written ? 0 : 1;
}

// Tests run as root, for whom permission bits refuse nothing.
bool become_nobody() {
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
  // A changed user makes the process one that cannot be traced, which a sanitizer's
  // leak check at the end needs.
  ::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--as-nobody") {
    if (!become_nobody()) {
      std::printf("error=%s\n", std::strerror(errno));
      return 2;
    }
    args.erase(args.begin());
  }
  if (args.size() >= 3 && args[0] == "--barrier") {
    wait_at_barrier(args[1], std::stoul(args[2]));
    args.erase(args.begin(), args.begin() + 3);
  }
  if (args.size() == 4 && args[0] == "settings-save") return settings_save(args[1], std::stoi(args[2]), args[3]);
  if (args.size() == 4 && args[0] == "settings-update") return settings_update(args[1], std::stoi(args[2]), args[3]);
  if (args.size() == 4 && args[0] == "settings-save-if") return settings_save_if(args[1], std::stoi(args[2]), args[3]);
  if (args.size() == 3 && args[0] == "premux") return premux(args[1], args[2]);
  if (args.size() == 3 && args[0] == "zip") return zip(args[1], args[2]);
  if (args.size() == 2 && args[0] == "hold") return lorvex::fixtures::hold_lock_until_input_ends(args[1]);
  if (args.size() == 3 && args[0] == "write-in-place") return write_in_place(args[1], args[2]);
  if (args.size() == 3 && args[0] == "hold-in-turns") {
    return lorvex::fixtures::hold_lock_until_input_ends(args[1], std::chrono::milliseconds(std::stoi(args[2])));
  }
  std::fprintf(stderr, "usage: see the head of twin/main.cpp\n");
  return 2;
}
