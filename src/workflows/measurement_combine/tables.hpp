// Combination inputs built from delimited text tables: a measurements table, a statistical
// covariance matrix table and, optionally, long-form systematics and correlations tables.
// Each table picks its own delimiter (tab or comma) from its first non-blank line; every
// fault names the table and, for reader faults, the record, line and byte at fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

// Tab when the first non-blank line (lines split at LF, trimmed) holds a tab and no comma;
// comma otherwise.
char infer_table_delimiter(std::string_view text);

// A full square matrix with a row-name column, aligned to the measurement order. `label`
// names the matrix in every message.
tl_core::Result<Rows> parse_labeled_matrix_table(std::string_view label, std::string_view text,
                                                 const std::vector<std::string>& measurement_names);

// The systematic sources of the long-form tables, in ascending byte order of their names.
tl_core::Result<std::vector<SystematicSource>> parse_systematics_tables(
    std::optional<std::string_view> systematics_table, std::optional<std::string_view> correlations_table,
    const std::vector<std::string>& measurement_names);

// The whole builder: poi, then the measurements, the covariance, the systematics, and the
// validation of the assembled combination input.
tl_core::Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_tables(
    std::string_view poi, std::string_view measurements_table, std::string_view stat_covariance_table,
    std::optional<std::string_view> systematics_table, std::optional<std::string_view> correlations_table);

}  // namespace tl_inference::measurement_combine
