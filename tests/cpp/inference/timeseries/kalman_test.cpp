/*
 * Checks linear Gaussian state-space code along the path its data takes: a validated model, a
 * filter over observations in which NaN marks a missing entry, and a smoother that works back over
 * the filter's result. The same series is also sent through faster scalar and likelihood-only
 * routes, whose numbers must equal the general filter's bit for bit, so most of those comparisons
 * use EXPECT_EQ without a tolerance. Further tests cover the repair of covariances for EM and the
 * drawing of random vectors. Error texts are compared in full, which also fixes the order of the
 * checks behind them.
 */
#include "inference/timeseries/kalman.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "inference/timeseries/em.hpp"
#include "inference/timeseries/simulate.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"
#include "support/rng.hpp"

namespace {

namespace kf = tl_inference::timeseries::kalman;
namespace em = tl_inference::timeseries::em;
namespace sim = tl_inference::timeseries::simulate;
using Eigen::MatrixXd;
using Eigen::VectorXd;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first row sets the column count, so the list needs at least one row and the others must have
// the same length.
MatrixXd mat(std::initializer_list<std::initializer_list<double>> rows) {
  MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (double v : r) m(i, j++) = v;
    ++i;
  }
  return m;
}

VectorXd vec(std::initializer_list<double> v) {
  VectorXd out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

// The arguments go in as F, Q, H, R, m0, P0. F and H are not symmetric and the covariances have
// off-diagonal entries, so a swapped index or a missing transpose would change the results.
kf::KalmanModel two_state() {
  return *kf::KalmanModel::create(mat({{0.8, 0.1}, {-0.2, 0.7}}), mat({{0.5, 0.1}, {0.1, 0.4}}),
                                  mat({{1.0, 0.5}, {0.2, 1.0}}), mat({{1.0, 0.3}, {0.3, 2.0}}), vec({0.5, -0.5}),
                                  mat({{2.0, 0.3}, {0.3, 1.0}}));
}

TEST(KalmanModel, ValidationOrderAndMessages) {
  const MatrixXd i2 = MatrixXd::Identity(2, 2);
  struct Case {
    MatrixXd f, q, h, r;
    VectorXd m0;
    MatrixXd p0;
    const char* message;
  };
  // The symmetry tolerance grows with the matrix: 1e-10 for entries up to 1, 4e-10 for P0 with a
  // largest entry of 4, so a gap of 3e-9 fails. The last matrix has eigenvalues 3 and -1: it
  // passes the diagonal and symmetry tests and only the Cholesky step refuses it.
  const std::vector<Case> cases = {
      // Shapes before values: a NaN in F with a wrongly shaped R reports the shape.
      {mat({{kNaN, 0}, {0, 1}}), i2, i2, mat({{1}}), vec({0, 0}), i2, "R must be n_obs x n_obs"},
      {mat({{kNaN, 0}, {0, 1}}), i2, i2, i2, vec({0, 0}), i2, "model matrices/vectors must be finite"},
      {i2, mat({{-1, 0}, {0, 1}}), i2, i2, vec({0, 0}), i2, "Q must have non-negative diagonal"},
      // Diagonal of column 0 is tested before the symmetry pairs of column 0.
      {i2, i2, i2, mat({{0, 1}, {0, 1}}), vec({0, 0}), i2, "R must have strictly positive diagonal"},
      {i2, i2, i2, mat({{1, 1}, {0, 0}}), vec({0, 0}), i2, "R must be symmetric (|a_ij - a_ji| > 1e-10)"},
      {i2, i2, i2, i2, vec({0, 0}), mat({{4, 2 + 3e-9}, {2, 1}}), "P0 must be symmetric (|a_ij - a_ji| > 4e-10)"},
      {i2, i2, i2, i2, vec({0, 0}), mat({{1, 2}, {2, 1}}), "P0 must be symmetric positive definite (Cholesky failed)"},
  };
  for (const Case& c : cases) {
    auto r = kf::KalmanModel::create(c.f, c.q, c.h, c.r, c.m0, c.p0);
    ASSERT_FALSE(r) << c.message;
    // display() puts the kind of error in front of the text; message(), used below, returns the
    // text alone.
    EXPECT_EQ(r.error().display(), std::string("Validation error: ") + c.message);
  }
  EXPECT_EQ(kf::KalmanModel::ar1(0.5, 0.0, 1.0, 0.0, 1.0).error().message(), "q must be finite and > 0");
  EXPECT_EQ(kf::KalmanModel::ar1(kNaN, 1.0, 1.0, 0.0, 1.0).error().message(), "phi must be finite");
  EXPECT_TRUE(kf::KalmanModel::ar1(1.5, 1.0, 1.0, 0.0, 1.0));  // explosive states are allowed
}

TEST(KalmanFilter, LikelihoodOnlyPassIsBitIdenticalToTheFilter) {
  tl_support::ChaCha12Rng rng(4);
  std::vector<VectorXd> ys2, ys1;
  std::vector<double> flat;
  for (int t = 0; t < 60; ++t) {
    VectorXd y(2);
    y << rng.standard_normal(), rng.standard_normal();
    // The two patterns leave some steps with one missing entry and meet at t = 38, where both are
    // missing, as they are at t = 20.
    if (t % 7 == 3) y[0] = kNaN;
    if (t % 11 == 5) y[1] = kNaN;
    if (t == 20) y.setConstant(kNaN);
    ys2.push_back(y);
    ys1.push_back(y.head(1));
    // Adding 0.25 to NaN leaves NaN, so the gaps survive the shift. The scalar calls below receive
    // the same 0.25 as their last argument.
    flat.push_back(y[0] + 0.25);
  }
  const kf::KalmanModel two = two_state();
  EXPECT_EQ(*kf::KalmanLoglik::run(two, ys2), kf::kalman_filter(two, ys2)->log_likelihood);
  const kf::KalmanModel ar = *kf::KalmanModel::ar1(0.9, 0.3, 1.2, 0.1, 2.0);
  const double ll = kf::kalman_filter(ar, ys1)->log_likelihood;
  EXPECT_EQ(*kf::KalmanLoglik::run(ar, ys1), ll);
  EXPECT_EQ(*kf::KalmanLoglik::scalar_series(ar, flat, 0.25), ll);
  // The third number, 1.0, has no counterpart among the arguments of ar1; the other five are the
  // ones given there.
  EXPECT_EQ(*kf::scalar_loglik({0.9, 0.3, 1.0, 1.2, 0.1, 2.0}, flat, 0.25), ll);
  // The flat scalar filter gives every array of the filter.
  std::vector<double> y1;
  for (const VectorXd& y : ys1) y1.push_back(y[0]);
  const kf::ScalarFilterArrays arrays = *kf::scalar_filter({0.9, 0.3, 1.0, 1.2, 0.1, 2.0}, y1);
  const kf::KalmanFilterResult full = *kf::kalman_filter(ar, ys1);
  EXPECT_EQ(arrays.log_likelihood, ll);
  for (std::size_t t = 0; t < y1.size(); ++t) {
    EXPECT_EQ(arrays.predicted_means[t], full.predicted_means[t][0]);
    EXPECT_EQ(arrays.predicted_covs[t], full.predicted_covs[t](0, 0));
    EXPECT_EQ(arrays.filtered_means[t], full.filtered_means[t][0]);
    EXPECT_EQ(arrays.filtered_covs[t], full.filtered_covs[t](0, 0));
  }
}

TEST(KalmanFilter, ReduceObservationAndRowErrors) {
  const kf::KalmanModel two = two_state();
  // The outer result carries errors, the inner optional says whether anything was observed. With
  // only entry 1 present, row 1 of H and the entry 2.0 of R remain.
  const auto red = *kf::reduce_observation(two, vec({kNaN, 3.0}));
  ASSERT_TRUE(red);
  EXPECT_EQ(red->observed_idx, std::vector<std::size_t>{1});
  EXPECT_EQ(red->h_obs, mat({{0.2, 1.0}}));
  EXPECT_EQ(red->r_obs, mat({{2.0}}));
  // A fully missing observation is a success with an empty optional, not an error.
  EXPECT_FALSE(*kf::reduce_observation(two, vec({kNaN, kNaN})));
  EXPECT_EQ(kf::reduce_observation(two, vec({1, 2, 3})).error().message(), "y has wrong length: expected 2, got 3");
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<VectorXd> ys = {vec({1, 2}), vec({1, 2}), vec({0, 0}), vec({inf, 0})};
  // Only NaN means missing; infinity is refused, and the message names its step.
  EXPECT_EQ(kf::kalman_filter(two, ys).error().message(), "y[3] must be finite or NaN (NaN means missing)");
  ys = {vec({1, 2, 3})};
  EXPECT_EQ(kf::kalman_filter(two, ys).error().message(), "y[0] has wrong length: expected 2, got 3");
}

TEST(KalmanSmoother, InconsistentResultAndSingularPrediction) {
  const kf::KalmanModel two = two_state();
  kf::KalmanFilterResult fr = *kf::kalman_filter(two, std::vector<VectorXd>{vec({1, 2}), vec({0, 1})});
  fr.predicted_covs.pop_back();
  EXPECT_EQ(kf::rts_smoother(two, fr).error().display(), "Validation error: filter result has inconsistent lengths");
  // Q = 0 with a singular F: the prediction of step 1 is singular.
  const kf::KalmanModel flat = *kf::KalmanModel::create(mat({{1, 0}, {0, 0}}), MatrixXd::Zero(2, 2), mat({{1, 0}}),
                                                        mat({{1}}), vec({0, 0}), MatrixXd::Identity(2, 2));
  // The filter gets through because H sees only the first state and R = 1 keeps the innovation
  // variance positive. The smoother has to solve with the predicted covariance, whose second row
  // and column are 0, and fails there.
  const auto fr2 = *kf::kalman_filter(flat, std::vector<VectorXd>{vec({1}), vec({2})});
  EXPECT_EQ(kf::rts_smoother(flat, fr2).error().display(),
            "Computation error: RTS smoother failed: predicted covariance not SPD");
}

TEST(KalmanEm, EnsureSpdFloorsAndJitters) {
  // A zero diagonal entry is raised to min_diag before the Cholesky test.
  EXPECT_EQ(*em::ensure_spd("Q", mat({{0, 0}, {0, 2}}), 1e-12), mat({{1e-12, 0}, {0, 2}}));
  tl_support::log::Capture capture;
  // Eigenvalues 4 and -2: the jitter climbs to about 10 (base 1e-6 times 1e7) and warns.
  const MatrixXd fixed = *em::ensure_spd("R", mat({{1, 3}, {3, 1}}), 1e-6);
  // The jitter goes on the diagonal only: 1 + 10 = 11, while the threes stay. It has to exceed 2
  // to lift the eigenvalue -2 above 0.
  EXPECT_TRUE(fixed.isApprox(mat({{11, 3}, {3, 11}}), 1e-12));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tl_inference::timeseries::em");
  EXPECT_EQ(records[0].message,
            "kalman_em: ensure_spd(R) required large jitter=" + tl_support::fmt_float(fixed(0, 0) - 1.0) +
                " (base=0.000001); EM updates may be unstable");
  // A small jitter is silent.
  EXPECT_TRUE(em::ensure_spd("R", mat({{1, 1}, {1, 1}}), 1e-6));
  // The earlier warning is not counted again, so reading the records also empties the capture.
  EXPECT_EQ(capture.records().size(), 0u);
  EXPECT_EQ(em::ensure_spd("Q", mat({{kNaN}}), 1e-12).error().message(), "covariance has non-finite diagonal");
  // The diagonal is finite, but no jitter that is tried outweighs an off-diagonal entry of 1e300.
  EXPECT_EQ(em::ensure_spd("Q", mat({{1, 1e300}, {1e300, 1}}), 1e-12).error().display(),
            "Computation error: failed to make covariance SPD (Cholesky never succeeded)");
}

TEST(KalmanSimulate, SemidefiniteCovarianceAndDrawCount) {
  tl_support::ChaCha12Rng a(1), b(1);
  // This matrix has rank one (eigenvalues 2 and 0), so both components must come out equal, and a
  // plain Cholesky factorisation could not be relied on.
  const VectorXd v = *sim::sample_mvn_zero(a, mat({{1, 1}, {1, 1}}));
  EXPECT_NEAR(v[0], v[1], 1e-12);
  // The second generator has the same seed and skips two normals by hand; equal next words show
  // that the direction with eigenvalue 0 still used up its draw.
  b.standard_normal();
  b.standard_normal();
  EXPECT_EQ(a.next_u64(), b.next_u64());  // exactly d draws were taken
  tl_support::ChaCha12Rng c(1);
  EXPECT_EQ(sim::sample_mvn_zero(c, mat({{1, 0}, {0, -1}})).error().message(),
            "covariance not PSD (min eigenvalue < 0)");
}

}  // namespace

