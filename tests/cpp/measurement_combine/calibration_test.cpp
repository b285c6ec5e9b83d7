/*
 * Checks toy calibration from the bottom up, from the sampling factor of a covariance to a whole
 * batch of runs. A spec is fitted and turned into a context, which holds a centre and one matrix
 * factor per covariance part; a toy is that centre plus each factor times fresh normal draws.
 * Refitting a toy gives q, q_star, sigma and sigma_star, which are reduced to a summary per run
 * and then to an aggregate over runs. The batch and fan-out tests require results that do not
 * depend on grouping or on whether the work runs inside a pool task. The stop request is shared
 * state that stays set until cleared, so a test that makes one has to clear it.
 */
#include "workflows/measurement_combine/calibration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"
#include "workflows/measurement_combine/analytic.hpp"
#include "workflows/measurement_combine/bartlett.hpp"
#include "workflows/measurement_combine/calibration_study.hpp"
#include "workflows/measurement_combine/fan_out.hpp"
#include "workflows/measurement_combine/numerical.hpp"
#include "workflows/measurement_combine/toys.hpp"

namespace {

using namespace tl_inference::measurement_combine;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MeasurementCombinationSpec three() {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"a", 10.2}, {"b", 9.6}, {"c", 10.9}};
  s.stat_covariance = {{.25, .05, 0}, {.05, .16, 0}, {0, 0, .36}};
  s.systematics = {{"s1", {.3, .2, .4}, {{1, .5, .2}, {.5, 1, .3}, {.2, .3, 1}}, 0.3, 0.0},
                   {"s2", {.1, .25, .15}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.2, 0.0}};
  return s;
}

TEST(ToySampling, FactorReproducesTheClippedMatrix) {
  Eigen::MatrixXd m(3, 3);
  // The determinant is -3.5 and the trace 2, so exactly one eigenvalue is negative and the
  // clipping has something to remove.
  m << 2, 1, 0, 1, -1, 0.5, 0, 0.5, 1;  // indefinite
  const Eigen::MatrixXd f = covariance_sampling_factor(m);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(m);
  const Eigen::MatrixXd clipped =
      es.eigenvectors() * es.eigenvalues().cwiseMax(0.0).asDiagonal() * es.eigenvectors().transpose();
  // The products are compared, not the factors, because a factor is fixed only up to a rotation on
  // its right.
  EXPECT_LT((f * f.transpose() - clipped).cwiseAbs().maxCoeff(), 1e-12);
  // Both eigenvalues are -1 and clip to 0, so the factor has to be exactly zero and not NaN from
  // the root of a negative number.
  EXPECT_EQ(covariance_sampling_factor(-Eigen::MatrixXd::Identity(2, 2)), Eigen::MatrixXd::Zero(2, 2));
}

TEST(ToySampling, SeedRuleDrawOrderAndZeroFactors) {
  MeasurementToyGenerationContext ctx;
  ctx.centre = Eigen::VectorXd::Constant(2, 5.0);
  ctx.fixed_factor = Eigen::MatrixXd::Zero(2, 2);  // consumes its two draws all the same
  Eigen::MatrixXd f(2, 2);
  // Not symmetric, so a transposed product would give other observations.
  f << 1, 0, 0.5, 2;
  ctx.systematic_factors = {f};
  // Rebuilds the stream a toy is expected to use: a generator seeded with seed + index, two
  // normals for the fixed factor, then two for the systematic.
  tl_support::ChaCha12Rng rng(99);
  Eigen::VectorXd z(4);
  for (int i = 0; i < 4; ++i) z[i] = rng.standard_normal();
  // z[0] and z[1] went to the zero fixed factor, so the toy is 5 + z[2] and 5 + 0.5 z[2] + 2 z[3].
  // Skipping the draws of a zero factor would shift the later ones and change the toy.
  const Eigen::VectorXd expect = ctx.centre + f * z.tail(2);
  EXPECT_EQ(draw_measurement_toy(ctx, 99, 0).observations, expect);
  // 90 + 9 is the same generator seed as 99 + 0.
  EXPECT_EQ(draw_measurement_toy(ctx, 90, 9).observations, expect);
  // Toy 1 of the largest seed wraps to seed 0.
  EXPECT_EQ(draw_measurement_toy(ctx, ~std::uint64_t{0}, 1).observations, draw_measurement_toy(ctx, 0, 0).observations);
  ctx.systematic_factors = {Eigen::MatrixXd::Zero(2, 2)};
  // With every factor zero the toy equals the centre to the bit; later tests rely on this to refit
  // a chosen vector.
  EXPECT_EQ(draw_measurement_toy(ctx, 3, 4).observations, ctx.centre);
}

