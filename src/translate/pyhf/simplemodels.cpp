/*
 * Turns plain lists of per-bin yields into one-channel workspaces. Each entry point sends its
 * lists through check_inputs, returns early if that fails, and otherwise gives signal, bkg and one
 * finished background modifier to build. build checks nothing itself and indexes bkg by the length
 * of signal, so the check has to run first.
 */
#include "translate/pyhf/simplemodels.hpp"

#include <cmath>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/numtext.hpp"

namespace tl_translate::pyhf::simplemodels {

namespace {

using namespace schema;

// Pairs a list with the label used for it in error messages. The values are only viewed, so the
// caller's data must outlive the check.
struct Named {
  const char* name;
  std::span<const double> values;
};

tl_core::Status check_inputs(std::initializer_list<Named> lists) {
  // The order of the lists matters: the first entry is the reference for all lengths, and the
  // second is read below as the background, so callers pass at least these two.
  const Named& signal = *lists.begin();
  if (signal.values.empty()) return tl_core::validation_error("signal must not be empty");
  for (const Named& l : lists) {
    if (l.values.size() != signal.values.size()) {
      return tl_core::validation_error("signal and " + std::string(l.name) +
                                       " must have the same length (signal: " + std::to_string(signal.values.size()) +
                                       ", " + l.name + ": " + std::to_string(l.values.size()) + ")");
    }
  }
  // Runs only once all lengths agree, so a wrong length in the last list is reported ahead of a
  // NaN in the first.
  for (const Named& l : lists) {
    for (std::size_t i = 0; i < l.values.size(); ++i) {
      if (!std::isfinite(l.values[i])) {
        return tl_core::non_finite_error(std::string(l.name) + " must contain only finite values (" +
                                         tl_support::fmt_float(l.values[i]) + " at index " + std::to_string(i) + ")");
      }
    }
  }
  // Finite yields can still overflow in the observed counts.
  const Named& bkg = *(lists.begin() + 1);
  // For example, 1e308 + 1e308 is infinite although both terms passed the loop above.
  for (std::size_t i = 0; i < signal.values.size(); ++i) {
    const double sum = signal.values[i] + bkg.values[i];
    if (!std::isfinite(sum)) {
      return tl_core::non_finite_error("signal + bkg must contain only finite values (" + tl_support::fmt_float(sum) +
                                       " at index " + std::to_string(i) + ")");
    }
  }
  return {};
}

std::vector<double> copy(std::span<const double> v) { return {v.begin(), v.end()}; }

Workspace build(std::span<const double> signal, std::span<const double> bkg, Modifier background_modifier) {
  Workspace ws;
  Channel channel{"singlechannel", {}};
  channel.samples.push_back(Sample{"signal", copy(signal), {NormFactor{"mu", std::nullopt}}});
  channel.samples.push_back(Sample{"background", copy(bkg), {std::move(background_modifier)}});
  ws.channels.push_back(std::move(channel));

  Observation obs{"singlechannel", std::vector<double>(signal.size())};
  // The observed counts are the prediction at mu = 1: signal {5, 10} on bkg {50, 60} gives {55,
  // 70}.
  for (std::size_t i = 0; i < signal.size(); ++i) obs.data[i] = signal[i] + bkg[i];
  ws.observations.push_back(std::move(obs));

  // The parameter of interest must carry the same name as the signal's NormFactor, or it would
  // scale nothing.
  ws.measurements.push_back(Measurement{"Measurement", MeasurementConfig{"mu", {}}});
  ws.version = "1.0.0";
  return ws;
}

}  // namespace

tl_core::Result<Workspace> correlated_background(std::span<const double> signal, std::span<const double> bkg,
                                                 std::span<const double> bkg_up, std::span<const double> bkg_down) {
  TL_TRY_VOID(check_inputs({{"signal", signal}, {"bkg", bkg}, {"bkg_up", bkg_up}, {"bkg_down", bkg_down}}));
  return build(signal, bkg, HistoSys{"corr_bkguncrt", HistoSysData{copy(bkg_up), copy(bkg_down)}});
}

tl_core::Result<Workspace> uncorrelated_background(std::span<const double> signal, std::span<const double> bkg,
                                                   std::span<const double> bkg_uncertainty) {
  TL_TRY_VOID(check_inputs({{"signal", signal}, {"bkg", bkg}, {"bkg_uncertainty", bkg_uncertainty}}));
  return build(signal, bkg, ShapeSys{"uncorr_bkguncrt", copy(bkg_uncertainty)});
}

}  // namespace tl_translate::pyhf::simplemodels
