// Evaluators of expression bytecode: per row, row after row over columns (with jagged
// loads), and column-wise. All three share the per-row formulas below, so their results
// agree bit for bit.
#include <algorithm>
#include <cmath>
#include <limits>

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

struct BulkValue {
  enum class Kind : std::uint8_t { Scalar, Column, Buffer } kind = Kind::Scalar;
  double scalar = kNaN;
  const double* column = nullptr;
  std::size_t slot = 0;
};

using Columns = std::span<const std::span<const double>>;

// Buffers handed back by finished evaluations and taken again by the next ones, so that the
// blocks of one call allocate nothing once the first block has run.
struct Scratch {
  std::vector<std::vector<double>> free;
  std::vector<double> take(std::size_t n) {
    if (free.empty()) return std::vector<double>(n);
    std::vector<double> v = std::move(free.back());
    free.pop_back();
    v.resize(n);
    return v;
  }
  void give(std::vector<double>&& v) {
    if (v.capacity() != 0) free.push_back(std::move(v));
  }
};

void eval_columns_into(std::span<const Instr> code, Columns cols, std::size_t n, double* out, Scratch& scratch);

template <class F>
void unary_loop(double* out, const double* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F::f(in[i]);
}

template <class F>
void binary_vv(double* out, const double* a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F::f(a[i], b[i]);
}
template <class F>
void binary_vs(double* out, const double* a, double b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F::f(a[i], b);
}
template <class F>
void binary_sv(double* out, double a, const double* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F::f(a, b[i]);
}

// Rows whose left operand leaves an And (true rows) or an Or (false rows) undecided.
template <bool kAnd>
std::size_t count_needed(const double* lv, std::size_t n) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) k += static_cast<std::size_t>((lv[i] != 0.0) == kAnd);
  return k;
}

// v holds the right operand on every row: the And (Or) of the truth of both, as 1.0 or 0.0.
template <bool kAnd>
void combine(double* v, const double* lv, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const bool a = lv[i] != 0.0;
    const bool b = v[i] != 0.0;
    v[i] = static_cast<double>(kAnd ? (a & b) : (a | b));
  }
}

class Vectorized {
 public:
  Vectorized(std::span<const Instr> code, Columns cols, std::size_t n, Scratch& scratch)
      : code_(code), cols_(cols), n_(n), scratch_(scratch) {
    table_.reserve(16);
    stack_.reserve(16);
  }
  Vectorized(const Vectorized&) = delete;
  Vectorized& operator=(const Vectorized&) = delete;
  ~Vectorized() {
    for (auto& b : pool_) scratch_.give(std::move(b));
  }

  // Runs the code and writes the n values of the result to out.
  void run_into(double* out) {
    std::size_t pc = 0;
    const std::size_t len = code_.size();
    while (pc < len) {
      const Instr in = code_[pc];
      switch (in.op) {
        case Op::Const:
          push(scalar(in.value()));
          break;
        case Op::Load:
          push(load(in.arg));
          break;
        case Op::Neg:
          unary<FNeg>();
          break;
        case Op::Not:
          unary<FNot>();
          break;
        case Op::Abs:
          unary<FAbs>();
          break;
        case Op::Sqrt:
          unary<FSqrt>();
          break;
        case Op::Log:
          unary<FLog>();
          break;
        case Op::Log10:
          unary<FLog10>();
          break;
        case Op::Exp:
          unary<FExp>();
          break;
        case Op::Sin:
          unary<FSin>();
          break;
        case Op::Cos:
          unary<FCos>();
          break;
        case Op::Add:
          binary<FAdd>();
          break;
        case Op::Sub:
          binary<FSub>();
          break;
        case Op::Mul:
          binary<FMul>();
          break;
        case Op::Div:
          binary<FDiv>();
          break;
        case Op::Eq:
          binary<FEq>();
          break;
        case Op::Ne:
          binary<FNe>();
          break;
        case Op::Lt:
          binary<FLt>();
          break;
        case Op::Le:
          binary<FLe>();
          break;
        case Op::Gt:
          binary<FGt>();
          break;
        case Op::Ge:
          binary<FGe>();
          break;
        case Op::Pow:
          binary<FPow>();
          break;
        case Op::Atan2:
          binary<FAtan2>();
          break;
        case Op::Min:
          binary<FMin>();
          break;
        case Op::Max:
          binary<FMax>();
          break;
        case Op::Select:
          select();
          break;
        case Op::And:
        case Op::Or: {
          const std::size_t n = std::min<std::uint64_t>(in.arg, len - pc - 1);
          short_circuit(in.op == Op::And, code_.subspan(pc + 1, n));
          pc += 1 + n;
          continue;
        }
        // Never in the code this evaluator is given; answered without reading anything.
        case Op::DynLoad:
          pop();
          push(scalar(kNaN));
          break;
        case Op::JumpIfFalse:
          pop();
          break;
        case Op::Jump:
          break;
      }
      ++pc;
    }
    if (stack_.empty()) {
      std::fill(out, out + n_, kNaN);
      return;
    }
    const BulkValue top = table_[stack_.back()];
    if (top.kind == BulkValue::Kind::Scalar) {
      std::fill(out, out + n_, canonical(top.scalar));
      return;
    }
    const double* src = data_of(top);
    for (std::size_t i = 0; i < n_; ++i) out[i] = canonical(src[i]);
  }

