// The danmaku answer of a 1,000,000-comment danmaku.pb: the command as the window runs
// it (the job on the blocking pool, the answer written as JSON text, the window's reply
// envelope around it), against the baseline of building the answer as a JSON tree and
// its envelope from a copy of that tree, in the same run. Each way runs in a child
// process of its own, so neither inherits the other's heap. Prints the peak memory
// above the start, the memory still held once the answer is gone, the time until the
// answer and the ratios (targets: at most 0.5 for both memory figures).

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "peak_memory.hpp"
#include "lorvex/core/json.hpp"
#include "lorvex/desktop/bridge_script.hpp"
#include "lorvex/desktop/dispatcher.hpp"
#include "lorvex/desktop/runtime.hpp"
#include "lorvex/desktop/window_shell.hpp"
#include "lorvex/fixtures/cache_tree.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"
#include "lorvex/services/entry_media.hpp"

namespace {

using namespace lorvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kComments = 1'000'000;


struct Figures {
  long peak_kib = 0;  // above the start
  long left_kib = 0;  // above the start, once the answer is gone
  double seconds = 0;
  std::size_t envelope_bytes = 0;
};

// The command through the dispatcher with the window's text reply.
std::size_t answer_as_text(const fs::path& entry) {
  fixtures::RecordingAppContext app;
  struct NoShell : desktop::WindowShell {
    bool has_window(std::string_view) const override { return false; }
    core::Result<void, std::string> set_window_theme(std::string_view, desktop::WindowTheme) override { return {}; }
  } shell;
  desktop::Runtime runtime;
  desktop::CommandEnv env{app, shell, runtime};
  std::promise<std::size_t> sent;
  desktop::dispatch_command(
      env, "read_danmaku", desktop::Json{{"entryRoot", entry.string()}}, [&](desktop::Answer) { sent.set_value(0); },
      [&](desktop::TextAnswer a) {
        const std::string envelope = a ? desktop::reply_envelope_ok_text(a->text) : desktop::reply_envelope_error(a.error());
        sent.set_value(envelope.size());
      });
  return sent.get_future().get();
}

// The baseline: the payload as a tree, and the envelope built from a copy of it.
std::size_t answer_as_tree(const fs::path& entry) {
  auto payload = services::read_danmaku_source(entry.string());
  if (!payload) return 0;
  nlohmann::ordered_json tree = *payload;
  nlohmann::ordered_json env;
  env["ok"] = true;
  env["value"] = tree;
  return core::dump_json(env).size();
}

template <class Run>
Figures measure(Run run) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const long start = bench::status_kib("VmRSS:");
    bench::reset_peak();
    const auto t0 = Clock::now();
    Figures f;
    f.envelope_bytes = run();
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.peak_kib = bench::status_kib("VmHWM:") - start;
    f.left_kib = bench::status_kib("VmRSS:") - start;
    (void)!::write(pipe_fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  Figures f;
  (void)!::read(pipe_fds[0], &f, sizeof f);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main() {
  fixtures::TempDir t("lorvex-bench-danmaku");
  std::vector<std::pair<std::int64_t, std::string>> comments;
  comments.reserve(kComments);
  for (int i = 0; i < kComments; ++i) {
    comments.emplace_back((i * 7919LL) % 3'600'000, "第" + std::to_string(i) + "条弹幕：哈哈哈" + std::string(i % 13, '!'));
  }
  fixtures::write_file(t / "entry" / "danmaku.pb", fixtures::make_danmaku_pb(comments));
  comments = {};
  ::malloc_trim(0);  // the children start from a heap without the fixture's leftovers

  const Figures text = measure([&] { return answer_as_text(t / "entry"); });
  const Figures tree = measure([&] { return answer_as_tree(t / "entry"); });
  std::printf("read_danmaku of %d comments (%.1f MB of JSON):\n", kComments, text.envelope_bytes / 1e6);
  std::printf("  as text on the pool: peak +%ld MiB, left +%ld MiB, %.2f s\n", text.peak_kib >> 10,
              text.left_kib >> 10, text.seconds);
  std::printf("  as a tree (baseline): peak +%ld MiB, left +%ld MiB, %.2f s\n", tree.peak_kib >> 10,
              tree.left_kib >> 10, tree.seconds);
  std::printf("  ratios: peak %.3f, left %.3f (targets <= 0.5), time %.3f\n",
              static_cast<double>(text.peak_kib) / tree.peak_kib,
              static_cast<double>(std::max(text.left_kib, 1L)) / std::max(tree.left_kib, 1L), text.seconds / tree.seconds);
  return 0;
}
