// The pair table shared by the family-matrix and portfolio pages: written only when there are
// relations, after an empty line.
#pragma once

#include <vector>

#include "workflows/measurement_combine/report/markdown.hpp"

namespace tl_inference::measurement_combine {

template <class Relation>
void write_dominance_table(MarkdownPage& page, const std::vector<Relation>& relations) {
  if (relations.empty()) return;
  page.blank();
  page.line(
      "| LHS | RHS | Fit dominance | Calibration dominance | Joint dominance | LHS fit minus RHS | LHS calibration "
      "minus RHS | LHS joint minus RHS | Same POI coverage |");
  page.line("| --- | --- | --- | --- | --- | ---: | ---: | ---: | --- |");
  for (const Relation& r : relations) {
    page.begin_row()
        .cell(r.lhs)
        .cell(r.rhs)
        .cell(r.fit_dominance)
        .cell(r.calibration_dominance)
        .cell(r.joint_dominance)
        .cell_fixed6(r.lhs_fit_minus_rhs)
        .cell_fixed6(r.lhs_calibration_minus_rhs)
        .cell_fixed6(r.lhs_joint_minus_rhs)
        .cell_yes_no(r.same_poi_coverage)
        .end_row();
  }
}

}  // namespace tl_inference::measurement_combine