 private:
  static BulkValue scalar(double v) { return {BulkValue::Kind::Scalar, v, nullptr, 0}; }

  void push(const BulkValue& v) {
    table_.push_back(v);
    stack_.push_back(table_.size() - 1);
  }

  BulkValue pop() {
    if (stack_.empty()) return scalar(kNaN);
    const BulkValue v = table_[stack_.back()];
    stack_.pop_back();
    return v;
  }

  std::size_t new_buffer() {
    pool_.push_back(scratch_.take(n_));
    return pool_.size() - 1;
  }

  static BulkValue buffer_value(std::size_t slot) { return {BulkValue::Kind::Buffer, 0.0, nullptr, slot}; }

  const double* data_of(const BulkValue& v) const {
    return v.kind == BulkValue::Kind::Column ? v.column : pool_[v.slot].data();
  }

  BulkValue load(std::uint64_t i) {
    if (i >= cols_.size()) return scalar(kNaN);
    const auto c = cols_[i];
    if (c.size() >= n_) return {BulkValue::Kind::Column, 0.0, c.data(), 0};
    // A column shorter than the rows: what it lacks reads as NaN.
    const std::size_t slot = new_buffer();
    std::fill(std::copy(c.begin(), c.end(), pool_[slot].begin()), pool_[slot].end(), kNaN);
    return buffer_value(slot);
  }

  template <class F>
  void unary() {
    const BulkValue x = pop();
    if (x.kind == BulkValue::Kind::Scalar) return push(scalar(F::f(x.scalar)));
    if (x.kind == BulkValue::Kind::Buffer) {
      double* p = pool_[x.slot].data();
      unary_loop<F>(p, p, n_);
      return push(buffer_value(x.slot));
    }
    const std::size_t slot = new_buffer();
    unary_loop<F>(pool_[slot].data(), x.column, n_);
    push(buffer_value(slot));
  }

  template <class F>
  void binary() {
    const BulkValue b = pop();
    const BulkValue a = pop();
    using K = BulkValue::Kind;
    if (a.kind == K::Scalar && b.kind == K::Scalar) return push(scalar(F::f(a.scalar, b.scalar)));
    std::size_t slot;
    if (a.kind == K::Buffer) {
      slot = a.slot;
    } else if (b.kind == K::Buffer) {
      slot = b.slot;
    } else {
      slot = new_buffer();
    }
    double* out = pool_[slot].data();
    if (a.kind == K::Scalar) {
      binary_sv<F>(out, a.scalar, data_of(b), n_);
    } else if (b.kind == K::Scalar) {
      binary_vs<F>(out, data_of(a), b.scalar, n_);
    } else {
      binary_vv<F>(out, data_of(a), data_of(b), n_);
    }
    push(buffer_value(slot));
  }

  double elem(const BulkValue& v, std::size_t i) const {
    switch (v.kind) {
      case BulkValue::Kind::Scalar:
        return v.scalar;
      case BulkValue::Kind::Column:
        return v.column[i];
      case BulkValue::Kind::Buffer:
        return pool_[v.slot][i];
    }
    return kNaN;
  }

  void select() {
    const BulkValue e = pop();
    const BulkValue t = pop();
    const BulkValue c = pop();
    using K = BulkValue::Kind;
    if (c.kind == K::Scalar && t.kind == K::Scalar && e.kind == K::Scalar) {
      return push(scalar(truthy(c.scalar) ? t.scalar : e.scalar));
    }
    const std::size_t slot = new_buffer();
    double* out = pool_[slot].data();
    for (std::size_t i = 0; i < n_; ++i) out[i] = truthy(elem(c, i)) ? elem(t, i) : elem(e, i);
    push(buffer_value(slot));
  }

