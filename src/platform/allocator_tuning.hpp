#pragma once
// Heap settings for a program that keeps allocating and freeing
// screen-sized pictures.

namespace kelvora::platform {

// Keeps picture-sized blocks (up to 32 MiB, the most glibc allows) on the heap and lets up to
// 128 MiB of freed memory stay there. glibc otherwise maps each large block
// afresh and the first touch of every page faults, which cost a 1200×800
// preview more time than drawing it. The memory monitor's clean-up still
// trims the heap when memory runs high. Call before any thread starts;
// false when the C library has no such settings.
bool tune_allocator_for_images();

}  // namespace kelvora::platform
