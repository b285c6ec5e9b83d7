// Branch expressions: messages and positions, compiled code, per-row semantics, and the
// agreement of the column-wise evaluator with the per-row one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "root/expr.hpp"
#include "root/file.hpp"

namespace {

using tl_root::JaggedCol;
using tl_root::expr::CompiledExpr;
using tl_root::expr::Instr;
using tl_root::expr::Op;

// Neither value can be checked with a plain equality alone: NaN compares unequal to itself, so the
// tests go through std::isnan or same_bits, while infinities compare as usual.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Folds both outcomes into one string, "ok" or the displayed error, so that a single EXPECT_EQ can
// check a rejected and an accepted text alike.
std::string compile_error(const std::string& text) {
  auto c = CompiledExpr::compile(text);
  return c ? "ok" : c.error().display();
}

TEST(RootExprErrors, MessagesAndPositions) {
  // Each message is written without the prefix common to all of them, which the loop below adds.
  // Number tokens are printed in a normalised form, so 3 appears as Num(3.0) and 0.00001 as
  // Num(1e-5).
  const std::pair<const char*, const char*> cases[] = {
      {"x = 1", "line 1, col 3: unexpected character: '='"},
      {"", "line 1, col 1: expected expression, got end of input"},
      {"   ", "line 1, col 4: expected expression, got end of input"},
      {"a < b < c", "line 1, col 7: unexpected token after expression: Lt"},
      {"+x", "line 1, col 1: expected number, identifier, or '(', got Plus"},
      {"2x", "line 1, col 2: unexpected token after expression: Ident(\"x\")"},
      {"a b", "line 1, col 3: unexpected token after expression: Ident(\"b\")"},
      {"1e", "line 1, col 1: invalid number: '1e'"},
      {"1.2.3", "line 1, col 1: invalid number: '1.2.3'"},
      {"a & b", "line 1, col 3: unexpected character: '&'"},
      {"a | b", "line 1, col 3: unexpected character: '|'"},
      {"a % 2", "line 1, col 3: unexpected character: '%'"},
      {"a ^ 2", "line 1, col 3: unexpected character: '^'"},
      {"c ? a::b", "line 1, col 9: expected Colon, got end of input"},
      {"sqrt(x", "line 1, col 7: expected RParen, got end of input"},
      {"(a + b", "line 1, col 1: expected ')'"},
      {"(a + b]", "line 1, col 7: expected ')', got RBracket"},
      {"x[i", "line 1, col 2: expected ']'"},
      {"x[i)", "line 1, col 4: expected ']', got RParen"},
      {"foo(x)", "line 1, col 1: unknown function: 'foo'"},
      {"m::Foo(x)", "line 1, col 1: unknown function: 'm::Foo'"},
      {"max(a, b, )", "line 1, col 11: expected number, identifier, or '(', got RParen"},
      {"sqrt(x)[k]", "line 1, col 8: dynamic indexing is only supported on branch names (e.g. jet_pt[njet-1])"},
      {"x[0][k]", "line 1, col 5: dynamic indexing is only supported on branch names (e.g. jet_pt[njet-1])"},
      {"sqrt(x)[0]", "line 1, col 8: indexing is only supported on branch names (e.g. jet_pt[0])"},
      {"(x + 1)[0]", "line 1, col 8: indexing is only supported on branch names (e.g. jet_pt[0])"},
      {"a\n= 1", "line 2, col 1: unexpected character: '='"},
      {"x > 1\xc3\xa9", "line 1, col 6: expression must be ASCII (non-ASCII input is not supported yet)"},
      {"1 + 2 3", "line 1, col 7: unexpected token after expression: Num(3.0)"},
      {"x 0.00001", "line 1, col 3: unexpected token after expression: Num(1e-5)"},
      {"x 1e16", "line 1, col 3: unexpected token after expression: Num(1e16)"},
      {"x 12.5", "line 1, col 3: unexpected token after expression: Num(12.5)"},
  };
  for (const auto& [text, msg] : cases) EXPECT_EQ(compile_error(text), std::string("expression error: ") + msg) << text;
  // These texts must compile although some look doubtful. The number of arguments is not checked
  // here (sqrt(), pow(x), max with three), function names ignore case in SQRT and Sqrt, and a
  // fractional or negative index is no compile error.
  for (const char* ok : {"(a < b) < c", "-x", "--x", "!!x", "1e-3 + .5 + 5.", "c ? a : b", "SQRT(x)", "Sqrt(x)",
                         "m::sqrt(x)", "(x)[k]", "x[1.5]", "x[-1]", "sqrt()", "pow(x)", "max(a, b, c)"}) {
    EXPECT_EQ(compile_error(ok), "ok") << ok;
  }
}

// The limit guards three ways of growing deep: brackets, unary signs and long operator chains.
TEST(RootExprErrors, NestingIsBounded) {
  std::string deep(300, '(');
  deep += "x" + std::string(300, ')');
  // Of the 300 brackets the first 256 are accepted, and the error sits on the 257th, hence col
  // 257. A change of the limit moves this column.
  EXPECT_EQ(compile_error(deep), "expression error: line 1, col 257: expression nesting too deep");
  EXPECT_NE(compile_error(std::string(300, '-') + "x").find("expression nesting too deep"), std::string::npos);
  std::string chain = "x";
  // The sum holds no brackets and no unary signs, yet 300 additions in a row are refused too, so
  // the limit is not merely a count of open brackets.
  for (int i = 0; i < 300; ++i) chain += " + x";
  EXPECT_NE(compile_error(chain).find("expression nesting too deep"), std::string::npos);
  // 200 levels stay under the limit and must keep compiling, so the limit can't be lowered to that
  // depth without failing here.
  std::string fine(200, '(');
  fine += "x" + std::string(200, ')');
  EXPECT_EQ(compile_error(fine), "ok");
}

// Builds the expected code from pairs of operation and argument. Constants carry a double, so the
// tests that need them write Instr::constant in a full vector instead.
std::vector<Instr> ops(std::initializer_list<std::pair<Op, std::uint64_t>> l) {
  std::vector<Instr> v;
  for (auto [o, a] : l) v.push_back({o, a});
  return v;
}

TEST(RootExprCompile, CodeAndBranchLists) {
  auto pt = *CompiledExpr::compile("pt * 2");
  // The argument of Load is an index into required_branches(), so Load 0 means "pt". Operands come
  // before the operation that uses them.
  EXPECT_EQ(pt.bytecode(), (std::vector<Instr>{{Op::Load, 0}, Instr::constant(2.0), {Op::Mul, 0}}));
  EXPECT_EQ(pt.required_branches(), std::vector<std::string>{"pt"});
  EXPECT_TRUE(pt.jagged_branches().empty());
  // The required list puts plain names first and names with a constant index after them, each
  // group in order of first use: "b + a[1] + a[0] + c" gives b, c, a[1], a[0]. Constant indices
  // are normalised, so x[ 2 ] and x[2.0] share one entry. A computed index moves the array to the
  // jagged list, inner arrays first, as in "x[y[i]]". One name may stand in both lists, as in "x +
  // x[i]".
  const struct {
    const char* text;
    std::vector<std::string> required, jagged;
  } lists[] = {
      {"jets_pt[0] + jets_pt[1]", {"jets_pt[0]", "jets_pt[1]"}, {}},
      {"b + a[1] + a[0] + c", {"b", "c", "a[1]", "a[0]"}, {}},
      {"a[0] + a", {"a", "a[0]"}, {}},
      {"x[0][1]", {"x[0][1]"}, {}},
      {"(x)[0]", {"x[0]"}, {}},
      {"x[ 2 ] + x[2.0] + x[1e1]", {"x[2]", "x[10]"}, {}},
      {"njet > 2 && jets_pt[njet - 1] > 30", {"njet"}, {"jets_pt"}},
      {"x[i] + x[j]", {"i", "j"}, {"x"}},
      {"x + x[i]", {"x", "i"}, {"x"}},
      {"x[y[i]]", {"i"}, {"y", "x"}},
      {"2 * 3", {}, {}},
  };
  for (const auto& c : lists) {
    auto e = CompiledExpr::compile(c.text);
    // The loop reads through e right after this, so a failed compile has to end the test here
    // rather than carry on.
    ASSERT_TRUE(e) << c.text << ": " << e.error().display();
    EXPECT_EQ(e->required_branches(), c.required) << c.text;
    EXPECT_EQ(e->jagged_branches(), c.jagged) << c.text;
  }
  // And stands between its operands, and its argument is the length of the right one in
  // instructions. Here that is 1, the single Load that is passed over when the left side is false.
  EXPECT_EQ(CompiledExpr::compile("a && b")->bytecode(), ops({{Op::Load, 0}, {Op::And, 1}, {Op::Load, 1}}));
  // Both arms are computed before Select picks one, so this shape has no jumps.
  EXPECT_EQ(CompiledExpr::compile("a ? b : c")->bytecode(),
            ops({{Op::Load, 0}, {Op::Load, 1}, {Op::Load, 2}, {Op::Select, 0}}));
  // One dynamic index puts the whole expression in the jump shape.
  auto jump = *CompiledExpr::compile("njet > 2 && jets_pt[njet - 1] > 30");
  // The code is read from the named object jump, which stays alive for the lambda and the checks
  // below.
  const auto& code = jump.bytecode();
  auto has = [&](Op o) { return std::any_of(code.begin(), code.end(), [&](const Instr& i) { return i.op == o; }); };
  EXPECT_TRUE(has(Op::JumpIfFalse) && has(Op::Jump) && has(Op::DynLoad));
  EXPECT_FALSE(has(Op::And));
  // A constant index makes jets_pt[2] an ordinary column, so the jump shape is not needed. The
  // code starts with Load njet, the constant 2 and the comparison, which puts And at position 3.
  auto skip = *CompiledExpr::compile("njet > 2 && jets_pt[2] > 30");
  EXPECT_EQ(skip.bytecode()[3].op, Op::And);
  // Constants are not folded at compile time: the product stays as three instructions and is
  // worked out during evaluation.
  EXPECT_EQ(CompiledExpr::compile("2 * 3")->bytecode(),
            (std::vector<Instr>{Instr::constant(2.0), Instr::constant(3.0), {Op::Mul, 0}}));
}

// Compiles the text and evaluates it on one row. The values in row must follow the order of
// required_branches(), which for the plain names used here is the order of first appearance in the
// text.
double row_value(const std::string& text, std::vector<double> row = {}) {
  auto e = CompiledExpr::compile(text);
  EXPECT_TRUE(e) << text;
  return tl_root::expr::eval_bytecode_row(e->bytecode(), row);
}

// Stricter than ==: it tells 0.0 from -0.0, and it accepts two NaNs only when sign and payload
// agree. The bulk tests rely on this to catch differences that a numeric comparison would hide.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(RootExprRow, Semantics) {
  // The table pins rules that differ from plain C++. Equality has a tolerance, so 0.1 + 0.2 == 0.3
  // holds, while with NaN both == and != give 0. NaN counts as true in &&, || and ?:, yet !NaN is
  // 0. min and max pass over a NaN operand. And and Or return exactly 0 or 1, so 2 && 3 is 1. The
  // conditional groups to the right: with the row 0, 1, 0, 4, 5 the chain falls through to e and
  // gives 5.
  const struct {
    const char* text;
    std::vector<double> row;
    double want;
  } cases[] = {
      {"1 / 0", {}, kInf},
      {"-1 / 0", {}, -kInf},
      {"0 / 0", {}, kNaN},
      {"sqrt(-1)", {}, kNaN},
      {"log(-1)", {}, kNaN},
      {"log(0)", {}, -kInf},
      {"x == x", {kNaN}, 0.0},
      {"x != x", {kNaN}, 0.0},
      {"x < 1", {kNaN}, 0.0},
      {"!x", {kNaN}, 0.0},
      {"x ? 1 : 2", {kNaN}, 1.0},
      {"min(x, 3)", {kNaN}, 3.0},
      {"max(x, 3)", {kNaN}, 3.0},
      {"min(-0.0 * 1, 0)", {}, -0.0},
      {"max(-0.0 * 1, 0)", {}, 0.0},
      {"1e-17 == 2e-17", {}, 1.0},
      {"0.1 + 0.2 == 0.3", {}, 1.0},
      {"1 != 1 + 1e-17", {}, 0.0},
      {"a && b", {0, kNaN}, 0.0},
      {"a && b", {2, 3}, 1.0},
      {"a || b", {kNaN, 0}, 1.0},
      {"a || b", {0, -0.0}, 0.0},
      {"a ? b : c", {1, 7.5, 9}, 7.5},
      {"atan2(1, 0)", {}, M_PI / 2},
      {"pow(-8, 1/3)", {}, kNaN},
      {"max(1, 2, 0)", {}, 2.0},
      {"sqrt()", {}, kNaN},
      {"min(x)", {4.0}, 4.0},
      {"pow(x)", {0.0}, 1.0},
      {"-x*y", {2, 3}, -6.0},
      {"!a && b", {0, 1}, 1.0},
      {"a ? b : c ? d : e", {0, 1, 0, 4, 5}, 5.0},
      {"a || b ? c : d", {0, 1, 3, 4}, 3.0},
      {"x[i] > 0", {1.0}, 0.0},
  };
  // Bits are compared first so that the expected -0.0 and 0.0 are told apart. The second test
  // accepts any NaN where one is expected, since its sign and payload are not part of these rules.
  for (const auto& c : cases)
    EXPECT_TRUE(same_bits(row_value(c.text, c.row), c.want) ||
                (std::isnan(c.want) && std::isnan(row_value(c.text, c.row))))
        << c.text;
  // Empty code leaves no result, and the evaluator answers NaN rather than failing.
  EXPECT_TRUE(std::isnan(tl_root::expr::eval_bytecode_row({}, {})));
  // The skip-shape And does not run its right operand when the left is false.
  const auto guarded = ops({{Op::Load, 0}, {Op::And, 1}, {Op::Load, 7}});
  // Load 7 lies outside a row of one value. The left operand is 0, so And steps over one
  // instruction and the load is never reached.
  EXPECT_EQ(tl_root::expr::eval_bytecode_row(guarded, std::vector<double>{0.0}), 0.0);
}

