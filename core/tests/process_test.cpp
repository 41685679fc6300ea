#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "lorvex/core/process.hpp"
#include "lorvex/fixtures/left_behind.hpp"
#include "lorvex/fixtures/media.hpp"
#include "lorvex/fixtures/patience.hpp"

namespace lorvex::core {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;
using namespace std::chrono_literals;

void write_script(const fs::path& p, const std::string& body) {
  fixtures::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

std::string read_all(OutputStream& s) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = s.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Our own children that ended and were not reaped.
int zombie_children() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++count;
  }
  return count;
}

TEST(Process, ArgumentsArriveOneByOneWithoutAShell) {
  auto run = system_processes().run_captured({"printf", {"%s|", "a b", "c'd", "$HOME", "*", ""}});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "a b|c'd|$HOME|*||");
}

TEST(Process, StandardInputIsTheNullDevice) {
  // cat with no argument reads standard input: it ends at once.
  auto run = system_processes().run_captured({"cat", {}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "");
}

TEST(Process, BothOutputsCapturedEvenWhenLarge) {
  TempDir dir;
  // More than a pipe buffer on each stream, interleaved: neither may stall the other.
  write_script(dir / "noisy", "i=0\nwhile [ $i -lt 3000 ]; do echo out-line-$i; echo err-line-$i >&2; i=$((i+1)); done\nexit 3\n");
  auto run = system_processes().run_captured({dir / "noisy", {}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_NE(run->out.find("out-line-2999\n"), std::string::npos);
  EXPECT_NE(run->err.find("err-line-2999\n"), std::string::npos);
  EXPECT_EQ(run->out.find("err-"), std::string::npos);
}

TEST(Process, NotFoundIsTellableFromOtherStartFailures) {
  TempDir dir;
  fixtures::write_file(dir / "plain", "not a program");
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    bool not_found;
  } cases[] = {
      {dir / "missing", true},
      {dir / "plain" / "below", true},  // ENOTDIR
      {"lorvex-no-such-program", true},
      {dir / "plain", false},  // EACCES: exists but cannot run
      {dir.path(), false},     // a folder
  };
  for (const auto& c : cases) {
    auto started = system_processes().start({c.program, {}});
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(is_program_not_found(started.error()), c.not_found) << c.program << ": " << started.error().message();
  }
}

TEST(Process, KillWaitAndExitCodes) {
  auto started = system_processes().start({"sleep", {"30"}});
  ASSERT_TRUE(started);
  auto& child = *started.value();
  auto running = child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child.kill());
  auto code = child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + 9);
  EXPECT_EQ(child.try_wait().value(), std::optional<int>(137));
  EXPECT_TRUE(child.kill());  // already ended: nothing to do, no error

  TempDir dir;
  write_script(dir / "self-kill", "kill -TERM $$\n");
  auto killed = system_processes().run_captured({dir / "self-kill", {}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 128 + 15);
}

TEST(Process, PipesReachEndOfStreamWhenTheChildEnds) {
  auto started = system_processes().start({"printf", {"hello\nworld"}});
  ASSERT_TRUE(started);
  auto out = started.value()->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_EQ(started.value()->take_stdout(), nullptr);
  EXPECT_EQ(read_all(*out), "hello\nworld");
  EXPECT_EQ(started.value()->wait().value(), 0);
}

// The descriptors in a listing of /proc/self/fd by `ls -l`, but for the one ls reads
// the folder through.
std::set<int> listed_descriptors(const std::string& listing) {
  std::set<int> out;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target.rfind("/proc/", 0) == 0 && target.ends_with("/fd")) continue;
    const auto space = line.rfind(' ', arrow - 1);
    out.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  return out;
}

TEST(Process, AChildGetsItsStandardDescriptorsAndNothingElse) {
  // Descriptors of this process without close-on-exec, as the web engine, the system's
  // libraries or a test server leave them: a file and a listening socket.
  const int file = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(file, 0);
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // And a child holding pipes of its own while the others start.
  auto holder = system_processes().start({"sleep", {"30"}});
  ASSERT_TRUE(holder);
  const std::set<int> standard = {0, 1, 2};

  auto captured = system_processes().run_captured({"ls", {"-l", "/proc/self/fd/"}});
  ASSERT_TRUE(captured);
  EXPECT_EQ(listed_descriptors(captured->out), standard) << captured->out;

  auto started = system_processes().start({"ls", {"-l", "/proc/self/fd/"}});
  ASSERT_TRUE(started);
  auto out = started.value()->take_stdout();
  const std::string piped = read_all(*out);
  EXPECT_EQ(started.value()->wait().value(), 0);
  EXPECT_EQ(listed_descriptors(piped), standard) << piped;

  TempDir dir;
  write_script(dir / "list", "ls -l /proc/self/fd/ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
  ASSERT_TRUE(system_processes().start_detached({dir / "list", {(dir / "out").string()}}));
  ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(dir / "out"); }));
  const std::string detached = fixtures::read_file(dir / "out");
  EXPECT_EQ(listed_descriptors(detached), standard) << detached;

  ::close(file);
  ::close(server);
  (void)holder.value()->kill();
  (void)holder.value()->wait();
}