// Compares the sample mean and covariance of many toys with a covariance assembled here from the
// fit, independently of the context's factors. The seeds are fixed, so the outcome does not vary
// between runs.
TEST(ToySampling, ToysFollowTheFittedModelCovariance) {
  const MeasurementCombinationSpec spec = three();
  const auto ctx = build_toy_generation_context(spec, MeasurementCombinationSolverMode::Numerical);
  ASSERT_TRUE(ctx) << ctx.error().display();
  const PreparedSpecShared& sh = *ctx->shared;
  // The expected covariance: fixed part plus each systematic at its unbiased variance estimate.
  PreparedSpec prepared = *PreparedSpec::from_spec(spec);
  const MeasurementCombineObjective obj(prepared);
  const auto fit = *numerical_gvm_fit(prepared, obj, prepared.bounds());
  const auto ws = *build_bartlett_workspace_with_threshold(3, sh, fit.state);
  // The toys are expected to use these estimates, not the fitted variance scales they are computed
  // from.
  const auto s2 = compute_unbiased_sigma2_estimates(sh.systematics, fit.state.variance_scales, ws);
  Eigen::MatrixXd expect = sh.fixed_covariance;
  for (std::size_t k = 0; k < 2; ++k) {
    const auto d = sh.systematics[k].magnitudes.asDiagonal();
    // Scaling the correlation by the magnitudes on both sides turns it into a covariance: entry
    // (i, j) is the correlation times magnitude i times magnitude j.
    expect += s2[k] * (d * sh.systematics[k].corr_regularized * d);
  }
  EXPECT_NEAR(ctx->centre[0], fit.optimization.x[0], 1e-12);
  // The centre is the fitted mean repeated for every measurement.
  EXPECT_EQ(ctx->centre[0], ctx->centre[2]);
  // With 40000 toys the relative standard error of a variance is sqrt(2 / 40000), about 0.7 %, so
  // the five-sigma bounds below allow about 3.5 %.
  const int n = 40000;
  Eigen::VectorXd mean = Eigen::VectorXd::Zero(3);
  Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(3, 3);
  for (int i = 0; i < n; ++i) {
    const Eigen::VectorXd y = draw_measurement_toy(*ctx, 1000, static_cast<std::uint64_t>(i)).observations;
    mean += y;
    // Deviations are taken from the known centre, not from the sample mean, so dividing by n
    // rather than n - 1 gives an unbiased covariance.
    cov += (y - ctx->centre) * (y - ctx->centre).transpose();
  }
  mean /= n;
  cov /= n;
  // Standard errors: sqrt(var / n) for the mean, about sqrt(2 / n) relative for variances.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(mean[i], ctx->centre[i], 5 * std::sqrt(expect(i, i) / n));
    for (int j = 0; j < 3; ++j) {
      // The standard error of a covariance entry is sqrt((Vii Vjj + Vij^2) / n); on the diagonal
      // it becomes Vii sqrt(2 / n).
      EXPECT_NEAR(cov(i, j), expect(i, j),
                  5 * std::sqrt((expect(i, i) * expect(j, j) + expect(i, j) * expect(i, j)) / n));
    }
  }
}

