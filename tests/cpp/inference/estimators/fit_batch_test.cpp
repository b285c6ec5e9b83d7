#include "inference/estimators/fit_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/reference/reference.hpp"
#include "support/pool.hpp"

namespace {

using tl_inference::fit_batch::fit_datasets;
using tl_inference::fit_batch::fit_models;
using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_inference::reference::GaussianMeanModel;

std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// The gradient of 0.5 Σ (y_i − mu)² and the data check of the two models below.
tl_core::Status mean_gradient(const std::vector<double>& y, std::span<const double> x, std::span<double> g) {
  if (y.empty()) return tl_core::validation_error("no observations");
  g[0] = 0.0;
  for (double v : y) g[0] += x[0] - v;
  return {};
}
tl_core::Status finite_observations(std::span<const double> d) {
  for (double v : d)
    if (!std::isfinite(v)) return tl_core::validation_error("observations must be finite");
  return {};
}

// Mean of observations y with unit variance (nll = 0.5 Σ (y_i − mu)²), whose data can be
// replaced; counts its evaluations so a test can see whether any fit ran.
struct ObservedMean {
  std::vector<double> y;
  std::atomic<int>* evals;

  std::size_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  tl_core::Bounds parameter_bounds() const { return {{-100.0, 100.0}}; }
  std::vector<double> parameter_init() const { return {0.0}; }
  tl_core::Result<double> nll(std::span<const double> x) const {
    if (y.empty()) return tl_core::validation_error("no observations");
    evals->fetch_add(1);
    double s = 0.0;
    for (double v : y) s += 0.5 * (v - x[0]) * (v - x[0]);
    return s;
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const { return mean_gradient(y, x, g); }
  tl_core::Status check_observed_main(std::span<const double> d) const { return finite_observations(d); }
  tl_core::Result<ObservedMean> with_observed_main(std::span<const double> d) const {
    TL_TRY_VOID(check_observed_main(d));
    return ObservedMean{{d.begin(), d.end()}, evals};
  }
};
static_assert(tl_inference::fit_batch::HasObservedMain<ObservedMean>);

// ObservedMean whose copy takes each data set in place, with a prepared form that keeps the
// sum of the data and must re-read it (a stale sum shows as a wrong mean); counts its copies.
struct InPlaceMean {
  std::vector<double> y;
  std::atomic<int>* copies;

  InPlaceMean(std::vector<double> data, std::atomic<int>* c) : y(std::move(data)), copies(c) {}
  InPlaceMean(const InPlaceMean& o) : y(o.y), copies(o.copies) { copies->fetch_add(1); }

  struct Prepared {
    const InPlaceMean* model;
    double sum = 0.0;
    tl_core::Result<double> nll(std::span<const double> x) const {
      if (model->y.empty()) return tl_core::validation_error("no observations");
      const double n = static_cast<double>(model->y.size());
      return 0.5 * n * x[0] * x[0] - sum * x[0];
    }
    tl_core::Status refresh_data() {
      sum = 0.0;
      for (double v : model->y) sum += v;
      return {};
    }
  };
  Prepared prepared() const {
    Prepared p{this};
    (void)p.refresh_data();
    return p;
  }

