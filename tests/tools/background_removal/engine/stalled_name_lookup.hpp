#pragma once
// A name lookup that hangs, without leaving the machine: this test program's
// own getaddrinfo (it takes the place of the C library's for every caller in
// the process, the HTTP library's lookup thread included) holds any name
// ending in ".stall.invalid" until release_stalled_lookups() and answers
// every other name as the C library does.
//
//   StalledLookups held;                       // counts from zero, releases at its end
//   ... start a request to "https://model.stall.invalid/m" ...
//   held.wait_for_lookups(1);                  // the lookup is hanging now
#include <cstddef>

namespace kelvora::testing {

class StalledLookups {
 public:
  StalledLookups();
  ~StalledLookups();  // releases every held lookup and waits until they have returned
  StalledLookups(const StalledLookups&) = delete;
  StalledLookups& operator=(const StalledLookups&) = delete;

  // Waits (real time, at most `timeout_seconds`) until `count` lookups are held.
  bool wait_for_lookups(size_t count, double timeout_seconds = 60.0) const;
};

}  // namespace kelvora::testing