// Fixture T in the measurement basis, from tests/data/measurement_combine/
// calibration_modes_reference.py (scipy L-BFGS-B fit, unbiased variance estimates, toy covariance).
TEST(ToySampling, MeasurementBasisModesDrawAroundTheirOwnFit) {
  using M = MeasurementCombinationSolverMode;
  const MeasurementCombinationSpec spec = three();
  const auto paper = build_toy_generation_context(spec, M::NumericalPaper);
  ASSERT_TRUE(paper) << paper.error().display();
  Eigen::Matrix3d expect;
  // In the input's own units, row by row. The off-diagonal entries show the make-up: s1 enters
  // with a variance estimate near 0.891, so (a, b) is .05 + .891 * .3 * .2 * .5 = 0.0767, and (a,
  // c) is .891 * .3 * .4 * .2 = 0.0214 with no statistical part.
  expect << 0.33993509204533995, 0.07672842734257891, 0.021382741874063124, 0.07672842734257891, 0.2565742157334588,
      0.021382741874063128, 0.021382741874063124, 0.021382741874063128, 0.5244886850333614;
  // Each factor multiplies its own independent draws, so the covariance of a toy is the sum of the
  // factors' products with their transposes.
  auto covariance = [](const MeasurementToyGenerationContext& c) {
    Eigen::MatrixXd v = c.fixed_factor * c.fixed_factor.transpose();
    for (const Eigen::MatrixXd& f : c.systematic_factors) v += f * f.transpose();
    return v;
  };
  // The context is in the prepared input's standardised units.
  const double unit = paper->shared->unit;
  EXPECT_NEAR(paper->centre[1] * unit, 10.103620747779884, 1e-6);
  // A covariance carries the unit squared, where the centre above carries it once.
  EXPECT_LT((covariance(*paper) * (unit * unit) - expect).cwiseAbs().maxCoeff(), 1e-6);
  // The guide starts every toy fit at the observed optimum.
  ASSERT_TRUE(paper->paper_guide);
  EXPECT_EQ(paper->paper_guide->start_params.size(), 9u);
  EXPECT_EQ(paper->paper_guide->start_params[0], paper->centre[0]);
  EXPECT_FALSE(paper->paper_guide->lower_seed || paper->paper_guide->upper_seed);
  // The other modes calibrate against the same fit; "numerical" against its own, without a guide.
  for (M mode : {M::AnalyticPerturbative, M::Auto}) {
    const auto c = build_toy_generation_context(spec, mode);
    ASSERT_TRUE(c);
    // Exact equality, since these modes repeat the very same fit; the numerical mode below reaches
    // its optimum by another route and is compared within a tolerance.
    EXPECT_EQ(c->centre, paper->centre);
    EXPECT_EQ(covariance(*c), covariance(*paper));
    EXPECT_EQ(c->paper_guide->start_params, paper->paper_guide->start_params);
  }
  const auto numerical = build_toy_generation_context(spec, M::Numerical);
  ASSERT_TRUE(numerical);
  EXPECT_FALSE(numerical->paper_guide);
  EXPECT_NEAR(numerical->centre[0], paper->centre[0], 1e-6);
  EXPECT_LT((covariance(*numerical) * (unit * unit) - expect).cwiseAbs().maxCoeff(), 1e-6);
}