  std::size_t dim() const { return 1; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  tl_core::Bounds parameter_bounds() const { return {{-1e6, 1e6}}; }
  std::vector<double> parameter_init() const { return {0.0}; }
  tl_core::Result<double> nll(std::span<const double> x) const { return prepared().nll(x); }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const { return mean_gradient(y, x, g); }
  tl_core::Status check_observed_main(std::span<const double> d) const { return finite_observations(d); }
  tl_core::Result<InPlaceMean> with_observed_main(std::span<const double> d) const {
    TL_TRY_VOID(check_observed_main(d));
    InPlaceMean out(*this);
    out.y.assign(d.begin(), d.end());
    return out;
  }
  tl_core::Status set_observed_main(std::span<const double> d) {
    y.assign(d.begin(), d.end());
    return {};
  }
};
static_assert(tl_inference::fit_batch::RefitsInPlace<InPlaceMean>);

// A model refitted in place: a copy per thread at most, not per data set; each outcome is
// delivered once and equals the fit of a fresh copy with its data set, whatever data sets its
// thread fitted before (an empty one, a failing fit, among them); an exception escaping
// deliver for one index leaves the others delivered and comes back after the loop.
TEST(FitBatch, InPlaceRefitsEqualFreshCopies) {
  std::atomic<int> copies{0};
  const MaximumLikelihoodEstimator mle;
  const InPlaceMean model({}, &copies);
  std::vector<std::vector<double>> sets;
  for (int k = 0; k < 400; ++k) sets.push_back({1e-3 * k, k % 3 == 0 ? 1e4 : -2.0 * k});
  sets[5].clear();
  const std::span<const std::vector<double>> view(sets);
  std::vector<std::atomic<int>> times(sets.size());
  std::vector<tl_core::Result<tl_core::FitResult>> got(sets.size(), tl_core::validation_error("never"));
  auto deliver = [&](std::size_t k, tl_core::Result<tl_core::FitResult> o) {
    times[k].fetch_add(1);
    got[k] = std::move(o);
    if (k == 17) throw std::runtime_error("refused");
  };
  EXPECT_THROW(
      (void)tl_inference::fit_batch::fit_datasets_each(mle, model, view, tl_inference::fit_batch::KeepFit{}, deliver),
      std::runtime_error);
  EXPECT_LE(copies.load(), static_cast<int>(tl_support::pool::num_threads()));
  for (std::size_t k = 0; k < sets.size(); ++k) {
    EXPECT_EQ(times[k].load(), 1) << k;
    const auto want = mle.fit(*model.with_observed_main(sets[k]));
    ASSERT_EQ(bool(got[k]), bool(want)) << k;
    if (want) {
      EXPECT_EQ(got[k]->parameters, want->parameters) << k;
      EXPECT_EQ(got[k]->uncertainties, want->uncertainties) << k;
    }
  }
  EXPECT_EQ(err(got[5]), "Validation error: no observations");
  // The MLE of a normal mean is the sample mean.
  EXPECT_NEAR(got[9]->parameters[0], 0.5 * (9e-3 + 1e4), 1e-6 * 1e4);
}

TEST(FitBatch, ModelsFittedInInputOrderWithFailuresKeptInTheirSlot) {
  std::atomic<int> evals{0};
  const MaximumLikelihoodEstimator mle;
  // The MLE of a normal mean is the sample mean.
  const std::vector<ObservedMean> models{{{1.0, 2.0, 3.0}, &evals}, {{}, &evals}, {{-4.0, -6.0}, &evals}};
  const auto out = fit_models(mle, std::span<const ObservedMean>(models));
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0]);
  EXPECT_NEAR(out[0]->parameters[0], 2.0, 1e-6);
  EXPECT_EQ(err(out[1]), "Validation error: no observations");
  ASSERT_TRUE(out[2]);
  EXPECT_NEAR(out[2]->parameters[0], -5.0, 1e-6);
}

TEST(FitBatch, EachOutcomeIsTheSingleFitAndFinishRunsOnIt) {
  const MaximumLikelihoodEstimator mle;
  std::vector<GaussianMeanModel> models;
  for (double s : {0.5, 1.0, 2.0}) models.push_back(*GaussianMeanModel::create({0.3, 1.7, 2.2}, s));
  const auto out = fit_models(mle, std::span<const GaussianMeanModel>(models),
                              [](tl_core::FitResult r) { return r.uncertainties[0]; });
  for (std::size_t k = 0; k < models.size(); ++k) {
    ASSERT_TRUE(out[k]);
    EXPECT_EQ(*out[k], mle.fit(models[k])->uncertainties[0]);
  }
  // The uncertainty of the mean is sigma / sqrt(n).
  EXPECT_NEAR(*out[2], 2.0 / std::sqrt(3.0), 1e-3);
}

TEST(FitBatch, DatasetsAreCheckedInOrderBeforeAnyFit) {
  std::atomic<int> evals{0};
  const MaximumLikelihoodEstimator mle;
  const ObservedMean model{{}, &evals};
  const double nan = std::nan("");
  const std::vector<std::vector<double>> bad{{1.0}, {nan}, {2.0}, {nan}};
  EXPECT_EQ(err(fit_datasets(mle, model, std::span<const std::vector<double>>(bad))),
            "Validation error: observations must be finite");
  EXPECT_EQ(evals.load(), 0);

  const std::vector<std::vector<double>> good{{1.0, 3.0}, {}, {10.0}};
  const auto out = fit_datasets(mle, model, std::span<const std::vector<double>>(good));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_NEAR((*out)[0]->parameters[0], 2.0, 1e-6);
  EXPECT_EQ(err((*out)[1]), "Validation error: no observations");
  EXPECT_NEAR((*out)[2]->parameters[0], 10.0, 1e-6);
  EXPECT_TRUE(model.y.empty());  // the copies carry the data
}

// The delivering form hands every outcome over once, in its own slot, equal to the returning
// form's; a refused data set fails it before anything is delivered, and an exception escaping
// deliver comes back to the caller after the loop.
TEST(FitBatch, DeliveringFormHandsOverEachOutcomeOnce) {
  std::atomic<int> evals{0};
  const MaximumLikelihoodEstimator mle;
  const ObservedMean model{{}, &evals};
  std::vector<std::vector<double>> sets;
  for (int k = 0; k < 300; ++k) sets.push_back({static_cast<double>(k), k % 7 == 0 ? 1.0 : 3.0 * k});
  sets[5].clear();  // a failing fit
  const std::span<const std::vector<double>> view(sets);
  const auto want = *fit_datasets(mle, model, view);
  std::vector<std::atomic<int>> times(sets.size());
  std::vector<tl_core::Result<tl_core::FitResult>> got(sets.size(), tl_core::validation_error("never"));
  auto deliver = [&](std::size_t k, tl_core::Result<tl_core::FitResult> o) {
    times[k].fetch_add(1);
    got[k] = std::move(o);
  };
  ASSERT_TRUE(
      tl_inference::fit_batch::fit_datasets_each(mle, model, view, tl_inference::fit_batch::KeepFit{}, deliver));
  for (std::size_t k = 0; k < sets.size(); ++k) {
    EXPECT_EQ(times[k].load(), 1) << k;
    ASSERT_EQ(bool(got[k]), bool(want[k])) << k;
    if (want[k]) {
      EXPECT_EQ(got[k]->parameters, want[k]->parameters) << k;
    }
  }
  EXPECT_EQ(err(got[5]), "Validation error: no observations");

  sets[9] = {std::nan("")};
  int delivered = 0;
  auto count = [&](std::size_t, tl_core::Result<tl_core::FitResult>) { ++delivered; };
  EXPECT_EQ(
      err(tl_inference::fit_batch::fit_datasets_each(mle, model, view, tl_inference::fit_batch::KeepFit{}, count)),
      "Validation error: observations must be finite");
  EXPECT_EQ(delivered, 0);

  sets[9] = {1.0};
  auto refuse = [](std::size_t k, tl_core::Result<tl_core::FitResult>) {
    if (k == 17) throw std::runtime_error("refused");
  };
  EXPECT_THROW(
      (void)tl_inference::fit_batch::fit_datasets_each(mle, model, view, tl_inference::fit_batch::KeepFit{}, refuse),
      std::runtime_error);
}

}  // namespace