// Each inner vector is one column, not one row. The spans only point into cols, so the caller must
// keep the columns alive and unresized while the views are in use.
std::vector<std::span<const double>> spans(const std::vector<std::vector<double>>& cols) {
  return {cols.begin(), cols.end()};
}

// Shows how the number of result rows is decided and what a computed index yields at its limits.
TEST(RootExprBulk, JaggedAndRowCounts) {
  auto e = *CompiledExpr::compile("jets_pt[njet - 1]");
  const std::vector<std::vector<double>> njet = {{2, 0, 3}};
  // The second list holds offsets, one more than there are entries: entry 0 is {10, 20}, entry 1
  // is empty and entry 2 is {30, 40, 50}. With njet of 2, 0 and 3 the index njet - 1 is 1, -1 and
  // 2, which gives 20, 0 and 50.
  JaggedCol jets{{10, 20, 30, 40, 50}, {0, 2, 2, 5}};
  // The pointers must follow the order of jagged_branches(), just as the spans follow
  // required_branches().
  const JaggedCol* jag[] = {&jets};
  EXPECT_EQ(e.eval_bulk_with_jagged(spans(njet), jag), (std::vector<double>{20, 0, 50}));
  // When no jagged columns are passed, a computed index reads as NaN, unlike an index out of
  // range, which reads as 0.
  for (double v : e.eval_bulk(spans(njet))) EXPECT_TRUE(std::isnan(v));
  // Index rules on one entry of three elements.
  auto idx = *CompiledExpr::compile("v[i]");
  JaggedCol three{{1, 2, 3}, {0, 3}};
  const JaggedCol* one[] = {&three};
  // The index is cut towards zero, so 1.7 picks element 1, the value 2.0, and -0.0 picks element
  // 0. An index of 3 or more, infinity and NaN all give 0.0 and must not reach an integer
  // conversion that would read elsewhere.
  const std::pair<double, double> picks[] = {{1.7, 2.0}, {3, 0.0}, {1e300, 0.0}, {kInf, 0.0}, {kNaN, 0.0}, {-0.0, 1.0}};
  for (auto [i, want] : picks) {
    const std::vector<std::vector<double>> col = {{i}};
    EXPECT_EQ(idx.eval_bulk_with_jagged(spans(col), one), std::vector<double>{want}) << i;
  }
  // Without a scalar column the rows are those of the jagged column.
  auto only = *CompiledExpr::compile("jets_pt[1 + 1]");
  EXPECT_TRUE(only.required_branches().empty());
  EXPECT_EQ(only.eval_bulk_with_jagged({}, jag), (std::vector<double>{0, 0, 50}));
  // The jump shape never touches the entry of a row whose guard is false.
  auto guard = *CompiledExpr::compile("njet > 0 && jets_pt[njet - 1] > 30");
  EXPECT_EQ(guard.eval_bulk_with_jagged(spans(njet), jag), (std::vector<double>{0, 0, 1}));
  // With no columns at all there is still one row, so a constant expression gives a single value.
  EXPECT_EQ(CompiledExpr::compile("2 * 3")->eval_bulk({}), std::vector<double>{6.0});
  // One column of zero rows is not the same as no column: the result is empty, even though the
  // jagged column passed along has three entries.
  const std::vector<std::vector<double>> empty = {{}};
  EXPECT_TRUE(e.eval_bulk_with_jagged(spans(empty), jag).empty());
  EXPECT_TRUE(CompiledExpr::compile("x + 1")->eval_bulk(spans(empty)).empty());
}

