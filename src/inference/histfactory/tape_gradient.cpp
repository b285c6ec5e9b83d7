// Reverse-mode gradient of the NLL: the likelihood recorded node by node on a tape (the
// interpolation branch chosen from the recorded values), then one backward sweep.
#include <cmath>
#include <vector>

#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/interpolation.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

using tl_ad::tape::Tape;

namespace {

// The normsys factor node of coordinate node a (branch chosen from the recorded value).
std::size_t normsys_on_tape(Tape& t, std::size_t a, double hi, double lo, std::uint8_t code) {
  // The branch depends on the value recorded here, so the tape describes the factor only around
  // this point and has to be recorded again for another alpha.
  const double alpha = t.value(a);
  // A side that is zero or negative has no logarithm, so the factor is linear instead: 1 +
  // alpha·(hi − 1) from zero upwards, 1 + alpha·(1 − lo) below. With lo = 0 and alpha = −0.5 the
  // slope is 1 and the factor 0.5.
  if (hi <= 0.0 || lo <= 0.0) {
    const std::size_t slope = t.constant(alpha >= 0.0 ? hi - 1.0 : 1.0 - lo);
    const std::size_t prod = t.mul(slope, a);
    const std::size_t one = t.constant(1.0);
    return t.add(one, prod);
  }
  // Exponential on both sides: hi^alpha from zero upwards, lo^(−alpha) below, each written as exp
  // of a product with a constant logarithm. Alpha = 0 takes the upper side, which fixes the slope
  // recorded there as ln(hi).
  if (code != kNormsysCode4) {
    if (alpha >= 0.0) {
      const std::size_t l = t.constant(std::log(hi));
      return t.exp(t.mul(a, l));
    }
    const std::size_t l = t.constant(std::log(lo));
    const std::size_t na = t.neg(a);
    return t.exp(t.mul(na, l));
  }
  // max(a, −a) is |alpha|, so the factor is hi^|alpha| or lo^|alpha|: lo = 0.9 at alpha = −2 gives
  // 0.81. The two operands are equal only at zero, which this branch excludes, so the derivative
  // of max is unambiguous.
  if (std::fabs(alpha) >= 1.0) {
    const std::size_t l = t.constant(std::log(alpha >= 0.0 ? hi : lo));
    const std::size_t na = t.neg(a);
    const std::size_t mx = t.max(a, na);
    return t.exp(t.mul(mx, l));
  }
  // Inside ±1 the factor is the polynomial 1 + Σ coef[k−1]·alpha^k for k = 1 to 6, which is
  // exactly 1 at alpha = 0. The index of pw is the power itself, so pw[0] has no role, while coef
  // is shifted by one.
  double coef[6];
  code4_coefficients(hi, lo, coef);
  std::size_t sum = t.constant(1.0);
  std::size_t pw[7];
  pw[1] = a;
  for (int k = 2; k <= 6; ++k) pw[k] = t.powi(a, k);
  for (int k = 1; k <= 6; ++k) {
    const std::size_t c = t.constant(coef[k - 1]);
    sum = t.add(sum, t.mul(c, pw[k]));
  }
  return sum;
}

// Poisson term node of mean node `mean` with count n: max(mean, 1e-10) and the full
// normalisation.
std::size_t poisson_on_tape(Tape& t, std::size_t mean, double n) {
  // The floor keeps the logarithm below finite when the yields of a bin sum to zero or less.
  const std::size_t floor = t.constant(kMeanFloor);
  const std::size_t m = t.max(mean, floor);
  // With a count of zero both n·ln(m) and ln(n!) vanish and the mean alone is left. The negated
  // comparison also sends a NaN count here.
  if (!(n > 0.0)) return m;
  const std::size_t lg = t.constant(ln_factorial_of(n));
  const std::size_t lm = t.ln(m);
  const std::size_t cn = t.constant(n);
  const std::size_t nl = t.mul(cn, lm);
  const std::size_t diff = t.sub(m, nl);
  // The term is m − n·ln(m) + ln(n!): n = 2 and m = 3 give 3 − 2.197 + 0.693 = 1.496.
  return t.add(diff, lg);
}

// A term of the single parameter node h whose value and slope come in closed form (the
// constraint terms that would cancel when built from tape operations): recorded as
// v + s·(h − h₀), exact in value (h − h₀ is 0 at the recorded point) and in its derivative.
std::size_t term_on_tape(Tape& t, std::size_t h, TermSlope term) {
  // The recorded value of h enters as a constant, so the backward sweep reaches h only through the
  // first operand and picks up the slope once.
  const std::size_t offset = t.sub(h, t.constant(t.value(h)));
  return t.add(t.constant(term.value), t.mul(offset, t.constant(term.slope)));
}

}  // namespace

