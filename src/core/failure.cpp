/*
 * Turns exceptions and stack frames into readable text for logs. Failure::current() recovers the
 * exception being handled and hands standard ones to of(), which names them through
 * short_type_name(). capture_stack() works separately, and its lines reach a Failure only when a
 * caller passes them to with_stack(). Names are demangled where possible and otherwise kept as the
 * runtime gives them.
 */
#include "core/failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace kelvora {

// Cuts after the last "::" at depth 0: "std::vector<std::string>" becomes "vector<std::string>",
// and "(anonymous namespace)::Foo" becomes "Foo". A name without such a separator is returned
// whole.
std::string short_type_name(std::string_view name) {
  // The last "::" outside template brackets separates the namespaces.
  int depth = 0;
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if ((c == '>' || c == ')') && depth > 0) --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      cut = i + 2;
      ++i;
    }
  }
  return std::string(name.substr(cut));
}

std::string short_type_name(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  if (status == 0 && dem) return short_type_name(std::string_view(dem.get()));
  return short_type_name(std::string_view(type.name()));
}

// typeid on a reference to a polymorphic class gives the dynamic type, so a derived exception
// keeps its own name.
Failure Failure::of(const std::exception& e) { return Failure{short_type_name(typeid(e)), e.what(), {}}; }

Failure Failure::current() {
  auto ep = std::current_exception();
  if (!ep) return Failure{"unknown", "", {}};
  try {
    // Thrown again only to be caught by type; nothing leaves this function.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return of(e);
  } catch (...) {
    // The type of a non-standard exception is still known to the runtime.
    if (const std::type_info* t = abi::__cxa_current_exception_type()) return Failure{short_type_name(*t), "", {}};
  }
  return Failure{"unknown", "", {}};
}

std::vector<std::string> capture_stack(int skip, int max_frames) {
  // Room for the skipped frames too, so that up to max_frames remain. Frame 0 is normally this
  // function, which the default skip of 1 leaves out.
  std::vector<void*> frames(static_cast<size_t>(max_frames + skip));
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::vector<std::string> out;
  if (n <= skip) return out;
  // The texts share one allocation with the pointer array, so a single free releases them all.
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames.data() + skip, n - skip), std::free);
  if (!syms) return out;
  for (int i = 0; i < n - skip; ++i) {
    std::string line = syms.get()[i];
    // "binary(mangled+0x1f) [0xaddr]": demangle the symbol when there is one.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // Needs a name between "(" and "+": "app(_ZN3foo3barEv+0x1f)" becomes "app(foo::bar()+0x1f)",
    // while "app(+0x1f)" stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                 std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace kelvora
