// Batch maximum-likelihood fits on the worker pool: a list of models, or one model against
// several observation vectors. A failing fit does not stop the others; outcome k belongs to
// input k.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "inference/estimators/mle.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"

namespace tl_inference::fit_batch {

using tl_core::Result;

// Model types that accept replacement observations and check them without a copy.
template <class M>
concept HasObservedMain = requires(const M& m, std::span<const double> data) {
  { m.with_observed_main(data) } -> std::same_as<Result<M>>;
  { m.check_observed_main(data) } -> std::same_as<tl_core::Status>;
};

// The identity on a fit result: the outcomes are FitResult values.
struct KeepFit {
  tl_core::FitResult operator()(tl_core::FitResult r) const { return r; }
};

template <class Finish>
using Outcome = Result<std::invoke_result_t<Finish&, tl_core::FitResult>>;

namespace detail {
template <class M, class Finish>
Outcome<Finish> fit_one(const mle::MaximumLikelihoodEstimator& mle, const M& model, Finish& finish) {
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();
  auto r = mle.fit(model);
  if (!r) return tl_core::fail(std::move(r).error());
  return finish(std::move(*r));
}

// Fits a copy of the model with the data set, made and released on the calling worker.
template <class M, class Finish>
Outcome<Finish> fit_dataset(const mle::MaximumLikelihoodEstimator& mle, const M& model, std::span<const double> data,
                            Finish& finish) {
  // A stopped run skips the copy too, so the data sets left over cost next to nothing.
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();
  auto copy = model.with_observed_main(data);
  if (!copy) return tl_core::fail(std::move(copy).error());
  return fit_one(mle, *copy, finish);
}
}  // namespace detail

// Every model fitted as a task of the pool; `finish` turns each fit result into the outcome
// value on the worker that computed it.
template <class M, class Finish = KeepFit>
std::vector<Outcome<Finish>> fit_models(const mle::MaximumLikelihoodEstimator& mle, std::span<const M> models,
                                        Finish finish = {}) {
  return tl_support::pool::parallel_map_each(models.size(),
                                             [&](std::size_t k) { return detail::fit_one(mle, models[k], finish); });
}

// One model against several observation vectors. Every data set is first checked by the
// model, in order on this thread (a scan of the values, cheaper than a copy), so that the
// lowest refused one fails the call before any fit runs. Then task k copies the model with
// data set k, fits the copy and releases it, all on its worker.
template <HasObservedMain M, class Finish = KeepFit>
Result<std::vector<Outcome<Finish>>> fit_datasets(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                  std::span<const std::vector<double>> datasets, Finish finish = {}) {
  for (const auto& d : datasets) TL_TRY_VOID(model.check_observed_main(d));
  return tl_support::pool::parallel_map_each(
      datasets.size(), [&](std::size_t k) { return detail::fit_dataset(mle, model, datasets[k], finish); });
}

// fit_datasets handing each outcome over as soon as it is made: deliver(k, outcome) is called
// on the thread that made outcome k, so that the caller can take outcomes in while later fits
// still run. Returns once all are delivered; the checks and their failure are fit_datasets'.
// The loop is isolated (the calling thread, while it waits, runs only these fits), so a
// deliver that waits for a lock never holds up an unrelated loop. An exception escaping a
// fit or deliver is rethrown, the lowest index's, after all tasks ran.
template <HasObservedMain M, class Finish, class Deliver>
tl_core::Status fit_datasets_each(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                  std::span<const std::vector<double>> datasets, Finish finish, Deliver& deliver) {
  for (const auto& d : datasets) TL_TRY_VOID(model.check_observed_main(d));
  std::vector<std::exception_ptr> errors(datasets.size());
  tl_support::pool::parallel_for_index(datasets.size(), [&](std::size_t k) {
    try {
      deliver(k, detail::fit_dataset(mle, model, datasets[k], finish));
    } catch (...) {
      errors[k] = std::current_exception();
    }
  });
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return {};
}

}  // namespace tl_inference::fit_batch