namespace {

TEST(KalmanSmoother, FlatScalarPassEqualsFilterThenSmoother) {
  tl_support::ChaCha12Rng rng(8);
  std::vector<double> flat;
  std::vector<VectorXd> ys;
  for (int t = 0; t < 200; ++t) {
    const double y = (t % 13 == 4) ? kNaN : rng.standard_normal();
    flat.push_back(y + 0.5);
    // The observation is rebuilt from the shifted value instead of taken from y: adding and
    // subtracting 0.5 can round, and both routes must see the same bits for the exact comparison
    // below.
    ys.push_back(VectorXd::Constant(1, flat.back() - 0.5));
  }
  const kf::ScalarStateSpace s{0.9, 0.3, 1.0, 1.2, 0.1, 2.0};
  const kf::KalmanModel ar = *kf::KalmanModel::ar1(s.f, s.q, s.r, s.m0, s.p0);
  const auto fr = *kf::kalman_filter(ar, ys);
  const auto sm = *kf::rts_smoother(ar, fr);
  const std::vector<double> means = *kf::scalar_smoothed_means(s, flat, 0.5);
  ASSERT_EQ(means.size(), ys.size());
  for (std::size_t t = 0; t < means.size(); ++t) EXPECT_EQ(means[t], sm.smoothed_means[t][0]) << t;
}

}  // namespace
