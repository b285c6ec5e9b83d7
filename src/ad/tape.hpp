// Reverse-mode automatic differentiation over doubles. A computation is recorded as a flat
// list of nodes (operation, operand indices, value computed at recording); one reverse
// sweep from an output node gives its derivative with respect to every node.
//
// Typical use: clear(); one input() per parameter (parameter i is node i); record the
// computation; backward(output); read grad(i). A tape is used by one thread at a time and
// keeps its storage across clear(), so repeated evaluations allocate nothing once warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tl_ad::tape {

enum class Op : std::uint8_t {
  Input = 0,
  Const = 1,
  Add = 2,
  Sub = 3,
  Mul = 4,
  Div = 5,
  Neg = 6,
  Ln = 7,
  Exp = 8,
  PowF = 9,
  PowI = 10,
  Max = 11,
};

inline constexpr std::size_t kNoOperand = std::numeric_limits<std::size_t>::max();

struct TapeNode {
  Op op;
  std::int32_t exponent;  // PowI only
  std::size_t lhs;        // first operand; kNoOperand for Input and Const
  union Rhs {
    std::size_t index;  // second operand of Add, Sub, Mul, Div, Max
    double power;       // exponent of PowF
  } rhs;
  double value;  // computed when recorded
};

// x raised to the integer power n by binary powering (x^-n = 1 / x^n).
double powi(double x, std::int64_t n);

class Tape {
 public:
  Tape() = default;
  // An empty tape with room for n nodes and n adjoints.
  static Tape with_capacity(std::size_t n);

  // Empties both lists and keeps their storage.
  void clear() {
    nodes_.clear();
    adjoints_.clear();
  }
  void reserve(std::size_t n) {
    nodes_.reserve(n);
    adjoints_.reserve(n);
  }
  std::size_t size() const { return nodes_.size(); }

  // Recording: each call appends exactly one node and returns its index. Operands must be
  // indices of recorded nodes; an index that names no node yields a NaN constant instead of
  // reading out of bounds.
  std::size_t input(double v) { return push(Op::Input, kNoOperand, kNoOperand, v); }
  std::size_t constant(double v) { return push(Op::Const, kNoOperand, kNoOperand, v); }
  std::size_t add(std::size_t a, std::size_t b) {
    if (!valid(a, b)) return invalid();
    return push(Op::Add, a, b, nodes_[a].value + nodes_[b].value);
  }
  std::size_t sub(std::size_t a, std::size_t b) {
    if (!valid(a, b)) return invalid();
    return push(Op::Sub, a, b, nodes_[a].value - nodes_[b].value);
  }
  std::size_t mul(std::size_t a, std::size_t b) {
    if (!valid(a, b)) return invalid();
    return push(Op::Mul, a, b, nodes_[a].value * nodes_[b].value);
  }
  std::size_t div(std::size_t a, std::size_t b) {
    if (!valid(a, b)) return invalid();
    return push(Op::Div, a, b, nodes_[a].value / nodes_[b].value);
  }
  // Ties keep the first operand.
  std::size_t max(std::size_t a, std::size_t b) {
    if (!valid(a, b)) return invalid();
    const double va = nodes_[a].value, vb = nodes_[b].value;
    return push(Op::Max, a, b, va >= vb ? va : vb);
  }
  std::size_t neg(std::size_t a);
  std::size_t ln(std::size_t a);
  std::size_t exp(std::size_t a);
  std::size_t powf(std::size_t a, double c);
  std::size_t powi(std::size_t a, std::int32_t n);

  // Reverse sweep from `output`: adjoints becomes as long as nodes, zero except the
  // derivative of the output with respect to each node. An output that names no node
  // leaves every adjoint 0.
  void backward(std::size_t output);

  double value(std::size_t i) const { return nodes_[i].value; }
  // Entry i of the adjoints after a sweep; 0 at or beyond the end of the list.
  double grad(std::size_t i) const { return i < adjoints_.size() ? adjoints_[i] : 0.0; }

  const std::vector<TapeNode>& nodes() const { return nodes_; }
  const std::vector<double>& adjoints() const { return adjoints_; }

 private:
  bool valid(std::size_t a) const { return a < nodes_.size(); }
  bool valid(std::size_t a, std::size_t b) const { return a < nodes_.size() && b < nodes_.size(); }
  std::size_t invalid() { return push(Op::Const, kNoOperand, kNoOperand, std::numeric_limits<double>::quiet_NaN()); }
  std::size_t push(Op op, std::size_t lhs, std::size_t rhs, double value) {
    TapeNode n;
    n.op = op;
    n.exponent = 0;
    n.lhs = lhs;
    n.rhs.index = rhs;
    n.value = value;
    nodes_.push_back(n);
    return nodes_.size() - 1;
  }

  std::vector<TapeNode> nodes_;
  std::vector<double> adjoints_;
};

}  // namespace tl_ad::tape
