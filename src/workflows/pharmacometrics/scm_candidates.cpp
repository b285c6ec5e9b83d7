/*
 * Turns covariate columns with one value per observation into candidates with one value per
 * subject. A first pass finds each subject's earliest row, and every column is then reduced
 * through those rows, given its median as reference and repeated for each parameter.
 */
#include "workflows/pharmacometrics/scm_candidates.hpp"

#include <algorithm>
#include <limits>

namespace tl_inference::scm {

double median(std::span<const double> values) {
  if (values.empty()) return 0.0;
  std::vector<double> v(values.begin(), values.end());
  std::stable_sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
  const std::size_t n = v.size();
  // An even count averages the two middle values: 1, 2, 3, 4 gives 2.5.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::vector<CovariateCandidate> build_candidates(std::span<const CovariateColumn> covariates,
                                                 std::span<const std::uint64_t> subject_idx, std::size_t n_subjects,
                                                 std::span<const std::string> param_names) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> first(n_subjects, kNone);
  for (std::size_t j = 0; j < subject_idx.size(); ++j) {
    const std::uint64_t s = subject_idx[j];
    if (s < n_subjects && first[s] == kNone) first[s] = j;
  }
  // The search accepts parameter positions 0 to 2 only, so further names are ignored.
  const std::size_t n_params = std::min<std::size_t>(param_names.size(), 3);
  std::vector<CovariateCandidate> out;
  out.reserve(covariates.size() * n_params);
  for (const CovariateColumn& col : covariates) {
    std::vector<double> values(n_subjects, 0.0);
    for (std::size_t s = 0; s < n_subjects; ++s) {
      // A subject without observations keeps 0, and that 0 enters the median.
      if (first[s] != kNone) values[s] = col.values[first[s]];
    }
    const double reference = median(values);
    for (std::size_t p = 0; p < n_params; ++p) {
      out.push_back({col.name + "_on_" + param_names[p], values, p, reference, col.relationship});
    }
  }
  return out;
}

}  // namespace tl_inference::scm
