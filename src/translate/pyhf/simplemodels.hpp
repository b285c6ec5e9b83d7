// The two smallest useful workspaces: one channel "singlechannel" with a signal scaled by
// "mu" and a background with a correlated (histosys) or per-bin (shapesys) uncertainty.
#pragma once

#include <span>

#include "core/error.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::pyhf::simplemodels {

// Refuses an empty signal, lists of another length than the signal (checked in argument
// order) and non-finite values, which the writer could only write as null.
tl_core::Result<schema::Workspace> correlated_background(std::span<const double> signal, std::span<const double> bkg,
                                                         std::span<const double> bkg_up,
                                                         std::span<const double> bkg_down);

tl_core::Result<schema::Workspace> uncorrelated_background(std::span<const double> signal, std::span<const double> bkg,
                                                           std::span<const double> bkg_uncertainty);

}  // namespace tl_translate::pyhf::simplemodels