// One toy per mode at a fixed vector (all factors zero, so every toy is the centre). Values from
// calibration_modes_reference.py: Y1 lies inside the validity radius, Y2 outside it.
TEST(CalibrationToy, EveryModeRefitsTheToyWithItsSolver) {
  using M = MeasurementCombinationSolverMode;
  struct Values {
    double q, q_star, sigma, sigma_star;
  };
  const Values y1_basis{1.5437502353370256, 1.403660037274683, 0.362032545980691, 0.3856247719562221};
  // q differs from the value above by about 5e-5, while the tolerance at this size is about 3e-6,
  // so the test can tell which solver refitted the toy. Auto is therefore seen to use the analytic
  // solver for Y1 and the measurement basis for Y2.
  const Values y1_analytic{1.5438007752781755, 1.4036546604182147, 0.3619686685315875, 0.3855652378805197};
  const Values y2_basis{30.38673802650132, 21.219142329436803, 0.8961491590727295, 1.0160794432252447};
  struct Case {
    M mode;
    int toy;
    std::optional<Values> expect;  // absent: the validity-radius error
  };
  const Case cases[] = {
      {M::Numerical, 1, y1_basis}, {M::NumericalPaper, 1, y1_basis}, {M::AnalyticPerturbative, 1, y1_analytic},
      {M::Auto, 1, y1_analytic},   {M::NumericalPaper, 2, y2_basis}, {M::AnalyticPerturbative, 2, std::nullopt},
      {M::Auto, 2, y2_basis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(measurement_combine_solver_mode_name(c.mode)) + " Y" + std::to_string(c.toy));
    auto ctx = *build_toy_generation_context(three(), c.mode);
    // The vectors are written in the input's units and divided by the unit because the context is
    // standardised. Only the centre is replaced; a guide, where the mode has one, still starts
    // from the observed optimum.
    ctx.centre = (c.toy == 1 ? Eigen::Vector3d(10.6, 9.8, 10.1) : Eigen::Vector3d(8.0, 12.0, 10.0)) / ctx.shared->unit;
    ctx.fixed_factor.setZero();
    for (Eigen::MatrixXd& f : ctx.systematic_factors) f.setZero();
    // With zero factors the seed 7 and the index 3 have no influence on the toy.
    const auto r = run_measurement_calibration_toy(ctx, c.mode, 7, 3, 0.68);
    if (!c.expect) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_outside_validity_radius(r.error())) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    // The tolerance is relative above 1 and absolute below: about 6e-5 for q = 30.4, and never
    // tighter than 2e-6.
    EXPECT_NEAR(r->q, c.expect->q, 2e-6 * std::max(1.0, c.expect->q));
    EXPECT_NEAR(r->q_star, c.expect->q_star, 2e-6 * std::max(1.0, c.expect->q_star));
    EXPECT_NEAR(r->sigma, c.expect->sigma, 2e-6);
    EXPECT_NEAR(r->sigma_star, c.expect->sigma_star, 2e-6);
  }
}

