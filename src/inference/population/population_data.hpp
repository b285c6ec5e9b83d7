// Pooled observations of many subjects: the checks every population fit runs before any
// work, and the grouping into per-subject (time, y) lists in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::foce {

// One subject's observations in input order, times and values side by side (the models
// predict all of a subject's times at once).
struct SubjectObservations {
  std::vector<double> t;
  std::vector<double> y;

  std::size_t size() const { return t.size(); }
  bool empty() const { return t.empty(); }
};

// "times/y/subject_idx length mismatch", then "subject_idx must be in [0, n_subjects)".
tl_core::Status validate_observations(std::span<const double> times, std::span<const double> y,
                                      std::span<const std::uint64_t> subject_idx, std::size_t n_subjects);
// "doses length {} != n_subjects {}".
tl_core::Status validate_doses(std::span<const double> doses, std::size_t n_subjects);

// Where each subject's observations are: those of subject s are observations order[offsets[s]],
// ..., order[offsets[s + 1] - 1], in input order. subject_idx must have passed
// validate_observations.
struct SubjectIndex {
  std::vector<std::size_t> offsets;  // n_subjects + 1 entries
  std::vector<std::size_t> order;
  std::size_t count(std::size_t s) const { return offsets[s + 1] - offsets[s]; }
};
SubjectIndex index_subjects(std::span<const std::uint64_t> subject_idx, std::size_t n_subjects);
// Subject s's lists from the index, each allocated once at its size.
void gather_subject(const SubjectIndex& index, std::span<const double> times, std::span<const double> y, std::size_t s,
                    SubjectObservations& out);

// One list per subject (empty for subjects without observations); the inputs must have
// passed validate_observations.
std::vector<SubjectObservations> group_by_subject(std::span<const double> times, std::span<const double> y,
                                                  std::span<const std::uint64_t> subject_idx, std::size_t n_subjects);

}  // namespace tl_inference::foce
