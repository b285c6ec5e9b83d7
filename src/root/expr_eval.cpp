// Evaluators of expression bytecode: per row, row after row over columns (with jagged
// loads), and column-wise. All three share the per-row formulas below, so their results
// agree bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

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

// Rows are evaluated in blocks whose temporaries stay in the first-level cache, so that only
// the result column travels to memory; every row's value depends on that row alone, so the
// blocks change nothing in the result.
constexpr std::size_t kBlockRows = 1024;

using Columns = std::span<const std::span<const double>>;

// An operand inside one block: the same value in every row, a view of an input column (never
// copied), or a block-sized register owned by the evaluator.
struct BulkValue {
  enum class Kind : std::uint8_t { Scalar, Column, Buffer } kind = Kind::Scalar;
  double scalar = kNaN;
  const double* data = nullptr;  // Column: the view; Buffer: the register's storage
  std::uint32_t reg = 0;         // Buffer: the register
};

// Block loops (map_v, map_vv, ..., count_nonzero, truth_and_or, truth_v).
#include "compute/element_loops.inl"

struct FCanonical {
  static double f(double x) { return canonical(x); }
};

// The column-wise evaluator of one call. Registers, row lists and gathered columns are made
// while the first blocks run and reused by all later ones, so that a block allocates nothing.
class Vectorized {
 public:
  Vectorized(std::span<const Instr> code, Columns cols) : code_(code), cols_(cols), top_cols_(cols.size()) {
    stack_.reserve(16);
  }

