// Unfolding: the response matrix (rows reconstructed bins, columns true bins) and the unfolded
// spectrum, per bin and in column form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::unfolding {

// The two axes have separate binnings, so the matrix need not be square.
struct ResponseMatrixArtifact {
  std::string observable_label;
  std::vector<double> reco_bin_edges;
  std::vector<double> truth_bin_edges;
  // Indexed as matrix[reco][truth]. Three reco edges and four truth edges describe two rows of
  // three entries; the nested vectors do not themselves force rows of equal length.
  std::vector<std::vector<double>> matrix;
  // Only states how the entries are to be understood; setting it does not rescale the matrix.
  bool normalised = false;
  std::vector<double> purity;
  std::vector<double> stability;

  bool operator==(const ResponseMatrixArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ResponseMatrixArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(
      record("ResponseMatrixArtifact", field("observable_label", &ResponseMatrixArtifact::observable_label),
             field("reco_bin_edges", &ResponseMatrixArtifact::reco_bin_edges),
             field("truth_bin_edges", &ResponseMatrixArtifact::truth_bin_edges),
             field("matrix", &ResponseMatrixArtifact::matrix), field("normalised", &ResponseMatrixArtifact::normalised),
             field("purity", &ResponseMatrixArtifact::purity), field("stability", &ResponseMatrixArtifact::stability)));
}

// One bin with its limits, value and errors. The errors are stored side by side: statistical 3 and
// systematic 4 give 5 in quadrature, but error_total is its own input and does not follow a change
// of the parts.
struct UnfoldedBin {
  double centre = 0.0;
  double low = 0.0;
  double high = 0.0;
  double value = 0.0;
  double error_total = 0.0;
  double error_stat = 0.0;
  double error_syst = 0.0;
  // Empty means no truth value for this bin, which differs from a truth of 0.
  std::optional<double> truth;

  bool operator==(const UnfoldedBin&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<UnfoldedBin>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("UnfoldedBin", field("centre", &UnfoldedBin::centre), field("low", &UnfoldedBin::low),
                             field("high", &UnfoldedBin::high), field("value", &UnfoldedBin::value),
                             field("error_total", &UnfoldedBin::error_total),
                             field("error_stat", &UnfoldedBin::error_stat),
                             field("error_syst", &UnfoldedBin::error_syst), field("truth", &UnfoldedBin::truth)));
}

// Holds the spectrum as rows in bins and again as columns. The split into statistical and
// systematic error exists only in the rows, and the two forms must be kept in step by whoever
// fills them.
struct UnfoldedSpectrumArtifact {
  std::string observable_label;
  std::string y_label;
  std::vector<UnfoldedBin> bins;
  // One more element than values: edges 0, 10, 30 bound two bins.
  std::vector<double> bin_edges;
  std::vector<double> values;
  std::vector<double> errors_total;
  // A column of plain doubles cannot mark a single bin as missing, as the optional in UnfoldedBin
  // can.
  std::vector<double> truth_values;  // empty when unknown
  std::string method;
  std::uint32_t n_iterations = 0;

  bool operator==(const UnfoldedSpectrumArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<UnfoldedSpectrumArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "UnfoldedSpectrumArtifact", field("observable_label", &UnfoldedSpectrumArtifact::observable_label),
      field("y_label", &UnfoldedSpectrumArtifact::y_label), field("bins", &UnfoldedSpectrumArtifact::bins),
      field("bin_edges", &UnfoldedSpectrumArtifact::bin_edges), field("values", &UnfoldedSpectrumArtifact::values),
      field("errors_total", &UnfoldedSpectrumArtifact::errors_total),
      field("truth_values", &UnfoldedSpectrumArtifact::truth_values),
      field("method", &UnfoldedSpectrumArtifact::method),
      field("n_iterations", &UnfoldedSpectrumArtifact::n_iterations)));
}

}  // namespace tl_viz::unfolding
