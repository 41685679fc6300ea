#pragma once
// AppContext: what the services need of the application around them. The desktop
// shell implements it over the window; the test host over HTTP; tests with a recorder.

#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lorvex/core/result.hpp"

namespace lorvex::services {

namespace fs = std::filesystem;
using core::Result;

class AppContext {
 public:
  virtual ~AppContext() = default;

  // Sends an event to the page. May be called from any thread; events reach the page
  // in the order in which they were emitted. Payloads are sorted objects.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Per-user folders (each may fail, e.g. with "unknown path"). Not created here.
  virtual Result<fs::path, std::string> app_data_dir() = 0;   // settings, logs, SDK
  virtual Result<fs::path, std::string> app_cache_dir() = 0;  // "play", "zip"

  // The system's opener: a path with its associated program, an item in its folder.
  virtual Result<void, std::string> open_path(const fs::path& path) = 0;
  virtual Result<void, std::string> reveal_item(const fs::path& path) = 0;

  // Typed shared state: at most one instance per type, registered once.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mu_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  // Null when absent.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // A missing shared state is a broken invariant of start-up: a fatal error
  // (core/fatal.hpp) at the caller's place.
  template <class T>
  T& state(std::source_location where = std::source_location::current()) const {
    auto p = try_state<T>();
    if (!p) missing_state(typeid(T).name(), where);
    return *p;
  }

 private:
  [[noreturn]] static void missing_state(const char* type_name, std::source_location where);

  mutable std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace lorvex::services
