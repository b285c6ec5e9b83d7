// Evaluators of expression bytecode: per row, row after row over columns (with jagged
// loads), and column-wise. All three share the per-row formulas below, so their results
// agree bit for bit.
#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "root/datasource.hpp"
#include "root/expr.hpp"

namespace tl_root::expr {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEqTol = 0x1p-52;

// ---- per-row formulas ------------------------------------------------------------------

struct FNeg {
  static double f(double x) { return -x; }
};
struct FNot {
  static double f(double x) { return static_cast<double>(x == 0.0); }
};
struct FAbs {
  static double f(double x) { return std::fabs(x); }
};
struct FSqrt {
  static double f(double x) { return std::sqrt(x); }
};
struct FLog {
  static double f(double x) { return std::log(x); }
};
struct FLog10 {
  static double f(double x) { return std::log10(x); }
};
struct FExp {
  static double f(double x) { return std::exp(x); }
};
struct FSin {
  static double f(double x) { return std::sin(x); }
};
struct FCos {
  static double f(double x) { return std::cos(x); }
};

struct FAdd {
  static double f(double a, double b) { return a + b; }
};
struct FSub {
  static double f(double a, double b) { return a - b; }
};
struct FMul {
  static double f(double a, double b) { return a * b; }
};
struct FDiv {
  static double f(double a, double b) { return a / b; }
};
struct FEq {
  static double f(double a, double b) { return static_cast<double>(std::fabs(a - b) < kEqTol); }
};
struct FNe {
  static double f(double a, double b) { return static_cast<double>(std::fabs(a - b) >= kEqTol); }
};
struct FLt {
  static double f(double a, double b) { return static_cast<double>(a < b); }
};
struct FLe {
  static double f(double a, double b) { return static_cast<double>(a <= b); }
};
struct FGt {
  static double f(double a, double b) { return static_cast<double>(a > b); }
};
struct FGe {
  static double f(double a, double b) { return static_cast<double>(a >= b); }
};
struct FPow {
  static double f(double a, double b) { return std::pow(a, b); }
};
struct FAtan2 {
  static double f(double a, double b) { return std::atan2(a, b); }
};
// minNum/maxNum: a single NaN operand is ignored, and -0.0 orders below +0.0.
struct FMin {
  static double f(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    if (a < b) return a;
    if (b < a) return b;
    return std::signbit(a) ? a : b;
  }
};
struct FMax {
  static double f(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    if (a > b) return a;
    if (b > a) return b;
    return std::signbit(a) ? b : a;
  }
};

inline bool truthy(double x) { return x != 0.0; }

// Which NaN an operation returns (its sign and payload) depends on the operand order the
// compiler picks for commutative operations, and no operation of the language can tell NaNs
// apart: every evaluator returns the one quiet NaN, so that their results agree bit for bit.
inline double canonical(double x) { return x != x ? kNaN : x; }

// Per-row semantics of the opcodes without operands of their own: false for opcodes with
// control flow or loads, handled by the callers.
inline bool step_pure(Op op, std::vector<double>& st) {
  auto pop = [&] {
    if (st.empty()) return kNaN;
    const double v = st.back();
    st.pop_back();
    return v;
  };
  auto un = [&](double (*f)(double)) { st.push_back(f(pop())); };
  auto bin = [&](double (*f)(double, double)) {
    const double b = pop();
    const double a = pop();
    st.push_back(f(a, b));
  };
  switch (op) {
    case Op::Neg:
      un(&FNeg::f);
      return true;
    case Op::Not:
      un(&FNot::f);
      return true;
    case Op::Add:
      bin(&FAdd::f);
      return true;
    case Op::Sub:
      bin(&FSub::f);
      return true;
    case Op::Mul:
      bin(&FMul::f);
      return true;
    case Op::Div:
      bin(&FDiv::f);
      return true;
    case Op::Eq:
      bin(&FEq::f);
      return true;
    case Op::Ne:
      bin(&FNe::f);
      return true;
    case Op::Lt:
      bin(&FLt::f);
      return true;
    case Op::Le:
      bin(&FLe::f);
      return true;
    case Op::Gt:
      bin(&FGt::f);
      return true;
    case Op::Ge:
      bin(&FGe::f);
      return true;
    case Op::Abs:
      un(&FAbs::f);
      return true;
    case Op::Sqrt:
      un(&FSqrt::f);
      return true;
    case Op::Log:
      un(&FLog::f);
      return true;
    case Op::Log10:
      un(&FLog10::f);
      return true;
    case Op::Exp:
      un(&FExp::f);
      return true;
    case Op::Sin:
      un(&FSin::f);
      return true;
    case Op::Cos:
      un(&FCos::f);
      return true;
    case Op::Pow:
      bin(&FPow::f);
      return true;
    case Op::Atan2:
      bin(&FAtan2::f);
      return true;
    case Op::Min:
      bin(&FMin::f);
      return true;
    case Op::Max:
      bin(&FMax::f);
      return true;
    case Op::Select: {
      const double e = pop();
      const double t = pop();
      const double c = pop();
      st.push_back(truthy(c) ? t : e);
      return true;
    }
    default:
      return false;
  }
}

// The per-row interpreter. `load(i)` gives the row's value of scalar column i, `dyn(j, x)`
// the element x of jagged column j, and `sub(first, n)` the value of an And/Or operand.
template <class Load, class Dyn, class Sub>
double run_row(std::span<const Instr> code, std::vector<double>& st, Load&& load, Dyn&& dyn, Sub&& sub) {
  st.clear();
  std::size_t pc = 0;
  const std::size_t len = code.size();
  while (pc < len) {
    const Instr in = code[pc];
    switch (in.op) {
      case Op::Const:
        st.push_back(in.value());
        ++pc;
        continue;
      case Op::Load:
        st.push_back(load(in.arg));
        ++pc;
        continue;
      case Op::And:
      case Op::Or: {
        const std::size_t n = std::min<std::uint64_t>(in.arg, len - pc - 1);
        const bool have = !st.empty();
        const double x = have ? st.back() : 0.0;
        if (have) st.pop_back();
        const bool is_and = in.op == Op::And;
        double r;
        if (is_and) {
          r = (have && x == 0.0) ? 0.0 : (truthy(sub(pc + 1, n)) ? 1.0 : 0.0);
        } else {
          r = (have && x == 0.0) ? (truthy(sub(pc + 1, n)) ? 1.0 : 0.0) : 1.0;
        }
        st.push_back(r);
        pc += 1 + n;
        continue;
      }
      case Op::DynLoad: {
        double x = kNaN;
        if (!st.empty()) {
          x = st.back();
          st.pop_back();
        }
        st.push_back(dyn(in.arg, x));
        ++pc;
        continue;
      }
      case Op::JumpIfFalse:
        if (!st.empty()) {
          const double x = st.back();
          st.pop_back();
          if (x == 0.0) {
            pc = static_cast<std::size_t>(std::min<std::uint64_t>(in.arg, len));
            continue;
          }
        }
        ++pc;
        continue;
      case Op::Jump:
        pc = static_cast<std::size_t>(std::min<std::uint64_t>(in.arg, len));
        continue;
      default:
        step_pure(in.op, st);
        ++pc;
        continue;
    }
  }
  return st.empty() ? kNaN : st.back();
}

}  // namespace

