// Quadrature shared by the densities without a closed-form normaliser.
#pragma once

#include <array>

namespace tl_unbinned::normalize {

struct GaussLegendre64 {
  std::array<double, 64> nodes;    // ascending on [-1, 1]
  std::array<double, 64> weights;  // symmetric, summing to 2
};

// The 64-point Gauss-Legendre rule, computed once (its values never change).
const GaussLegendre64& gauss_legendre_nodes_weights();

}  // namespace tl_unbinned::normalize
