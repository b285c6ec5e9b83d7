// The normalised density interface every process of an unbinned channel uses. Densities are
// immutable after construction and evaluated concurrently through shared pointers; shape
// parameters come with each call, bounds from the event store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "inference/unbinned/event_store.hpp"
#include "support/rng.hpp"

namespace tl_unbinned::pdf {

using event_store::Bounds;
using event_store::EventStore;
using event_store::ObservableSpec;
using tl_core::Result;
using tl_core::Status;
using Rng = tl_support::ChaCha12Rng;

class UnbinnedPdf {
 public:
  virtual ~UnbinnedPdf() = default;

  virtual std::size_t n_params() const = 0;
  virtual std::span<const std::string> observables() const = 0;
  // out[i] = ln p(x_i) for every event, in storage order; weights are not read.
  virtual Status log_prob_batch(const EventStore& events, std::span<const double> params,
                                std::span<double> out) const = 0;
  // As log_prob_batch, plus out_grad[i * n_params + k] = d ln p(x_i) / d params[k].
  virtual Status log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                     std::span<double> out_logp, std::span<double> out_grad) const = 0;
  virtual std::string_view pdf_tag() const { return ""; }
  // n_events draws truncated to `support` (one (low, high) pair per observable).
  virtual Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events,
                                    std::span<const Bounds> support, Rng& rng) const = 0;
};

}  // namespace tl_unbinned::pdf
