// Tokens and grammar of branch expressions.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "root/expr.hpp"
#include "support/numtext.hpp"
#include "support/text.hpp"

namespace tl_root::expr {

using error::fail;
using error::Result;

namespace {

// Supplies the bare token names that display() puts into parse errors such as "expected Colon, got
// RParen". The "?" after the switch is reached only for a value outside the listed tags.
std::string_view tag_name(TokenTag t) {
  switch (t) {
    case TokenTag::Num:
      return "Num";
    case TokenTag::Ident:
      return "Ident";
    case TokenTag::Plus:
      return "Plus";
    case TokenTag::Minus:
      return "Minus";
    case TokenTag::Star:
      return "Star";
    case TokenTag::Slash:
      return "Slash";
    case TokenTag::LParen:
      return "LParen";
    case TokenTag::RParen:
      return "RParen";
    case TokenTag::Comma:
      return "Comma";
    case TokenTag::Question:
      return "Question";
    case TokenTag::Colon:
      return "Colon";
    case TokenTag::LBracket:
      return "LBracket";
    case TokenTag::RBracket:
      return "RBracket";
    case TokenTag::Eq:
      return "Eq";
    case TokenTag::Ne:
      return "Ne";
    case TokenTag::Lt:
      return "Lt";
    case TokenTag::Le:
      return "Le";
    case TokenTag::Gt:
      return "Gt";
    case TokenTag::Ge:
      return "Ge";
    case TokenTag::And:
      return "And";
    case TokenTag::Or:
      return "Or";
    case TokenTag::Not:
      return "Not";
  }
  return "?";
}

// Debug form of a float: shortest round-trip digits, at least one fractional digit, and
// exponent notation below 1e-4 and from 1e16 in magnitude (2.0, 0.5, 1e-5, 1.5e16).
std::string float_debug(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Zero has to be settled here because it is below 1e-4 and would otherwise take the exponent
  // form. The sign bit is tested since -0.0 compares equal to 0.0.
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  const double ax = std::fabs(x);
  std::string out = std::signbit(x) ? "-" : "";
  // Digits are taken from the magnitude, as the sign is already in out.
  const auto d = tl_support::shortest_digits(ax);
  const std::string digits(d.digits, static_cast<std::size_t>(d.n));
  if (ax < 1e-4 || ax >= 1e16) {
    // The point goes after the first digit: digits "15" with exponent 16 become "1" + ".5" +
    // "e16", and a single digit gets no point at all, as in "1e-5".
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(d.exp10);
    return out;
  }
  std::string plain = tl_support::fmt_float(ax);
  // A whole number may come back without a point, so "2" becomes "2.0" and still reads as a float.
  if (plain.find('.') == std::string::npos) plain += ".0";
  return out + plain;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::unique_ptr<Expr> node(Expr::Kind k) {
  auto e = std::make_unique<Expr>();
  e->kind = k;
  return e;
}

// Height of a tree, counting a lone leaf as 1, so a+b is 2 and (a+b)*c is 3. It walks the whole
// subtree recursively on each call; the parser calls it as a tree grows, so that an overly deep
// one is refused early.
std::size_t depth_of(const Expr& e) {
  std::size_t d = 0;
  for (const auto& c : e.children) d = std::max(d, depth_of(*c));
  return d + 1;
}

}  // namespace

// Only numbers and identifiers carry a payload worth showing; the other tokens print as their bare
// tag name.
std::string TokenKind::display() const {
  if (tag == TokenTag::Num) return "Num(" + float_debug(num) + ")";
  if (tag == TokenTag::Ident) return "Ident(" + tl_support::text::debug_quote(ident) + ")";
  return std::string(tag_name(tag));
}

// Compares a payload only for the tag that uses it, so num and ident are ignored on operator
// tokens. Numbers follow floating-point equality: 0.0 equals -0.0, and NaN does not equal itself.
bool TokenKind::operator==(const TokenKind& o) const {
  if (tag != o.tag) return false;
  if (tag == TokenTag::Num) return num == o.num;
  if (tag == TokenTag::Ident) return ident == o.ident;
  return true;
}

// A constant travels in the integer arg as its raw bit pattern, which keeps signed zeros and NaN
// bits exact. value() undoes this and makes sense only on an instruction built this way, because
// it reinterprets whatever arg holds.
Instr Instr::constant(double v) { return {Op::Const, std::bit_cast<std::uint64_t>(v)}; }
double Instr::value() const { return std::bit_cast<double>(arg); }

RootError expr_err(std::string_view text, std::size_t offset, std::string_view message) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return RootError::expression("line " + std::to_string(line) + ", col " + std::to_string(col) + ": " +
                               std::string(message));
}

// Splits the text from left to right, with start and end as half-open byte offsets into s that
// later error messages rely on. Each pass of the loop skips a blank, emits a token and moves i
// past it, or fails. Blank input gives an empty list, not an error.
Result<std::vector<Token>> tokenize(std::string_view s) {
  // The whole text is checked before any token is made, so a non-ASCII byte is reported even when
  // an earlier character would also have been rejected.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) {
      return fail(expr_err(s, i, "expression must be ASCII (non-ASCII input is not supported yet)"));
    }
  }
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    // Records the span from the current i and then moves i itself, so a caller must not advance
    // again and simply continues the loop.
    auto push = [&](TokenTag t, std::size_t len) {
      Token tok;
      tok.kind.tag = t;
      tok.start = i;
      tok.end = i + len;
      out.push_back(std::move(tok));
      i += len;
    };
    // Pairs are tried before single characters; otherwise "<=" would become Lt followed by a stray
    // "=". A lone "&", "|" or "=" matches nothing below and ends in the unexpected-character
    // error.
    if (i + 1 < n) {
      const std::string_view two = s.substr(i, 2);
      if (two == "&&") {
        push(TokenTag::And, 2);
        continue;
      }
      if (two == "||") {
        push(TokenTag::Or, 2);
        continue;
      }
      if (two == "==") {
        push(TokenTag::Eq, 2);
        continue;
      }
      if (two == "!=") {
        push(TokenTag::Ne, 2);
        continue;
      }
      if (two == "<=") {
        push(TokenTag::Le, 2);
        continue;
      }
      if (two == ">=") {
        push(TokenTag::Ge, 2);
        continue;
      }
    }
    // Inside this switch, continue restarts the outer while loop. Only the default case breaks out
    // and goes on to the number and identifier checks.
    switch (c) {
      case '!':
        push(TokenTag::Not, 1);
        continue;
      case '(':
        push(TokenTag::LParen, 1);
        continue;
      case ')':
        push(TokenTag::RParen, 1);
        continue;
      case '*':
        push(TokenTag::Star, 1);
        continue;
      case '+':
        push(TokenTag::Plus, 1);
        continue;
      case ',':
        push(TokenTag::Comma, 1);
        continue;
      case '-':
        push(TokenTag::Minus, 1);
        continue;
      case '/':
        push(TokenTag::Slash, 1);
        continue;
      case ':':
        push(TokenTag::Colon, 1);
        continue;
      case '<':
        push(TokenTag::Lt, 1);
        continue;
      case '>':
        push(TokenTag::Gt, 1);
        continue;
      case '?':
        push(TokenTag::Question, 1);
        continue;
      case '[':
        push(TokenTag::LBracket, 1);
        continue;
      case ']':
        push(TokenTag::RBracket, 1);
        continue;
      default:
        break;
    }
    if (is_digit(c) || c == '.') {
      std::size_t j = i;
      // Gathers a generous run and leaves validation to from_chars. A sign joins only directly
      // after an exponent letter, so "1e-5" is one token while "2-1" is three.
      while (j < n) {
        const char d = s[j];
        if (is_digit(d) || d == '.' || d == 'e' || d == 'E') {
          ++j;
        } else if ((d == '+' || d == '-') && j > i && (s[j - 1] == 'e' || s[j - 1] == 'E')) {
          ++j;
        } else {
          break;
        }
      }
      const std::string_view text = s.substr(i, j - i);
      double v = 0.0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole run must be consumed, which rejects "1.2.3" and "2e". An out-of-range result
      // still counts as well formed.
      bool ok = end == text.data() + text.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
      // from_chars leaves v unchanged when the value is out of range, so strtod supplies the
      // result instead: 1e999 becomes infinity, and a tiny value becomes zero or a very small
      // number. The copy into a string provides the terminating null that a view lacks.
      if (ok && ec == std::errc::result_out_of_range) v = std::strtod(std::string(text).c_str(), nullptr);
      if (!ok) return fail(expr_err(s, i, "invalid number: '" + std::string(text) + "'"));
      Token tok;
      tok.kind.tag = TokenTag::Num;
      tok.kind.num = v;
      tok.start = i;
      tok.end = j;
      out.push_back(std::move(tok));
      i = j;
      continue;
    }
    if (is_alpha(c) || c == '_') {
      std::size_t j = i;
      // Dots and "::" belong to the name, so "TMath::Abs" is one token. A single ":" ends it,
      // which lets "c?a:b" split around the colon.
      while (j < n) {
        const char d = s[j];
        if (is_alpha(d) || is_digit(d) || d == '_' || d == '.') {
          ++j;
        } else if (d == ':' && j + 1 < n && s[j + 1] == ':') {
          j += 2;
        } else {
          break;
        }
      }
      Token tok;
      tok.kind.tag = TokenTag::Ident;
      tok.kind.ident = std::string(s.substr(i, j - i));
      tok.start = i;
      tok.end = j;
      out.push_back(std::move(tok));
      i = j;
      continue;
    }
    return fail(expr_err(s, i, std::string("unexpected character: '") + c + "'"));
  }
  return out;
}

