/*
 * Keeps one shared Mersenne Twister, default-seeded until SeedRandom reseeds it.
 */
#include "global/random.hpp"

namespace global {

std::mt19937_64& RandomSource() {
  static std::mt19937_64 source;
  return source;
}

void SeedRandom(std::uint64_t seed) { RandomSource().seed(seed); }

}  // namespace global