TEST(RootExprBulk, ColumnWiseCases) {
  const std::vector<std::vector<double>> xy = {{0, 2, 3, 5}, {5, 1, 3, 4}};
  // Picks the columns by name in the order the compiled code loads them, so a text may mention x
  // and y in either order or use just one of them.
  auto ev = [&](const char* text) {
    auto e = *CompiledExpr::compile(text);
    std::vector<std::span<const double>> cols;
    for (const auto& name : e.required_branches()) cols.emplace_back(xy[name == "x" ? 0 : 1]);
    return e.eval_bulk(cols);
  };
  EXPECT_EQ(ev("x > 1 && y > 2"), (std::vector<double>{0, 0, 1, 1}));
  EXPECT_EQ(ev("x > 1 || y > 2"), (std::vector<double>{1, 1, 1, 1}));
  // The left side is a constant 0, so the result is 0 for every row whatever log(x) gives,
  // including the first row, where x is 0.
  EXPECT_EQ(ev("0 && log(x) + y"), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(ev("1 && x + y * 0"), (std::vector<double>{0, 1, 1, 1}));
  // A true right operand is turned into 1, so the value 5 does not show through.
  EXPECT_EQ(ev("x > 1 && 5 + y * 0"), (std::vector<double>{0, 1, 1, 1}));
  EXPECT_EQ(ev("2 * 3 + x * 0"), (std::vector<double>{6, 6, 6, 6}));
  // Subtraction with a scalar on the left must keep its order. For y of 5, 1, 3, 4 the result is 3
  // - 10 = -7, then 1, -3 and -5.
  EXPECT_EQ(ev("3 - 2 * y + x * 0"), (std::vector<double>{-7, 1, -3, -5}));
  EXPECT_EQ(ev("1 ? x : y"), xy[0]);
  EXPECT_EQ(ev("x > 1 ? x : y"), (std::vector<double>{5, 2, 3, 5}));
  const std::vector<std::vector<double>> nan = {{1, kNaN, 2}, {0, 1, 0}};
  // Row 1 is NaN && 1, which is 1 because NaN counts as true.
  EXPECT_EQ(CompiledExpr::compile("x && y")->eval_bulk(spans(nan)), (std::vector<double>{0, 1, 0}));
}

// Random expressions over columns holding NaN, infinities and signed zeros: the column-wise
// evaluator and the per-row one agree bit for bit.
TEST(RootExprBulk, ColumnWiseMatchesRowsBitForBit) {
  // A fixed seed makes a failure repeat from one run to the next with the same build.
  std::mt19937_64 rng(20261218);
  // Both signs of NaN and of zero are listed because same_bits tells them apart. The value 1e-17
  // falls within the tolerance of the equality operators.
  const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-17, 3.0, 1e300};
  const std::size_t n = 9000;  // more than one block of rows
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::uniform_real_distribution<double> u(-5, 5);
  for (auto& c : cols) {
    // About a third of the values are special. The others are rounded to quarters (1.1 becomes
    // 1.0), so that equal values and ties turn up often between columns.
    for (auto& v : c) v = (rng() % 3 == 0) ? specials[rng() % std::size(specials)] : std::round(u(rng) * 4) / 4;
  }
  const char* names[] = {"x", "y", "z"};
  const char* unary[] = {"-", "!", "abs", "sqrt", "log", "log10", "exp", "sin", "cos"};
  const char* binary[] = {"+", "-", "*", "/", "==", "!=", "<", "<=", ">", ">=", "&&", "||"};
  const char* funcs2[] = {"pow", "atan2", "min", "max"};
  // Builds a random expression as text. At depth 0 only a name or a constant can be chosen, which
  // ends the recursion. Compound operands are bracketed, so the shape does not depend on operator
  // precedence. It is a std::function because the lambda has to call itself.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int k = depth <= 0 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 6);
    switch (k) {
      case 0:
        return names[rng() % 3];
      case 1: {
        const double c = specials[rng() % std::size(specials)];
        // NaN, infinities and negative values, -0.0 among them, have no plain number literal and
        // are replaced by 2.5. std::to_string writes six decimals, so 1e-17 enters the text as
        // 0.000000.
        return std::isnan(c) || std::isinf(c) || std::signbit(c) ? "2.5" : std::to_string(c);
      }
      case 2: {
        const char* f = unary[rng() % std::size(unary)];
        return f[0] == '-' || f[0] == '!' ? std::string(f) + "(" + gen(depth - 1) + ")"
                                          : std::string(f) + "(" + gen(depth - 1) + ")";
      }
      case 3:
        return "(" + gen(depth - 1) + " " + binary[rng() % std::size(binary)] + " " + gen(depth - 1) + ")";
      case 4:
        return std::string(funcs2[rng() % 4]) + "(" + gen(depth - 1) + ", " + gen(depth - 1) + ")";
      default:
        return "(" + gen(depth - 1) + " ? " + gen(depth - 1) + " : " + gen(depth - 1) + ")";
    }
  };
  const auto views = spans(cols);
  // NaNs of either sign meet: 0/0 makes the processor's default NaN, the columns hold others.
  std::vector<std::string> texts = {"-0--0+--0--0/-0--0+x", "x + 0/0", "0/0 - y", "-(x * (0/0))"};
  for (int t = 0; t < 400; ++t) texts.push_back(gen(1 + static_cast<int>(rng() % 5)));
  for (const std::string& text : texts) {
    auto e = CompiledExpr::compile(text);
    ASSERT_TRUE(e) << text << ": " << e.error().display();
    std::vector<std::span<const double>> used;
    // The names are single letters, so 'x', 'y' and 'z' map to columns 0, 1 and 2.
    for (const auto& name : e->required_branches()) used.push_back(views[name[0] - 'x']);
    // A text without any name has no column to set the row count and would give one value instead
    // of n, so it is left out.
    if (used.empty()) continue;
    const auto bulk = e->eval_bulk(used);
    ASSERT_EQ(bulk.size(), n) << text;
    std::vector<double> row(used.size());
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < used.size(); ++c) row[c] = used[c][r];
      const double want = tl_root::expr::eval_bytecode_row(e->bytecode(), row);
      // An ASSERT stops at the first differing row, which keeps one wrong operation from printing
      // thousands of lines.
      ASSERT_TRUE(same_bits(bulk[r], want)) << text << " row " << r << ": " << bulk[r] << " vs " << want;
    }
  }
}

