#pragma once
// A test host as a real process of its own (app-desktop/lorvex-testhost), with its own
// per-user folders and environment, for tests of several programs at once and of how a
// program ends (a signal, killed outright).

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lorvex/core/json.hpp"
#include "lorvex/fixtures/patience.hpp"

extern char** environ;

namespace lorvex::desktop::testing {

namespace fs = std::filesystem;

// A port nothing listens on at this moment.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether the process has ended: gone, or a zombie nobody reaps (a child of a killed
// program is handed to a reaper that may never wait for it).
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class HostProcess {
 public:
  using Json = nlohmann::ordered_json;

  // `home` receives the host's settings and cache folders; `env` is set (or replaced)
  // in the host's environment on top of this process's.
  HostProcess(const fs::path& home, std::map<std::string, std::string> env) {
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos && !env.count(kv.substr(0, eq))) env_.push_back(kv);
    }
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  }
  ~HostProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Starts the host and waits until it answers.
  bool start() { return launch() && fixtures::eventually([&] { return answers(); }); }

  // Starts the host on `port` (a free one when 0) without waiting for it.
  bool launch(int port = 0) {
    port_ = port != 0 ? port : free_loopback_port();
    std::vector<std::string> args{LORVEX_BINARY_DIR "/app-desktop/lorvex-testhost", "--port", std::to_string(port_)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    return ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0;
  }

  // Whether something answers on the host's port now.
  bool answers() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(fixtures::kPatience);
    return bool(c.Get("/__test/calls"));
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }

  // One command: the status (200, 422; 0 when there was no answer) and its JSON.
  std::pair<int, Json> invoke(const std::string& name, const Json& args) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(fixtures::kPatience);
    auto res = c.Post(("/invoke/" + name).c_str(), args.dump(), "application/json");
    if (!res) return {0, nullptr};
    auto parsed = core::parse_json(res->body);
    return {res->status, parsed ? *parsed : Json("<unparsable: " + res->body + ">")};
  }
  // The same, answered later (for a command that lasts, such as convert).
  std::future<std::pair<int, Json>> invoke_later(const std::string& name, Json args) {
    return std::async(std::launch::async, [this, name, args = std::move(args)] { return invoke(name, args); });
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the host's end: its wait status, or nothing when it still runs at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = fixtures::kPatience) {
    std::optional<int> out;
    fixtures::eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            out = status;
          }
          return out.has_value();
        },
        limit);
    return out;
  }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int port_ = 0;
};

}  // namespace lorvex::desktop::testing
