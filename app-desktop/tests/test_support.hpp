/*
 * Gives command tests a window shell that records themes, and a call_command that dispatches one
 * request and waits, within the fixtures' patience, for its first answer.
 */
#pragma once
// Test doubles of the seams the commands reach: a recording application and window.

#include <future>
#include <string>
#include <vector>

#include "lorvex/desktop/dispatcher.hpp"
#include "lorvex/desktop/window_shell.hpp"
#include "lorvex/fixtures/patience.hpp"
#include "lorvex/fixtures/recording_app_context.hpp"

namespace lorvex::desktop::testing {

namespace fs = std::filesystem;

class RecordingShell : public WindowShell {
 public:
  // Only "main" exists, and only while `window` is set.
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
  // Shared so that a late answer after a timeout still finds a live promise. The count lets only
  // the first answer set it, since a second set_value would throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  Answered out;
  out.handled = dispatch_command(env, name, std::move(args), [promise, count](Answer a) {
    if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
  });
  // An unhandled name has no answer to wait for.
  if (!out.handled) return out;
  auto future = promise->get_future();
  if (!fixtures::ready_within(future)) {
    out.answer = core::unexpected(std::string("<no answer>"));
    return out;
  }
  out.answer = future.get();
  return out;
}

}  // namespace lorvex::desktop::testing