// Left operands true in none, few, most or all rows of a block of rows, so that the right
// operands of nested And/Or run on gathered rows, on whole blocks and not at all; the results
// agree bit for bit with the per-row evaluator.
TEST(RootExprBulk, ShortCircuitDensitiesMatchRows) {
  const std::size_t n = 7000;
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::mt19937_64 rng(5);
  for (std::size_t r = 0; r < n; ++r) {
    // Rows 0 to 899 are all false, the next 900 true about one time in 20, the next two times in
    // three and the next always; then the cycle starts over.
    const std::size_t band = (r / 900) % 4;  // density of x > 0 changes every 900 rows
    const bool on = band == 0 ? false : band == 1 ? rng() % 20 == 0 : band == 2 ? rng() % 3 != 0 : true;
    // A few of the false rows hold -0.0 instead of -1, so x > 0 and x <= 0 are also tried at
    // signed zero.
    cols[0][r] = on ? 1.0 + static_cast<double>(rng() % 7) : (rng() % 50 == 0 ? -0.0 : -1.0);
    // y takes whole values from -2 to 2 with a rare NaN, so its use as a bare truth value meets
    // zero, negative numbers and NaN.
    cols[1][r] = (rng() % 97 == 0) ? kNaN : static_cast<double>(rng() % 5) - 2.0;
    cols[2][r] = static_cast<double>(rng() % 9) * 0.5 - 0.25;
  }
  for (const char* text : {"x > 0 && (y > 0 || (z < 1 && log(x) > 0.5))", "x <= 0 || (y != 1 && (z > 2 || x > 3))",
                           "(x > 0 && y) + (x > 0 || z > 1) * 2", "x > 0 && (y > 0 ? z : -z) > 0 && x + y > 3"}) {
    auto e = *CompiledExpr::compile(text);
    std::vector<std::span<const double>> used;
    for (const auto& name : e.required_branches()) used.emplace_back(cols[name[0] - 'x']);
    const auto bulk = e.eval_bulk(used);
    ASSERT_EQ(bulk.size(), n) << text;
    std::vector<double> row(used.size());
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < used.size(); ++c) row[c] = used[c][r];
      ASSERT_TRUE(same_bits(bulk[r], tl_root::expr::eval_bytecode_row(e.bytecode(), row))) << text << " row " << r;
    }
  }
}