// Returns one node per main bin, channels in model order, where a channel without samples adds
// none. An error return leaves the nodes recorded so far on the tape, so the caller has to clear
// it before using it again.
Result<std::vector<std::size_t>> HistFactoryModel::expected_data_on_tape(Tape& t,
                                                                         std::span<const std::size_t> h) const {
  if (h.size() != parameters.size()) return length_mismatch(parameters.size(), h.size());
  const std::size_t len = h.size();
  std::vector<std::size_t> out;
  std::vector<std::size_t> sums, base, delta, factor;
  for (const auto& ch : channels) {
    if (ch.samples.empty()) continue;
    const std::size_t n_bins = ch.bin_count();
    sums.assign(n_bins, 0);
    // The zeros from assign are placeholder node handles, not yields; each needs a real constant
    // node before it is summed.
    for (std::size_t b = 0; b < n_bins; ++b) sums[b] = t.constant(0.0);
    for (const auto& s : ch.samples) {
      base.clear();
      if (const auto* tm = first_morphing(s)) {
        if (tm->param_idx >= len) {
          return tl_core::validation_error(
              cat("TemplateMorphing param index out of range: idx=", tm->param_idx, " len=", len));
        }
        const std::size_t theta = h[tm->param_idx];
        // One polynomial in theta per bin replaces the nominal yields. Horner's scheme runs from
        // the highest power down: coefficients 2, 3, 1 at theta = 2 give ((1)·2 + 3)·2 + 2 = 12.
        // An empty coefficient list gives a yield of zero.
        for (const auto& coeffs : tm->coefficients) {
          std::size_t node = t.constant(0.0);
          for (auto it = coeffs.rbegin(); it != coeffs.rend(); ++it) {
            const std::size_t prod = t.mul(node, theta);
            const std::size_t c = t.constant(*it);
            node = t.add(prod, c);
          }
          base.push_back(node);
        }
      } else {
        for (double v : s.nominal) base.push_back(t.constant(v));
      }
      // The sample's own length, which may differ from that of the channel; the final loop over
      // bins reconciles the two.
      const std::size_t nb = base.size();
      delta.assign(nb, 0);
      factor.assign(nb, 0);
      // Additive modifiers collect in delta and multiplicative ones in factor, starting from the
      // neutral 0 and 1, so a sample without modifiers yields its base.
      for (std::size_t j = 0; j < nb; ++j) delta[j] = t.constant(0.0);
      for (std::size_t j = 0; j < nb; ++j) factor[j] = t.constant(1.0);
      auto scale_all = [&](std::size_t node) {
        for (std::size_t j = 0; j < nb; ++j) factor[j] = t.mul(factor[j], node);
      };
      auto scale_bins = [&](const std::vector<std::size_t>& gi, const char* kind) -> Status {
        // Bins past the end of the index list keep their factor, and indices past the sample's
        // bins are ignored.
        const std::size_t k = std::min(gi.size(), nb);
        for (std::size_t j = 0; j < k; ++j) {
          if (gi[j] >= len) return gamma_error(kind, gi[j], len);
          factor[j] = t.mul(factor[j], h[gi[j]]);
        }
        return {};
      };
      for (const auto& mod : s.modifiers) {
        if (const auto* nf = std::get_if<NormFactor>(&mod)) {
          if (nf->param_idx >= len) return param_error("NormFactor", nf->param_idx, len);
          scale_all(h[nf->param_idx]);
        } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
          if (lu->param_idx >= len) return param_error("Lumi", lu->param_idx, len);
          scale_all(h[lu->param_idx]);
        } else if (const auto* ss = std::get_if<ShapeSys>(&mod)) {
          TL_TRY_VOID(scale_bins(ss->gamma_indices, "ShapeSys"));
        } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
          TL_TRY_VOID(scale_bins(sf->gamma_indices, "ShapeFactor"));
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          TL_TRY_VOID(scale_bins(se->gamma_indices, "StatError"));
        } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
          if (ns->param_idx >= len) return param_error("NormSys", ns->param_idx, len);
          std::size_t a = h[ns->param_idx];
          const ConstraintTerm& term = term_of(*this, ns->param_idx);
          const double r = term.rel_uncertainty;
          // The interpolation expects a coordinate that is 0 at nominal, while a gamma-constrained
          // parameter is nominal at 1. So alpha = (γ − 1)/r: γ = 1.2 with r = 0.1 gives 2.
          if (term.kind == ConstraintTerm::Kind::Gamma && r > 0.0) {
            const std::size_t one = t.constant(1.0);
            const std::size_t inv = t.constant(1.0 / r);
            a = t.mul(t.sub(a, one), inv);
          } else if (term.kind == ConstraintTerm::Kind::LogNormal && r > 0.0) {
            // Here alpha = ((1 + r)^a − 1)/r, which maps 0 to 0 and 1 to 1 but bends beyond: a = 2
            // with r = 0.1 gives (1.21 − 1)/0.1 = 2.1.
            const std::size_t inv = t.constant(1.0 / r);
            const std::size_t l = t.constant(std::log(1.0 + r));
            const std::size_t one = t.constant(1.0);
            const std::size_t e = t.exp(t.mul(a, l));
            a = t.mul(inv, t.sub(e, one));
          }
          scale_all(normsys_on_tape(t, a, ns->hi, ns->lo, ns->interp_code));
        } else if (const auto* hs = std::get_if<HistoSys>(&mod)) {
          if (hs->param_idx >= len) return param_error("HistoSys", hs->param_idx, len);
          const std::size_t a = h[hs->param_idx];
          const double alpha = t.value(a);
          // A template shorter than the sample falls back to the recorded base value, so a bin
          // missing from both templates gets no shift.
          auto hi_at = [&](std::size_t j) { return j < hs->hi_data.size() ? hs->hi_data[j] : t.value(base[j]); };
          auto lo_at = [&](std::size_t j) { return j < hs->lo_data.size() ? hs->lo_data[j] : t.value(base[j]); };
          // Quadratic form: with S = (hi − lo)/2 and A = (hi + lo)/2 − base, the shift is alpha·S
          // + w·A. For base 10, hi 14 and lo 8, S = 3 and A = 1, so alpha = 1 gives 4 and lands on
          // hi.
          if (hs->interp_code == kHistosysCode2) {
            const std::size_t half = t.constant(0.5);
            std::size_t c2 = 0, c1 = 0;
            // Beyond ±1 the weight becomes 2|alpha| − 1, which meets alpha² at ±1 in both value
            // and slope. The sign sits in c2 because the node multiplied by it is alpha, not its
            // absolute value. Both handles stay unset inside ±1, where they are not read.
            if (alpha > 1.0 || alpha < -1.0) {
              c2 = t.constant(alpha > 1.0 ? 2.0 : -2.0);
              c1 = t.constant(1.0);
            }
            for (std::size_t j = 0; j < nb; ++j) {
              const std::size_t chi = t.constant(hi_at(j));
              const std::size_t clo = t.constant(lo_at(j));
              const std::size_t sdiff = t.mul(half, t.sub(chi, clo));
              const std::size_t amean = t.sub(t.mul(half, t.add(chi, clo)), base[j]);
              const std::size_t as = t.mul(a, sdiff);
              std::size_t w;
              if (std::fabs(alpha) <= 1.0) {
                w = t.mul(a, a);
              } else {
                w = t.sub(t.mul(c2, a), c1);
              }
              delta[j] = t.add(delta[j], t.add(as, t.mul(w, amean)));
            }
          } else if (hs->interp_code == kHistosysCode4p && std::fabs(alpha) <= 1.0) {
            // With U = hi − base and D = base − lo, the shift is alpha·(U + D)/2 + p·(U − D)/16,
            // where p = 3alpha⁶ − 10alpha⁴ + 15alpha². At alpha = ±1, p is 8, so U = 4 and D = 2
            // give 3 + 1 = 4 upwards and −3 + 1 = −2 downwards, joining the linear pieces outside.
            const std::size_t half = t.constant(0.5);
            const std::size_t sixteenth = t.constant(0.0625);
            const std::size_t c3 = t.constant(3.0);
            const std::size_t c10 = t.constant(10.0);
            const std::size_t c15 = t.constant(15.0);
            const std::size_t a2 = t.powi(a, 2);
            const std::size_t inner = t.sub(t.mul(c3, a2), c10);
            const std::size_t outer = t.add(t.mul(a2, inner), c15);
            // p depends on alpha alone, so its nodes are recorded once and shared by every bin.
            const std::size_t p = t.mul(a2, outer);
            for (std::size_t j = 0; j < nb; ++j) {
              const std::size_t chi = t.constant(hi_at(j));
              const std::size_t clo = t.constant(lo_at(j));
              const std::size_t u = t.sub(chi, base[j]);
              const std::size_t d = t.sub(base[j], clo);
              const std::size_t sn = t.mul(t.add(u, d), half);
              const std::size_t an = t.mul(t.sub(u, d), sixteenth);
              delta[j] = t.add(delta[j], t.mul(a, sn));
              delta[j] = t.add(delta[j], t.mul(p, an));
            }
          } else {
            // code0, and code4p beyond +-1: linear in the up or down shift.
            for (std::size_t j = 0; j < nb; ++j) {
              std::size_t shift;
              // The two codes need separate tests: code4p arrives here only beyond ±1, the other
              // codes over their whole range, with alpha = 0 counted as upward. The shift there is
              // zero either way, but the recorded slope is that of the upper template.
              if ((hs->interp_code == kHistosysCode4p && alpha > 1.0) ||
                  (hs->interp_code != kHistosysCode4p && alpha >= 0.0)) {
                const std::size_t chi = t.constant(hi_at(j));
                shift = t.sub(chi, base[j]);
              } else {
                // The down shift is base − lo because alpha is negative: base 10, lo 8 and alpha =
                // −2 give −4.
                const std::size_t clo = t.constant(lo_at(j));
                shift = t.sub(base[j], clo);
              }
              delta[j] = t.add(delta[j], t.mul(a, shift));
            }
          }
        }
      }
      // Histosys shifts are added before any factor applies, whatever the order of the modifiers.
      // Bins the sample lacks add (0 + 0)·1 = 0, and sample bins past the channel's count are
      // dropped.
      for (std::size_t b = 0; b < n_bins; ++b) {
        std::size_t bb, dd, ff;
        if (b < nb) {
          bb = base[b];
          dd = delta[b];
          ff = factor[b];
        } else {
          bb = t.constant(0.0);
          dd = t.constant(0.0);
          ff = t.constant(1.0);
        }
        const std::size_t y = t.mul(t.add(bb, dd), ff);
        sums[b] = t.add(sums[b], y);
      }
    }
    out.insert(out.end(), sums.begin(), sums.end());
  }
  return out;
}

