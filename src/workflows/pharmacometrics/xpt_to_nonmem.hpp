// A transport dataset with SDTM or ADaM style columns turned into a NONMEM event table.
#pragma once

#include "core/error.hpp"
#include "workflows/pharmacometrics/nonmem.hpp"
#include "workflows/pharmacometrics/xpt.hpp"

namespace tl_inference::xpt {

// Finds the subject, time, dependent-variable and optional dose, EVID, MDV, CMT and RATE
// columns by name (after upper-casing), writes the rows as CSV in the column order
// ID,TIME,DV,AMT,EVID,MDV,CMT,RATE and reads that text with the NONMEM reader.
tl_core::Result<nonmem::NonmemDataset> xpt_to_nonmem(const XptDataset& dataset);

}  // namespace tl_inference::xpt