  // Appends the values of rows [lo, lo + n) to out (n at most kBlockRows).
  void block(std::size_t lo, std::size_t n, std::vector<double>& out) {
    pads_.clear();
    // So is the next block's part of the result (reserved room), to be written.
    if (out.capacity() >= lo + 2 * n) prefetch_doubles_for_write(out.data() + lo + n, n);
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      const auto col = cols_[c];
      if (col.size() >= lo + n) {
        top_cols_[c] = col.data() + lo;
        // The next block's rows are asked for now: between its reads of the inputs a block runs
        // through all its instructions in the cache, a gap the hardware prefetcher does not
        // bridge, so without this the memory would idle while the instructions run.
        if (col.size() >= lo + 2 * n) prefetch_doubles(col.data() + lo + n, n);
        continue;
      }
      // A column shorter than the rows: what it lacks reads as NaN.
      const std::uint32_t r = take();
      double* p = reg(r);
      const std::size_t have = col.size() > lo ? col.size() - lo : 0;
      std::copy_n(col.data() + (have ? lo : 0), have, p);
      std::fill(p + have, p + n, kNaN);
      top_cols_[c] = p;
      pads_.push_back(r);
    }
    const BulkValue v = run(code_, top_cols_.data(), top_cols_.size(), n, 0);
    if (v.kind == BulkValue::Kind::Scalar) {
      out.insert(out.end(), n, canonical(v.scalar));
    } else {
      // The block's part of the result is zero-filled while it is in the cache and then
      // written once; the rest of the result is never touched twice.
      const std::size_t at = out.size();
      out.resize(at + n);
      map_v<FCanonical>(out.data() + at, v.data, n);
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

  static BulkValue scalar(double v) { return {BulkValue::Kind::Scalar, v, nullptr, 0}; }
  BulkValue buffer(std::uint32_t r) const { return {BulkValue::Kind::Buffer, 0.0, regs_[r].get(), r}; }

  double* reg(std::uint32_t r) const { return regs_[r].get(); }

  std::uint32_t take() {
    if (!free_.empty()) {
      const std::uint32_t r = free_.back();
      free_.pop_back();
      return r;
    }
    regs_.push_back(std::make_unique_for_overwrite<double[]>(kBlockRows));
    return static_cast<std::uint32_t>(regs_.size() - 1);
  }

  void release(const BulkValue& v) {
    if (v.kind == BulkValue::Kind::Buffer) free_.push_back(v.reg);
  }

  Level& level(std::size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // Runs code over n rows of the given columns on the part of the stack above its current
  // top, and returns the value left on top (NaN when none).
  BulkValue run(std::span<const Instr> code, const double* const* cols, std::size_t ncols, std::size_t n,
                std::size_t depth) {
    const std::size_t base = stack_.size();
    auto pop = [&]() -> BulkValue {
      if (stack_.size() == base) return scalar(kNaN);
      const BulkValue v = stack_.back();
      stack_.pop_back();
      return v;
    };
    auto push = [&](const BulkValue& v) { stack_.push_back(v); };
    std::size_t pc = 0;
    const std::size_t len = code.size();
    while (pc < len) {
      const Instr in = code[pc];
      switch (in.op) {
        case Op::Const:
          push(scalar(in.value()));
          break;
        case Op::Load:
          if (in.arg < ncols && cols[in.arg] != nullptr) {
            push({BulkValue::Kind::Column, 0.0, cols[in.arg], 0});
          } else {
            push(scalar(kNaN));
          }
          break;
        case Op::Neg:
          push(unary<FNeg>(pop(), n));
          break;
        case Op::Not:
          push(unary<FNot>(pop(), n));
          break;
        case Op::Abs:
          push(unary<FAbs>(pop(), n));
          break;
        case Op::Sqrt:
          push(unary<FSqrt>(pop(), n));
          break;
        case Op::Log:
          push(unary<FLog>(pop(), n));
          break;
        case Op::Log10:
          push(unary<FLog10>(pop(), n));
          break;
        case Op::Exp:
          push(unary<FExp>(pop(), n));
          break;
        case Op::Sin:
          push(unary<FSin>(pop(), n));
          break;
        case Op::Cos:
          push(unary<FCos>(pop(), n));
          break;
#define TL_BINARY(OP, F)       \
  case Op::OP: {               \
    const BulkValue b = pop(); \
    const BulkValue a = pop(); \
    push(binary<F>(a, b, n));  \
    break;                     \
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
          push(select(c, t, e, n));
          break;
        }
        case Op::And:
        case Op::Or: {
          const std::size_t k = std::min<std::uint64_t>(in.arg, len - pc - 1);
          const BulkValue l = pop();
          push(short_circuit(in.op == Op::And, l, code.subspan(pc + 1, k), cols, ncols, n, depth));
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
    const BulkValue top = stack_.size() > base ? stack_.back() : scalar(kNaN);
    if (stack_.size() > base) stack_.pop_back();
    while (stack_.size() > base) {
      release(stack_.back());
      stack_.pop_back();
    }
    return top;
  }

  template <class F>
  BulkValue unary(const BulkValue& x, std::size_t n) {
    if (x.kind == BulkValue::Kind::Scalar) return scalar(F::f(x.scalar));
    const std::uint32_t r = take();
    map_v<F>(reg(r), x.data, n);
    release(x);
    return buffer(r);
  }

  template <class F>
  BulkValue binary(const BulkValue& a, const BulkValue& b, std::size_t n) {
    using K = BulkValue::Kind;
    if (a.kind == K::Scalar && b.kind == K::Scalar) return scalar(F::f(a.scalar, b.scalar));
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

  BulkValue select(const BulkValue& c, const BulkValue& t, const BulkValue& e, std::size_t n) {
    using K = BulkValue::Kind;
    if (c.kind == K::Scalar && t.kind == K::Scalar && e.kind == K::Scalar) {
      return scalar(truthy(c.scalar) ? t.scalar : e.scalar);
    }
    // A scalar operand reads as a column of stride 0.
    auto at = [](const BulkValue& v) { return v.kind == K::Scalar ? &v.scalar : v.data; };
    auto step = [](const BulkValue& v) -> std::size_t { return v.kind == K::Scalar ? 0 : 1; };
    const double *pc = at(c), *pt = at(t), *pe = at(e);
    const std::size_t sc = step(c), st = step(t), se = step(e);
    const std::uint32_t r = take();
    double* o = reg(r);
    for (std::size_t i = 0; i < n; ++i) o[i] = truthy(pc[i * sc]) ? pt[i * st] : pe[i * se];
    release(c);
    release(t);
    release(e);
    return buffer(r);
  }

  // The right operand's value on all n rows as 1.0/0.0.
  BulkValue truth_of(const BulkValue& v, std::size_t n) {
    if (v.kind == BulkValue::Kind::Scalar) return scalar(static_cast<double>(truthy(v.scalar)));
    const std::uint32_t r = take();
    truth_v(reg(r), v.data, n);
    release(v);
    return buffer(r);
  }

  BulkValue short_circuit(bool is_and, const BulkValue& l, std::span<const Instr> rcode, const double* const* cols,
                          std::size_t ncols, std::size_t n, std::size_t depth) {
    const double other = is_and ? 0.0 : 1.0;
    // And needs its right operand where the left one is true; Or where it is false.
    if (l.kind == BulkValue::Kind::Scalar) {
      const bool decided = is_and ? l.scalar == 0.0 : l.scalar != 0.0;
      if (decided) return scalar(other);
      return truth_of(run(rcode, cols, ncols, n, depth + 1), n);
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
      release(v);
      release(l);
      return buffer(r);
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
  std::vector<std::uint32_t> pads_;
  std::vector<BulkValue> stack_;
  std::vector<std::unique_ptr<double[]>> regs_;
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
  Vectorized ev(code, columns);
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
