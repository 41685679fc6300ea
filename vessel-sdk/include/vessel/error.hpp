#pragma once
// The SDK's error and its small result type. The SDK links nothing of the host program, so
// it carries its own (same shape as the host's: a value or an error).

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vessel {

struct SdkError {
  enum class Kind { Network, Io, Json, UpdateNotConfigured, InvalidInput };

  Kind kind;
  std::string message;

  static SdkError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static SdkError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static SdkError json(std::string m) { return {Kind::Json, std::move(m)}; }

  // The kind's prefix and the message: "io error: No such file or directory".
  std::string display() const;
  // The kind's name and the quoted message: Io("No such file or directory").
  std::string debug() const;
};

std::string_view kind_name(SdkError::Kind kind);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(SdkError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &value(); }
  const T& operator*() const& { return value(); }
  const SdkError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, SdkError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(SdkError error) : err_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const SdkError& error() const { assert(failed_); return err_; }

 private:
  SdkError err_{SdkError::Kind::Io, {}};
  bool failed_ = false;
};

}  // namespace vessel
