#pragma once
// A caught failure as the logs show it: the short class name of its kind, its
// text and, when the catching site captured one, a stack trace. C++ exceptions
// carry no trace of their own, so a site that wants one calls capture_stack().
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace kelvora {

struct Failure {
  std::string kind;                // "runtime_error", "DecodeError" (no namespace)
  std::string text;                // what() of the exception
  std::vector<std::string> stack;  // one entry per frame, empty when not captured

  static Failure of(const std::exception& e);
  // The exception being handled (call inside a catch block); a non-standard
  // exception becomes kind "unknown" with an empty text.
  static Failure current();
  Failure& with_stack(std::vector<std::string> frames) {
    stack = std::move(frames);
    return *this;
  }
};

// Demangled type name with its namespaces stripped ("std::out_of_range" ->
// "out_of_range"); template arguments keep their own qualification.
std::string short_type_name(const std::type_info& type);
std::string short_type_name(std::string_view demangled);

// The calling thread's stack, innermost frame first, one text per frame.
std::vector<std::string> capture_stack(int skip = 1, int max_frames = 32);

}  // namespace kelvora
