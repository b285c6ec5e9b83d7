// The binding type of the Python class UnbinnedModel, shared with the inference entry points.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <vector>

#include "inference/frequentist/profile_scan.hpp"
#include "inference/frequentist/toybased.hpp"
#include "inference/unbinned/model.hpp"

struct PyUnbinnedModel {
  tl_unbinned::model::UnbinnedModel model;
  std::string schema_version;
};

namespace tl_py {
tl_unbinned::model::UnbinnedModel unbinned_with_fixed_param(const tl_unbinned::model::UnbinnedModel& m,
                                                            std::uint64_t idx, double value);
// The wrapper object, or null when obj is not an UnbinnedModel.
const PyUnbinnedModel* borrow_py_unbinned(pybind11::handle obj);

pybind11::object unbinned_hypotest(double mu, const PyUnbinnedModel& model, bool data_given);
pybind11::object unbinned_fit_toys(const PyUnbinnedModel& model, std::vector<double> params, std::uint64_t n,
                                   std::uint64_t seed, const std::string& device, bool compute_hessian,
                                   std::uint64_t max_retries, std::uint64_t max_iter,
                                   std::optional<std::vector<double>> init_params);
pybind11::list unbinned_ranking(const PyUnbinnedModel& model, const std::string& device);
// The profile of the model over mu_values with the interpreter lock held: a free fit, then per
// value a fit of a copy with the POI pinned there, started from the copy's initial values. A
// data override or a device other than "cpu" raises ValueError, as does an engine error
// ("Profile scan failed: ...").
tl_inference::profile_likelihood::ProfileLikelihoodScan unbinned_profile_scan(const PyUnbinnedModel& model,
                                                                              std::span<const double> mu_values,
                                                                              bool data_given,
                                                                              const std::string& device);
// Toy-based CLs at mu of a copy of the model, its toys drawn by sample_poisson_toy; runs with
// the interpreter lock held. A data override raises ValueError, an engine error ValueError
// "Toy-based hypotest failed: ...".
tl_inference::toybased::HypotestToysResult unbinned_hypotest_toys(double mu, const PyUnbinnedModel& model,
                                                                  bool data_given, std::uint64_t n_toys,
                                                                  std::uint64_t seed, bool expected_set);
}  // namespace tl_py
