#pragma once
// Helpers of the SDK's tests: temporary folders, files, and a recording HTTP server on
// 127.0.0.1.

#include <fcntl.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorvex/fixtures/file_size_limit.hpp"
#include "lorvex/fixtures/other_program.hpp"

namespace vessel_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vessel-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary folder that a death-test child sees too: the child runs its test again from
// the start in a fresh process, so the parent hands the folder over in the environment
// variable `var`.
class ChildVisibleDir {
 public:
  explicit ChildVisibleDir(const char* var) : var_(var) {
    if (const char* given = std::getenv(var)) {
      path_ = given;
    } else {
      own_.emplace();
      path_ = own_->path();
      ::setenv(var, path_.c_str(), 1);
    }
  }
  ~ChildVisibleDir() {
    if (own_) ::unsetenv(var_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  const char* var_;
  std::optional<TempDir> own_;
  std::filesystem::path path_;
};

// Writes fail once a file would grow past `bytes` (EFBIG, as on a full disk), for the
// lifetime of the object.
using lorvex::fixtures::FileSizeLimit;

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using lorvex::fixtures::OtherProgramsLock;

inline nlohmann::json read_json_file(const std::filesystem::path& p) {
  return nlohmann::json::parse(read_text(p));
}

struct SeenRequest {
  std::string path;
  std::string content_type;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body = "{\"ok\":true}";
};

// Answers every POST with what `answer` gives for the request's number (0 first) and
// records the requests.
class RecordingServer {
 public:
  using Answerer = std::function<Answer(std::size_t index, const SeenRequest&)>;

  explicit RecordingServer(Answerer answer = {}) : answer_(std::move(answer)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.path, req.get_header_value("Content-Type"), req.body};
      std::size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(seen);
      }
      Answer a = answer_ ? answer_(index, seen) : Answer{};
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Answerer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

}  // namespace vessel_test