  // The right operand over every row, into a new buffer.
  std::size_t whole(std::span<const Instr> r) {
    const std::size_t slot = new_buffer();
    eval_columns_into(r, cols_, n_, pool_[slot].data(), scratch_);
    return slot;
  }

  void short_circuit(bool is_and, std::span<const Instr> r) {
    const BulkValue l = pop();
    // And needs its right operand where the left one is true; Or where it is false.
    if (l.kind == BulkValue::Kind::Scalar) {
      const bool decided = is_and ? l.scalar == 0.0 : l.scalar != 0.0;
      if (decided) return push(scalar(is_and ? 0.0 : 1.0));
      const std::size_t slot = whole(r);
      double* v = pool_[slot].data();
      for (std::size_t i = 0; i < n_; ++i) v[i] = static_cast<double>(v[i] != 0.0);
      return push(buffer_value(slot));
    }
    const double* lv = data_of(l);
    const std::size_t needed = is_and ? count_needed<true>(lv, n_) : count_needed<false>(lv, n_);
    if (needed == 0) return push(scalar(is_and ? 0.0 : 1.0));
    const double other = is_and ? 0.0 : 1.0;
    if (needed * 4 >= n_) {
      // Most rows need it: the operand is evaluated on the whole block, which costs less than
      // gathering. Evaluation is pure, so the rows that do not need it change nothing.
      const std::size_t slot = whole(r);
      double* v = pool_[slot].data();
      if (is_and) {
        combine<true>(v, lv, n_);
      } else {
        combine<false>(v, lv, n_);
      }
      return push(buffer_value(slot));
    }
    std::vector<std::size_t> rows(needed);
    for (std::size_t i = 0, k = 0; i < n_; ++i) {
      rows[k] = i;
      k += static_cast<std::size_t>((lv[i] != 0.0) == is_and);
      if (k == needed) break;
    }
    std::vector<std::vector<double>> gathered(cols_.size());
    std::vector<std::span<const double>> views(cols_.size());
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      const auto src = cols_[c];
      gathered[c] = scratch_.take(needed);
      for (std::size_t k = 0; k < needed; ++k) gathered[c][k] = rows[k] < src.size() ? src[rows[k]] : kNaN;
      views[c] = gathered[c];
    }
    std::vector<double> v = scratch_.take(needed);
    eval_columns_into(r, views, needed, v.data(), scratch_);
    for (auto& g : gathered) scratch_.give(std::move(g));
    const std::size_t slot = new_buffer();
    double* o = pool_[slot].data();
    std::fill(o, o + n_, other);
    for (std::size_t k = 0; k < needed; ++k) o[rows[k]] = static_cast<double>(v[k] != 0.0);
    scratch_.give(std::move(v));
    push(buffer_value(slot));
  }

  std::span<const Instr> code_;
  Columns cols_;
  std::size_t n_;
  Scratch& scratch_;
  std::vector<BulkValue> table_;
  std::vector<std::size_t> stack_;
  std::vector<std::vector<double>> pool_;
};

void eval_columns_into(std::span<const Instr> code, Columns cols, std::size_t n, double* out, Scratch& scratch) {
  if (cols.empty() || n == 0) return;
  Vectorized(code, cols, n, scratch).run_into(out);
}

// Rows are evaluated in blocks small enough to stay in cache; every row's value depends on
// that row alone, so the blocks change nothing in the result.
constexpr std::size_t kBlockRows = 2048;

}  // namespace

std::vector<double> eval_bytecode_bulk_vectorized(std::span<const Instr> code,
                                                  std::span<const std::span<const double>> columns) {
  if (columns.empty() || columns[0].empty()) return {};
  const std::size_t n = columns[0].size();
  // Each block is evaluated into a small buffer and appended, so that the result is written
  // once instead of being zero-filled first.
  std::vector<double> out;
  out.reserve(n);
  datasource::advise_huge_pages(out.data(), n * sizeof(double));
  std::vector<double> block_out(std::min(kBlockRows, n));
  Scratch scratch;
  std::vector<std::span<const double>> block(columns.size());
  for (std::size_t lo = 0; lo < n; lo += kBlockRows) {
    const std::size_t len = std::min(kBlockRows, n - lo);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto col = columns[c];
      block[c] = lo < col.size() ? col.subspan(lo, std::min(len, col.size() - lo)) : std::span<const double>{};
    }
    eval_columns_into(code, block, len, block_out.data(), scratch);
    out.insert(out.end(), block_out.begin(), block_out.begin() + static_cast<std::ptrdiff_t>(len));
  }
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
