#pragma once
// Pixel loops under ThreadSanitizer. A loop over every byte of a picture,
// checked byte by byte, runs tens of times slower than the rest of the
// application in that build, and the whole-application tests spend most of
// their time there. Such a loop only touches the rows it is handed and its
// own scratch, so it is built unchecked and its caller declares the rows it
// reads and writes, once per row: a race on a picture's pixels is still
// found, at the granularity of a row. Outside ThreadSanitizer all of this is
// nothing.
#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
// On a loop (and on every function it calls that should stay inline: a
// checked function is not inlined into an unchecked one).
#define KELVORA_UNCHECKED_PIXEL_LOOP __attribute__((no_sanitize_thread))
#else
#define KELVORA_UNCHECKED_PIXEL_LOOP
#endif

namespace kelvora::race_checks {

inline void declare_read(const void* p, std::size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  if (bytes != 0) __tsan_read_range(const_cast<void*>(p), bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

inline void declare_write(void* p, std::size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  if (bytes != 0) __tsan_write_range(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace kelvora::race_checks
