/*
 * Builds the 64-point Gauss-Legendre rule by Newton's method on P_64 and hands out one static
 * copy, whose initialisation the language makes thread-safe.
 */
#include "inference/unbinned/normalize.hpp"

#include <cmath>
#include <numbers>

namespace tl_unbinned::normalize {

namespace {

// P_64(x) and P_63(x) by the three-term recurrence.
void legendre_pair(double x, double& p64, double& p63) {
  double pm2 = 1.0, pm1 = x;
  for (int j = 2; j <= 64; ++j) {
    const double p = ((2.0 * j - 1.0) * x * pm1 - (j - 1.0) * pm2) / j;
    pm2 = pm1;
    pm1 = p;
  }
  p64 = pm1;
  p63 = pm2;
}

GaussLegendre64 compute() {
  GaussLegendre64 r{};
  for (int i = 0; i < 32; ++i) {
    // Starting guess for the root at rank i counted from the largest; i = 0 gives about 0.9993,
    // from which Newton settles on that root.
    double x = std::cos(std::numbers::pi * (i + 0.75) / 64.5);
    for (int it = 0; it < 100; ++it) {
      double p64, p63;
      legendre_pair(x, p64, p63);
      const double dp = 64.0 * (x * p64 - p63) / (x * x - 1.0);
      const double dx = p64 / dp;
      x -= dx;
      if (std::abs(dx) < 1e-15) break;
    }
    double p64, p63;
    legendre_pair(x, p64, p63);
    const double dp = 64.0 * (x * p64 - p63) / (x * x - 1.0);
    const double w = 2.0 / ((1.0 - x * x) * dp * dp);
    // P_64 is even, so each positive root also supplies its mirror; filling from both ends keeps
    // the nodes ascending.
    r.nodes[63 - i] = x;
    r.nodes[i] = -x;
    r.weights[i] = w;
    r.weights[63 - i] = w;
  }
  return r;
}

}  // namespace

const GaussLegendre64& gauss_legendre_nodes_weights() {
  static const GaussLegendre64 rule = compute();
  return rule;
}

}  // namespace tl_unbinned::normalize