TEST(CalibrationSummary, StatisticsOfTheToys) {
  // The fields are q, q_star, sigma and sigma_star.
  const std::vector<MeasurementCalibrationToyResult> toys = {{1.0, 1.5, 0.4, 0.5}, {3.0, 2.5, 0.6, 0.5}};
  const auto s = summarize_calibration_toys(toys, 2, "m");
  EXPECT_EQ(s.mean_q, 2.0);
  EXPECT_EQ(s.mean_q_star, 2.0);
  // The divisor is n - 1: the squared deviations of 1 and 3 from 2 add up to 2, divided by 1. For
  // q_star the variance is 0.5, and its standard error divides the root by sqrt(2).
  EXPECT_DOUBLE_EQ(s.sd_q, std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(s.sem_q_star, std::sqrt(0.5) / std::sqrt(2.0));
  EXPECT_TRUE(s.bartlett_improves_mean_q);           // a tie counts
  // Both means are 0.5, giving 1; the mean of the ratios 1.25 and 0.833 would be about 1.04.
  EXPECT_EQ(s.mean_sigma_star_to_sigma_ratio, 1.0);  // ratio of means, not mean of ratios
  EXPECT_EQ(s.sigma_star_ge_sigma_fraction, 0.5);
  EXPECT_EQ(s.toy_generation_method, "m");

  // A single toy leaves n - 1 = 0, and the spread is then reported as 0 rather than NaN. The zero
  // sigmas make the ratio 0 / 0, which stays NaN, while 0 >= 0 still counts towards the fraction.
  const std::vector<MeasurementCalibrationToyResult> one = {{1.0, kNaN, 0.0, 0.0}};
  const auto t = summarize_calibration_toys(one, 0, "m");
  EXPECT_EQ(t.sd_q, 0.0);
  EXPECT_EQ(t.sem_q, 0.0);
  EXPECT_FALSE(t.bartlett_improves_mean_q);  // NaN on one side
  EXPECT_TRUE(std::isnan(t.mean_sigma_star_to_sigma_ratio));
  EXPECT_EQ(t.sigma_star_ge_sigma_fraction, 1.0);
}

TEST(CalibrationStudyAggregate, ExtremesSkipNaNAndTheRatioDistance) {
  MeasurementCombinationCalibrationSeedReport a, b;
  a.summary.mean_sigma = 1.0;
  a.summary.mean_sigma_star_to_sigma_ratio = kNaN;
  a.summary.bartlett_improves_mean_q = true;
  a.summary.toy_generation_method = "first";
  b.summary.mean_sigma = 3.0;
  b.summary.mean_sigma_star_to_sigma_ratio = kNaN;
  const std::vector<MeasurementCombinationCalibrationSeedReport> runs = {a, b};
  MeasurementCombinationResult ref;  // no Bartlett sigma_scale: distance from 1
  auto agg = aggregate_calibration_study(runs, ref);
  EXPECT_EQ(agg.n_runs, 2u);
  EXPECT_EQ(agg.bartlett_improves_mean_q_fraction, 0.5);
  EXPECT_EQ(agg.mean_of_mean_sigma, 2.0);
  EXPECT_EQ(agg.min_mean_sigma, 1.0);
  EXPECT_EQ(agg.max_mean_sigma, 3.0);
  // The extremes start at the opposite infinities and NaN never replaces them, so with no usable
  // ratio they stay there; the distance below starts at 0 and stays at 0.
  EXPECT_EQ(agg.min_mean_sigma_star_to_sigma_ratio, std::numeric_limits<double>::infinity());
  EXPECT_EQ(agg.max_mean_sigma_star_to_sigma_ratio, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(agg.max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference, 0.0);
  EXPECT_EQ(agg.toy_generation_method, "first");

  b.summary.mean_sigma_star_to_sigma_ratio = 0.7;
  // The first list holds copies taken before the ratio was set, so a new one is needed. The run
  // with the NaN ratio is skipped and the distance is |0.7 - 1|.
  const std::vector<MeasurementCombinationCalibrationSeedReport> runs2 = {a, b};
  EXPECT_DOUBLE_EQ(aggregate_calibration_study(runs2, ref).max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference,
                   0.3);
  // With a scale present the distance is measured from it: |0.7 - 0.5|.
  ref.diagnostics.bartlett.sigma_scale = 0.5;
  EXPECT_DOUBLE_EQ(aggregate_calibration_study(runs2, ref).max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference,
                   0.2);
}

TEST(Calibration, ChecksComeFirstAndInOrder) {
  using M = MeasurementCombinationSolverMode;
  MeasurementCombinationSpec bad = three();
  bad.poi = "";  // the reference would fail: the count is checked before it
  auto e = calibrate_measurements_toys_with_solver(bad, M::Numerical, 0, 1, 0.68);
  EXPECT_EQ(e.error().message(), "n_toys must be >= 1");
  // The limit is 2^24. A count this large must be refused before it sizes or loops over anything.
  e = calibrate_measurements_toys_with_solver(bad, M::Numerical, (std::uint64_t{1} << 62), 1, 0.68);
  EXPECT_EQ(e.error().message(), "n_toys must be <= 16777216");
  const std::uint64_t seeds[] = {1};
  // Both the toy count and the seed list are invalid here; the message shows that the seeds are
  // checked first.
  auto s = calibrate_measurements_toys_study_with_solver(bad, M::Numerical, 0, {}, 0.68);
  EXPECT_EQ(s.error().message(), "calibration study requires at least one seed");
  s = calibrate_measurements_toys_study_with_solver(bad, M::Numerical, 16777217, seeds, 0.68);
  EXPECT_EQ(s.error().message(), "n_toys must be <= 16777216");
}

TEST(CalibrationBatch, EveryRunIsTheRunAloneAndTheFirstFailingRunWins) {
  // Runs of three contexts in one batch: good (toys of T), a one-measurement input (its toys
  // have no Bartlett terms) and toys outside the analytic validity radius. Whatever the grouping
  // and schedule, each run's summary is that of its toys refitted one by one, and the batch
  // reports the runs before the first failing one and that run's error.
  using M = MeasurementCombinationSolverMode;
  const M mode = M::AnalyticPerturbative;
  const auto good = *build_toy_generation_context(three(), mode);
  MeasurementCombinationSpec one;
  one.schema_version = std::string(kSpecSchemaVersion);
  one.poi = "mu";
  one.measurements = {{"a", 1.0}};
  one.stat_covariance = {{1.0}};
  one.systematics = {{"s", {0.5}, {{1.0}}, 0.3, 0.0}};
  const auto no_bartlett = *build_toy_generation_context(one, mode);
  auto outside = good;
  outside.centre = Eigen::Vector3d(8.0, 12.0, 10.0);
  // Zero factors make every toy of this context the same far-off centre, so its runs fail whatever
  // their seed.
  outside.fixed_factor.setZero();
  for (Eigen::MatrixXd& f : outside.systematic_factors) f.setZero();
  constexpr std::uint64_t kToys = 3;
  // The reference for a run: its toys refitted one at a time in index order, then summarised.
  const auto alone = [&](std::uint64_t seed) {
    std::vector<MeasurementCalibrationToyResult> toys;
    for (std::uint64_t i = 0; i < kToys; ++i)
      toys.push_back(*run_measurement_calibration_toy(good, mode, seed, i, 0.68));
    return summarize_calibration_toys(toys, 2, toy_generation_method(mode));
  };
  // Seed 1 appears twice, so equal requests at different places in the batch must give equal
  // summaries.
  const std::vector<CalibrationRunRequest> all_good = {{&good, 1, 2}, {&good, 2, 2}, {&good, 1, 2}, {&good, 9, 2}};
  // Two runs fail for different reasons, at positions 2 and 3. The error of position 2 has to be
  // reported even if the other failure happens first in time, and the good run behind them must
  // not add a summary.
  const std::vector<CalibrationRunRequest> failing = {
      {&good, 1, 2}, {&good, 2, 2}, {&no_bartlett, 3, 0}, {&outside, 4, 2}, {&good, 5, 2}};
  // A run has 3 toys, and 4 and 7 are not multiples of 3, so the group edges cannot all fall on
  // run edges.
  for (const std::size_t group : {std::size_t{1}, std::size_t{4}, std::size_t{7}, kCalibrationToysPerGroup}) {
    for (const bool in_task : {false, true}) {
      SCOPED_TRACE("toys per group " + std::to_string(group) + (in_task ? ", inside a task" : ""));
      CalibrationBatchOutcome ok, bad;
      const auto run = [&](std::size_t) {
        ok = run_calibration_batch(all_good, mode, kToys, 0.68, group);
        bad = run_calibration_batch(failing, mode, kToys, 0.68, group);
      };
      if (in_task) {
        // One index is enough to put the whole batch inside a pool task, where nested lists run in
        // order on that task.
        tl_support::pool::parallel_for_index(1, run);
      } else {
        run(0);
      }
      ASSERT_FALSE(ok.error) << ok.error->display();
      ASSERT_EQ(ok.summaries.size(), all_good.size());
      // Summaries are compared exactly, so the toys have to be reduced in index order whatever
      // order they finish in.
      for (std::size_t r = 0; r < all_good.size(); ++r) EXPECT_EQ(ok.summaries[r], alone(all_good[r].seed)) << r;
      ASSERT_TRUE(bad.error);
      EXPECT_EQ(bad.error->message(), "missing q_star in toy calibration output");
      ASSERT_EQ(bad.summaries.size(), 2u);
      EXPECT_EQ(bad.summaries[1], alone(2));
    }
  }
  // Without runs the outcome is empty, and the huge toy count does no harm.
  EXPECT_TRUE(run_calibration_batch({}, mode, std::uint64_t{1} << 62, 0.68).summaries.empty());
}

TEST(CalibrationBatch, AStopRequestEndsTheBatchWithTheCancellationError) {
  // In order (inside a task) and on the pool; then a request made while a long batch runs,
  // which ends it well before its last run.
  using M = MeasurementCombinationSolverMode;
  const M mode = M::AnalyticPerturbative;
  const auto good = *build_toy_generation_context(three(), mode);
  const std::vector<CalibrationRunRequest> runs = {{&good, 1, 2}, {&good, 2, 2}};
  for (const bool in_task : {false, true}) {
    SCOPED_TRACE(in_task ? "inside a task" : "on the pool");
    CalibrationBatchOutcome out;
    // Made before the batch starts, so no run may complete and the summaries stay empty.
    tl_support::cancel::request();
    const auto run = [&](std::size_t) { out = run_calibration_batch(runs, mode, 3, 0.68, 4); };
    if (in_task) {
      tl_support::pool::parallel_for_index(1, run);
    } else {
      run(0);
    }
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
    // request would then cancel batches in later tests.
    tl_support::cancel::clear();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), tl_core::ErrorKind::Cancelled);
    EXPECT_TRUE(out.summaries.empty());
  }
  // 200000 runs of 16 toys are 3.2 million refits, meant to be far more than fit into the 100 ms
  // before the request.
  const std::vector<CalibrationRunRequest> many(200000, CalibrationRunRequest{&good, 5, 2});
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tl_support::cancel::request();
  });
  const CalibrationBatchOutcome out = run_calibration_batch(many, mode, 16, 0.68);
  // Joined before clearing; the other way round, the thread could still make its request after the
  // clear and leave it set.
  stopper.join();
  tl_support::cancel::clear();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), tl_core::ErrorKind::Cancelled);
  // Runs completed before the request may keep their summaries, so the list need not be empty,
  // only shorter than the batch.
  EXPECT_LT(out.summaries.size(), many.size());
  // A batch after the request was cleared runs as before.
  EXPECT_FALSE(run_calibration_batch(runs, mode, 3, 0.68).error);
}

