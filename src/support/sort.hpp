// Stable sorting that stays well defined for any comparison, NaN included. std::sort and
// std::stable_sort require a strict weak order; `<` over doubles with NaN is not one, which
// is undefined behaviour (std::sort may read out of bounds). The merge sort here only ever
// asks less(right, left) and moves an element of the right run ahead only when that holds,
// so it is stable, always a permutation of its input, and deterministic for any comparator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tl_support::sort {

// Bottom-up merge sort of items by less; scratch is resized to items.size() and reused.
template <class T, class Less>
void stable_sort(std::span<T> items, Less less, std::vector<T>& scratch) {
  const std::size_t n = items.size();
  if (n < 2) return;
  scratch.resize(n);
  T* src = items.data();
  T* dst = scratch.data();
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(mid + width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (less(src[j], src[i]))
          dst[k++] = std::move(src[j++]);
        else
          dst[k++] = std::move(src[i++]);
      }
      while (i < mid) dst[k++] = std::move(src[i++]);
      while (j < hi) dst[k++] = std::move(src[j++]);
    }
    std::swap(src, dst);
  }
  if (src != items.data()) std::move(src, src + n, items.data());
}

template <class T, class Less>
void stable_sort(std::span<T> items, Less less) {
  std::vector<T> scratch;
  stable_sort(items, less, scratch);
}

// Ascending by `<`. Without NaN the result is sorted; NaN entries are never less than
// anything, so they stay put relative to the merges and end up in a deterministic place.
void sort_doubles(std::span<double> values);
void sort_doubles(std::span<double> values, std::vector<double>& scratch);

// The permutation that stably sorts keys ascending by `<` (same NaN rule as above):
// keys[out[0]], keys[out[1]], ... is ascending, equal keys in index order.
std::vector<std::size_t> argsort(std::span<const double> keys);
void argsort(std::span<const double> keys, std::vector<std::size_t>& out, std::vector<std::size_t>& scratch);

// Linear-interpolation quantile of ascending values at h = (n - 1) p: x[floor h] when h is
// whole, else (1 - f) x[floor h] + f x[ceil h] with f = h - floor h. NaN for an empty span
// and for p outside [0, 1] or NaN.
double quantile_sorted(std::span<const double> sorted, double p);

}  // namespace tl_support::sort
