/*
 * Validates a trial configuration, then simulates it block by block. Two random streams fill the
 * output matrices with standard normals, and a later pass over the same rows turns them in place
 * into individual parameters and noisy concentrations, from which the exposure metrics are taken.
 * Each stream is drawn sequentially while subjects are computed on the pool, so the numbers do not
 * depend on the thread count. A block's normals must be complete before its subjects run, so each
 * round computes one block and draws the next.
 */
#include "workflows/pharmacometrics/trial_simulation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>
#include <span>
#include <string>

#include "core/checks.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"
#include "workflows/pharmacometrics/virtual_population.hpp"

namespace tl_inference::trial_simulation {

std::string_view model_type_name(PkModelType m) {
  constexpr std::array<std::string_view, 3> names = {"OneCompartmentOral", "TwoCompartmentIv", "TwoCompartmentOral"};
  return names[static_cast<std::size_t>(m)];
}

tl_core::Result<TrialResult> simulate_trial(const TrialConfig& config) {
  const std::size_t p = parameter_count(config.pk_model);
  if (config.theta.size() != p) {
    return tl_core::validation_error("PK model " + std::string(model_type_name(config.pk_model)) + " requires " +
                                     std::to_string(p) + " parameters, got " + std::to_string(config.theta.size()));
  }
  if (config.omega.size() != p) {
    return tl_core::validation_error("omega length (" + std::to_string(config.omega.size()) +
                                     ") must match theta length (" + std::to_string(p) + ")");
  }
  if (config.obs_times.empty()) return tl_core::validation_error("obs_times must be non-empty");
  TL_TRY_VOID(tl_core::check_finite({}, "obs_times", config.obs_times));
  if (config.n_subjects == 0) return tl_core::validation_error("n_subjects must be > 0");
  if (config.dosing.empty()) return tl_core::validation_error("dosing must contain at least one dose event");
  TL_TRY_VOID(check_omega_correlation(config));
  const std::uint64_t per_subject = config.obs_times.size() + p;
  // Dividing the limit avoids overflow in n_subjects x per_subject, and per_subject cannot be zero
  // here. With 10 times and 3 parameters, 268435456 / 13 allows 20648881 subjects.
  if (config.n_subjects > kMaxTrialValues / per_subject) {
    return tl_core::validation_error("n_subjects × (obs_times + parameters) exceeds " +
                                     std::to_string(kMaxTrialValues) + " values");
  }
  const dosing::DosingRegimen regimen = TL_TRY(dosing::DosingRegimen::from_events(config.dosing));

  const std::vector<double>& times = config.obs_times;
  const std::size_t n_t = times.size();
  const std::size_t n = static_cast<std::size_t>(config.n_subjects);
  TrialResult out;
  out.individual_params.rows = out.concentrations.rows = n;
  out.individual_params.cols = p;
  out.concentrations.cols = n_t;
  // Keeps a reference to config and relies on the omega checks above.
  const PopulationDraws population(config);
  out.auc.resize(n);
  out.cmax.resize(n);
  out.tmax.resize(n);
  out.ctrough.resize(n);
  const double sigma = config.sigma;
  const double w = config.error_model.weight;
  // The observation of prediction v with residual draw z.
  const auto observe = [&](double v, double z) {
    double obs = 0.0;
    switch (config.error_model.kind) {
      case TrialErrorKind::Additive:
        obs = v + sigma * z;
        break;
      case TrialErrorKind::Proportional:
        obs = v * (1.0 + sigma * z);
        break;
      case TrialErrorKind::Combined: {
        // Weight 0 is purely additive and weight 1 purely proportional. With sigma 0.2, w 0.5 and
        // v 10, a is 0.1 and b is 1, a standard deviation of about 1.005.
        const double a = sigma * (1.0 - w), b = sigma * w * v;
        obs = v + z * std::sqrt(a * a + b * b);
        break;
      }
    }
    // Negative observations become zero, and so does NaN, because the comparison is false for it.
    return obs > 0.0 ? obs : 0.0;
  };
  // Subject i: its parameters from its normals, and its residual draws turned into
  // observations in place.
  const auto subject = [&](std::size_t i) {
    const std::span<double> q = out.individual_params.row(i);
    population.individual(q);
    double* c = out.concentrations.row(i).data();
    switch (config.pk_model) {
      case PkModelType::OneCompartmentOral: {
        const std::vector<double> pred = regimen.predict_1cpt(times, q[0], q[1], q[2]);
        // On the right c[k] is still the residual draw; the assignment replaces it, so a subject
        // may run only once per draw.
        for (std::size_t k = 0; k < n_t; ++k) c[k] = observe(pred[k], c[k]);
        break;
      }
      case PkModelType::TwoCompartmentIv:
        for (std::size_t k = 0; k < n_t; ++k)
          c[k] = observe(regimen.conc_2cpt_iv(q[0], q[1], q[2], q[3], times[k]), c[k]);
        break;
      case PkModelType::TwoCompartmentOral:
        for (std::size_t k = 0; k < n_t; ++k) {
          c[k] = observe(regimen.conc_2cpt_oral(q[0], q[1], q[2], q[3], q[4], times[k]), c[k]);
        }
        break;
    }
    double auc = 0.0;
    // Linear trapezoids over the noisy observations, with nothing added before the first or after
    // the last time; a single time gives 0. Values 4 and 6 at times 1 and 3 add 2 x 10 / 2 = 10.
    for (std::size_t k = 1; k < n_t; ++k) auc += (times[k] - times[k - 1]) * (c[k - 1] + c[k]) / 2.0;
    std::size_t arg = 0;
    for (std::size_t k = 1; k < n_t; ++k) {
      // The strict comparison keeps the earliest listed time when maxima tie.
      if (c[k] > c[arg]) arg = k;
    }
    out.auc[i] = auc;
    out.cmax[i] = c[arg];
    out.tmax[i] = times[arg];
    out.ctrough[i] = c[n_t - 1];
  };
  // The two streams are independent: the population's normals and the residuals (written where
  // the observations will go) are drawn side by side, each in its own order, a block of
  // subjects ahead of the work on the block before, which runs on the pool in chunks of about
  // kChunkValues observations. Tasks allocate (the storage, the one-compartment prediction); a
  // failure to is reported after the loop, never thrown out of a task.
  constexpr std::size_t kChunkValues = 4096;
  // Ten times give 409 subjects per chunk; more than 4096 times would give 0, hence the floor of
  // 1.
  const std::size_t per_chunk = std::max<std::size_t>(1, kChunkValues / n_t);
  // An eighth of the subjects rounded up, so there are at most eight rounds, but never less than
  // one chunk.
  const std::size_t per_block = std::max(per_chunk, (n + 7) / 8);
  tl_support::ChaCha12Rng population_rng(config.seed), residual_rng(config.seed + 0x5A5A5A5AULL);
  std::atomic<bool> out_of_memory{false};
  const auto guarded = [&](auto&& f) {
    try {
      f();
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  };
  // The normals of subjects [first, min(first + per_block, n)) from stream 0 or 1.
  const auto draw = [&](std::size_t stream, std::size_t first) {
    // The last round asks for a block beyond the final subject and draws nothing.
    if (first >= n) return;
    const std::size_t count = std::min(per_block, n - first);
    if (stream == 0) {
      population.draw({out.individual_params.values.data() + first * p, count * p}, population_rng);
    } else {
      for (double& z : std::span(out.concentrations.values.data() + first * n_t, count * n_t)) {
        z = residual_rng.standard_normal();
      }
    }
  };
  // The matrices get their size only here, so row pointers taken later stay valid. The first block
  // is drawn at once because the loop computes a block before it draws the next.
  tl_support::pool::parallel_for_index(2, [&](std::size_t stream) {
    guarded([&] {
      (stream == 0 ? out.individual_params : out.concentrations).values.resize(n * (stream == 0 ? p : n_t));
      draw(stream, 0);
    });
  });
  // The memory flag is tested before the first round too, since a failed resize leaves no rows to
  // work on.
  for (std::size_t first = 0; first < n && !out_of_memory.load(); first += per_block) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    const std::size_t end = std::min(n, first + per_block);
    const std::size_t chunks = (end - first + per_chunk - 1) / per_chunk;
    // Items 0 and 1 draw the block starting at end, the others compute chunks of the current
    // block; they touch different rows and need no lock.
    tl_support::pool::parallel_for_index(2 + chunks, [&](std::size_t item) {
      guarded([&] {
        if (item < 2) {
          draw(item, end);
          return;
        }
        if (tl_support::cancel::requested()) return;
        const std::size_t from = first + (item - 2) * per_chunk;
        for (std::size_t i = from; i < std::min(end, from + per_chunk); ++i) subject(i);
      });
    });
  }
  if (out_of_memory.load()) return tl_core::computation_error("out of memory while simulating the trial");
  // A chunk that saw the cancellation leaves raw normals in its rows, so the result must not be
  // returned.
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();
  return out;
}

}  // namespace tl_inference::trial_simulation
