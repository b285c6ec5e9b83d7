// Compilation of a branch expression into stack bytecode.
#include <algorithm>

#include "root/expr.hpp"

namespace tl_root::expr {

using error::fail;
using error::Result;
using error::Status;

namespace rewrite_indexing {

// Constant indices become pseudo-branches named "base[k]".
Status walk(Expr& e, std::string_view text, std::vector<std::string>& branches) {
  switch (e.kind) {
    case Expr::Kind::Index: {
      // The base is rewritten first, so chained constant indices work: in x[0][1] the inner node
      // has become the branch "x[0]" by the time the kind is tested, and the outer one becomes
      // "x[0][1]".
      TL_ROOT_TRY(walk(*e.children[0], text, branches));
      const Expr& base = *e.children[0];
      if (base.kind != Expr::Kind::Branch) {
        return fail(expr_err(text, e.open_pos, "indexing is only supported on branch names (e.g. jet_pt[0])"));
      }
      if (base.index >= branches.size())
        return fail(RootError::expression("internal error: branch index out of bounds"));
      const std::string name = branches[base.index] + "[" + std::to_string(e.index) + "]";
      const auto it = std::find(branches.begin(), branches.end(), name);
      // Taken before push_back, which may invalidate the iterator. For a new name this is the old
      // size, exactly the slot push_back fills; a repeated x[0] reuses its existing slot.
      const auto idx = static_cast<std::uint64_t>(it - branches.begin());
      if (it == branches.end()) branches.push_back(name);
      e.kind = Expr::Kind::Branch;
      e.index = idx;
      // Dropping the base makes this node a leaf, so mark_used no longer sees the plain branch
      // through it. `base` dangles from here on.
      e.children.clear();
      return {};
    }
    default:
      for (auto& c : e.children) TL_ROOT_TRY(walk(*c, text, branches));
      return {};
  }
}

}  // namespace rewrite_indexing

namespace prune_unused_branches {

// A DynIndex carries a name instead of a list index, so it marks nothing itself; only branches
// inside its index expression count.
void mark_used(const Expr& e, std::vector<bool>& used) {
  if (e.kind == Expr::Kind::Branch && e.index < used.size()) used[e.index] = true;
  for (const auto& c : e.children) mark_used(*c, used);
}

void remap(Expr& e, const std::vector<std::uint64_t>& mapping) {
  if (e.kind == Expr::Kind::Branch) e.index = mapping[e.index];
  for (auto& c : e.children) remap(*c, mapping);
}

}  // namespace prune_unused_branches

bool expr_contains_dynamic_index(const Expr& e) {
  if (e.kind == Expr::Kind::DynIndex) return true;
  return std::any_of(e.children.begin(), e.children.end(),
                     [](const auto& c) { return expr_contains_dynamic_index(*c); });
}

namespace {

// Relies on both enums listing the operators in the same order: Add is 0 here and 4 in Op, Ge is 9
// and 13. And and Or fall outside this range and must not be passed.
Op binop_code(BinOp op) { return static_cast<Op>(static_cast<std::uint64_t>(op) + 4); }
// Same scheme for functions: Abs 0 maps to 14, Max 10 to 24. Inserting an opcode before these
// shifts the offsets.
Op func_code(Func f) { return static_cast<Op>(static_cast<std::uint64_t>(f) + 14); }

}  // namespace

// Emits operands before their operator, so the code of each subtree leaves one value on the stack.
// With jump_shape, logic and ternaries become jumps for the row-wise evaluator; otherwise they
// become And, Or and Select, which the column-wise one can run.
Status compile_bytecode(const Expr& e, std::string_view text, std::vector<Instr>& code,
                        std::vector<std::string>& jagged, bool jump_shape) {
  auto emit = [&](Op op, std::uint64_t arg = 0) {
    code.push_back({op, arg});
    return code.size() - 1;
  };
  switch (e.kind) {
    case Expr::Kind::Number:
      code.push_back(Instr::constant(e.value));
      return {};
    case Expr::Kind::Branch:
      emit(Op::Load, e.index);
      return {};
    case Expr::Kind::Neg:
    case Expr::Kind::Not:
      TL_ROOT_TRY(compile_bytecode(*e.children[0], text, code, jagged, jump_shape));
      emit(e.kind == Expr::Kind::Neg ? Op::Neg : Op::Not);
      return {};
    case Expr::Kind::Binary: {
      const Expr& l = *e.children[0];
      const Expr& r = *e.children[1];
      TL_ROOT_TRY(compile_bytecode(l, text, code, jagged, jump_shape));
      if (e.op != BinOp::And && e.op != BinOp::Or) {
        TL_ROOT_TRY(compile_bytecode(r, text, code, jagged, jump_shape));
        emit(binop_code(e.op));
        return {};
      }
      if (!jump_shape) {
        const std::size_t at = emit(e.op == BinOp::And ? Op::And : Op::Or);
        TL_ROOT_TRY(compile_bytecode(r, text, code, jagged, jump_shape));
        // The operand's length is known only now. For a && b the code is Load, And, Load: at is 1,
        // the size is 3, so arg is 1. Patching goes by position because code may have reallocated.
        code[at].arg = code.size() - at - 1;
        return {};
      }
      if (e.op == BinOp::And) {
        const std::size_t jf = emit(Op::JumpIfFalse);
        TL_ROOT_TRY(compile_bytecode(r, text, code, jagged, jump_shape));
        // Two Nots turn any nonzero value, NaN included, into 1.0 and zero into 0.0.
        emit(Op::Not);
        emit(Op::Not);
        const std::size_t j = emit(Op::Jump);
        // JumpIfFalse has popped the left value, so the false path must push its own 0.0. With
        // single-load operands, jf at 1 targets 6 and the jump at 5 targets 7, just past the
        // constant.
        code[jf].arg = code.size();
        code.push_back(Instr::constant(0.0));
        code[j].arg = code.size();
      } else {
        const std::size_t jf = emit(Op::JumpIfFalse);
        code.push_back(Instr::constant(1.0));
        const std::size_t j = emit(Op::Jump);
        code[jf].arg = code.size();
        TL_ROOT_TRY(compile_bytecode(r, text, code, jagged, jump_shape));
        emit(Op::Not);
        emit(Op::Not);
        code[j].arg = code.size();
      }
      return {};
    }
    case Expr::Kind::Ternary: {
      TL_ROOT_TRY(compile_bytecode(*e.children[0], text, code, jagged, jump_shape));
      if (!jump_shape) {
        // Both arms are evaluated and Select picks one per row; its pops expect the order
        // condition, then, else.
        TL_ROOT_TRY(compile_bytecode(*e.children[1], text, code, jagged, jump_shape));
        TL_ROOT_TRY(compile_bytecode(*e.children[2], text, code, jagged, jump_shape));
        emit(Op::Select);
        return {};
      }
      const std::size_t jf = emit(Op::JumpIfFalse);
      TL_ROOT_TRY(compile_bytecode(*e.children[1], text, code, jagged, jump_shape));
      const std::size_t j = emit(Op::Jump);
      code[jf].arg = code.size();
      TL_ROOT_TRY(compile_bytecode(*e.children[2], text, code, jagged, jump_shape));
      code[j].arg = code.size();
      return {};
    }
    case Expr::Kind::Call:
      for (const auto& a : e.children) TL_ROOT_TRY(compile_bytecode(*a, text, code, jagged, jump_shape));
      emit(func_code(e.func));
      return {};
    case Expr::Kind::DynIndex: {
      TL_ROOT_TRY(compile_bytecode(*e.children[0], text, code, jagged, jump_shape));
      // Repeated names share one slot. The slot is DynLoad's argument, so callers must supply
      // jagged columns in the order of this list.
      const auto it = std::find(jagged.begin(), jagged.end(), e.name);
      const auto j = static_cast<std::uint64_t>(it - jagged.begin());
      if (it == jagged.end()) jagged.push_back(e.name);
      emit(Op::DynLoad, j);
      return {};
    }
    case Expr::Kind::Index:
      return fail(expr_err(text, e.open_pos, "vector branches are not supported"));
  }
  return {};
}

Result<CompiledExpr> CompiledExpr::compile(std::string_view text) {
  TL_ROOT_ASSIGN(std::vector<Token> tokens, tokenize(text));
  Parser p(text, std::move(tokens));
  TL_ROOT_ASSIGN(std::unique_ptr<Expr> tree, p.parse_ternary());
  if (p.pos < p.tokens.size()) {
    const Token& t = p.tokens[p.pos];
    return fail(expr_err(text, t.start, "unexpected token after expression: " + t.kind.display()));
  }
  std::vector<std::string> branches = std::move(p.branches);
  // Must precede the marking: it can append pseudo-branches and leaves plain bases unreferenced,
  // to be pruned below.
  TL_ROOT_TRY(rewrite_indexing::walk(*tree, text, branches));
  std::vector<bool> used(branches.size(), false);
  prune_unused_branches::mark_used(*tree, used);
  std::vector<std::uint64_t> mapping(branches.size(), 0);
  CompiledExpr out;
  // Compacts the list in order. From {x, y, x[0]} with x unused, y maps to 0 and x[0] to 1; x
  // keeps a 0 that remap never reads, since no node refers to it.
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (!used[i]) continue;
    mapping[i] = out.required_branches_.size();
    out.required_branches_.push_back(std::move(branches[i]));
  }
  prune_unused_branches::remap(*tree, mapping);
  // A single dynamic index anywhere selects jumps for the whole expression.
  const bool jump_shape = expr_contains_dynamic_index(*tree);
  TL_ROOT_TRY(compile_bytecode(*tree, text, out.bytecode_, out.jagged_branches_, jump_shape));
  out.expr_ = std::move(tree);
  return out;
}

}  // namespace tl_root::expr