// Hands out a copy of the token and steps past it. At the end pos stays put, so further calls keep
// returning nothing.
std::optional<Token> Parser::advance() {
  if (pos >= tokens.size()) return std::nullopt;
  return tokens[pos++];
}

// Consumes the next token even when it is the wrong one, so after a failure the parser is not
// positioned for a retry. A missing token is reported just past the end of the input, a wrong one
// at its own start.
Result<Token> Parser::expect(TokenTag tag) {
  TokenKind want;
  want.tag = tag;
  auto t = advance();
  if (!t) return fail(expr_err(input, input.size(), "expected " + want.display() + ", got end of input"));
  if (t->kind.tag != tag) {
    return fail(expr_err(input, t->start, "expected " + want.display() + ", got " + t->kind.display()));
  }
  return *t;
}

namespace {

// Refuses trees deeper than the walks over them may recurse.
struct DepthGuard {
  // Refers to the parser's own counter. The destructor lowers it on every way out, including the
  // early error returns hidden in the TL_ROOT macros.
  std::size_t& depth;
  explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};

}  // namespace

// Declares the guard in the calling scope, so the level stays counted until that scope ends, and
// the macro can appear only once per scope. Every recursive cycle of the grammar passes through
// parse_ternary or a unary operator, the two places that use it. Exactly kMaxNesting levels are
// accepted.
#define TL_EXPR_NEST_CHECK(at) \
  DepthGuard guard_(depth_);   \
  if (depth_ > kMaxNesting) return fail(expr_err(input, (at), "expression nesting too deep"))

