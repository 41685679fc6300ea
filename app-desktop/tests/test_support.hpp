#pragma once
// Test doubles of the seams the commands reach: a recording application and window.

#include <future>
#include <string>
#include <vector>

#include "lorvex/desktop/dispatcher.hpp"
#include "lorvex/desktop/window_shell.hpp"
#include "lorvex/services/app_context.hpp"

namespace lorvex::desktop::testing {

namespace fs = std::filesystem;

class RecordingApp : public services::AppContext {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  core::Result<fs::path, std::string> app_data_dir() override { return data_dir; }
  core::Result<fs::path, std::string> app_cache_dir() override { return cache_dir; }
  core::Result<void, std::string> open_path(const fs::path&) override { return {}; }
  core::Result<void, std::string> reveal_item(const fs::path&) override { return {}; }

  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  core::Result<fs::path, std::string> data_dir = fs::path("/nonexistent/data");
  core::Result<fs::path, std::string> cache_dir = fs::path("/nonexistent/cache");
};

class RecordingShell : public WindowShell {
 public:
  bool has_window(std::string_view label) const override { return window && label == "main"; }
  core::Result<void, std::string> set_window_theme(std::string_view, WindowTheme t) override {
    themes.push_back(t);
    return {};
  }
  bool window = true;
  std::vector<WindowTheme> themes;
};

// Dispatches one request and waits for its one answer (main or long).
struct Answered {
  bool handled = false;
  Answer answer = Json(nullptr);
};
inline Answered call_command(CommandEnv& env, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Answered out;
  out.handled = dispatch_command(env, name, std::move(args), [promise, count](Answer a) {
    if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
  });
  if (!out.handled) return out;
  auto future = promise->get_future();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    out.answer = core::unexpected(std::string("<no answer>"));
    return out;
  }
  out.answer = future.get();
  return out;
}

}  // namespace lorvex::desktop::testing
