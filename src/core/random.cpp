/*
 * Both generators are built per thread with the default seed, so threads that never seed them draw
 * identical sequences.
 */
#include "core/random.hpp"

namespace kelvora {

namespace {
thread_local Random t_array_random;
thread_local Random t_standard_random;
}  // namespace

Random& thread_array_random() { return t_array_random; }
Random& thread_standard_random() { return t_standard_random; }

void seed_thread_random(uint32_t seed) {
  t_array_random.seed(seed);
  t_standard_random.seed(seed);
}

}  // namespace kelvora
