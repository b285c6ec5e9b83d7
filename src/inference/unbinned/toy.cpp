// Poisson pseudo-experiments: per channel and process a Poisson count around the expected
// yield, drawn from the process's density; one generator per call, so (model, theta, seed)
// fixes the toy.
#include <algorithm>
#include <cmath>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/model.hpp"
#include "support/rng.hpp"

namespace tl_unbinned::model {

using event_store::ObservableSpec;
using tl_core::validation_error;
using tl_unbinned::detail::format;

namespace {

// The largest mean drawn for one process: beyond it the draw would have to hold billions of
// events in memory at once.
constexpr double kMaxPoissonMean = 2147483648.0;  // 2^31

}  // namespace

Result<UnbinnedModel> UnbinnedModel::sample_poisson_toy(std::span<const double> theta, std::uint64_t seed) const {
  TL_TRY_VOID(tl_core::check_length({}, "parameter", theta.size(), parameters_.size()));
  tl_support::ChaCha12Rng rng(seed);
  UnbinnedModel toy = *this;
  SparseGrad discard;
  std::vector<double> theta_p;
  for (auto& ch : toy.channels_) {
    if (ch.processes.empty()) return validation_error(format("channel '{}' has no processes", ch.name));
    const auto obs_span = ch.processes.front().pdf->observables();
    const std::vector<std::string> obs(obs_span.begin(), obs_span.end());
    if (obs.empty()) return validation_error(format("channel '{}' has a process with 0 observables", ch.name));
    std::vector<event_store::Bounds> support;
    std::vector<ObservableSpec> specs;
    std::vector<std::vector<double>> columns(obs.size());
    for (const auto& name : obs) {
      const auto b = ch.events->bounds(name);
      if (!b) return validation_error(format("missing bounds for observable '{}' (channel '{}')", name, ch.name));
      support.push_back(*b);
      specs.push_back(ObservableSpec::branch(name, *b));
    }
    for (const auto& pr : ch.processes) {
      discard.clear();
      const double nu = TL_TRY(pr.yield_expr.value_and_sparse_grad(theta, discard));
      if (!std::isfinite(nu) || nu < 0.0)
        return validation_error(
            format("process '{}' (channel '{}') has invalid expected yield: {}", pr.name, ch.name, nu));
      if (nu == 0.0) continue;  // no draw at all: later processes see the same generator state
      const double lambda = std::max(nu, 1e-12);
      if (lambda > kMaxPoissonMean)
        return validation_error(
            format("invalid Poisson mean for yield nu={}: {}", nu, "too many events for one sample"));
      const std::uint64_t count = tl_support::poisson(rng, lambda);
      if (count == 0) continue;
      theta_p.clear();
      for (const std::size_t i : pr.shape_param_indices) theta_p.push_back(theta[i]);
      const EventStore drawn = TL_TRY(pr.pdf->sample(theta_p, count, support, rng));
      for (std::size_t j = 0; j < obs.size(); ++j) {
        const auto col = drawn.column(obs[j]);
        if (!col)
          return validation_error(format("sampled store for process '{}' is missing column '{}'", pr.name, obs[j]));
        columns[j].insert(columns[j].end(), col->begin(), col->end());
      }
    }
    std::vector<EventStore::Column> named;
    named.reserve(obs.size());
    for (std::size_t j = 0; j < obs.size(); ++j) named.emplace_back(obs[j], std::move(columns[j]));
    auto store = TL_TRY(EventStore::from_columns(std::move(specs), std::move(named), std::nullopt));
    ch.events = std::make_shared<const EventStore>(std::move(store));
    ch.pieces = make_event_pieces(ch.events);
  }
  return toy;
}

}  // namespace tl_unbinned::model