double eval_bytecode_row(std::span<const Instr> code, std::span<const double> row) {
  std::vector<double> st;
  st.reserve(16);
  return canonical(run_row(
      code, st, [&](std::uint64_t i) { return i < row.size() ? row[i] : kNaN; },
      [](std::uint64_t, double) { return kNaN; },
      [&](std::size_t first, std::size_t n) { return eval_bytecode_row(code.subspan(first, n), row); }));
}

std::vector<double> eval_bytecode_bulk_rowwise(std::span<const Instr> code,
                                               std::span<const std::span<const double>> columns,
                                               std::span<const JaggedCol* const> jagged) {
  std::size_t n_rows = 0;
  if (!columns.empty()) {
    n_rows = columns[0].size();
  } else if (!jagged.empty() && jagged[0] && !jagged[0]->offsets.empty()) {
    // Without a scalar column the rows are those of the first jagged column.
    n_rows = jagged[0]->offsets.size() - 1;
  }
  if (n_rows == 0) return {};
  if (code.empty()) return std::vector<double>(n_rows, kNaN);
  std::vector<double> out;
  out.reserve(n_rows);
  std::vector<double> st;
  st.reserve(16);
  std::vector<double> tmp_row;
  for (std::size_t r = 0; r < n_rows; ++r) {
    auto load = [&](std::uint64_t i) { return (i < columns.size() && r < columns[i].size()) ? columns[i][r] : kNaN; };
    auto dyn = [&](std::uint64_t j, double x) -> double {
      if (j >= jagged.size() || jagged[j] == nullptr) return kNaN;
      if (std::isnan(x) || std::isinf(x) || x < 0.0) return 0.0;
      const JaggedCol& col = *jagged[j];
      if (r + 1 >= col.offsets.size()) return 0.0;
      const std::uint64_t k = x >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(x);
      const std::uint64_t start = col.offsets[r];
      const std::uint64_t end = std::min<std::uint64_t>(col.offsets[r + 1], col.values.size());
      const std::uint64_t count = end > start ? end - start : 0;
      return k < count ? col.values[start + k] : 0.0;
    };
    auto sub = [&](std::size_t first, std::size_t n) {
      tmp_row.clear();
      for (const auto& c : columns) tmp_row.push_back(r < c.size() ? c[r] : kNaN);
      return eval_bytecode_row(code.subspan(first, n), tmp_row);
    };
    out.push_back(canonical(run_row(code, st, load, dyn, sub)));
  }
  return out;
}

