#pragma once
// Test signals shared by the audio tests.

#include <cstddef>
#include <random>
#include <vector>

namespace qbtest {

// Two channels of n samples of uniform noise in [-0.5, 0.5), the same for
// the same seed.
inline std::vector<std::vector<double>> StereoNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<std::vector<double>> x(2, std::vector<double>(n));
  for (auto& ch : x)
    for (double& v : ch) v = u(rng);
  return x;
}

}  // namespace qbtest
