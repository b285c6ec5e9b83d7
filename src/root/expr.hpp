// Branch expressions: the language (tokens, grammar, syntax tree), its compilation to stack
// bytecode, and the per-row, row-wise and column-wise evaluators of that bytecode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "root/branch_reader.hpp"
#include "root/error.hpp"

namespace tl_root::expr {

using branch_reader::JaggedCol;

// Deepest nesting the parser and the tree walks accept (each level is one recursion).
inline constexpr std::size_t kMaxNesting = 256;

enum class TokenTag : std::uint8_t {
  Num,
  Ident,
  Plus,
  Minus,
  Star,
  Slash,
  LParen,
  RParen,
  Comma,
  Question,
  Colon,
  LBracket,
  RBracket,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Not,
};

struct TokenKind {
  TokenTag tag = TokenTag::Num;
  double num = 0.0;
  std::string ident;

  // Plus, Num(2.0), Ident("x").
  std::string display() const;
  bool operator==(const TokenKind& o) const;
};

struct Token {
  TokenKind kind;
  std::size_t start = 0;
  std::size_t end = 0;
};

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Eq, Ne, Lt, Le, Gt, Ge, And, Or };
enum class Func : std::uint8_t { Abs, Sqrt, Log, Log10, Exp, Sin, Cos, Pow, Atan2, Min, Max };

struct Expr {
  enum class Kind : std::uint8_t { Number, Branch, Neg, Not, Binary, Ternary, Call, Index, DynIndex };
  Kind kind = Kind::Number;
  double value = 0.0;       // Number
  std::uint64_t index = 0;  // Branch: position in the branch list; Index: the constant index
  BinOp op = BinOp::Add;
  Func func = Func::Abs;
  std::string name;  // DynIndex: the branch name
  std::size_t open_pos = 0, close_pos = 0;
  // Neg/Not: operand; Binary: lhs, rhs; Ternary: condition, then, else; Call: arguments;
  // Index: base; DynIndex: the index expression.
  std::vector<std::unique_ptr<Expr>> children;
};

enum class Op : std::uint64_t {
  Const,
  Load,
  Neg,
  Not,
  Add,
  Sub,
  Mul,
  Div,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Abs,
  Sqrt,
  Log,
  Log10,
  Exp,
  Sin,
  Cos,
  Pow,
  Atan2,
  Min,
  Max,
  And,
  Or,
  Select,
  DynLoad,
  JumpIfFalse,
  Jump,
};

struct Instr {
  Op op = Op::Const;
  // Const: the value's bits; Load, DynLoad: a list index; And, Or: the operand length;
  // jumps: the absolute target.
  std::uint64_t arg = 0;

  static Instr constant(double v);
  double value() const;
  bool operator==(const Instr& o) const = default;
};

error::Result<std::vector<Token>> tokenize(std::string_view text);

class Parser {
 public:
  Parser(std::string_view input, std::vector<Token> tokens) : input(input), tokens(std::move(tokens)) {}

  error::Result<std::unique_ptr<Expr>> parse_ternary();
  error::Result<std::unique_ptr<Expr>> parse_and();
  error::Result<std::unique_ptr<Expr>> parse_cmp();
  error::Result<std::unique_ptr<Expr>> parse_add();
  error::Result<std::unique_ptr<Expr>> parse_mul();
  error::Result<std::unique_ptr<Expr>> parse_unary();
  error::Result<std::unique_ptr<Expr>> parse_postfix();
  std::optional<Token> advance();
  error::Result<Token> expect(TokenTag tag);

  std::vector<std::string> branches;
  std::string_view input;
  std::vector<Token> tokens;
  std::size_t pos = 0;

 private:
  error::Result<std::unique_ptr<Expr>> parse_call(const Token& ident);
  error::Result<std::unique_ptr<Expr>> parse_index(std::unique_ptr<Expr> base, const Token& open);
  const Token* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  std::size_t depth_ = 0;
};

// "line {}, col {}: {}" wrapped as an expression error.
RootError expr_err(std::string_view text, std::size_t offset, std::string_view message);

class CompiledExpr {
 public:
  static error::Result<CompiledExpr> compile(std::string_view text);

  const std::vector<Instr>& bytecode() const noexcept { return bytecode_; }
  const std::vector<std::string>& required_branches() const noexcept { return required_branches_; }
  const std::vector<std::string>& jagged_branches() const noexcept { return jagged_branches_; }
  const Expr& expr() const noexcept { return *expr_; }

  // One scalar column per required branch (equal lengths); one value per row, or a single
  // value when there is no column at all.
  std::vector<double> eval_bulk(std::span<const std::span<const double>> columns) const;
  std::vector<double> eval_bulk_with_jagged(std::span<const std::span<const double>> columns,
                                            std::span<const JaggedCol* const> jagged) const;

 private:
  std::vector<Instr> bytecode_;
  std::vector<std::string> required_branches_;
  std::vector<std::string> jagged_branches_;
  std::shared_ptr<const Expr> expr_;
};

bool expr_contains_dynamic_index(const Expr& e);

// Per-row semantics: the value of `code` for one row (one value per required branch).
double eval_bytecode_row(std::span<const Instr> code, std::span<const double> row);
// Row after row, reading jagged columns for DynLoad.
std::vector<double> eval_bytecode_bulk_rowwise(std::span<const Instr> code,
                                               std::span<const std::span<const double>> columns,
                                               std::span<const JaggedCol* const> jagged);
// Whole columns at once; code without DynLoad and jumps.
std::vector<double> eval_bytecode_bulk_vectorized(std::span<const Instr> code,
                                                  std::span<const std::span<const double>> columns);

}  // namespace tl_root::expr