// ---- column-wise evaluation -------------------------------------------------------------

namespace {

// Rows are evaluated in blocks whose temporaries stay in the first-level cache (4 KiB per
// register), so that only the inputs and the result travel to memory; every row's value
// depends on that row alone, so the blocks change nothing in the result.
constexpr std::size_t kBlockRows = 512;

using Columns = std::span<const std::span<const double>>;

// An operand inside one block: the same value in every row, a view of an input column (never
// copied), or a block-sized register owned by the evaluator.
struct BulkValue {
  // Written: the rows are already in the result.
  enum class Kind : std::uint8_t { Scalar, Column, Buffer, Written } kind = Kind::Scalar;
  double scalar = kNaN;
  const double* data = nullptr;  // Column: the view; Buffer: the register's storage
  std::uint32_t reg = 0;         // Buffer: the register
};

// Block loops (map_v, map_vv, ..., count_nonzero, truth_and_or, truth_v).
#include "compute/element_loops.inl"

// The rows a generator g gives (g(i) the value of row i) as a random-access range, for the
// vector's range insert to construct each value in place: the result's room is written once,
// never value-initialised first.
template <class G>
class RowIter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = double;

  RowIter(const G* g, std::ptrdiff_t i) : g_(g), i_(i) {}
  double operator*() const { return (*g_)(i_); }
  double operator[](std::ptrdiff_t k) const { return (*g_)(i_ + k); }
  RowIter& operator++() {
    ++i_;
    return *this;
  }
  RowIter operator++(int) {
    RowIter t = *this;
    ++i_;
    return t;
  }
  RowIter& operator--() {
    --i_;
    return *this;
  }
  RowIter operator--(int) {
    RowIter t = *this;
    --i_;
    return t;
  }
  RowIter& operator+=(std::ptrdiff_t k) {
    i_ += k;
    return *this;
  }
  RowIter& operator-=(std::ptrdiff_t k) {
    i_ -= k;
    return *this;
  }
  friend RowIter operator+(RowIter a, std::ptrdiff_t k) { return a += k; }
  friend RowIter operator+(std::ptrdiff_t k, RowIter a) { return a += k; }
  friend RowIter operator-(RowIter a, std::ptrdiff_t k) { return a -= k; }
  friend std::ptrdiff_t operator-(const RowIter& a, const RowIter& b) { return a.i_ - b.i_; }
  friend bool operator==(const RowIter& a, const RowIter& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const RowIter& a, const RowIter& b) { return a.i_ <=> b.i_; }