TEST(FanOut, InsideAPoolTaskListsRunInOrderOnTheTask) {
  EXPECT_FALSE(tl_support::pool::inside_task());
  // Ints rather than bools, since the elements of a vector of bool share storage and could not be
  // written from several tasks at once. The -1 would reveal an index that never ran.
  std::vector<int> inner_sequential(8, -1);
  tl_support::pool::parallel_for_index(8, [&](std::size_t i) {
    inner_sequential[i] = tl_support::pool::inside_task() && fan_out_sequential(5) ? 1 : 0;
  });
  for (int v : inner_sequential) EXPECT_EQ(v, 1);
  EXPECT_FALSE(tl_support::pool::inside_task());
  // A list of one runs in order even outside a task.
  EXPECT_TRUE(fan_out_sequential(1));
  // The first error in list order wins, in parallel and in order alike.
  auto r = fan_out_try_map(6, [](std::size_t i) -> tl_core::Result<int> {
    if (i >= 3) return tl_core::validation_error("bad " + std::to_string(i));
    return static_cast<int>(i);
  });
  ASSERT_FALSE(r);
  // Items 3, 4 and 5 all fail, and the lowest index is reported whichever finishes first.
  EXPECT_EQ(r.error().message(), "bad 3");
}

TEST(FanOut, ForkJoinInsideATaskRunsItsJobsInOrderOnThatThread) {
  // The interval ends of a toy or scenario: no fork, lower end first, on the task's thread.
  std::vector<std::vector<std::size_t>> order(4);
  // Each task writes only its own element, so the tasks need no lock.
  std::vector<int> same_thread(4, 1);
  tl_support::pool::parallel_for_index(4, [&](std::size_t t) {
    const auto me = std::this_thread::get_id();
    fork_join(3, [&](std::size_t i) {
      // An unguarded push_back is right only because the jobs of one fork run one after another on
      // this thread, which the test then checks.
      order[t].push_back(i);
      if (std::this_thread::get_id() != me) same_thread[t] = 0;
    });
  });
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(order[t], (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(same_thread[t], 1);
  }
  // Outside a task every job runs once.
  std::vector<int> ran(3, 0);
  // Here the jobs may run on different threads, so each touches only its own counter and the order
  // is not checked.
  fork_join(3, [&](std::size_t i) { ++ran[i]; });
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1}));
}

}  // namespace
