// Derived models (copies with other observations, constraint centres or auxiliary data)
// and the in-place nominal override with its check.
#include <cmath>

#include "inference/histfactory/internal.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

namespace {
Status check_main_length(std::size_t n, std::size_t got) {
  if (got == n) return {};
  return tl_core::validation_error(cat("Observed main data length mismatch: expected ", n, ", got ", got));
}
}  // namespace

// The input is checked before the copy, so a rejected vector costs no copy of the model. The
// setter then repeats only the length test; the values are tested here and not there.
Result<HistFactoryModel> HistFactoryModel::with_observed_main(std::span<const double> observed) const {
  TL_TRY_VOID(check_observed_main(observed));
  HistFactoryModel out = *this;
  TL_TRY_VOID(out.set_observed_main(observed));
  return out;
}

// Tests nothing but the length, so a caller who needs finite, non-negative counts must run
// check_observed_main first, as with_observed_main does.
Status HistFactoryModel::set_observed_main(std::span<const double> observed) {
  TL_TRY_VOID(check_main_length(n_main_bins(), observed.size()));
  std::size_t o = 0;
  for (auto& ch : channels) {
    // The flat vector holds the channels one after another in model order. With channels of 3 and
    // 2 bins, o is 0 and then 3, so the second channel takes entries 3 and 4.
    const std::size_t b = ch.bin_count();
    ch.observed.assign(observed.begin() + o, observed.begin() + o + b);
    o += b;
  }
  return {};
}

Status HistFactoryModel::check_observed_main(std::span<const double> observed) const {
  const std::size_t n = n_main_bins();
  TL_TRY_VOID(check_main_length(n, observed.size()));
  // Every likelihood path reads a count <= 0 (or NaN) as 0: such values would silently
  // stand for an empty bin.
  for (std::size_t i = 0; i < n; ++i) {
    // Tested before the sign because NaN < 0.0 is false, so a NaN would pass the test below. Zero
    // is accepted.
    if (!std::isfinite(observed[i]))
      return tl_core::non_finite_error("Observed main data must contain only finite values");
    if (observed[i] < 0.0) {
      return tl_core::validation_error(cat("Observed main data must be non-negative: index ", i, " has ", observed[i]));
    }
  }
  return {};
}

Result<HistFactoryModel> HistFactoryModel::with_constraint_centers(std::span<const double> centers) const {
  HistFactoryModel out = *this;
  TL_TRY_VOID(out.set_constraint_centers(centers));
  return out;
}

// Expects one entry per parameter, in parameter order, including the parameters without a
// constraint.
Status HistFactoryModel::set_constraint_centers(std::span<const double> centers) {
  if (centers.size() != parameters.size()) {
    return tl_core::validation_error(
        cat("Constraint centers length mismatch: expected ", parameters.size(), ", got ", centers.size()));
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    auto& p = parameters[i];
    // Entries for parameters that are unconstrained or have no centre are ignored, so this can
    // move a centre but never add one.
    if (p.constrained && p.constraint_center) p.constraint_center = centers[i];
  }
  ++revision;
  return {};
}

Result<HistFactoryModel> HistFactoryModel::with_shapesys_aux_observed_from_params(std::span<const double> x) const {
  HistFactoryModel out = *this;
  TL_TRY_VOID(out.set_shapesys_aux_observed_from_params(x));
  return out;
}

// Sets the auxiliary data to tau * gamma at x for each bin: tau = 100 and gamma = 1.1 give 110.
// Entries not tied to a ShapeSys keep their data.
Status HistFactoryModel::set_shapesys_aux_observed_from_params(std::span<const double> x) {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  for (auto& ch : channels) {
    for (auto& aux : ch.aux_constraints) {
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr) continue;
      if (aux.tau.size() != ss->gamma_indices.size()) {
        return tl_core::validation_error(
            cat("Aux constraint length mismatch: tau=", aux.tau.size(), " param_indices=", ss->gamma_indices.size()));
      }
      // Filled aside and moved in when complete, so an index out of range never leaves this entry
      // half written.
      std::vector<double> obs(aux.tau.size());
      for (std::size_t k = 0; k < aux.tau.size(); ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (g >= x.size()) return gamma_error("ShapeSys", g, x.size());
        obs[k] = aux.tau[k] * x[g];
      }
      aux.observed = std::move(obs);
    }
  }
  ++revision;
  return {};
}

// The checks all come before the write, so a rejected call changes neither the yields nor
// revision. The sample's modifiers are not looked at here.
Status HistFactoryModel::set_sample_nominal(std::size_t channel_idx, std::size_t sample_idx,
                                            std::span<const double> nominal) {
  if (channel_idx >= channels.size())
    return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  auto& ch = channels[channel_idx];
  const std::size_t b = ch.bin_count();
  if (nominal.size() != b) {
    return tl_core::validation_error(cat("Nominal length mismatch: expected ", b, ", got ", nominal.size()));
  }
  if (sample_idx >= ch.samples.size()) {
    return tl_core::validation_error(cat("Sample index out of range: ", sample_idx, " (channel=", channel_idx, ")"));
  }
  ch.samples[sample_idx].nominal.assign(nominal.begin(), nominal.end());
  ++revision;
  return {};
}

// The first channel with the name decides: if the sample is not in it, the search ends with an
// error and later channels are not tried. The returned indices let the caller use
// set_sample_nominal directly next time.
Result<std::pair<std::size_t, std::size_t>> HistFactoryModel::set_sample_nominal_by_name(
    std::string_view channel, std::string_view sample, std::span<const double> nominal) {
  for (std::size_t c = 0; c < channels.size(); ++c) {
    if (channels[c].name != channel) continue;
    const auto& samples = channels[c].samples;
    for (std::size_t s = 0; s < samples.size(); ++s) {
      if (samples[s].name != sample) continue;
      TL_TRY_VOID(set_sample_nominal(c, s, nominal));
      return std::make_pair(c, s);
    }
    return tl_core::validation_error(
        cat("Unknown sample: ", std::string(sample), " (channel=", std::string(channel), ")"));
  }
  return tl_core::validation_error(cat("Unknown channel: ", std::string(channel)));
}

// A HistoSys is refused because its shift is computed from the nominal yields as well as its
// templates, so the sample is not simply the nominal times a factor.
// fill_sample_multiplicative_factors_main relies on this check both for its indices and for the
// modifier types it does not handle.
Status HistFactoryModel::validate_sample_nominal_override_linear_safe(std::size_t channel_idx,
                                                                      std::size_t sample_idx) const {
  if (channel_idx >= channels.size())
    return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  const auto& ch = channels[channel_idx];
  if (sample_idx >= ch.samples.size()) {
    return tl_core::validation_error(cat("Sample index out of range: ", sample_idx, " (channel=", channel_idx, ")"));
  }
  for (const auto& mod : ch.samples[sample_idx].modifiers) {
    if (std::holds_alternative<ShapeSys>(mod) || std::holds_alternative<HistoSys>(mod) ||
        std::holds_alternative<StatError>(mod)) {
      return tl_core::validation_error(
          cat("Nominal override is not supported for samples with shape/aux modifiers (channel_idx=", channel_idx,
              ", sample_idx=", sample_idx, ")"));
    }
  }
  return {};
}

}  // namespace tl_translate::pyhf::model
