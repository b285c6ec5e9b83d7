#include "inference/estimators/fit_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "inference/reference/reference.hpp"

namespace {

using tl_inference::fit_batch::fit_datasets;
using tl_inference::fit_batch::fit_models;
using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_inference::reference::GaussianMeanModel;

std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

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
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    if (y.empty()) return tl_core::validation_error("no observations");
    g[0] = 0.0;
    for (double v : y) g[0] += x[0] - v;
    return {};
  }
  tl_core::Status check_observed_main(std::span<const double> d) const {
    for (double v : d)
      if (!std::isfinite(v)) return tl_core::validation_error("observations must be finite");
    return {};
  }
  tl_core::Result<ObservedMean> with_observed_main(std::span<const double> d) const {
    TL_TRY_VOID(check_observed_main(d));
    return ObservedMean{{d.begin(), d.end()}, evals};
  }
};
static_assert(tl_inference::fit_batch::HasObservedMain<ObservedMean>);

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