namespace {

// Measures the finished tree because depth_ cannot see this growth: a+b+c+d adds one level per
// operator while the parser stays in a single loop. The offset at is that of the operator, where
// the error is reported.
Result<std::unique_ptr<Expr>> binary(BinOp op, std::unique_ptr<Expr> l, std::unique_ptr<Expr> r, std::string_view input,
                                     std::size_t at) {
  auto e = node(Expr::Kind::Binary);
  e->op = op;
  e->children.push_back(std::move(l));
  e->children.push_back(std::move(r));
  if (depth_of(*e) > kMaxNesting) return fail(expr_err(input, at, "expression nesting too deep"));
  return e;
}

}  // namespace

// Entry to the loosest-binding level, also used for parentheses, call arguments and dynamic
// indices. It folds "||" from left to right and then looks for one "?". Both arms recurse into
// this method, so a?b:c?d:e groups as a?b:(c?d:e).
Result<std::unique_ptr<Expr>> Parser::parse_ternary() {
  TL_EXPR_NEST_CHECK(peek() ? peek()->start : input.size());
  TL_ROOT_ASSIGN(auto lhs, parse_and());
  while (peek() && peek()->kind.tag == TokenTag::Or) {
    const std::size_t at = peek()->start;
    ++pos;
    TL_ROOT_ASSIGN(auto rhs, parse_and());
    TL_ROOT_ASSIGN(lhs, binary(BinOp::Or, std::move(lhs), std::move(rhs), input, at));
  }
  if (peek() && peek()->kind.tag == TokenTag::Question) {
    const std::size_t at = peek()->start;
    ++pos;
    TL_ROOT_ASSIGN(auto then_e, parse_ternary());
    TL_ROOT_TRY(expect(TokenTag::Colon));
    TL_ROOT_ASSIGN(auto else_e, parse_ternary());
    auto t = node(Expr::Kind::Ternary);
    // Child order is condition, then-arm, else-arm; nothing else in the node tells them apart.
    t->children.push_back(std::move(lhs));
    t->children.push_back(std::move(then_e));
    t->children.push_back(std::move(else_e));
    // Operands that each fit the limit can exceed it once they are placed under a new parent.
    if (depth_of(*t) > kMaxNesting) return fail(expr_err(input, at, "expression nesting too deep"));
    return t;
  }
  return lhs;
}

