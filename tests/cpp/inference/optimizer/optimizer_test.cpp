#include "inference/optimizer/optimizer.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tl_core::Result;
using tl_core::Status;
using tl_inference::optimizer::Bound;
using tl_inference::optimizer::LbfgsbOptimizer;
using tl_inference::optimizer::ObjectiveFunction;
using tl_inference::optimizer::OptimizationResult;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using ValueFn = std::function<Result<double>(std::span<const double>)>;
using GradFn = std::function<Status(std::span<const double>, std::span<double>)>;

// An objective from two functions (no gradient function: the default central differences),
// counting its calls and remembering every point evaluated.
class FnObjective final : public ObjectiveFunction {
 public:
  explicit FnObjective(ValueFn f, GradFn g = nullptr) : f_(std::move(f)), g_(std::move(g)) {}
  Result<double> eval(std::span<const double> x) const override {
    ++evals;
    if (x.size() <= 100) points.emplace_back(x.begin(), x.end());
    return f_(x);
  }
  Status gradient(std::span<const double> x, std::span<double> grad) const override {
    ++grads;
    if (!g_) return ObjectiveFunction::gradient(x, grad);
    return g_(x, grad);
  }
  mutable int evals = 0;
  mutable int grads = 0;
  mutable std::vector<std::vector<double>> points;

 private:
  ValueFn f_;
  GradFn g_;
};

FnObjective quadratic_1d() {
  return FnObjective([](std::span<const double> x) -> Result<double> { return (x[0] - 3.0) * (x[0] - 3.0); });
}

// Chained Rosenbrock in any dimension, with its analytic gradient.
FnObjective rosenbrock() {
  return FnObjective(
      [](std::span<const double> x) -> Result<double> {
        double f = 0.0;
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
          const double a = x[i + 1] - x[i] * x[i];
          const double b = 1.0 - x[i];
          f += 100.0 * a * a + b * b;
        }
        return f;
      },
      [](std::span<const double> x, std::span<double> g) -> Status {
        std::fill(g.begin(), g.end(), 0.0);
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
          const double a = x[i + 1] - x[i] * x[i];
          g[i] += -400.0 * x[i] * a - 2.0 * (1.0 - x[i]);
          g[i + 1] += 200.0 * a;
        }
        return {};
      });
}

// Wood's four-parameter function and its gradient.
Result<double> wood_value(std::span<const double> x) {
  const double a = x[0] * x[0] - x[1], b = x[2] * x[2] - x[3];
  return 100.0 * a * a + (x[0] - 1) * (x[0] - 1) + (x[2] - 1) * (x[2] - 1) + 90.0 * b * b +
         10.1 * ((x[1] - 1) * (x[1] - 1) + (x[3] - 1) * (x[3] - 1)) + 19.8 * (x[1] - 1) * (x[3] - 1);
}
Status wood_gradient(std::span<const double> x, std::span<double> g) {
  const double a = x[0] * x[0] - x[1], b = x[2] * x[2] - x[3];
  g[0] = 400.0 * x[0] * a + 2.0 * (x[0] - 1);
  g[1] = -200.0 * a + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
  g[2] = 2.0 * (x[2] - 1) + 360.0 * x[2] * b;
  g[3] = -180.0 * b + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
  return {};
}

// Separable quadratic sum_i w_i (x_i - c_i)^2 with analytic gradient.
FnObjective weighted_quadratic(std::vector<double> w, std::vector<double> c) {
  return FnObjective(
      [w, c](std::span<const double> x) -> Result<double> {
        double f = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) f += w[i] * (x[i] - c[i]) * (x[i] - c[i]);
        return f;
      },
      [w, c](std::span<const double> x, std::span<double> g) -> Status {
        for (std::size_t i = 0; i < x.size(); ++i) g[i] = 2.0 * w[i] * (x[i] - c[i]);
        return {};
      });
}

// --- One-parameter search --------------------------------------------------------------

// Reference values from an exact transcription of the golden-section rules (Python floats).
TEST(GoldenSection, ExactPaths) {
  struct Case {
    double tol;
    std::uint64_t max_iter;
    double x;
    std::uint64_t n_iter, n_fev;
    bool converged;
  };
  const Case cases[] = {
      {1e-6, 1000, 3.0000003436285465, 32, 34, true},
      {1e-6, 0, 3.819660112501051, 0, 3, false},
      {-1.0, 1000, 3.0000000003940537, 42, 44, true},
  };
  const std::vector<Bound> bounds{{0.0, 10.0}};
  for (const auto& c : cases) {
    auto f = quadratic_1d();
    LbfgsbOptimizer opt;
    opt.tol = c.tol;
    opt.max_iter = c.max_iter;
    const std::vector<double> x0{5.0};
    auto r = opt.minimize(f, x0, bounds);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->x, std::vector<double>{c.x}) << c.tol << " " << c.max_iter;
    EXPECT_EQ(r->n_iter, c.n_iter);
    EXPECT_EQ(r->n_fev, c.n_fev);
    EXPECT_EQ(r->n_gev, 0u);
    EXPECT_EQ(f.evals, static_cast<int>(c.n_fev));
    EXPECT_EQ(f.grads, 0);
    EXPECT_EQ(r->message, "1D golden-section search");
    EXPECT_EQ(r->converged, c.converged);
    EXPECT_FALSE(r->final_gradient);
    EXPECT_EQ(r->initial_cost, 4.0);
    EXPECT_EQ(r->fval, (c.x - 3.0) * (c.x - 3.0));
    EXPECT_TRUE(std::isnan(r->edm));
  }
}

