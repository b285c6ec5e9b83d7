/*
 * Pins how errors render and how a model's separate value and gradient are combined into one call.
 * The error tests compare display and debug text, and show that the non-finite property travels
 * with the error and not with its message. The model test feeds a small configurable model through
 * make_prepared and then nll_grad_prepared, checking success, a failing value and a failing
 * gradient in turn.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "core/traits.hpp"

using tl_core::Error;
using tl_core::ErrorKind;

TEST(Error, DisplayPrefixes) {
  const std::pair<Error, const char*> cases[] = {
      {Error::io("gone"), "I/O error: gone"},
      {Error::json("bad"), "JSON error: bad"},
      {Error::validation("M"), "Validation error: M"},
      {Error::computation("M"), "Computation error: M"},
      {Error::not_implemented("M"), "Not implemented: M"},
      {Error::root_file("M"), "ROOT file error: M"},
      {Error::xml("M"), "XML error: M"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(Error::validation("say \"hi\"\n").debug(), "Validation(\"say \\\"hi\\\"\\n\")");
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a".
  EXPECT_EQ(Error::io(std::string("a\0\x7f", 3)).debug(), "Io(\"a\\0\\u{7f}\")");
}

// The refusal is a property set where the check fails, not read from the wording.
TEST(Error, NonFiniteRefusal) {
  const Error e = Error::non_finite("params must contain only finite values");
  EXPECT_TRUE(e.is_non_finite_refusal());
  EXPECT_EQ(e.kind(), ErrorKind::Validation);
  EXPECT_EQ(e.display(), "Validation error: params must contain only finite values");
  EXPECT_TRUE(tl_core::non_finite_error("x").error().is_non_finite_refusal());
  // Same wording as the flagged error above, but built without the flag, so matching on text would
  // fail here.
  EXPECT_FALSE(Error::validation("params must contain only finite values").is_non_finite_refusal());
  EXPECT_FALSE(Error::computation("params must contain only finite values").is_non_finite_refusal());
}

namespace {
// A model whose value and gradient can be made to fail, counting calls.
struct Probe {
  bool fail_value = false;
  bool fail_grad = false;
  // Mutable because grad_nll is const, as the evaluation calls it on a model it must not change.
  mutable int grad_calls = 0;
  std::size_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return {"a"}; }
  tl_core::Bounds parameter_bounds() const { return {{-1, 1}}; }
  std::vector<double> parameter_init() const { return {0}; }
  tl_core::Result<double> nll(std::span<const double> x) const {
    if (fail_value) return tl_core::validation_error("value");
    return x[0] * x[0];
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    // Counted before the failure test, so a failing call is counted too; on failure g is left
    // unwritten.
    ++grad_calls;
    if (fail_grad) return tl_core::validation_error("grad");
    g[0] = 2 * x[0];
    return {};
  }
};
static_assert(tl_core::LogDensityModel<Probe>);
}  // namespace

TEST(ModelInterface, DefaultFusedEvaluation) {
  const double x[] = {3.0};
  double g[1];
  Probe ok;
  auto p = tl_core::make_prepared(ok);
  // At x = 3 the value is 3² = 9 and the gradient 2·3 = 6.
  auto v = tl_core::nll_grad_prepared(ok, p, x, g);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 9.0);
  EXPECT_EQ(g[0], 6.0);

  Probe bad_value{.fail_value = true};
  auto pv = tl_core::make_prepared(bad_value);
  auto r = tl_core::nll_grad_prepared(bad_value, pv, x, g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value");
  // The value is evaluated first, and its failure must stop the evaluation before the gradient is
  // tried.
  EXPECT_EQ(bad_value.grad_calls, 0);

  Probe bad_grad{.fail_grad = true};
  auto pg = tl_core::make_prepared(bad_grad);
  // The value 9 succeeds here, but the gradient's error replaces it in the result.
  auto r2 = tl_core::nll_grad_prepared(bad_grad, pg, x, g);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "grad");
  EXPECT_FALSE(tl_core::prefers_fused_nll_grad<Probe>());
}