 private:
  const G* g_;
  std::ptrdiff_t i_;
};

template <class G>
void append_rows(std::vector<double>& out, const G& g, std::size_t n) {
  append_generated<RowIter>(out, g, n);
}

// Generators of result rows: the last instruction's formula, canonicalised where it can give
// a NaN (truth values are 0 or 1).
struct GenCopy {
  const double* a;
  double operator()(std::ptrdiff_t i) const { return canonical(a[i]); }
};
template <class F>
struct GenV {
  const double* a;
  double operator()(std::ptrdiff_t i) const { return canonical(F::f(a[i])); }
};
template <class F>
struct GenVV {
  const double* a;
  const double* b;
  double operator()(std::ptrdiff_t i) const { return canonical(F::f(a[i], b[i])); }
};
template <class F>
struct GenVS {
  const double* a;
  double b;
  double operator()(std::ptrdiff_t i) const { return canonical(F::f(a[i], b)); }
};
template <class F>
struct GenSV {
  double a;
  const double* b;
  double operator()(std::ptrdiff_t i) const { return canonical(F::f(a, b[i])); }
};
struct GenSelect {
  const double *c, *t, *e;
  std::size_t sc, st, se;
  double operator()(std::ptrdiff_t ii) const {
    const auto i = static_cast<std::size_t>(ii);
    return canonical(truthy(c[i * sc]) ? t[i * st] : e[i * se]);
  }
};
struct GenTruth {
  const double* a;
  double operator()(std::ptrdiff_t i) const { return a[i] != 0.0 ? 1.0 : 0.0; }
};
template <bool kAnd>
struct GenAndOr {
  const double* l;
  const double* r;
  double operator()(std::ptrdiff_t i) const {
    const bool a = l[i] != 0.0, b = r[i] != 0.0;
    return (kAnd ? a && b : a || b) ? 1.0 : 0.0;
  }
};
template <bool kAnd>
struct GenAndOrS {
  const double* l;
  bool b;
  double operator()(std::ptrdiff_t i) const {
    const bool a = l[i] != 0.0;
    return (kAnd ? a && b : a || b) ? 1.0 : 0.0;
  }
};

// The column-wise evaluator of one call. Registers, row lists and gathered columns are made
// while the first blocks run and reused by all later ones, so that a block allocates nothing.
// The last instruction of the code writes its rows straight into the result.
class Vectorized {
 public:
  // `residue`: the offset of every register within its page (see eval_bytecode_bulk_vectorized).
  Vectorized(std::span<const Instr> code, Columns cols, std::size_t residue)
      : code_(code),
        cols_(cols),
        top_cols_(cols.size()),
        ahead_(cols.size()),
        residue_(residue),
        stack_(code.size() + 1) {}

