#include "inference/population/population_data.hpp"

#include <string>

namespace tl_inference::foce {

tl_core::Status validate_observations(std::span<const double> times, std::span<const double> y,
                                      std::span<const std::uint64_t> subject_idx, std::size_t n_subjects) {
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx length mismatch");
  }
  for (const std::uint64_t s : subject_idx) {
    if (s >= n_subjects) return tl_core::validation_error("subject_idx must be in [0, n_subjects)");
  }
  return {};
}

tl_core::Status validate_doses(std::span<const double> doses, std::size_t n_subjects) {
  if (doses.size() != n_subjects) {
    return tl_core::validation_error("doses length " + std::to_string(doses.size()) + " != n_subjects " +
                                     std::to_string(n_subjects));
  }
  return {};
}

std::vector<SubjectObservations> group_by_subject(std::span<const double> times, std::span<const double> y,
                                                  std::span<const std::uint64_t> subject_idx, std::size_t n_subjects) {
  // Counted first, so each list is allocated once at its size.
  std::vector<std::size_t> count(n_subjects, 0);
  for (const std::uint64_t s : subject_idx) ++count[s];
  std::vector<SubjectObservations> out(n_subjects);
  for (std::size_t s = 0; s < n_subjects; ++s) {
    out[s].t.resize(count[s]);
    out[s].y.resize(count[s]);
    count[s] = 0;
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    SubjectObservations& o = out[subject_idx[i]];
    std::size_t& k = count[subject_idx[i]];
    o.t[k] = times[i];
    o.y[k] = y[i];
    ++k;
  }
  return out;
}

}  // namespace tl_inference::foce
