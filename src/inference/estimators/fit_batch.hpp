// Batch maximum-likelihood fits on the worker pool: a list of models, or one model against
// several observation vectors. A failing fit does not stop the others; outcome k belongs to
// input k.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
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

// Those whose copy can take one data set after another in place, with a prepared form that
// re-reads them (and then evaluates as one prepared afresh).
template <class M>
concept RefitsInPlace =
    HasObservedMain<M> && requires(M& m, std::span<const double> data, tl_core::PreparedOf<M>& prepared) {
      { m.set_observed_main(data) } -> std::same_as<tl_core::Status>;
      { prepared.refresh_data() } -> std::same_as<tl_core::Status>;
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

// One task's copy of the model with its prepared form, made on the task's first fit and
// given each further data set in place: a copy and a preparation per task, not per fit.
template <RefitsInPlace M>
class InPlaceRefit {
 public:
  template <class Finish>
  Outcome<Finish> fit(const mle::MaximumLikelihoodEstimator& mle, const M& model, std::span<const double> data,
                      Finish& finish) {
    // A stopped run makes no copy either, so the data sets left over cost next to nothing.
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    if (!prepared_) {
      if (copy_ == nullptr) copy_ = std::make_unique<M>(model);
      TL_TRY_VOID(copy_->set_observed_main(data));
      prepared_.emplace(tl_core::make_prepared(*copy_));
    } else {
      TL_TRY_VOID(copy_->set_observed_main(data));
      TL_TRY_VOID(prepared_->refresh_data());
    }
    const std::vector<double> init = copy_->parameter_init();
    auto r = mle.fit_from(*copy_, init, *prepared_);
    if (!r) return tl_core::fail(std::move(r).error());
    return finish(std::move(*r));
  }

 private:
  std::unique_ptr<M> copy_;  // where the prepared form finds it
  std::optional<tl_core::PreparedOf<M>> prepared_;
};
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
  const std::size_t n = datasets.size();
  std::vector<std::exception_ptr> errors(n);
  if constexpr (RefitsInPlace<M>) {
    // One task per thread, each with its copy, taking the next data set until none is left:
    // the copies are as many as the threads, and no thread idles while data sets remain.
    // Once a stop is requested, the data sets left over (each only delivered as cancelled) are
    // taken in runs, so the threads do not queue on the counter for each of them.
    constexpr std::size_t kStoppedRun = 256;
    std::atomic<std::size_t> next{0};
    tl_support::pool::parallel_for_index(std::min(n, tl_support::pool::num_threads()), [&](std::size_t) {
      detail::InPlaceRefit<M> refit;
      for (;;) {
        const std::size_t run = tl_support::cancel::requested() ? kStoppedRun : 1;
        const std::size_t first = next.fetch_add(run, std::memory_order_relaxed);
        if (first >= n) break;
        for (std::size_t k = first; k < std::min(n, first + run); ++k) {
          try {
            deliver(k, refit.fit(mle, model, datasets[k], finish));
          } catch (...) {
            errors[k] = std::current_exception();
          }
        }
      }
    });
  } else {
    tl_support::pool::parallel_for_index(n, [&](std::size_t k) {
      try {
        deliver(k, detail::fit_dataset(mle, model, datasets[k], finish));
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
  }
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return {};
}

}  // namespace tl_inference::fit_batch