TEST(Process, DetachedChildHasItsOwnSessionNoDescriptorsAndLeavesNoZombie) {
  TempDir dir;
  // A descriptor of ours without close-on-exec, as another library might leave one.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  write_script(dir / "probe", "cut -d' ' -f1,6 /proc/$$/stat > \"$1.sid\"\nls -l /proc/self/fd/ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
  ASSERT_TRUE(system_processes().start_detached({dir / "probe", {(dir / "out").string()}}));
  ::close(leaked);
  ASSERT_TRUE(fixtures::eventually([&] { return fs::exists(dir / "out"); }));

  std::istringstream sid(fixtures::read_file(dir / "out.sid"));
  long pid = 0, session = 0;
  sid >> pid >> session;
  EXPECT_EQ(pid, session) << "the child leads a session of its own";

  const std::string fds = fixtures::read_file(dir / "out");
  EXPECT_EQ(fds.find("/dev/zero"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;

  EXPECT_TRUE(fixtures::eventually([] { return zombie_children() == 0; }));
}

TEST(Process, AWaitedChildOutlivesTheThreadThatStartedIt) {
  // The kernel's parent-death signal follows the thread that made a child: a child
  // started on a pool thread that then ends must live on for whoever waits for it.
  std::unique_ptr<ChildProcess> child;
  pid_t tid = 0;
  std::thread starter([&] {
    tid = static_cast<pid_t>(::gettid());
    auto started = system_processes().start({"sleep", {"30"}});
    ASSERT_TRUE(started);
    child = std::move(started).value();
  });
  starter.join();
  ASSERT_TRUE(child);
  ASSERT_TRUE(fixtures::eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(tid)); }));
  auto running = child->wait_for(300ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "ended with " << running->value_or(0);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), 137);
}

TEST(Process, CapturedRunIsCutAtItsBoundAndEndsAtTheCancel) {
  TempDir dir;
  write_script(dir / "flood", "head -c 3000000 /dev/zero\nhead -c 2000000 /dev/zero >&2\necho done >&2\n");
  auto flood = system_processes().run_captured({dir / "flood", {}});
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->exit_code, 0);
  EXPECT_EQ(flood->out.size(), CapturedRun::kMaxCapturedBytes);
  EXPECT_EQ(flood->err.size(), CapturedRun::kMaxCapturedBytes);

  // Hangs with its outputs open, then with them closed: the cancel ends both.
  for (const char* body : {"exec sleep 600\n", "exec sleep 600 >/dev/null 2>&1\n"}) {
    SCOPED_TRACE(body);
    write_script(dir / "hang", body);
    CancelToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      token.request_cancel();
    });
    auto hung = system_processes().run_captured({dir / "hang", {}}, token);
    canceller.join();
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), std::errc::operation_canceled);
  }
  EXPECT_TRUE(fixtures::eventually([] { return zombie_children() == 0; }));
}

TEST(Process, ACapturedRunEndsWhenItsProgramEndsThoughAChildItLeftHoldsTheOutputs) {
  // A tool that starts a helper in the background, which keeps its standard output and
  // standard error: quiet for ten minutes, or writing without end.
  // The chatty one dies of SIGPIPE once the run has closed its pipes.
  struct Case {
    const char* name;
    const char* helper;
    bool lives_on;
  } cases[] = {{"quiet", "/bin/sleep 600", true}, {"chatty", "/usr/bin/yes left-behind", false}};
  ASSERT_TRUE(system_processes().run_captured({"true", {}}));  // what is made once is made
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_script(dir / "tool", "echo version 1\necho note >&2\n" + fixtures::leave_a_child(dir / "pid", c.helper) +
                                   "exit 3\n");
    fixtures::LeftBehind helper(dir / "pid");
    const fixtures::Held before = fixtures::held_now();
    auto run = system_processes().run_captured({dir / "tool", {}});
    EXPECT_FALSE(helper.had_to_end()) << "the run waited for the helper";
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_TRUE(run->out.starts_with("version 1\n")) << run->out.substr(0, 64);
    EXPECT_TRUE(run->err.starts_with("note\n")) << run->err.substr(0, 64);
    // Nothing of the run stays: no reader, no pipe end.
    EXPECT_EQ(fixtures::held_now(), before);
    if (c.lives_on) {
      EXPECT_TRUE(helper.running()) << "the helper is not the run's to end";
    }
  }
}

TEST(Process, DroppedChildIsReapedInTheBackground) {
  {
    auto started = system_processes().start({"true", {}});
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(20ms);
  }  // dropped without a wait
  {
    auto started = system_processes().start({"sleep", {"0.1"}});
    ASSERT_TRUE(started);
  }  // dropped while still running
  EXPECT_TRUE(fixtures::eventually([] { return zombie_children() == 0; }));
}

}  // namespace
}  // namespace lorvex::core