// Sits one level below "||", so a||b&&c groups as a||(b&&c). Repeated "&&" nests to the left.
Result<std::unique_ptr<Expr>> Parser::parse_and() {
  TL_ROOT_ASSIGN(auto lhs, parse_cmp());
  while (peek() && peek()->kind.tag == TokenTag::And) {
    const std::size_t at = peek()->start;
    ++pos;
    TL_ROOT_ASSIGN(auto rhs, parse_cmp());
    TL_ROOT_ASSIGN(lhs, binary(BinOp::And, std::move(lhs), std::move(rhs), input, at));
  }
  return lhs;
}

// Takes at most one comparison, with all six operators on the same level. A second one is left
// unread for the caller, so "(a<b<c)" fails with "expected ')', got Lt".
Result<std::unique_ptr<Expr>> Parser::parse_cmp() {
  TL_ROOT_ASSIGN(auto lhs, parse_add());
  if (const Token* t = peek()) {
    BinOp op;
    switch (t->kind.tag) {
      case TokenTag::Eq:
        op = BinOp::Eq;
        break;
      case TokenTag::Ne:
        op = BinOp::Ne;
        break;
      case TokenTag::Lt:
        op = BinOp::Lt;
        break;
      case TokenTag::Le:
        op = BinOp::Le;
        break;
      case TokenTag::Gt:
        op = BinOp::Gt;
        break;
      case TokenTag::Ge:
        op = BinOp::Ge;
        break;
      default:
        return lhs;
    }
    const std::size_t at = t->start;
    ++pos;
    TL_ROOT_ASSIGN(auto rhs, parse_add());
    return binary(op, std::move(lhs), std::move(rhs), input, at);
  }
  return lhs;
}

// Folding into lhs makes the chain left-associative, which matters for subtraction: a-b-c is
// (a-b)-c.
Result<std::unique_ptr<Expr>> Parser::parse_add() {
  TL_ROOT_ASSIGN(auto lhs, parse_mul());
  while (peek() && (peek()->kind.tag == TokenTag::Plus || peek()->kind.tag == TokenTag::Minus)) {
    const BinOp op = peek()->kind.tag == TokenTag::Plus ? BinOp::Add : BinOp::Sub;
    const std::size_t at = peek()->start;
    ++pos;
    TL_ROOT_ASSIGN(auto rhs, parse_mul());
    TL_ROOT_ASSIGN(lhs, binary(op, std::move(lhs), std::move(rhs), input, at));
  }
  return lhs;
}

// Its operands are unary expressions, so -a*b is (-a)*b. As in parse_add, the loop nests to the
// left and a/b/c is (a/b)/c.
Result<std::unique_ptr<Expr>> Parser::parse_mul() {
  TL_ROOT_ASSIGN(auto lhs, parse_unary());
  while (peek() && (peek()->kind.tag == TokenTag::Star || peek()->kind.tag == TokenTag::Slash)) {
    const BinOp op = peek()->kind.tag == TokenTag::Star ? BinOp::Mul : BinOp::Div;
    const std::size_t at = peek()->start;
    ++pos;
    TL_ROOT_ASSIGN(auto rhs, parse_unary());
    TL_ROOT_ASSIGN(lhs, binary(op, std::move(lhs), std::move(rhs), input, at));
  }
  return lhs;
}