// Adds up the Poisson terms of the included channels, their auxiliary terms and the parameter
// constraints, and returns the node of the sum. The handles in h must already be on the tape, one
// per parameter in model order, since branches and closed-form terms read their values while
// recording.
Result<std::size_t> HistFactoryModel::nll_on_tape(Tape& t, std::span<const std::size_t> h) const {
  if (h.size() != parameters.size()) return length_mismatch(parameters.size(), h.size());
  const std::size_t len = h.size();
  const auto lambda = TL_TRY(expected_data_on_tape(t, h));
  std::size_t sum = t.constant(0.0);
  std::size_t o = 0;
  for (const auto& ch : channels) {
    const std::size_t n_bins = ch.bin_count();
    if (ch.included) {
      for (std::size_t b = 0; b < n_bins; ++b) {
        const std::size_t i = o + b;
        if (i >= lambda.size()) {
          return tl_core::validation_error(
              cat("expected_data length mismatch on tape: bin_idx=", i, " len=", lambda.size()));
        }
        // A bin without an observed entry counts as zero events and still contributes its mean.
        const double n = b < ch.observed.size() ? ch.observed[b] : 0.0;
        sum = t.add(sum, poisson_on_tape(t, lambda[i], n));
      }
      for (const auto& aux : ch.aux_constraints) {
        const ShapeSys* ss = aux_shapesys(ch, aux);
        if (ss == nullptr) continue;
        // Only entries present in all three lists form a term, so a shorter list cuts the
        // constraint instead of being read past its end.
        const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t g = ss->gamma_indices[k];
          if (g >= len) {
            return tl_core::validation_error(
                cat("ShapeSys gamma index out of range in aux constraint (tape): idx=", g, " len=", len));
          }
          const double a = aux.observed[k];
          // Value and slope are computed at the recorded gamma and enter as one term, leaving h[g]
          // as the only route for the gradient.
          sum = t.add(sum, term_on_tape(t, h[g], aux_poisson(aux.tau[k], t.value(h[g]), a, poisson_constant(a))));
        }
      }
    }
    // The offset moves on for excluded channels as well, because their yields are recorded in
    // lambda too.
    o += n_bins;
  }
  // Constraints belong to parameters, not channels, so each is added once, even if the channels
  // that use the parameter are excluded.
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    if (!p.constrained) continue;
    if (i >= len) {
      return tl_core::validation_error(cat("Constrained parameter index out of range (tape): idx=", i, " len=", len));
    }
    if (gamma_term(p)) {
      const double r = p.constraint_term.rel_uncertainty;
      // The first argument is 1/r², so r = 0.1 passes 100.
      sum = t.add(sum, term_on_tape(t, h[i], gamma_constraint(1.0 / (r * r), gamma_constant(r), t.value(h[i]))));
    } else if (gaussian_term(p)) {
      // Gaussian term ½·((h − c)/σ)² + ln σ + kHalfLn2Pi. For c = 0, σ = 2 and h = 3 the pull is
      // 1.5 and the quadratic part 1.125. The last two parts are constants that complete the value
      // and leave the gradient unchanged.
      const double sigma = *p.constraint_width;
      const std::size_t c = t.constant(*p.constraint_center);
      const std::size_t d = t.sub(h[i], c);
      const std::size_t inv = t.constant(1.0 / sigma);
      const std::size_t pull = t.mul(d, inv);
      const std::size_t sq = t.mul(pull, pull);
      const std::size_t half = t.constant(0.5);
      sum = t.add(sum, t.mul(half, sq));
      const std::size_t norm = t.constant(std::log(sigma) + kHalfLn2Pi);
      sum = t.add(sum, norm);
    }
  }
  return sum;
}

