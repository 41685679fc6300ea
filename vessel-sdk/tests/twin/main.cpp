// A small program that tests run twice at once, as two programs writing one diagnostics
// folder. Test-only.
//
//   vessel-twin [--barrier DIR N] append STORAGE_DIR COUNT TAG   appends COUNT items
//   vessel-twin [--barrier DIR N] device STORAGE_DIR             prints the device id
//   vessel-twin hold LOCK_FILE      holds the lock until its standard input ends
//   vessel-twin hold-in-turns LOCK_FILE MS   the same, let go every MS and taken again at once
//
// --barrier: each copy makes a file in DIR and waits until DIR holds N, so that the
// copies start their work together. Exit code 0 when every call succeeded.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lorvex/fixtures/other_program.hpp"
#include "vessel/storage.hpp"

namespace fs = std::filesystem;

namespace {

void wait_at_barrier(const fs::path& dir, std::size_t n) {
  fs::create_directories(dir);
  std::ofstream(dir / std::to_string(::getpid())).put('\n');
  for (;;) {
    std::error_code ec;
    const auto count = static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
    if (count >= n) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::optional<vessel::SdkStorage> open_storage(const std::string& dir) {
  vessel::SdkConfig config("lorvex", "0.2.1");
  config.storage_dir = dir;
  auto storage = vessel::SdkStorage::init(config);
  if (!storage) {
    std::printf("error=%s\n", storage.error().display().c_str());
    return std::nullopt;
  }
  return std::move(storage).value();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--barrier") {
    wait_at_barrier(args[1], std::stoul(args[2]));
    args.erase(args.begin(), args.begin() + 3);
  }
  if (args.size() == 4 && args[0] == "append") {
    auto storage = open_storage(args[1]);
    if (!storage) return 1;
    int failures = 0;
    for (int i = 0, n = std::stoi(args[2]); i < n; ++i) {
      if (auto r = storage->append_queue(vessel::kAnalyticsQueue, vessel::Json{{"tag", args[3]}, {"i", i}}); !r) {
        ++failures;
        std::printf("error=%s\n", r.error().display().c_str());
      }
    }
    std::printf("failures=%d\n", failures);
    return failures == 0 ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "device") {
    auto storage = open_storage(args[1]);
    if (!storage) return 1;
    std::printf("%s\n", vessel::load_or_create_device_id(*storage).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == "hold") return lorvex::fixtures::hold_lock_until_input_ends(args[1]);
  if (args.size() == 3 && args[0] == "hold-in-turns") {
    return lorvex::fixtures::hold_lock_until_input_ends(args[1], std::chrono::milliseconds(std::stoi(args[2])));
  }
  std::fprintf(stderr, "usage: see the head of twin/main.cpp\n");
  return 2;
}
