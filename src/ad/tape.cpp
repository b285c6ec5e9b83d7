/*
 * Records scalar operations as nodes whose values are computed at once, then differentiates one
 * output by a reverse sweep. Recording methods return the new node's index, which later operations
 * take as an operand, so operands precede their users. The sweep relies on that order and on the
 * stored values, and leaves its result in the adjoints.
 */
#include "ad/tape.hpp"

#include <cmath>

namespace tl_ad::tape {

// Multiplies together the squarings of x picked by the bits of |n|, then inverts for negative n: n
// = -3 gives x * x^2, then 1 / x^3. For n = 0 the result is 1 whatever x is.
double powi(double x, std::int64_t n) {
  const bool reciprocal = n < 0;
  // Negating as unsigned keeps the smallest int64 from overflowing.
  std::uint64_t m = reciprocal ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  double r = 1.0;
  for (;;) {
    if (m & 1) r *= x;
    m >>= 1;
    if (m == 0) break;
    x *= x;
  }
  return reciprocal ? 1.0 / r : r;
}

Tape Tape::with_capacity(std::size_t n) {
  Tape t;
  t.reserve(n);
  return t;
}

std::size_t Tape::neg(std::size_t a) {
  if (!valid(a)) return invalid();
  return push(Op::Neg, a, kNoOperand, -nodes_[a].value);
}

std::size_t Tape::ln(std::size_t a) {
  if (!valid(a)) return invalid();
  return push(Op::Ln, a, kNoOperand, std::log(nodes_[a].value));
}

std::size_t Tape::exp(std::size_t a) {
  if (!valid(a)) return invalid();
  return push(Op::Exp, a, kNoOperand, std::exp(nodes_[a].value));
}

std::size_t Tape::powf(std::size_t a, double c) {
  if (!valid(a)) return invalid();
  const std::size_t i = push(Op::PowF, a, kNoOperand, std::pow(nodes_[a].value, c));
  // The constant exponent sits in the right operand's slot, so backward must read it as a power
  // and not as an index.
  nodes_[i].rhs.power = c;
  return i;
}

std::size_t Tape::powi(std::size_t a, std::int32_t n) {
  if (!valid(a)) return invalid();
  const std::size_t i = push(Op::PowI, a, kNoOperand, tape::powi(nodes_[a].value, n));
  nodes_[i].exponent = n;
  return i;
}

void Tape::backward(std::size_t output) {
  const std::size_t n = nodes_.size();
  // Clearing first drops adjoints of an earlier sweep; an out-of-range output leaves them all
  // zero.
  adjoints_.assign(n, 0.0);
  if (output >= n) return;
  adjoints_[output] = 1.0;
  const TapeNode* nodes = nodes_.data();
  double* adj = adjoints_.data();
  // Nodes after the output have a zero adjoint, so the sweep starts at the output.
  for (std::size_t i = output + 1; i-- > 0;) {
    const double g = adj[i];
    // Besides saving work, this keeps 0 * inf from putting NaN into operands that do not affect
    // the output.
    if (g == 0.0) continue;
    const TapeNode& node = nodes[i];
    switch (node.op) {
      case Op::Input:
      case Op::Const:
        break;
      case Op::Add:
        adj[node.lhs] += g;
        adj[node.rhs.index] += g;
        break;
      case Op::Sub:
        adj[node.lhs] += g;
        adj[node.rhs.index] -= g;
        break;
      case Op::Mul:
        // Adjoints accumulate because a node may be used repeatedly: for x * x both lines add g *
        // x, giving 2gx.
        adj[node.lhs] += g * nodes[node.rhs.index].value;
        adj[node.rhs.index] += g * nodes[node.lhs].value;
        break;
      case Op::Div: {
        const double vl = nodes[node.lhs].value;
        const double vr = nodes[node.rhs.index].value;
        adj[node.lhs] += g / vr;
        // For 6 / 2 with g = 1 the operands receive 0.5 and -1.5.
        adj[node.rhs.index] -= (g * vl) / (vr * vr);
        break;
      }
      case Op::Neg:
        adj[node.lhs] -= g;
        break;
      case Op::Ln:
        adj[node.lhs] += g / nodes[node.lhs].value;
        break;
      case Op::Exp:
        adj[node.lhs] += g * node.value;
        break;
      case Op::PowF: {
        const double c = node.rhs.power;
        adj[node.lhs] += (g * c) * std::pow(nodes[node.lhs].value, c - 1.0);
        break;
      }
      case Op::PowI: {
        // The 64-bit exponent keeps e - 1 from overflowing at the smallest int32.
        const std::int64_t e = node.exponent;
        adj[node.lhs] += (g * static_cast<double>(e)) * tape::powi(nodes[node.lhs].value, e - 1);
        break;
      }
      case Op::Max:
        // The operand the recording chose (a NaN first operand loses there, so it gets no
        // derivative here either).
        if (nodes[node.lhs].value >= nodes[node.rhs.index].value)
          adj[node.lhs] += g;
        else
          adj[node.rhs.index] += g;
        break;
    }
  }
}

}  // namespace tl_ad::tape