// Prefix operators recurse, so the one nearest the operand is innermost: !-x is Not over Neg over
// x. Indexing binds tighter, hence -a[0] negates the element. The nesting guard is taken only when
// an operator is present, since otherwise nothing recurses here.
Result<std::unique_ptr<Expr>> Parser::parse_unary() {
  const Token* t = peek();
  if (t && (t->kind.tag == TokenTag::Minus || t->kind.tag == TokenTag::Not)) {
    TL_EXPR_NEST_CHECK(t->start);
    const auto kind = t->kind.tag == TokenTag::Minus ? Expr::Kind::Neg : Expr::Kind::Not;
    ++pos;
    TL_ROOT_ASSIGN(auto operand, parse_unary());
    auto e = node(kind);
    e->children.push_back(std::move(operand));
    return e;
  }
  return parse_postfix();
}

// Expects pos to be on the "(", which parse_postfix has checked, and leaves it after the ")". The
// function is settled before the arguments are read, so an unknown name is reported ahead of any
// error inside the parentheses.
Result<std::unique_ptr<Expr>> Parser::parse_call(const Token& ident) {
  std::string_view name = ident.kind.ident;
  // Drops everything through the last "::", so "TMath::Abs" is matched as "abs" whatever its
  // qualifier. The error for an unknown name still quotes the original spelling.
  if (const auto at = name.rfind("::"); at != std::string_view::npos) name.remove_prefix(at + 2);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>((ch >= 'A' && ch <= 'Z') ? ch - 'A' + 'a' : ch);
  Func f;
  if (lower == "abs" || lower == "fabs")
    f = Func::Abs;
  else if (lower == "sqrt")
    f = Func::Sqrt;
  else if (lower == "log")
    f = Func::Log;
  else if (lower == "log10")
    f = Func::Log10;
  else if (lower == "exp")
    f = Func::Exp;
  else if (lower == "sin")
    f = Func::Sin;
  else if (lower == "cos")
    f = Func::Cos;
  else if (lower == "pow" || lower == "power")
    f = Func::Pow;
  else if (lower == "atan2")
    f = Func::Atan2;
  else if (lower == "min")
    f = Func::Min;
  else if (lower == "max")
    f = Func::Max;
  else
    return fail(expr_err(input, ident.start, "unknown function: '" + ident.kind.ident + "'"));
  ++pos;  // the "("
  auto call = node(Expr::Kind::Call);
  call->func = f;
  // The early look at ")" permits an empty argument list; the number of arguments is not checked
  // at this point.
  if (!(peek() && peek()->kind.tag == TokenTag::RParen)) {
    TL_ROOT_ASSIGN(auto arg, parse_ternary());
    call->children.push_back(std::move(arg));
    // A comma commits to another argument, so "f(a,)" fails inside parse_ternary on the ")".
    while (peek() && peek()->kind.tag == TokenTag::Comma) {
      ++pos;
      TL_ROOT_ASSIGN(auto more, parse_ternary());
      call->children.push_back(std::move(more));
    }
  }
  TL_ROOT_TRY(expect(TokenTag::RParen));
  return call;
}

