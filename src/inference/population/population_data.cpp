/*
 * Checks pooled observations, then groups them by subject with a counting sort, so the input need
 * not be sorted by subject. The index holds positions only; gathering copies the times and values
 * through it. Validation has to come first, because the grouping uses subject ids directly as
 * array subscripts.
 */
#include "inference/population/population_data.hpp"

#include <cmath>
#include <string>

#include "core/checks.hpp"

namespace tl_inference::foce {

tl_core::Status validate_observations(std::span<const double> times, std::span<const double> y,
                                      std::span<const std::uint64_t> subject_idx, std::size_t n_subjects) {
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx length mismatch");
  }
  // The first failing check is the one reported, times before y.
  TL_TRY_VOID(tl_core::check_finite({}, "times", times));
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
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

SubjectIndex index_subjects(std::span<const std::uint64_t> subject_idx, std::size_t n_subjects) {
  SubjectIndex index;
  index.offsets.assign(n_subjects + 1, 0);
  // Counts go one slot up, so the running sum below turns them into start positions. Ids {1, 0, 1}
  // with three subjects give counts {0, 1, 2, 0}, offsets {0, 1, 3, 3} and order {1, 0, 2};
  // subject 2 is empty.
  for (const std::uint64_t s : subject_idx) ++index.offsets[s + 1];
  for (std::size_t s = 0; s < n_subjects; ++s) index.offsets[s + 1] += index.offsets[s];
  index.order.resize(subject_idx.size());
  // A separate write cursor per subject leaves offsets intact; filling in ascending i preserves
  // input order.
  std::vector<std::size_t> next(index.offsets.begin(), index.offsets.end() - 1);
  for (std::size_t i = 0; i < subject_idx.size(); ++i) index.order[next[subject_idx[i]]++] = i;
  return index;
}

void gather_subject(const SubjectIndex& index, std::span<const double> times, std::span<const double> y, std::size_t s,
                    SubjectObservations& out) {
  const std::size_t first = index.offsets[s], n = index.count(s);
  // Resizing overwrites whatever out held, so one buffer can serve several subjects in turn.
  out.t.resize(n);
  out.y.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = index.order[first + k];
    out.t[k] = times[i];
    out.y[k] = y[i];
  }
}

std::vector<SubjectObservations> group_by_subject(std::span<const double> times, std::span<const double> y,
                                                  std::span<const std::uint64_t> subject_idx, std::size_t n_subjects) {
  const SubjectIndex index = index_subjects(subject_idx, n_subjects);
  std::vector<SubjectObservations> out(n_subjects);
  for (std::size_t s = 0; s < n_subjects; ++s) gather_subject(index, times, y, s, out[s]);
  return out;
}

}  // namespace tl_inference::foce