  // Appends the values of rows [lo, lo + n) to out (n at most kBlockRows).
  void block(std::size_t lo, std::size_t n, std::vector<double>& out) {
    pads_.clear();
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      const auto col = cols_[c];
      if (col.size() >= lo + n) {
        top_cols_[c] = col.data() + lo;
        ahead_[c] = col.size() >= lo + 2 * n ? n : 0;
        continue;
      }
      // A column shorter than the rows: what it lacks reads as NaN.
      const std::uint32_t r = take();
      double* p = reg(r);
      const std::size_t have = col.size() > lo ? col.size() - lo : 0;
      std::copy_n(col.data() + (have ? lo : 0), have, p);
      std::fill(p + have, p + n, kNaN);
      top_cols_[c] = p;
      ahead_[c] = 0;
      pads_.push_back(r);
    }
    const BulkValue v = run(code_, top_cols_.data(), top_cols_.size(), n, 0, &out);
    if (v.kind == BulkValue::Kind::Scalar) {
      out.insert(out.end(), n, canonical(v.scalar));
    } else if (v.kind != BulkValue::Kind::Written) {
      append_rows(out, GenCopy{v.data}, n);
    }
    release(v);
    for (const std::uint32_t r : pads_) free_.push_back(r);
  }

 private:
  // Rows and gathered columns of the right operand of an And/Or at one nesting level.
  struct Level {
    std::vector<std::uint32_t> rows;
    std::vector<const double*> cols;
    std::vector<std::uint32_t> gathered;
  };

  static constexpr std::size_t kPage = 4096;

  static BulkValue scalar(double v) { return {BulkValue::Kind::Scalar, v, nullptr, 0}; }
  static BulkValue written() { return {BulkValue::Kind::Written, 0.0, nullptr, 0}; }
  BulkValue buffer(std::uint32_t r) const { return {BulkValue::Kind::Buffer, 0.0, regs_[r], r}; }

  double* reg(std::uint32_t r) const { return regs_[r]; }

  std::uint32_t take() {
    if (!free_.empty()) {
      const std::uint32_t r = free_.back();
      free_.pop_back();
      return r;
    }
    // A block's room past the first address with the wanted offset in its page.
    store_.push_back(std::make_unique_for_overwrite<double[]>(kBlockRows + kPage / sizeof(double)));
    const auto addr = reinterpret_cast<std::uintptr_t>(store_.back().get());
    const std::size_t skip = (residue_ + kPage - addr % kPage) % kPage;
    regs_.push_back(store_.back().get() + skip / sizeof(double));
    return static_cast<std::uint32_t>(regs_.size() - 1);
  }

  // The next block's rows of input column c are asked for at the block's first load of it:
  // between its reads of the inputs a block runs through its instructions in the cache, a gap
  // the hardware prefetcher does not bridge; asked for column by column, the requests spread
  // over the block instead of queueing all at its start.
  void ask_ahead(std::size_t c) {
    if (ahead_[c] == 0) return;
    prefetch_doubles(top_cols_[c] + ahead_[c], ahead_[c]);
    ahead_[c] = 0;
  }

  void release(const BulkValue& v) {
    if (v.kind == BulkValue::Kind::Buffer) free_.push_back(v.reg);
  }

  Level& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // Runs code over n rows of the given columns on the part of the stack above its current
  // top, and returns the value left on top (NaN when none). With `sink`, the instruction that
  // ends the code appends its rows to it where it can, and leaves Written.
  BulkValue run(std::span<const Instr> code, const double* const* cols, std::size_t ncols, std::size_t n,
                std::size_t depth, std::vector<double>* sink = nullptr) {
    // Every instruction leaves at most one value more, so the stack never outgrows the code.
    const std::size_t base = top_;
    auto pop = [&]() -> BulkValue { return top_ == base ? scalar(kNaN) : stack_[--top_]; };
    auto push = [&](const BulkValue& v) { stack_[top_++] = v; };
    std::size_t pc = 0;
    const std::size_t len = code.size();
    while (pc < len) {
      const Instr in = code[pc];
      std::vector<double>* const to = pc + 1 == len ? sink : nullptr;
      switch (in.op) {
        case Op::Const:
          push(scalar(in.value()));
          break;
        case Op::Load:
          if (in.arg < ncols && cols[in.arg] != nullptr) {
            if (cols == top_cols_.data()) ask_ahead(in.arg);
            push({BulkValue::Kind::Column, 0.0, cols[in.arg], 0});
          } else {
            push(scalar(kNaN));
          }
          break;
        case Op::Neg:
          push(unary<FNeg>(pop(), n, to));
          break;
        case Op::Not:
          push(unary<FNot>(pop(), n, to));
          break;
        case Op::Abs:
          push(unary<FAbs>(pop(), n, to));
          break;
        case Op::Sqrt:
          push(unary<FSqrt>(pop(), n, to));
          break;
        case Op::Log:
          push(unary<FLog>(pop(), n, to));
          break;
        case Op::Log10:
          push(unary<FLog10>(pop(), n, to));
          break;
        case Op::Exp:
          push(unary<FExp>(pop(), n, to));
          break;
        case Op::Sin:
          push(unary<FSin>(pop(), n, to));
          break;
        case Op::Cos:
          push(unary<FCos>(pop(), n, to));
          break;
#define TL_BINARY(OP, F)          \
  case Op::OP: {                  \
    const BulkValue b = pop();    \
    const BulkValue a = pop();    \
    push(binary<F>(a, b, n, to)); \
    break;                        \
  }
          TL_BINARY(Add, FAdd)
          TL_BINARY(Sub, FSub)
          TL_BINARY(Mul, FMul)
          TL_BINARY(Div, FDiv)
          TL_BINARY(Eq, FEq)
          TL_BINARY(Ne, FNe)
          TL_BINARY(Lt, FLt)
          TL_BINARY(Le, FLe)
          TL_BINARY(Gt, FGt)
          TL_BINARY(Ge, FGe)
          TL_BINARY(Pow, FPow)
          TL_BINARY(Atan2, FAtan2)
          TL_BINARY(Min, FMin)
          TL_BINARY(Max, FMax)
#undef TL_BINARY
        case Op::Select: {
          const BulkValue e = pop();
          const BulkValue t = pop();
          const BulkValue c = pop();
          push(select(c, t, e, n, to));
          break;
        }
        case Op::And:
        case Op::Or: {
          const std::size_t k = std::min<std::uint64_t>(in.arg, len - pc - 1);
          const BulkValue l = pop();
          // The operand runs to the end of the code: this instruction ends it.
          push(short_circuit(in.op == Op::And, l, code.subspan(pc + 1, k), cols, ncols, n, depth,
                             pc + 1 + k == len ? sink : nullptr));
          pc += 1 + k;
          continue;
        }
        // Never in the code this evaluator is given; answered without reading anything.
        case Op::DynLoad:
          release(pop());
          push(scalar(kNaN));
          break;
        case Op::JumpIfFalse:
          release(pop());
          break;
        case Op::Jump:
          break;
      }
      ++pc;
    }
    const BulkValue top = top_ > base ? stack_[--top_] : scalar(kNaN);
    while (top_ > base) release(stack_[--top_]);
    return top;
  }

  template <class F>
  BulkValue unary(const BulkValue& x, std::size_t n, std::vector<double>* to) {
    if (x.kind == BulkValue::Kind::Scalar) return scalar(F::f(x.scalar));
    if (to != nullptr) {
      append_rows(*to, GenV<F>{x.data}, n);
      release(x);
      return written();
    }
    const std::uint32_t r = take();
    map_v<F>(reg(r), x.data, n);
    release(x);
    return buffer(r);
  }

  template <class F>
  BulkValue binary(const BulkValue& a, const BulkValue& b, std::size_t n, std::vector<double>* to) {
    using K = BulkValue::Kind;
    if (a.kind == K::Scalar && b.kind == K::Scalar) return scalar(F::f(a.scalar, b.scalar));
    if (to != nullptr) {
      if (a.kind == K::Scalar) {
        append_rows(*to, GenSV<F>{a.scalar, b.data}, n);
      } else if (b.kind == K::Scalar) {
        append_rows(*to, GenVS<F>{a.data, b.scalar}, n);
      } else {
        append_rows(*to, GenVV<F>{a.data, b.data}, n);
      }
      release(a);
      release(b);
      return written();
    }
    const std::uint32_t r = take();
    if (a.kind == K::Scalar) {
      map_sv<F>(reg(r), a.scalar, b.data, n);
    } else if (b.kind == K::Scalar) {
      map_vs<F>(reg(r), a.data, b.scalar, n);
    } else {
      map_vv<F>(reg(r), a.data, b.data, n);
    }
    release(a);
    release(b);
    return buffer(r);
  }

  BulkValue select(const BulkValue& c, const BulkValue& t, const BulkValue& e, std::size_t n, std::vector<double>* to) {
    using K = BulkValue::Kind;
    if (c.kind == K::Scalar && t.kind == K::Scalar && e.kind == K::Scalar) {
      return scalar(truthy(c.scalar) ? t.scalar : e.scalar);
    }
    // A scalar operand reads as a column of stride 0.
    auto at = [](const BulkValue& v) { return v.kind == K::Scalar ? &v.scalar : v.data; };
    auto step = [](const BulkValue& v) -> std::size_t { return v.kind == K::Scalar ? 0 : 1; };
    const double *pc = at(c), *pt = at(t), *pe = at(e);
    const std::size_t sc = step(c), st = step(t), se = step(e);
    BulkValue out = written();
    if (to != nullptr) {
      append_rows(*to, GenSelect{pc, pt, pe, sc, st, se}, n);
    } else {
      const std::uint32_t r = take();
      double* o = reg(r);
      for (std::size_t i = 0; i < n; ++i) o[i] = truthy(pc[i * sc]) ? pt[i * st] : pe[i * se];
      out = buffer(r);
    }
    release(c);
    release(t);
    release(e);
    return out;
  }

  // The right operand's value on all n rows as 1.0/0.0.
  BulkValue truth_of(const BulkValue& v, std::size_t n, std::vector<double>* to) {
    if (v.kind == BulkValue::Kind::Scalar) return scalar(static_cast<double>(truthy(v.scalar)));
    if (to != nullptr) {
      append_rows(*to, GenTruth{v.data}, n);
      release(v);
      return written();
    }
    const std::uint32_t r = take();
    truth_v(reg(r), v.data, n);
    release(v);
    return buffer(r);
  }

  BulkValue short_circuit(bool is_and, const BulkValue& l, std::span<const Instr> rcode, const double* const* cols,
                          std::size_t ncols, std::size_t n, std::size_t depth, std::vector<double>* to) {
    const double other = is_and ? 0.0 : 1.0;
    // And needs its right operand where the left one is true; Or where it is false.
    if (l.kind == BulkValue::Kind::Scalar) {
      const bool decided = is_and ? l.scalar == 0.0 : l.scalar != 0.0;
      if (decided) return scalar(other);
      return truth_of(run(rcode, cols, ncols, n, depth + 1), n, to);
    }
    const double* lv = l.data;
    const std::size_t nonzero = count_nonzero(lv, n);
    const std::size_t needed = is_and ? nonzero : n - nonzero;
    if (needed == 0) {
      release(l);
      return scalar(other);
    }
    if (needed * 4 >= n) {
      // Most rows need it: the operand is evaluated on the whole block, which costs less than
      // gathering. Evaluation is pure, so the rows that do not need it change nothing.
      const BulkValue v = run(rcode, cols, ncols, n, depth + 1);
      BulkValue out = written();
      if (to != nullptr) {
        if (v.kind == BulkValue::Kind::Scalar) {
          const bool b = truthy(v.scalar);
          if (is_and) {
            append_rows(*to, GenAndOrS<true>{lv, b}, n);
          } else {
            append_rows(*to, GenAndOrS<false>{lv, b}, n);
          }
        } else if (is_and) {
          append_rows(*to, GenAndOr<true>{lv, v.data}, n);
        } else {
          append_rows(*to, GenAndOr<false>{lv, v.data}, n);
        }
      } else {
        const std::uint32_t r = take();
        double* o = reg(r);
        if (v.kind == BulkValue::Kind::Scalar) {
          const bool b = truthy(v.scalar);
          for (std::size_t i = 0; i < n; ++i) {
            const bool a = lv[i] != 0.0;
            o[i] = static_cast<double>(is_and ? (a && b) : (a || b));
          }
        } else if (is_and) {
          truth_and_or<true>(o, lv, v.data, n);
        } else {
          truth_and_or<false>(o, lv, v.data, n);
        }
        out = buffer(r);
      }
      release(v);
      release(l);
      return out;
    }
    Level& lev = level(depth);
    lev.rows.resize(kBlockRows);
    for (std::size_t i = 0, k = 0; i < n && k < needed; ++i) {
      lev.rows[k] = static_cast<std::uint32_t>(i);
      k += static_cast<std::size_t>((lv[i] != 0.0) == is_and);
    }
    release(l);
    // Only the columns the operand loads are gathered.
    lev.cols.assign(ncols, nullptr);
    lev.gathered.clear();
    for (const Instr& in : rcode) {
      if (in.op != Op::Load || in.arg >= ncols || lev.cols[in.arg] != nullptr || cols[in.arg] == nullptr) continue;
      const std::uint32_t g = take();
      double* p = reg(g);
      const double* src = cols[in.arg];
      for (std::size_t k = 0; k < needed; ++k) p[k] = src[lev.rows[k]];
      lev.cols[in.arg] = p;
      lev.gathered.push_back(g);
    }
    const BulkValue v = run(rcode, lev.cols.data(), ncols, needed, depth + 1);
    const std::uint32_t r = take();
    double* o = reg(r);
    std::fill(o, o + n, other);
    if (v.kind == BulkValue::Kind::Scalar) {
      const double b = static_cast<double>(truthy(v.scalar));
      for (std::size_t k = 0; k < needed; ++k) o[lev.rows[k]] = b;
    } else {
      for (std::size_t k = 0; k < needed; ++k) o[lev.rows[k]] = static_cast<double>(v.data[k] != 0.0);
    }
    // The value may be a view of a gathered column: those go back only now.
    release(v);
    for (const std::uint32_t g : lev.gathered) free_.push_back(g);
    return buffer(r);
  }

  std::span<const Instr> code_;
  Columns cols_;
  std::vector<const double*> top_cols_;
  std::vector<std::size_t> ahead_;  // rows to ask for past each input's block, 0 when none
  std::size_t residue_;
  std::vector<std::uint32_t> pads_;
  std::vector<BulkValue> stack_;
  std::size_t top_ = 0;
  std::vector<std::unique_ptr<double[]>> store_;
  std::vector<double*> regs_;
  std::vector<std::uint32_t> free_;
  std::deque<Level> levels_;
};

}  // namespace

