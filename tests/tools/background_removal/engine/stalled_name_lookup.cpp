/*
 * Defines getaddrinfo for the whole process, so a name with the reserved suffix blocks on a
 * condition variable while other names pass to the next definition. A StalledLookups object turns
 * the stall on when built and lifts it when destroyed. It shares one mutex-guarded record with the
 * lookup threads, so two such objects must not overlap: the first to end would release the lookups
 * of both.
 */
#include "stalled_name_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

struct Held {
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;   // lookups that reached the stall since the last reset
  size_t inside = 0;    // lookups held right now
  bool released = true; // no fixture alive: nothing is held
};

Held& held() {
  static Held* h = new Held;  // lookup threads may outlive static destruction
  return *h;
}

bool stalls(const char* node) {
  if (!node) return false;
  constexpr std::string_view suffix = ".stall.invalid";
  const std::string_view name(node);
  // The size test comes first because a shorter name would wrap the start position and make substr
  // throw.
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (stalls(node)) {
    Held& h = held();
    std::unique_lock lk(h.mu);
    ++h.arrived;
    ++h.inside;
    h.cv.notify_all();
    h.cv.wait(lk, [&] { return h.released; });
    --h.inside;
    h.cv.notify_all();
    return EAI_NONAME;
  }
  // RTLD_NEXT skips this definition, so the call cannot recurse into itself.
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real ? real(node, service, hints, res) : EAI_SYSTEM;
}

namespace kelvora::testing {

StalledLookups::StalledLookups() {
  std::lock_guard lk(held().mu);
  held().arrived = 0;
  held().released = false;
}

StalledLookups::~StalledLookups() {
  Held& h = held();
  std::unique_lock lk(h.mu);
  h.released = true;
  h.cv.notify_all();
  h.cv.wait(lk, [&] { return h.inside == 0; });
}

bool StalledLookups::wait_for_lookups(size_t count, double timeout_seconds) const {
  Held& h = held();
  std::unique_lock lk(h.mu);
  return h.cv.wait_for(lk, std::chrono::duration<double>(timeout_seconds), [&] { return h.arrived >= count; });
}

}  // namespace kelvora::testing