// grad is written only after the backward sweep, so it keeps its old contents on any error. The
// tape is overwritten by each call, so concurrent calls need a tape each.
Status HistFactoryModel::gradient_reverse_reuse_into(std::span<const double> x, Tape& t, std::span<double> grad) const {
  const std::size_t n = parameters.size();
  if (x.size() != n) return length_mismatch(n, x.size());
  if (grad.size() != n) {
    return tl_core::validation_error(cat("Gradient length mismatch: expected ", n, ", got ", grad.size()));
  }
  TL_TRY_VOID(require_finite(x));
  // Handles from an earlier recording mean nothing after this. The inputs go on first because
  // nll_on_tape refers to them, and the whole likelihood is recorded anew since its branches
  // depend on x.
  t.clear();
  std::vector<std::size_t> handles(n);
  for (std::size_t i = 0; i < n; ++i) handles[i] = t.input(x[i]);
  const std::size_t out = TL_TRY(nll_on_tape(t, handles));
  t.backward(out);
  for (std::size_t i = 0; i < n; ++i) grad[i] = t.grad(handles[i]);
  return {};
}

Result<std::vector<double>> HistFactoryModel::gradient_reverse_reuse(std::span<const double> x, Tape& t) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  std::vector<double> g(parameters.size());
  TL_TRY_VOID(gradient_reverse_reuse_into(x, t, g));
  return g;
}

}  // namespace tl_translate::pyhf::model