std::vector<double> eval_bytecode_bulk_vectorized(std::span<const Instr> code,
                                                  std::span<const std::span<const double>> columns) {
  if (columns.empty() || columns[0].empty()) return {};
  const std::size_t n = columns[0].size();
  // Blocks are appended to reserved room, so that the result is not zero-filled as a whole
  // before it is written.
  std::vector<double> out;
  out.reserve(n);
  datasource::advise_huge_pages(out.data(), n * sizeof(double));
  // A load whose address lies a little above that of a pending store, counted within the page,
  // waits as if the two met until the full addresses are compared. Loops store to registers
  // while loading inputs, and to the result while loading registers; inputs mostly share the
  // result's offset in the page, so registers sit half a page from it (on whole cache lines).
  constexpr std::size_t kPage = 4096;
  const std::size_t at = reinterpret_cast<std::uintptr_t>(out.data()) % kPage;
  Vectorized ev(code, columns, ((at + kPage / 2 + 63) & ~std::size_t{63}) % kPage);
  for (std::size_t lo = 0; lo < n; lo += kBlockRows) ev.block(lo, std::min(kBlockRows, n - lo), out);
  return out;
}

namespace {

bool has_dynamic_op(const std::vector<Instr>& code) {
  return std::any_of(code.begin(), code.end(), [](const Instr& in) {
    return in.op == Op::DynLoad || in.op == Op::JumpIfFalse || in.op == Op::Jump;
  });
}

}  // namespace

std::vector<double> CompiledExpr::eval_bulk(std::span<const std::span<const double>> columns) const {
  if (columns.empty()) return {eval_bytecode_row(bytecode_, {})};
  if (has_dynamic_op(bytecode_)) return eval_bytecode_bulk_rowwise(bytecode_, columns, {});
  return eval_bytecode_bulk_vectorized(bytecode_, columns);
}

std::vector<double> CompiledExpr::eval_bulk_with_jagged(std::span<const std::span<const double>> columns,
                                                        std::span<const JaggedCol* const> jagged) const {
  if (columns.empty() && jagged.empty()) return {eval_bytecode_row(bytecode_, {})};
  if (has_dynamic_op(bytecode_)) return eval_bytecode_bulk_rowwise(bytecode_, columns, jagged);
  if (columns.empty()) return {eval_bytecode_row(bytecode_, {})};
  return eval_bytecode_bulk_vectorized(bytecode_, columns);
}

}  // namespace tl_root::expr