// Runs with pos just after the "[" and picks one of two node forms. A lone whole number gives
// Index, which wraps any base expression; anything else gives DynIndex, which works only on a
// plain branch. The base is consumed either way.
Result<std::unique_ptr<Expr>> Parser::parse_index(std::unique_ptr<Expr> base, const Token& open) {
  // Looks ahead without consuming, so a miss can fall through to the dynamic form. "[2]" matches;
  // "[2+1]" does not, and neither does "[-1]", whose minus is a separate token.
  if (pos + 1 < tokens.size() && tokens[pos].kind.tag == TokenTag::Num &&
      tokens[pos + 1].kind.tag == TokenTag::RBracket) {
    const double v = tokens[pos].kind.num;
    // At least 0 and equal to its own truncation to a 64-bit integer.
    if (v >= 0.0 && v < 18446744073709551616.0 && static_cast<double>(static_cast<std::uint64_t>(v)) == v) {
      auto e = node(Expr::Kind::Index);
      e->index = static_cast<std::uint64_t>(v);
      e->open_pos = open.start;
      // One past the "]", so open_pos and close_pos span the brackets as a half-open range.
      e->close_pos = tokens[pos + 1].end;
      e->children.push_back(std::move(base));
      pos += 2;
      return e;
    }
  }
  // The dynamic node stores a branch name instead of the base, so its only child is the index
  // expression and no other base can be represented. For this reason a[0][i] is refused: its base
  // is already an Index.
  if (base->kind != Expr::Kind::Branch) {
    return fail(
        expr_err(input, open.start, "dynamic indexing is only supported on branch names (e.g. jet_pt[njet-1])"));
  }
  if (base->index >= branches.size()) {
    return fail(expr_err(input, open.start, "internal error: branch index out of bounds"));
  }
  auto e = node(Expr::Kind::DynIndex);
  e->name = branches[base->index];
  e->open_pos = open.start;
  TL_ROOT_ASSIGN(auto idx, parse_ternary());
  e->children.push_back(std::move(idx));
  auto close = advance();
  // Uses advance() instead of expect() so that a missing bracket is reported at the "[" it belongs
  // to, not at the end of the input.
  if (!close) return fail(expr_err(input, open.start, "expected ']'"));
  if (close->kind.tag != TokenTag::RBracket) {
    return fail(expr_err(input, close->start, "expected ']', got " + close->kind.display()));
  }
  e->close_pos = close->end;
  return e;
}

// Reads one operand and then any number of "[...]" suffixes, each wrapping the result so far:
// a[0][1] is an Index over an Index over a.
Result<std::unique_ptr<Expr>> Parser::parse_postfix() {
  auto t = advance();
  if (!t) return fail(expr_err(input, input.size(), "expected expression, got end of input"));
  std::unique_ptr<Expr> e;
  switch (t->kind.tag) {
    case TokenTag::Num:
      e = node(Expr::Kind::Number);
      e->value = t->kind.num;
      break;
    case TokenTag::Ident: {
      // A following "(" is what makes a name a function, so a branch called "exp" remains usable
      // without parentheses.
      if (peek() && peek()->kind.tag == TokenTag::LParen) {
        TL_ROOT_ASSIGN(e, parse_call(*t));
        break;
      }
      // Each distinct name is listed once, in order of first appearance: a+b*a gives the list a, b
      // and the indices 0, 1, 0. For a new name the distance to the end is the slot it is about to
      // fill, so it must be computed before push_back, which may also invalidate the iterator.
      const auto it = std::find(branches.begin(), branches.end(), t->kind.ident);
      e = node(Expr::Kind::Branch);
      e->index = static_cast<std::uint64_t>(it - branches.begin());
      if (it == branches.end()) branches.push_back(t->kind.ident);
      break;
    }
    case TokenTag::LParen: {
      // Parentheses leave no node of their own; they shape the tree only through the order of
      // parsing. Their depth is therefore caught by the guard in parse_ternary, not by depth_of.
      TL_ROOT_ASSIGN(e, parse_ternary());
      auto close = advance();
      if (!close) return fail(expr_err(input, t->start, "expected ')'"));
      if (close->kind.tag != TokenTag::RParen) {
        return fail(expr_err(input, close->start, "expected ')', got " + close->kind.display()));
      }
      break;
    }
    default:
      return fail(expr_err(input, t->start, "expected number, identifier, or '(', got " + t->kind.display()));
  }
  while (peek() && peek()->kind.tag == TokenTag::LBracket) {
    const Token open = *peek();
    ++pos;
    TL_ROOT_ASSIGN(e, parse_index(std::move(e), open));
    // Suffixes deepen the tree in a loop, out of sight of the recursion counter, so the height is
    // measured after each one.
    if (depth_of(*e) > kMaxNesting) return fail(expr_err(input, open.start, "expression nesting too deep"));
  }
  return e;
}

}  // namespace tl_root::expr
