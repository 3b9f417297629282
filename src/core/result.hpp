#pragma once
// A value or an error text: the return form of operations that can fail on
// outside input (files, decoders, network). No exception crosses a module edge.
#include <optional>
#include <string>
#include <utility>

namespace kelvora {

template <typename T>
class Result {
 public:
  static Result ok(T value) { return Result(std::move(value)); }
  static Result fail(std::string error) {
    Result r;
    r.error_ = std::move(error);
    return r;
  }

  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  // By value, so a loop over a temporary result's value owns what it walks.
  T value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  explicit Result(T v) : value_(std::move(v)) {}
  std::optional<T> value_;
  std::string error_;
};

// For operations that return nothing but can fail. A failure of the system
// (a full disk, a read-only folder) keeps its errno, so the layer that talks
// to the user can say it in the user's words; the message is the technical
// detail for the log.
struct Status {
  bool ok = true;
  std::string message;
  int error_number = 0;  // errno of the failing system call, 0 when none
  static Status success() { return {}; }
  static Status failure(std::string m, int error_number = 0) { return {false, std::move(m), error_number}; }
  explicit operator bool() const { return ok; }
};

}  // namespace kelvora
