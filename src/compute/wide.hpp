// Kernels over arrays of doubles for the dense inner loops of the optimizer and of objectives:
// compiled for AVX-512, AVX2 and the x86-64 baseline and chosen at load, with values that do
// not depend on which one runs. Element-wise results equal the scalar formula (no product is
// fused with a sum). Sums of products keep sixteen partial sums (index mod 16) over the full
// blocks of sixteen, then one of eight more, fold them in one fixed order and add the
// remaining terms in index order.
//
// Pointers may alias only where a kernel says so; n may be 0. No allocation.
#pragma once

#include <cstddef>
#include <utility>

namespace tl_compute::wide {

// Sum of a[i] * b[i].
double dot(const double* a, const double* b, std::size_t n) noexcept;

// y[i] += a * x[i], then the sum of y[i] * s[i] (the new y): one pass of the two-loop
// recursion. s may be y or x.
double axpy_dot(double* y, double a, const double* x, const double* s, std::size_t n) noexcept;

// y[i] += a * x[i].
void axpy(double* y, double a, const double* x, std::size_t n) noexcept;

// out[i] = x[i] + a * y[i]; out may be x or y.
void add_scaled(double* out, const double* x, double a, const double* y, std::size_t n) noexcept;

// v[i] *= a.
void scale(double* v, double a, std::size_t n) noexcept;

// s = x1 - x0 and y = g1 - g0, element by element; returns (sum of s*y, sum of y*y), with the
// partial sums of dot. s and y may be null (only the sums are wanted).
std::pair<double, double> differences(double* s, double* y, const double* x1, const double* x0, const double* g1,
                                      const double* g0, std::size_t n) noexcept;

// out[i] = x[i] held in [lo[i], hi[i]]: lo[i] when x[i] < lo[i], else hi[i] when above it;
// NaN stays NaN. out may be x.
void clamp(double* out, const double* x, const double* lo, const double* hi, std::size_t n) noexcept;

// out[i] = s[i] * y[i], then held in [lo[i], hi[i]] as by clamp. out may be y.
void scale_clamp(double* out, const double* s, const double* y, const double* lo, const double* hi,
                 std::size_t n) noexcept;

// g[i] = 0 where x[i] is within 1e-12 of lo[i] and g[i] > 0, or within 1e-12 of hi[i] and
// g[i] < 0: the gradient projected on the box at a point in it.
void project_gradient(double* g, const double* x, const double* lo, const double* hi, std::size_t n) noexcept;

// out[r] = init[r] + sum over j < cols, in order, of a[r + j * ld] * (c * x[j]), for r < rows.
// Each column of a is read in whole blocks of eight: ld must be at least rows rounded up to a
// multiple of 8, and those rows readable. init may be out, or null for zeros.
void accumulate_columns(double* out, const double* init, const double* a, std::size_t ld, std::size_t rows,
                        std::size_t cols, const double* x, double c) noexcept;

}  // namespace tl_compute::wide