TEST(GoldenSection, EvaluationErrorEndsTheSearch) {
  FnObjective f([](std::span<const double> x) -> Result<double> {
    if (x[0] < 2.0) return tl_core::computation_error("below two");
    return x[0];
  });
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{5.0}, std::vector<Bound>{{0.0, 10.0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Computation error: below two");
}

// --- Paths of minimize -------------------------------------------------------------------

TEST(Minimize, DegenerateBounds) {
  {
    auto f = quadratic_1d();
    auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{7.0}, std::vector<Bound>{{2.0, 2.0}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, std::vector<double>{2.0});
    EXPECT_EQ(r->message, "1D bounds degenerate");
    EXPECT_EQ(f.evals, 1);
    EXPECT_EQ(f.points[0], std::vector<double>{2.0});
    EXPECT_EQ(r->n_fev, 1u);
    EXPECT_EQ(r->n_iter, 0u);
    EXPECT_EQ(r->fval, 1.0);
    EXPECT_EQ(r->initial_cost, 1.0);
    EXPECT_TRUE(r->converged);
  }
  {
    auto f = rosenbrock();
    auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{0.0, 0.0, 0.0},
                                        std::vector<Bound>{{1.0, 1.0}, {2.0, 2.0}, {-1.0, -1.0}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x, (std::vector<double>{1.0, 2.0, -1.0}));
    EXPECT_EQ(r->message, "all bounds degenerate");
    EXPECT_EQ(f.evals, 1);
    EXPECT_EQ(f.grads, 0);
    EXPECT_EQ(r->n_fev, 1u);
    EXPECT_EQ(r->n_gev, 0u);
    EXPECT_FALSE(r->final_gradient);
    EXPECT_TRUE(r->converged);
  }
}

TEST(Minimize, FixedDimensionReduction) {
  // Minimum at (0.25, ., -0.5); the middle parameter is held at 2.
  auto f = weighted_quadratic({1.0, 3.0, 2.0}, {0.25, 7.0, -0.5});
  LbfgsbOptimizer opt;
  opt.tol = 1e-9;
  auto r = opt.minimize(f, std::vector<double>{0.9, 5.0, 0.9}, std::vector<Bound>{{0.0, 1.0}, {2.0, 2.0}, {-1.0, 1.0}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message.rfind("fixed-dim reduction: ", 0), 0u) << r->message;
  EXPECT_EQ(r->message, "fixed-dim reduction: Solver converged (first-order condition holds)");
  ASSERT_EQ(r->x.size(), 3u);
  EXPECT_EQ(r->x[1], 2.0);
  EXPECT_NEAR(r->x[0], 0.25, 1e-7);
  EXPECT_NEAR(r->x[2], -0.5, 1e-7);
  ASSERT_TRUE(r->final_gradient);
  ASSERT_EQ(r->final_gradient->size(), 3u);
  EXPECT_EQ((*r->final_gradient)[1], 0.0);
  // The wrapped objective only ever sees the fixed value in place.
  for (const auto& p : f.points) EXPECT_EQ(p[1], 2.0);
  EXPECT_TRUE(r->converged);

  // A single free parameter left over gets the one-parameter search.
  auto g = weighted_quadratic({1.0, 1.0}, {3.0, 0.0});
  auto r1 = LbfgsbOptimizer{}.minimize(g, std::vector<double>{5.0, 1.0}, std::vector<Bound>{{0.0, 10.0}, {1.0, 1.0}});
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->message, "fixed-dim reduction: 1D golden-section search");
  EXPECT_EQ(r1->x, (std::vector<double>{3.0000003436285465, 1.0}));
  EXPECT_FALSE(r1->final_gradient);
}

TEST(Minimize, ValidationErrorsBeforeAnyEvaluation) {
  struct Case {
    const char* name;
    std::vector<double> x0;
    std::vector<Bound> bounds;
    double tol;
    std::string display;
  };
  const std::string tol_msg =
      "Validation error: Invalid optimizer configuration (tol): `L-BFGS`: gradient tolerance must be >= 0.";
  const Case cases[] = {
      {"length mismatch",
       {0, 0, 0},
       {{0, 1}, {0, 1}},
       1e-6,
       "Validation error: Parameter and bounds length mismatch: 3 != 2"},
      {"negative tol", {0, 0}, {{-1, 1}, {-1, 1}}, -1.0, tol_msg},
      {"negative tol, one unbounded parameter", {0}, {{0, kInf}}, -1.0, tol_msg},
      {"negative tol, smooth path", {0, 0}, {{-1, 1}, {0, kInf}}, -1.0, tol_msg},
      {"crossed bounds", {0, 0}, {{0, 1}, {2, 1}}, 1e-6, "Validation error: Invalid bounds for parameter 1: (2, 1)"},
      {"NaN bound", {0}, {{kNaN, 1}}, 1e-6, "Validation error: Invalid bounds for parameter 0: (NaN, 1)"},
      {"crossed 1-D bounds", {0}, {{3, 2}}, 1e-6, "Validation error: Invalid bounds for parameter 0: (3, 2)"},
      {"lower bound +inf",
       {0, 0},
       {{kInf, kInf}, {0, 1}},
       1e-6,
       "Validation error: Invalid bounds for parameter 0: (inf, inf)"},
  };
  for (const auto& c : cases) {
    for (bool smooth : {false, true}) {
      auto f = rosenbrock();
      LbfgsbOptimizer opt;
      opt.tol = c.tol;
      opt.smooth_bounds = smooth;
      auto r = opt.minimize(f, c.x0, c.bounds);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name;
      EXPECT_EQ(f.evals + f.grads, 0) << c.name;
    }
  }
}

TEST(Minimize, StartOutsideTheBoxIsClamped) {
  auto f = weighted_quadratic({1.0, 1.0}, {0.5, 0.5});
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{5.0, -3.0}, std::vector<Bound>{{0.0, 1.0}, {0.0, 1.0}});
  ASSERT_TRUE(r);
  ASSERT_FALSE(f.points.empty());
  EXPECT_EQ(f.points[0], (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(r->initial_cost, 0.5);
  EXPECT_NEAR(r->x[0], 0.5, 1e-6);
  EXPECT_NEAR(r->x[1], 0.5, 1e-6);
  // Every point the objective saw lies inside the box.
  for (const auto& p : f.points) {
    for (double v : p) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }
}

TEST(Minimize, OneParameterWithInfiniteBoundUsesLbfgs) {
  for (bool smooth : {false, true}) {
    auto f = weighted_quadratic({1.0}, {3.0});
    LbfgsbOptimizer opt;
    opt.smooth_bounds = smooth;
    auto r = opt.minimize(f, std::vector<double>{1.0}, std::vector<Bound>{{0.0, kInf}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Solver converged");
    EXPECT_NEAR(r->x[0], 3.0, 1e-6);
    EXPECT_GT(r->n_gev, 0u);
    ASSERT_TRUE(r->final_gradient);
    // The counters include the optimizer's own evaluation at the start point.
    EXPECT_EQ(r->n_fev + 1, static_cast<std::uint64_t>(f.evals));
    EXPECT_EQ(r->n_gev, static_cast<std::uint64_t>(f.grads));
  }
}

TEST(Minimize, ZeroDimensions) {
  FnObjective f([](std::span<const double>) -> Result<double> { return 1.5; });
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{}, std::vector<Bound>{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->x.empty());
  EXPECT_EQ(r->message, "Solver converged");
  EXPECT_EQ(r->fval, 1.5);
  EXPECT_EQ(r->n_iter, 0u);
}

// --- L-BFGS -----------------------------------------------------------------------------

TEST(Lbfgs, RosenbrockUnbounded) {
  auto f = rosenbrock();
  const std::vector<Bound> open(2, Bound{-kInf, kInf});
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{-1.2, 1.0}, open);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message, "Solver converged (first-order condition holds)");
  EXPECT_TRUE(r->converged);
  EXPECT_NEAR(r->x[0], 1.0, 1e-4);
  EXPECT_NEAR(r->x[1], 1.0, 1e-4);
  EXPECT_EQ(r->initial_cost, 24.199999999999996);
  EXPECT_LT(r->fval, 1e-8);
  EXPECT_EQ(r->n_fev, r->n_gev);
  // scipy 1.10 L-BFGS-B takes 36 evaluations from this start (defaults, jac=True).
  EXPECT_GT(r->n_fev, 15u);
  EXPECT_LT(r->n_fev, 100u);
}

TEST(Lbfgs, RosenbrockWithActiveBound) {
  auto f = rosenbrock();
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{-1.2, 1.0}, std::vector<Bound>{{-2.0, 0.5}, {-2.0, 2.0}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_EQ(r->x[0], 0.5);
  EXPECT_NEAR(r->x[1], 0.25, 1e-5);
  // scipy 1.10 L-BFGS-B (gtol 1e-8, ftol 1e-14): x = (0.5, 0.25), f = 0.25, 30 evaluations.
  EXPECT_NEAR(r->fval, 0.25, 1e-9);
  ASSERT_TRUE(r->final_gradient);
  EXPECT_EQ((*r->final_gradient)[0], 0.0);  // outward component removed at the bound
}

TEST(Lbfgs, SmoothBounds) {
  auto f = rosenbrock();
  LbfgsbOptimizer opt;
  opt.smooth_bounds = true;
  auto r = opt.minimize(f, std::vector<double>{-1.2, 1.0}, std::vector<Bound>{{-2.0, 2.0}, {-2.0, 2.0}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message.rfind("smooth-bounds: ", 0), 0u) << r->message;
  EXPECT_EQ(r->message, "smooth-bounds: Solver converged (first-order condition holds)");
  EXPECT_NEAR(r->x[0], 1.0, 1e-4);
  EXPECT_NEAR(r->x[1], 1.0, 1e-4);
  ASSERT_TRUE(r->final_gradient);
  // fval is recomputed at the returned point.
  EXPECT_EQ(r->fval, *f.eval(r->x));
  // Interior optimum near an upper bound, half-bounded coordinate.
  auto g = weighted_quadratic({1.0, 1.0}, {0.9, -4.0});
  opt.tol = 1e-10;
  auto r2 = opt.minimize(g, std::vector<double>{0.0, 0.0}, std::vector<Bound>{{-1.0, 1.0}, {-kInf, 3.0}});
  ASSERT_TRUE(r2);
  EXPECT_NEAR(r2->x[0], 0.9, 1e-5);
  EXPECT_NEAR(r2->x[1], -4.0, 1e-5);
  EXPECT_TRUE(r2->converged);
}

TEST(Lbfgs, ExtendedRosenbrock20) {
  auto f = rosenbrock();
  std::vector<double> x0(20);
  for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = i % 2 == 0 ? -1.2 : 1.0;
  LbfgsbOptimizer opt;
  opt.tol = 1e-8;
  auto r = opt.minimize(f, x0, std::vector<Bound>(20, Bound{-kInf, kInf}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->message;
  for (double v : r->x) EXPECT_NEAR(v, 1.0, 1e-4);
}

// Moré, Garbow & Hillstrom (ACM TOMS 7, 1981) test problems. Reference minima and evaluation
// counts: scipy 1.10.1 minimize(method="L-BFGS-B", jac=True, options=dict(gtol=1e-8,
// ftol=1e-14)) from the standard starting points. Counts are compared only loosely: the
// methods differ (projected L-BFGS-B with m = 10 there). This optimizer with tol 1e-8 took
// 16, 32, 30, 116 and 25 evaluations (scipy: 17, 34, 59, 114, 26).
TEST(Lbfgs, MoreGarbowHillstrom) {
  const double s5 = std::sqrt(5.0), s10 = std::sqrt(10.0);
  struct Problem {
    const char* name;
    ValueFn f;
    GradFn g;
    std::vector<double> x0;
    std::vector<Bound> bounds;
    std::vector<double> x_ref;
    double x_tol;
    double f_ref;
    double f_tol;
    int scipy_nfev;
  };
  const std::vector<Problem> problems = {
      {"Beale",
       [](std::span<const double> x) -> Result<double> {
         const double y[3] = {1.5, 2.25, 2.625};
         double f = 0.0;
         for (int i = 0; i < 3; ++i) {
           const double r = y[i] - x[0] * (1.0 - std::pow(x[1], i + 1));
           f += r * r;
         }
         return f;
       },
       [](std::span<const double> x, std::span<double> g) -> Status {
         const double y[3] = {1.5, 2.25, 2.625};
         g[0] = g[1] = 0.0;
         for (int i = 0; i < 3; ++i) {
           const double t = std::pow(x[1], i + 1);
           const double r = y[i] - x[0] * (1.0 - t);
           g[0] += 2.0 * r * (t - 1.0);
           g[1] += 2.0 * r * x[0] * (i + 1) * std::pow(x[1], i);
         }
         return {};
       },
       {1.0, 1.0},
       {},
       {3.0, 0.5},
       1e-6,
       0.0,
       1e-9,
       17},
      {"Helical valley",
       [](std::span<const double> x) -> Result<double> {
         const double th = std::atan2(x[1], x[0]) / (2.0 * M_PI);
         const double f1 = 10.0 * (x[2] - 10.0 * th), f2 = 10.0 * (std::hypot(x[0], x[1]) - 1.0), f3 = x[2];
         return f1 * f1 + f2 * f2 + f3 * f3;
       },
       [](std::span<const double> x, std::span<double> g) -> Status {
         const double r = std::hypot(x[0], x[1]);
         const double th = std::atan2(x[1], x[0]) / (2.0 * M_PI);
         const double f1 = 10.0 * (x[2] - 10.0 * th), f2 = 10.0 * (r - 1.0);
         const double d1 = -x[1] / (2.0 * M_PI * r * r), d2 = x[0] / (2.0 * M_PI * r * r);
         g[0] = 2.0 * f1 * (-100.0 * d1) + 2.0 * f2 * 10.0 * x[0] / r;
         g[1] = 2.0 * f1 * (-100.0 * d2) + 2.0 * f2 * 10.0 * x[1] / r;
         g[2] = 20.0 * f1 + 2.0 * x[2];
         return {};
       },
       {-1.0, 0.0, 0.0},
       {},
       {1.0, 0.0, 0.0},
       1e-6,
       0.0,
       1e-9,
       34},
      {"Powell singular",
       [=](std::span<const double> x) -> Result<double> {
         const double f1 = x[0] + 10.0 * x[1], f2 = s5 * (x[2] - x[3]);
         const double f3 = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]), f4 = s10 * (x[0] - x[3]) * (x[0] - x[3]);
         return f1 * f1 + f2 * f2 + f3 * f3 + f4 * f4;
       },
       [=](std::span<const double> x, std::span<double> g) -> Status {
         const double f1 = x[0] + 10.0 * x[1], f2 = s5 * (x[2] - x[3]);
         const double u = x[1] - 2.0 * x[2], f3 = u * u, v = x[0] - x[3], f4 = s10 * v * v;
         g[0] = 2.0 * f1 + 4.0 * s10 * f4 * v;
         g[1] = 20.0 * f1 + 4.0 * f3 * u;
         g[2] = 2.0 * s5 * f2 - 8.0 * f3 * u;
         g[3] = -2.0 * s5 * f2 - 4.0 * s10 * f4 * v;
         return {};
       },
       {3.0, -1.0, 0.0, 1.0},
       {},
       {0.0, 0.0, 0.0, 0.0},
       2e-2,  // singular Hessian at the minimum: the cost-change test stops it early
       0.0,
       1e-7,
       59},
      {"Wood", wood_value, wood_gradient, {-3.0, -1.0, -3.0, -1.0}, {}, {1.0, 1.0, 1.0, 1.0}, 1e-5, 0.0, 1e-9, 114},
      {"Brown badly scaled",
       [](std::span<const double> x) -> Result<double> {
         const double f1 = x[0] - 1e6, f2 = x[1] - 2e-6, f3 = x[0] * x[1] - 2.0;
         return f1 * f1 + f2 * f2 + f3 * f3;
       },
       [](std::span<const double> x, std::span<double> g) -> Status {
         const double f1 = x[0] - 1e6, f2 = x[1] - 2e-6, f3 = x[0] * x[1] - 2.0;
         g[0] = 2.0 * f1 + 2.0 * f3 * x[1];
         g[1] = 2.0 * f2 + 2.0 * f3 * x[0];
         return {};
       },
       {1.0, 1.0},
       {},
       {1e6, 2e-6},
       1e-3,
       0.0,
       1e-9,
       26},
  };
  for (const auto& p : problems) {
    FnObjective f(p.f, p.g);
    LbfgsbOptimizer opt;
    opt.tol = 1e-8;
    const auto bounds = p.bounds.empty() ? std::vector<Bound>(p.x0.size(), Bound{-kInf, kInf}) : p.bounds;
    auto r = opt.minimize(f, p.x0, bounds);
    ASSERT_TRUE(r) << p.name << ": " << r.error().display();
    for (std::size_t i = 0; i < p.x_ref.size(); ++i) {
      EXPECT_NEAR(r->x[i], p.x_ref[i], p.x_tol * std::max(1.0, std::abs(p.x_ref[i]))) << p.name << " x" << i;
    }
    EXPECT_NEAR(r->fval, p.f_ref, p.f_tol) << p.name;
    EXPECT_LT(r->n_fev, static_cast<std::uint64_t>(4 * p.scipy_nfev)) << p.name << " " << r->message;
    EXPECT_GT(r->n_fev, static_cast<std::uint64_t>(p.scipy_nfev / 4)) << p.name;
  }
}

TEST(Lbfgs, BoundedWoodMatchesScipy) {
  // scipy 1.10.1 L-BFGS-B (gtol 1e-8, ftol 1e-14) with x0 in [-100, 0]: x = (0,
  // 0.005338857238055073, 1.3997288767487626, 1.960827462548915), f = 1.5567008004385627,
  // 42 evaluations.
  FnObjective f(wood_value, wood_gradient);
  LbfgsbOptimizer opt;
  opt.tol = 1e-8;
  auto r = opt.minimize(f, std::vector<double>{-3, -1, -3, -1},
                        std::vector<Bound>{{-100, 0}, {-100, 100}, {-100, 100}, {-100, 100}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_EQ(r->x[0], 0.0);
  // The run ends on the cost-change rule with a projected gradient of a few 1e-5; the
  // smallest eigenvalue of the free block's Hessian is 16, so x is fixed to a few 1e-6.
  EXPECT_NEAR(r->x[1], 0.005338857238055073, 5e-6);
  EXPECT_NEAR(r->x[2], 1.3997288767487626, 5e-6);
  EXPECT_NEAR(r->x[3], 1.960827462548915, 5e-6);
  EXPECT_NEAR(r->fval, 1.5567008004385627, 1e-10);
  EXPECT_LT(r->n_fev, 4u * 42u);
}

TEST(Lbfgs, StopsAtIterationLimit) {
  auto f = rosenbrock();
  LbfgsbOptimizer opt;
  opt.max_iter = 3;
  auto r = opt.minimize(f, std::vector<double>{-1.2, 1.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Maximum number of iterations reached");
  EXPECT_EQ(r->n_iter, 3u);
  EXPECT_FALSE(r->converged);
  EXPECT_LT(r->fval, r->initial_cost);

  opt.max_iter = 0;
  auto r0 = opt.minimize(f, std::vector<double>{-1.2, 1.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->message, "Maximum number of iterations reached");
  EXPECT_EQ(r0->n_iter, 0u);
  EXPECT_EQ(r0->n_fev, 1u);
  EXPECT_EQ(r0->x, (std::vector<double>{-1.2, 1.0}));
}

TEST(Lbfgs, TargetCostReached) {
  FnObjective f([](std::span<const double> x) -> Result<double> { return -std::exp(x[0]) + x[1] * x[1]; },
                [](std::span<const double> x, std::span<double> g) -> Status {
                  g[0] = -std::exp(x[0]);
                  g[1] = 2.0 * x[1];
                  return {};
                });
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{0.0, 0.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Target cost value reached");
  EXPECT_TRUE(r->converged);
  EXPECT_EQ(r->fval, -kInf);
}

TEST(Lbfgs, ZeroToleranceRunsToIterationLimit) {
  auto f = weighted_quadratic({1.0, 4.0}, {1.0, 2.0});
  LbfgsbOptimizer opt;
  opt.tol = 0.0;
  opt.max_iter = 50;
  auto r = opt.minimize(f, std::vector<double>{0.0, 0.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converged);
  EXPECT_NEAR(r->x[0], 1.0, 1e-12);
  EXPECT_NEAR(r->x[1], 2.0, 1e-12);
}

TEST(Lbfgs, FirstEvaluationFailureFailsTheCall) {
  // The value succeeds (initial cost) but the gradient fails at the start point.
  FnObjective f([](std::span<const double> x) -> Result<double> { return x[0] * x[0] + x[1] * x[1]; },
                [](std::span<const double>, std::span<double>) -> Status {
                  return tl_core::computation_error("no gradient here");
                });
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{1.0, 1.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: Optimization failed: Computation error: no gradient here");

  // A failing initial value is returned unchanged.
  FnObjective bad([](std::span<const double>) -> Result<double> { return tl_core::validation_error("nope"); });
  auto r2 = LbfgsbOptimizer{}.minimize(bad, std::vector<double>{1.0, 1.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "Validation error: nope");
}

TEST(Lbfgs, EvaluationErrorInsideLineSearchEndsTheRun) {
  // Minimum at x = 3 but the objective refuses x > 2.5: once no shorter step is left the run
  // stops with the best point and the objective's error.
  auto value = [](std::span<const double> x) -> Result<double> {
    if (x[0] > 2.5) return tl_core::computation_error("refused");
    return (x[0] - 3.0) * (x[0] - 3.0) + x[1] * x[1];
  };
  FnObjective f(value, [](std::span<const double> x, std::span<double> g) -> Status {
    g[0] = 2.0 * (x[0] - 3.0);
    g[1] = 2.0 * x[1];
    return {};
  });
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{0.0, 1.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->message,
            "Line search terminated with: 'Computation error: refused' (first-order condition does not hold)");
  EXPECT_FALSE(r->converged);
  EXPECT_LE(r->x[0], 2.5);
  EXPECT_EQ(r->fval, *value(r->x));
  EXPECT_LT(r->fval, r->initial_cost);
}

TEST(Lbfgs, StepsBackFromARefusedClampedPoint) {
  // f = x − log x on the open range (0, inf), minimum at 1. From x = 100 the curvature seen
  // is tiny, the quasi-Newton step is clamped onto x = 0 and the objective refuses it; the
  // search steps back instead of ending the run.
  FnObjective f(
      [](std::span<const double> x) -> Result<double> {
        if (!(x[0] > 0.0)) return tl_core::validation_error("x must be > 0");
        return x[0] - std::log(x[0]);
      },
      [](std::span<const double> x, std::span<double> g) -> Status {
        if (!(x[0] > 0.0)) return tl_core::validation_error("x must be > 0");
        g[0] = 1.0 - 1.0 / x[0];
        return {};
      });
  LbfgsbOptimizer opt;
  opt.tol = 1e-9;
  auto r = opt.minimize(f, std::vector<double>{100.0}, std::vector<Bound>{{0.0, kInf}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_NEAR(r->x[0], 1.0, 1e-6);
}

TEST(Lbfgs, BacktracksOutOfNonFiniteRegion) {
  // f = -log(0.6 - x) - 10x is NaN for x >= 0.6; the unit first step lands at x = 1.
  FnObjective f([](std::span<const double> x) -> Result<double> { return -std::log(0.6 - x[0]) - 10.0 * x[0]; },
                [](std::span<const double> x, std::span<double> g) -> Status {
                  g[0] = 1.0 / (0.6 - x[0]) - 10.0;
                  return {};
                });
  LbfgsbOptimizer opt;
  opt.tol = 1e-9;
  auto r = opt.minimize(f, std::vector<double>{0.0}, std::vector<Bound>{{-kInf, kInf}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_NEAR(r->x[0], 0.5, 1e-9);
}

TEST(Lbfgs, NonFiniteStartIsNotConverged) {
  FnObjective f([](std::span<const double>) -> Result<double> { return kNaN; },
                [](std::span<const double>, std::span<double> g) -> Status {
                  std::fill(g.begin(), g.end(), kNaN);
                  return {};
                });
  auto r = LbfgsbOptimizer{}.minimize(f, std::vector<double>{1.0, 2.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->converged);
  EXPECT_EQ(r->message.rfind("Line search terminated with: '", 0), 0u) << r->message;
  EXPECT_EQ(r->x, (std::vector<double>{1.0, 2.0}));
}

TEST(Lbfgs, LineSearchPresetsAndHistoryLengths) {
  // Every preset and history length reaches the same minimum; preset 2 caps steps at 0.5.
  for (std::uint8_t preset : {0, 1, 2, 7}) {
    for (std::uint64_t m : {0ull, 1ull, 3ull, 1ull << 40}) {
      auto f = rosenbrock();
      LbfgsbOptimizer opt;
      opt.line_search_preset = preset;
      opt.m = m;
      opt.tol = 1e-10;
      opt.max_iter = 5000;
      auto r = opt.minimize(f, std::vector<double>{-1.2, 1.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->converged) << int(preset) << " " << m << " " << r->message;
      EXPECT_NEAR(r->x[0], 1.0, 1e-5) << int(preset) << " " << m;
    }
  }
  EXPECT_EQ(LbfgsbOptimizer{}.history_length(3), 10u);
  EXPECT_EQ(LbfgsbOptimizer{}.history_length(100), 20u);
  EXPECT_EQ(LbfgsbOptimizer{}.history_length(1000), 50u);
  EXPECT_EQ((LbfgsbOptimizer{1000, 1e-6, 7, false, 0}.history_length(1000)), 7u);
}

TEST(Lbfgs, LargeProblemWithLongHistory) {
  // Enough parameters that the history storage starts small and grows while pairs accumulate.
  const std::size_t n = std::size_t{1} << 16;
  std::vector<double> w(n), c(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 1.0 + static_cast<double>(i % 100);
    c[i] = static_cast<double>(i % 7) - 3.0;
  }
  auto f = weighted_quadratic(w, c);
  LbfgsbOptimizer opt;
  opt.m = 48;
  opt.tol = 1e-8;
  auto r = opt.minimize(f, std::vector<double>(n, 0.0), std::vector<Bound>(n, Bound{-kInf, kInf}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->converged) << r->message;
  EXPECT_GT(r->n_iter, 48u);
  double err = 0.0;
  for (std::size_t i = 0; i < n; ++i) err = std::max(err, std::abs(r->x[i] - c[i]));
  EXPECT_LT(err, 1e-7);
}

}  // namespace

namespace {

// Runs on one thread reuse their working buffers; a run started inside another run's
// objective (same thread) must not share them, and a run after a larger one must not see
// its leftovers.
TEST(Lbfgs, NestedAndSuccessiveRunsMatchAFreshRun) {
  const LbfgsbOptimizer opt;
  const std::vector<double> x0 = {-1.2, 1.0, -1.2, 1.0};
  const std::vector<Bound> open(4, Bound{-kInf, kInf});
  auto plain = rosenbrock();
  const OptimizationResult ref = opt.minimize(plain, x0, open).value();

  // The same objective, running a small inner minimisation at every evaluation.
  auto base = rosenbrock();
  FnObjective nested(
      [&](std::span<const double> x) -> Result<double> {
        const std::vector<double> s = {0.5, 2.0, -1.0};
        auto r = LbfgsbOptimizer{}.minimize(rosenbrock(), s, std::vector<Bound>(3, Bound{-kInf, kInf}));
        if (!r) return tl_core::fail(std::move(r).error());
        return base.eval(x);
      },
      [&](std::span<const double> x, std::span<double> g) -> Status { return base.gradient(x, g); });
  const OptimizationResult got = opt.minimize(nested, x0, open).value();
  EXPECT_EQ(got.x, ref.x);
  EXPECT_EQ(got.fval, ref.fval);
  EXPECT_EQ(got.n_iter, ref.n_iter);

  // After a run of another dimension and history length on this thread.
  auto big = rosenbrock();
  const std::vector<double> x10(10, -0.5);
  const LbfgsbOptimizer short_history{1000, 1e-6, 3, false, 0};
  ASSERT_TRUE(short_history.minimize(big, x10, std::vector<Bound>(10, Bound{-kInf, kInf})));
  auto again = rosenbrock();
  const OptimizationResult after = opt.minimize(again, x0, open).value();
  EXPECT_EQ(after.x, ref.x);
  EXPECT_EQ(after.n_iter, ref.n_iter);
}

}  // namespace

namespace {

// A counting experiment with one nuisance parameter 10^11 times stiffer than the others:
// x = (mu, a1, a2, a3, g), mean (50·mu + 435·(1 + 0.05·a1 − 0.03·a2 + 0.02·a3))·g with 442
// observed, unit Gaussian constraints on the a's and a Poisson constraint of width 1/√tau on
// g, written as tau·(g − 1 − log g) so that it does not cancel.
constexpr double kTau = 1.89e11;

double stiff_mean(std::span<const double> x) {
  return (50.0 * x[0] + 435.0 * (1.0 + 0.05 * x[1] - 0.03 * x[2] + 0.02 * x[3])) * x[4];
}

FnObjective stiff_counting() {
  return FnObjective(
      [](std::span<const double> x) -> Result<double> {
        const double lam = stiff_mean(x);
        if (!(lam > 0.0)) return tl_core::validation_error("mean must be > 0");
        const double d = x[4] - 1.0;
        return lam - 442.0 * std::log(lam) + 0.5 * (x[1] * x[1] + x[2] * x[2] + x[3] * x[3]) +
               kTau * (d - std::log1p(d));
      },
      [](std::span<const double> x, std::span<double> g) -> Status {
        const double lam = stiff_mean(x);
        if (!(lam > 0.0)) return tl_core::validation_error("mean must be > 0");
        const double r = 1.0 - 442.0 / lam;
        g[0] = r * 50.0 * x[4];
        g[1] = r * 435.0 * 0.05 * x[4] + x[1];
        g[2] = r * 435.0 * -0.03 * x[4] + x[2];
        g[3] = r * 435.0 * 0.02 * x[4] + x[3];
        g[4] = r * lam / x[4] + kTau * (1.0 - 1.0 / x[4]);
        return {};
      });
}

}  // namespace

// Searched in coordinates scaled by each parameter's width the stiff problem converges to
// the minimum of the problem with g held at 1 (g moves by about 1e-10); the point and the
// final gradient come back in the original coordinates.
TEST(Lbfgs, ScaledCoordinatesTameAStiffParameter) {
  const std::vector<double> x0{1.0, 0.0, 0.0, 0.0, 1.0};
  const std::vector<Bound> bounds{{-10.0, 10.0}, {-5.0, 5.0}, {-5.0, 5.0}, {-5.0, 5.0}, {1e-10, 10.0}};
  const std::vector<double> scales{1.0, 1.0, 1.0, 1.0, 1.0 / std::sqrt(kTau)};
  const FnObjective f = stiff_counting();
  auto scaled = LbfgsbOptimizer{}.minimize(f, x0, bounds, scales);
  ASSERT_TRUE(scaled) << scaled.error().display();
  EXPECT_TRUE(scaled->converged) << scaled->message;

  std::vector<Bound> fixed_g = bounds;
  fixed_g[4] = {1.0, 1.0};
  auto reference = LbfgsbOptimizer{}.minimize(f, x0, fixed_g);
  ASSERT_TRUE(reference && reference->converged);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(scaled->x[i], reference->x[i], 1e-4) << i;
  EXPECT_NEAR(scaled->x[4], 1.0, 1e-8);
  EXPECT_NEAR(scaled->fval, reference->fval, 1e-6);

  ASSERT_TRUE(scaled->final_gradient);
  std::vector<double> g(5);
  ASSERT_TRUE(f.gradient(scaled->x, g));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ((*scaled->final_gradient)[i], g[i]) << i;
}

// Without the scales a run may fail to reach the minimum, but it never calls a point whose
// gradient is still large converged.
TEST(Lbfgs, StalledRunIsNotConverged) {
  const std::vector<double> x0{1.0, 0.0, 0.0, 0.0, 1.0};
  const std::vector<Bound> bounds{{-10.0, 10.0}, {-5.0, 5.0}, {-5.0, 5.0}, {-5.0, 5.0}, {1e-10, 10.0}};
  const FnObjective f = stiff_counting();
  auto r = LbfgsbOptimizer{}.minimize(f, x0, bounds);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->final_gradient);
  double norm = 0.0;
  for (double v : *r->final_gradient) norm += v * v;
  if (r->converged) {
    // Converged on the gradient-norm rule or the first-order condition: either way small.
    EXPECT_LE(std::sqrt(norm), 1e-3) << r->message;
  }

  // A kink the gradient never vanishes at: the cost stops changing, the restarts do not help.
  const FnObjective kink(
      [](std::span<const double> x) -> Result<double> { return std::abs(x[0] - 0.3) + (x[1] - 1.0) * (x[1] - 1.0); },
      [](std::span<const double> x, std::span<double> g) -> Status {
        g[0] = x[0] >= 0.3 ? 1.0 : -1.0;
        g[1] = 2.0 * (x[1] - 1.0);
        return {};
      });
  const std::vector<double> start{1.0, 0.0};
  const std::vector<Bound> open(2, Bound{-kInf, kInf});
  auto k = LbfgsbOptimizer{}.minimize(kink, start, open);
  ASSERT_TRUE(k) << k.error().display();
  EXPECT_FALSE(k->converged) << k->message;
  EXPECT_NEAR(k->x[0], 0.3, 1e-6);
}

// Rosenbrock in other units, F·(100 + r(x/k)): parameters of size k, an objective of size 100·F.
// The flag and the point do not depend on the units; a run stopped before its first iteration
// is converged only when its start is the optimum.
TEST(Lbfgs, ConvergedFlagIsTheSameInAnyUnits) {
  struct Case {
    double k, f;
  };
  // (The gradient-norm rule is absolute: units with F/k far below 1 end on it early, at a
  // gradient that is small only in those units.)
  for (const Case u : {Case{1.0, 1.0}, Case{1e4, 1e2}, Case{1.0, 1e4}, Case{1e3, 1e3}, Case{1e5, 1e4}}) {
    SCOPED_TRACE("k = " + std::to_string(u.k) + ", F = " + std::to_string(u.f));
    auto r = rosenbrock();
    FnObjective f(
        [&](std::span<const double> x) -> Result<double> {
          const std::vector<double> y{x[0] / u.k, x[1] / u.k};
          return u.f * (100.0 + *r.eval(y));
        },
        [&](std::span<const double> x, std::span<double> g) -> Status {
          const std::vector<double> y{x[0] / u.k, x[1] / u.k};
          TL_TRY_VOID(r.gradient(y, g));
          for (double& v : g) v *= u.f / u.k;
          return {};
        });
    const std::vector<Bound> open(2, Bound{-kInf, kInf});
    const std::vector<double> start{-1.2 * u.k, 1.0 * u.k};
    auto fit = LbfgsbOptimizer{}.minimize(f, start, open);
    ASSERT_TRUE(fit) << fit.error().display();
    EXPECT_TRUE(fit->converged) << fit->message;
    // The exact minimum is (1, 1) with value 100: within 1e-6 relative in the value.
    EXPECT_NEAR(fit->x[0] / u.k, 1.0, 3e-3);
    EXPECT_NEAR(fit->x[1] / u.k, 1.0, 6e-3);
    EXPECT_LT(fit->fval / u.f - 100.0, 1e-4);

    LbfgsbOptimizer none;
    none.max_iter = 0;
    auto stopped = none.minimize(f, start, open);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->converged) << stopped->message;
    auto at_optimum = none.minimize(f, fit->x, open);
    ASSERT_TRUE(at_optimum);
    EXPECT_TRUE(at_optimum->converged) << at_optimum->message;
    EXPECT_EQ(at_optimum->x, fit->x);
  }
}

// A gradient inconsistent with the value (as rounding makes every model's, here far more): near
// the minimum no step lowers the cost, and whether the stop is a convergence is decided by the
// first-order condition, |g_i|·max(|x_i|, 1) < tol·max(1, |f|) = 1e-8 · 100 here.
TEST(Lbfgs, StopsWithoutProgressAreJudgedByTheFirstOrderCondition) {
  struct Case {
    double bias;
    bool converged;
  };
  for (const Case c : {Case{1e-7, true}, Case{-2e-7, true}, Case{1e-3, false}, Case{-3e-2, false}}) {
    SCOPED_TRACE("gradient bias " + std::to_string(c.bias));
    FnObjective f(
        [](std::span<const double> x) -> Result<double> {
          return 100.0 + (x[0] - 1.0) * (x[0] - 1.0) + (x[1] + 2.0) * (x[1] + 2.0);
        },
        [&](std::span<const double> x, std::span<double> g) -> Status {
          g[0] = 2.0 * (x[0] - 1.0) + c.bias;
          g[1] = 2.0 * (x[1] + 2.0) + c.bias;
          return {};
        });
    LbfgsbOptimizer opt;
    opt.tol = 1e-8;
    opt.max_iter = 200;
    auto r = opt.minimize(f, std::vector<double>{1.0, -2.0}, std::vector<Bound>(2, Bound{-kInf, kInf}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->converged, c.converged) << r->message;
    if (!c.converged) {
      EXPECT_EQ(r->message.find("(first-order condition holds)"), std::string::npos) << r->message;
    }
    EXPECT_NEAR(r->x[0], 1.0, 1e-2);
    EXPECT_NEAR(r->x[1], -2.0, 1e-2);
  }
}

// With scales the first-order condition is still the one of the original coordinates.
// Under scales the first-order condition is |g_i|·max(|x_i|, s_i): each parameter judged in its
// own units. The second parameter lives on a width of 1e-8 (a coefficient of a column in large
// units): its leftover gradient 0.1 moves f by 1e-9 over that width, far below tol·f = 1e-6,
// though it would fail the condition with the floor 1 (0.1 > 1e-6).
TEST(Lbfgs, FirstOrderConditionInEachParametersUnitsUnderScales) {
  FnObjective f(
      [](std::span<const double> x) -> Result<double> {
        return 100.0 + (x[0] - 1.0) * (x[0] - 1.0) + 1e16 * (x[1] - 2e-8) * (x[1] - 2e-8);
      },
      [](std::span<const double> x, std::span<double> g) -> Status {
        g[0] = 2.0 * (x[0] - 1.0) + 1e-7;
        g[1] = 2e16 * (x[1] - 2e-8) + 0.1;
        return {};
      });
  LbfgsbOptimizer opt;
  opt.tol = 1e-8;
  opt.max_iter = 0;
  const std::vector<Bound> open(2, Bound{-kInf, kInf});
  auto r = opt.minimize(f, std::vector<double>{1.0, 2e-8}, open, std::vector<double>{1.0, 1e-8});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->converged) << r->message;
  auto unscaled = opt.minimize(f, std::vector<double>{1.0, 2e-8}, open);
  ASSERT_TRUE(unscaled);
  EXPECT_FALSE(unscaled->converged) << unscaled->message;
  // A width of 1e3 for the first parameter makes its leftover 1e-7 a change of 1e-4 > 1e-6.
  auto wide = opt.minimize(f, std::vector<double>{1.0, 2e-8}, open, std::vector<double>{1e3, 1e-8});
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->converged) << wide->message;
  auto moved = opt.minimize(f, std::vector<double>{1.0, 3e-8}, open, std::vector<double>{1.0, 1e-8});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->converged) << moved->message;
}

TEST(Minimize, ScalesAreChecked) {
  const FnObjective f = stiff_counting();
  const std::vector<double> x0{1.0, 0.0, 0.0, 0.0, 1.0};
  const std::vector<Bound> bounds(5, Bound{-kInf, kInf});
  const std::vector<double> short_scales{1.0, 1.0};
  auto r = LbfgsbOptimizer{}.minimize(f, x0, bounds, short_scales);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Validation error: Parameter and scales length mismatch: 5 != 2");
  for (double bad : {0.0, -1.0, kNaN, kInf}) {
    const std::vector<double> scales{1.0, 1.0, bad, 1.0, 1.0};
    auto e = LbfgsbOptimizer{}.minimize(f, x0, bounds, scales);
    ASSERT_FALSE(e) << bad;
    EXPECT_NE(e.error().display().find("Parameter scales must be finite and > 0"), std::string::npos);
  }
  EXPECT_EQ(f.evals, 0);
}
