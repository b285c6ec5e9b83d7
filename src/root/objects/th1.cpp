/*
 * Turns a histogram payload into bins, edges and flow values in two stages. The reader walks the
 * streamed members in stored order on one cursor, keeps the few it needs and then takes the cell
 * array that follows them. The builder checks the counts against each other and splits the cells
 * into underflow, bins and overflow. Byte counts in the object headers let the cursor jump over
 * members that are not decoded.
 */
#include "root/objects/th1.hpp"

#include <algorithm>

namespace tl_root::objects::th1 {

using error::fail;
using error::Result;
using error::Status;

Status skip_versioned_object(RBuffer& b) {
  TL_ROOT_ASSIGN(const auto h, b.read_version_header());
  if (h.end) b.pos = *h.end;
  return {};
}

namespace {

// Moves forward only and stops at the buffer's end; a cursor already past the object's end is not
// pulled back.
void move_to_end(RBuffer& b, const std::optional<std::uint64_t>& end) {
  if (end && b.pos < *end) b.pos = std::min<std::uint64_t>(*end, b.len());
}

}  // namespace

Result<Axis> read_taxis(RBuffer& b) {
  TL_ROOT_ASSIGN(const auto h, b.read_version_header());
  TL_ROOT_TRY(b.read_tnamed());
  TL_ROOT_TRY(skip_versioned_object(b));
  Axis a;
  TL_ROOT_ASSIGN(a.n_bins, b.read_i32());
  TL_ROOT_ASSIGN(a.x_min, b.read_f64());
  TL_ROOT_ASSIGN(a.x_max, b.read_f64());
  // Zero means evenly spaced bins: x_bins stays empty, which tells build_histogram_with_flows to
  // compute the edges.
  TL_ROOT_ASSIGN(const std::uint32_t nx, b.read_u32());
  if (nx != 0) {
    TL_ROOT_ASSIGN(a.x_bins, b.read_array_f64(nx));
  }
  move_to_end(b, h.end);
  return a;
}

Result<Th1Base> read_th1_base(RBuffer& b) {
  TL_ROOT_ASSIGN(const auto h, b.read_version_header());
  const unsigned v = h.version;
  Th1Base base;
  TL_ROOT_ASSIGN(auto named, b.read_tnamed());
  base.name = std::move(named.first);
  base.title = std::move(named.second);
  for (int i = 0; i < 3; ++i) TL_ROOT_TRY(skip_versioned_object(b));  // line, fill, marker
  TL_ROOT_ASSIGN(base.n_cells, b.read_i32());
  TL_ROOT_ASSIGN(base.x_axis, read_taxis(b));
  TL_ROOT_TRY(skip_versioned_object(b));  // fYaxis
  TL_ROOT_TRY(skip_versioned_object(b));  // fZaxis
  TL_ROOT_TRY(b.read_u16());
  TL_ROOT_TRY(b.read_u16());
  // Read just to advance the cursor. With the version-dependent reads below this makes 40 bytes at
  // version 1, 56 at version 2 and 64 from version 3 on.
  for (int i = 0; i < 5; ++i) TL_ROOT_TRY(b.read_u64());
  if (v >= 2) {
    TL_ROOT_TRY(b.read_u64());
    TL_ROOT_TRY(b.read_u64());
  }
  if (v >= 3) TL_ROOT_TRY(b.read_u64());
  TL_ROOT_ASSIGN(const std::uint32_t k, b.read_u32());
  // The count is widened before the multiplication; in 32 bits, 8 * 536870912 would wrap to 0.
  if (k != 0) TL_ROOT_TRY(b.skip(8 * std::uint64_t{k}));
  TL_ROOT_ASSIGN(const std::uint32_t m, b.read_u32());
  // A zero count leaves sumw2 unset instead of empty, so callers can tell that none was stored.
  if (m != 0) {
    TL_ROOT_ASSIGN(std::vector<double> s, b.read_array_f64(m));
    base.sumw2 = std::move(s);
  }
  TL_ROOT_TRY(b.read_string());
  TL_ROOT_TRY(skip_versioned_object(b));  // fFunctions
  if (v >= 4) {
    TL_ROOT_ASSIGN(const std::int32_t buf_size, b.read_i32());
    if (buf_size > 0) TL_ROOT_TRY(b.skip(8 * static_cast<std::uint64_t>(buf_size)));
    if (v >= 7) TL_ROOT_TRY(b.read_u32());
    if (v >= 8) TL_ROOT_TRY(b.read_u32());
  }
  move_to_end(b, h.end);
  return base;
}

namespace {

template <bool kDouble>
Result<HistogramWithFlows> read_th1x(std::span<const std::uint8_t> payload) {
  RBuffer b(payload);
  TL_ROOT_ASSIGN(const auto own, b.read_version_header());
  const char* cls = kDouble ? "TH1D" : "TH1F";
  if (own.version == 0) {
    return fail(
        RootError::deserialization(std::string("unsupported ") + cls + " version: " + std::to_string(own.version)));
  }
  TL_ROOT_ASSIGN(Th1Base base, read_th1_base(b));
  TL_ROOT_ASSIGN(const std::uint32_t n, b.read_u32());
  // The sign is tested first because a cell count of -1 would convert to 4294967295 and could
  // match n.
  if (base.n_cells < 0 || n != static_cast<std::uint32_t>(base.n_cells)) {
    return fail(RootError::deserialization(std::string(cls) + " array size " + std::to_string(n) + " != fNcells " +
                                           std::to_string(base.n_cells)));
  }
  std::vector<double> cells;
  if constexpr (kDouble) {
    TL_ROOT_ASSIGN(cells, b.read_array_f64(n));
  } else {
    TL_ROOT_ASSIGN(const std::vector<float> f, b.read_array_f32(n));
    cells.assign(f.begin(), f.end());
  }
  return build_histogram_with_flows(std::move(base.name), std::move(base.title), base.n_cells, base.x_axis,
                                    std::move(cells), std::move(base.sumw2));
}

}  // namespace

Result<HistogramWithFlows> read_th1d_with_flows(std::span<const std::uint8_t> payload) {
  return read_th1x<true>(payload);
}

Result<HistogramWithFlows> read_th1f_with_flows(std::span<const std::uint8_t> payload) {
  return read_th1x<false>(payload);
}

Result<HistogramWithFlows> build_histogram_with_flows(std::string name, std::string title, std::int32_t n_cells,
                                                      const Axis& axis, std::vector<double> c,
                                                      std::optional<std::vector<double>> sumw2) {
  // Widened to 64 bits so that nb + 2 below cannot overflow for a bin count near the 32-bit limit.
  const std::int64_t cc = n_cells;
  const std::int64_t nb = axis.n_bins;
  if (static_cast<std::int64_t>(c.size()) != cc) {
    return fail(RootError::deserialization("bin content length " + std::to_string(c.size()) + " != n_cells " +
                                           std::to_string(n_cells)));
  }
  // A negative bin count would index outside the cells below.
  if (nb < 0) return fail(RootError::deserialization("negative fNbins " + std::to_string(nb) + " in TAxis"));
  if (nb + 2 != static_cast<std::int64_t>(c.size())) {
    return fail(RootError::deserialization("unexpected fNcells for TH1: n_cells=" + std::to_string(n_cells) +
                                           " n_bins=" + std::to_string(axis.n_bins) + " (expected n_bins+2)"));
  }
  // From here c holds N + 2 cells. With N = 3, c[0] is the underflow, c[1] to c[3] are the bins
  // and c[4] is the overflow.
  const auto N = static_cast<std::size_t>(nb);
  HistogramWithFlows h;
  h.name = std::move(name);
  h.title = std::move(title);
  h.bin_content.assign(c.begin() + 1, c.begin() + 1 + static_cast<std::ptrdiff_t>(N));
  h.underflow = c[0];
  h.overflow = c[N + 1];
  if (sumw2) {
    // Only an array with one value per cell can be split like the cells; any other length is
    // passed on whole, with the flow values left unset.
    if (sumw2->size() == c.size()) {
      h.sumw2 = std::vector<double>(sumw2->begin() + 1, sumw2->begin() + 1 + static_cast<std::ptrdiff_t>(N));
      h.underflow_sumw2 = (*sumw2)[0];
      h.overflow_sumw2 = (*sumw2)[N + 1];
    } else {
      h.sumw2 = std::move(sumw2);
    }
  }
  h.n_bins = N;
  h.x_min = axis.x_min;
  h.x_max = axis.x_max;
  if (!axis.x_bins.empty()) {
    h.bin_edges = axis.x_bins;
  } else if (N == 0) {
    // No bins: the axis has the single edge fXmin (the width formula would divide by zero).
    h.bin_edges = {axis.x_min};
  } else {
    // For 4 bins from 0 to 10, w is 2.5 and the edges are 0, 2.5, 5, 7.5 and 10. Multiplying by i
    // keeps rounding errors from adding up along the axis.
    const double w = (axis.x_max - axis.x_min) / static_cast<double>(N);
    h.bin_edges.resize(N + 1);
    for (std::size_t i = 0; i <= N; ++i) h.bin_edges[i] = axis.x_min + static_cast<double>(i) * w;
  }
  // Negative zero is the neutral start for a sum: bins that are all -0.0 keep their sign, and no
  // bins give -0.0. Flow cells are not part of the integral.
  double s = -0.0;
  for (double v : h.bin_content) s += v;
  h.integral = s;
  return h;
}

}  // namespace tl_root::objects::th1
