/*
 * Checks its inputs, then returns the interpolated template value together with its slope in alpha
 * from one branch, so the two always describe the same curve.
 */
#include "inference/unbinned/interp.hpp"

#include <cmath>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"

namespace tl_unbinned::interp {

tl_core::Result<std::pair<double, double>> histosys_interp(HistoSysInterpCode code, double alpha, double down,
                                                           double nominal, double up) {
  if (!std::isfinite(alpha))
    return tl_core::refusal(true, detail::format("histosys interpolation requires finite alpha, got {}", alpha));
  if (!std::isfinite(down) || !std::isfinite(nominal) || !std::isfinite(up))
    return tl_core::validation_error(detail::format(
        "histosys interpolation requires finite templates, got down={}, nominal={}, up={}", down, nominal, up));
  const double d_up = up - nominal;
  const double d_dn = nominal - down;
  // At alpha = 0 the slope jumps from d_dn to d_up; zero itself takes the up side.
  if (code == HistoSysInterpCode::Code0) {
    if (alpha >= 0.0) return std::pair{nominal + alpha * d_up, d_up};
    return std::pair{nominal + alpha * d_dn, d_dn};
  }
  if (alpha > 1.0) return std::pair{nominal + alpha * d_up, d_up};
  if (alpha < -1.0) return std::pair{nominal + alpha * d_dn, d_dn};
  // The polynomial meets the outer lines in value and slope. At alpha = 1 both brackets equal 8 (3
  // - 10 + 15 and 18 - 40 + 30), and s + 8a = d_up; at alpha = -1 the slope is s - 8a = d_dn.
  const double s = 0.5 * (d_up + d_dn);
  const double a = (d_up - d_dn) / 16.0;
  const double a2 = alpha * alpha;
  const double a3 = a2 * alpha;
  const double a4 = a2 * a2;
  const double a5 = a4 * alpha;
  const double a6 = a3 * a3;
  return std::pair{nominal + alpha * s + (3.0 * a6 - 10.0 * a4 + 15.0 * a2) * a,
                   s + (18.0 * a5 - 40.0 * a3 + 30.0 * alpha) * a};
}

}  // namespace tl_unbinned::interp