// Each way the code's last instruction can leave the rows (unary, binary with scalar or column
// operands, select, And/Or decided by a scalar or by the rows, with scalar or column right
// operands, a plain load or constant), over rows that end in a partial block, with NaN payloads
// and signed zeros, and with columns shorter than the rows: bit for bit the per-row values,
// the missing tail of a column reading as NaN.
TEST(RootExprBulk, LastInstructionShapesMatchRows) {
  const std::size_t n = 2777;
  std::mt19937_64 rng(83);
  const double specials[] = {
      kNaN, -kNaN, std::bit_cast<double>(std::uint64_t{0x7ff0000000000123}), kInf, -kInf, 0.0, -0.0, 1.0, -2.5, 3.0};
  std::vector<std::vector<double>> full(3, std::vector<double>(n));
  for (auto& c : full) {
    for (auto& v : c) v = rng() % 4 == 0 ? specials[rng() % std::size(specials)] : static_cast<double>(rng() % 9) - 4.0;
  }
  // x keeps all n rows and appears in every text below, so the result still has n rows while y
  // ends after 1000 and z after 3.
  auto shortened = full;
  shortened[1].resize(1000);
  shortened[2].resize(3);
  const char* texts[] = {"-x",
                         "sqrt(x)",
                         "x + 1",
                         "2 - x",
                         "x * y",
                         "min(x, y)",
                         "x ? y : z",
                         "x ? 2 : z",
                         "x > 0 ? -0.0 : 0/0",
                         "x > 0 && y < 1",
                         "x > 0 || y",
                         "x > -3 && 2",
                         "x > 3 || 0",
                         "1 && x",
                         "0 || x",
                         "0 && x",
                         "x > 9 && y",
                         "x > 2 && (y > 0 || z)",
                         "x",
                         "-(x * 0)",
                         "x * 0 + 3 * 0",
                         "x - x",
                         "(x + 0/0) * -1",
                         "abs(x) < 2.4 && y > -1"};
  for (const auto* cols : {&full, &shortened}) {
    for (const char* text : texts) {
      auto e = *CompiledExpr::compile(text);
      std::vector<std::span<const double>> used;
      for (const auto& name : e.required_branches()) used.emplace_back((*cols)[name[0] - 'x']);
      const auto bulk = e.eval_bulk(used);
      ASSERT_EQ(bulk.size(), n) << text;
      std::vector<double> row(used.size());
      for (std::size_t r = 0; r < n; ++r) {
        // The per-row evaluator knows nothing of short columns, so the missing tail is filled in
        // by hand. From row 1000 on y is NaN here, and "x > 0 || y" is therefore 1.
        for (std::size_t c = 0; c < used.size(); ++c) row[c] = r < used[c].size() ? used[c][r] : kNaN;
        ASSERT_TRUE(same_bits(bulk[r], tl_root::expr::eval_bytecode_row(e.bytecode(), row)))
            << text << " row " << r << ": " << bulk[r];
      }
    }
  }
}

TEST(RootExprBulk, ZmumuSelection) {
  auto f = tl_root::RootFile::open(std::string(TL_TEST_DATA_DIR) + "/root/uproot-Zmumu.root");
  ASSERT_TRUE(f);
  auto t = f->get_tree("events");
  ASSERT_TRUE(t);
  auto e = *CompiledExpr::compile("M > 80 && M < 100 && Q1 != Q2");
  std::vector<std::vector<double>> cols;
  // Branches are read in the order of required_branches(), since the compiled code finds its
  // columns by position.
  for (const auto& b : e.required_branches()) cols.push_back(*f->branch_data(*t, b));
  const auto sel = e.eval_bulk(spans(cols));
  ASSERT_EQ(sel.size(), 2304u);
  // The two counts add up to all 2304 rows, which shows that the selection yields nothing but 0
  // and 1.
  EXPECT_EQ(std::count(sel.begin(), sel.end(), 1.0), 1784);
  EXPECT_EQ(std::count(sel.begin(), sel.end(), 0.0), 2304 - 1784);
}

}  // namespace
