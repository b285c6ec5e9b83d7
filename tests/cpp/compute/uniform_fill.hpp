#pragma once

#include <cstddef>
#include <random>
#include <vector>

// n draws uniform on [0.5, 2): positive yields and factors for comparing kernels.
inline std::vector<double> uniform_fill(std::mt19937_64& gen, std::size_t n) {
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}
