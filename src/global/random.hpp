#pragma once
#include <cstdint>
#include <random>

namespace global {

// The process's pseudo-random source, seeded from the clock at start; start-up only.
std::mt19937_64& RandomSource();
void SeedRandom(std::uint64_t seed);

}  // namespace global
