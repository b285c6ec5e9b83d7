// The parsers of the population estimators' optional inputs: plain Python
// lists and dictionaries into the engine's covariate, occasion, transform and regimen records.
// Every refusal is a ValueError with the message alone; a value of the wrong Python type keeps
// the binding layer's conversion error.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "inference/pk/dosing.hpp"
#include "inference/population/specs.hpp"

namespace tl_py {

namespace py = pybind11;

std::vector<tl_inference::foce::CovariateSpec> parse_covariates(py::handle list, std::size_t n_subjects);
std::vector<tl_inference::foce::TimeVaryingCovariateSpec> parse_time_varying_covariates(py::handle list,
                                                                                        std::size_t n_subjects);
tl_inference::foce::IovSpec parse_iov_spec(py::handle dict, std::size_t n_subjects);
std::vector<tl_inference::foce::RandomEffectTransform> parse_random_effect_transforms(py::handle list,
                                                                                      std::size_t model_dim);
std::vector<tl_inference::dosing::DosingRegimen> parse_regimens(py::handle list, std::size_t n_subjects,
                                                                std::string_view model, double bioavailability);

}  // namespace tl_py
