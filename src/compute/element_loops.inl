// Element loops over blocks of doubles, included inside an anonymous namespace of the
// includer (so each copy stays private to its file). The output is never one of the inputs,
// so the loops vectorise without overlap checks. On x86-64 they are also built for AVX2 and
// picked at load time: the same IEEE operations on four lanes instead of two (no fused
// multiply-add, which would change results). Not under the thread sanitizer, whose
// instrumented clone resolver would run at load before the sanitizer's runtime is set up.
// F is a type with a static f of one (two) doubles. Include <cstdint>, <cstddef>, <cstring>,
// <vector>.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TL_ELEMENT_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define TL_ELEMENT_LOOP
#endif

// o[i] = F::f(a[i])
template <class F>
TL_ELEMENT_LOOP void map_v(double* __restrict o, const double* __restrict a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = F::f(a[i]);
}
// o[i] = F::f(a[i], b[i]), F::f(a[i], b) and F::f(a, b[i])
template <class F>
TL_ELEMENT_LOOP void map_vv(double* __restrict o, const double* __restrict a, const double* __restrict b,
                            std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = F::f(a[i], b[i]);
}
template <class F>
TL_ELEMENT_LOOP void map_vs(double* __restrict o, const double* __restrict a, double b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = F::f(a[i], b);
}
template <class F>
TL_ELEMENT_LOOP void map_sv(double* __restrict o, double a, const double* __restrict b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = F::f(a, b[i]);
}

// Truth tests of whole blocks, four lanes at a time in the compiler's vector types (so that the
// AVX2 build uses one register for them, the default build two). A lane compare gives all
// ones or zeros; `!=` is the unordered compare, true for NaN. Loads and stores go through
// memcpy (unaligned; no vector crosses a function boundary).
using V4d = double __attribute__((vector_size(32)));
using V4i = std::int64_t __attribute__((vector_size(32)));
constexpr std::int64_t kOneBits = 0x3FF0000000000000;  // 1.0

// The number of a[i] that are not 0 (NaN counts).
TL_ELEMENT_LOOP std::size_t count_nonzero(const double* a, std::size_t n) {
  std::size_t i = 0;
  V4i acc = {0, 0, 0, 0};
  const V4d zero = {0, 0, 0, 0};
  for (; i + 4 <= n; i += 4) {
    V4d v;
    std::memcpy(&v, a + i, sizeof v);
    acc -= v != zero;
  }
  std::size_t k = static_cast<std::size_t>(acc[0] + acc[1] + acc[2] + acc[3]);
  for (; i < n; ++i) k += a[i] != 0.0 ? 1 : 0;
  return k;
}

// o[i] = 1.0 where l[i] and (kAnd) or (!kAnd) r[i] are not 0, else 0.0.
template <bool kAnd>
TL_ELEMENT_LOOP void truth_and_or(double* __restrict o, const double* __restrict lv, const double* __restrict rv,
                                  std::size_t n) {
  std::size_t i = 0;
  const V4d zero = {0, 0, 0, 0};
  for (; i + 4 <= n; i += 4) {
    V4d l, r;
    std::memcpy(&l, lv + i, sizeof l);
    std::memcpy(&r, rv + i, sizeof r);
    const V4i bits = (kAnd ? (l != zero) & (r != zero) : (l != zero) | (r != zero)) & kOneBits;
    std::memcpy(o + i, &bits, sizeof bits);
  }
  for (; i < n; ++i) {
    const bool a = lv[i] != 0.0, b = rv[i] != 0.0;
    o[i] = (kAnd ? a && b : a || b) ? 1.0 : 0.0;
  }
}

// o[i] = 1.0 where a[i] is not 0, else 0.0.
TL_ELEMENT_LOOP void truth_v(double* __restrict o, const double* __restrict a, std::size_t n) {
  std::size_t i = 0;
  const V4d zero = {0, 0, 0, 0};
  for (; i + 4 <= n; i += 4) {
    V4d v;
    std::memcpy(&v, a + i, sizeof v);
    const V4i bits = (v != zero) & kOneBits;
    std::memcpy(o + i, &bits, sizeof bits);
  }
  for (; i < n; ++i) o[i] = a[i] != 0.0 ? 1.0 : 0.0;
}

// Appends g(0), ..., g(n - 1) to out, each value constructed in place by the vector's range
// insert (the room is written once, never value-initialised first). G has a const
// operator()(std::ptrdiff_t) giving a double; Iter<G> is a random-access iterator over it.
template <template <class> class Iter, class G>
TL_ELEMENT_LOOP void append_generated(std::vector<double>& out, const G& g, std::size_t n) {
  out.insert(out.end(), Iter<G>(&g, 0), Iter<G>(&g, static_cast<std::ptrdiff_t>(n)));
}

// Asks for a[0, n) to be brought into the cache ahead of its use, one request per 64-byte line.
inline void prefetch_doubles(const double* a, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) __builtin_prefetch(a + i);
}
// The same for a[0, n) about to be written.
inline void prefetch_doubles_for_write(double* a, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) __builtin_prefetch(a + i, 1);
}

#undef TL_ELEMENT_LOOP
