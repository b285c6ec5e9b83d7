// The extended unbinned negative log-likelihood and its gradient:
//   nll = sum_c [ sum_p nu_p - sum_{i: w_i != 0} w_i ln sum_p nu_p f_p(x_i) ] + Gaussian constraint terms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "compute/lanes.hpp"
#include "core/checks.hpp"
#include "inference/unbinned/event_sum.hpp"
#include "inference/unbinned/fused_kernel.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/model.hpp"
#include "inference/unbinned/vmath.hpp"
#include "support/pool.hpp"

namespace tl_unbinned::model {

using tl_core::validation_error;
using tl_unbinned::detail::format;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLnSqrt2Pi = 0.9189385332046727;
// Events per piece of the generic fold; the exponentials and logarithms of a piece run
// through the vector routines from the accumulator's own buffers.
constexpr std::size_t kPiece = 256;

// Buffers of one thread kept between evaluations, so that a fit's thousands of evaluations do
// not allocate them each time. Evaluation never re-enters itself on one thread: work on the
// pool runs isolated, and evaluations inside pool tasks start no parallel work.
// The yields of the channel being evaluated and their sparse gradients.
struct ChannelScratch {
  std::vector<double> nu, ln_nu;
  std::vector<SparseGrad> yield_grads;
};

ChannelScratch& scratch() {
  thread_local ChannelScratch s;
  return s;
}

// Events per piece store of the generic path: the per-event arrays of a piece (a few hundred
// kilobytes) stay in cache between the densities that write them and the fold that reads them.
constexpr std::size_t kStorePiece = 4096;

// The per-event arrays of the store or piece being evaluated (the caller's or a worker's).
struct PieceScratch {
  std::vector<double> logp, dlogp;
  std::vector<const double*> logp_ptr, dlogp_ptr;
};

PieceScratch& piece_scratch() {
  thread_local PieceScratch s;
  return s;
}

// What the fold reads; all of it is shared, read-only.
struct FoldInput {
  std::size_t n_proc = 0;
  const double* const* logp = nullptr;   // [p] -> n_events values
  const double* const* dlogp = nullptr;  // [p] -> n_events * k[p] values
  const std::size_t* k = nullptr;
  const std::size_t* offset = nullptr;
  const double* nu = nullptr;
  const double* ln_nu = nullptr;
  const double* w = nullptr;  // null without weights
  std::size_t n_shape = 0;
  bool want_grad = false;
};

// The two-process fold on vector lanes (likelihood_lanes.inl).
struct Fold2In {
  const double* src[2] = {nullptr, nullptr};  // ln f_p of the piece's events
  const double* w = nullptr;                  // null without weights
  double c[2] = {0.0, 0.0};                   // ln nu_p
  bool live_proc[2] = {false, false};         // nu_p > 0
  bool want_grad = false;
};
struct Fold2Out {
  double s[4], sc[4], d[2][4];
  double* wr[2];
  double* live;
};

#define TL_LANE_BODY "inference/unbinned/likelihood_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

// Shape-parameter counts up to this take the lane fold's shape sums.
constexpr std::size_t kMaxLaneShape = 8;

struct Acc {
  event_sum::CompensatedSum s;
  std::vector<double> d, h;
  // Piece buffers: l (n_proc * kPiece), e (n_proc * kPiece), m, sum, lse (kPiece each).
  std::vector<double> buf;

  Acc(std::size_t n_proc, std::size_t n_shape, bool want_grad)
      : d(want_grad ? n_proc : 0, 0.0), h(want_grad ? n_shape : 0, 0.0), buf((2 * n_proc + 3) * kPiece, 0.0) {}

  void merge(const Acc& r) {
    s.merge(r.s);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] += r.d[i];
    for (std::size_t i = 0; i < h.size(); ++i) h[i] += r.h[i];
  }

  // The fold of two processes on vector lanes; false (nothing added) where it does not
  // apply, or where some event's larger term is not finite.
  bool fold2(const FoldInput& in, std::size_t b, std::size_t e) {
    if (in.n_proc != 2) return false;
    if (in.want_grad && (in.k[0] > kMaxLaneShape || in.k[1] > kMaxLaneShape)) return false;
    const std::size_t len = e - b;
    Fold2In f;
    for (std::size_t p = 0; p < 2; ++p) {
      f.src[p] = in.logp[p] + b;
      f.c[p] = in.ln_nu[p];
      f.live_proc[p] = in.nu[p] > 0.0;
    }
    f.w = in.w ? in.w + b : nullptr;
    f.want_grad = in.want_grad;
    Fold2Out o;
    o.wr[0] = buf.data();
    o.wr[1] = buf.data() + kPiece;
    o.live = buf.data() + 2 * kPiece;
    bool ok;
    if (tl_compute::simd::lanes::wide())
      ok = avx2::fold2_lanes(f, len, o);
    else
      ok = portable::fold2_lanes(f, len, o);
    if (!ok) return false;
    event_sum::CompensatedSum lane[4];
    for (std::size_t l = 0; l < 4; ++l) lane[l] = {o.s[l], o.sc[l]};
    lane[0].merge(lane[1]);
    lane[2].merge(lane[3]);
    lane[0].merge(lane[2]);
    s.merge(lane[0]);
    if (!in.want_grad) return true;
    for (std::size_t p = 0; p < 2; ++p) {
      if (!(in.nu[p] > 0.0)) continue;
      d[p] += ((o.d[p][0] + o.d[p][1]) + (o.d[p][2] + o.d[p][3])) / in.nu[p];
      const std::size_t kp = in.k[p];
      double hs[kMaxLaneShape];
      if (tl_compute::simd::lanes::wide())
        avx2::shape_sums_dispatch(kp, o.wr[p], o.live, in.dlogp[p] + b * kp, len, hs);
      else
        portable::shape_sums_dispatch(kp, o.wr[p], o.live, in.dlogp[p] + b * kp, len, hs);
      double* hp = h.data() + in.offset[p];
      for (std::size_t q = 0; q < kp; ++q) hp[q] += hs[q];
    }
    return true;
  }

  void fold(const FoldInput& in, std::size_t b, std::size_t e) {
    if (fold2(in, b, e)) return;
    const std::size_t np = in.n_proc, len = e - b;
    double* l = buf.data();
    double* ex = l + np * kPiece;
    double* m = ex + np * kPiece;
    double* sum = m + kPiece;
    double* lse = sum + kPiece;
    for (std::size_t j = 0; j < len; ++j) m[j] = -kInf;
    for (std::size_t p = 0; p < np; ++p) {
      double* lp = l + p * kPiece;
      const double* src = in.logp[p] + b;
      if (in.nu[p] > 0.0) {
        const double c = in.ln_nu[p];
        for (std::size_t j = 0; j < len; ++j) lp[j] = c + src[j];
      } else {
        for (std::size_t j = 0; j < len; ++j) lp[j] = -kInf;
      }
      // The maximum ignores NaN operands.
      for (std::size_t j = 0; j < len; ++j) m[j] = lp[j] > m[j] ? lp[j] : m[j];
    }
    if (np == 2) {
      // One of exp(l_0 - M), exp(l_1 - M) is exp(0) = 1: only the other is computed (a NaN
      // l_p reaches the other's argument and so the sum, as in the general case).
      double* e0 = ex;
      double* e1 = ex + kPiece;
      for (std::size_t j = 0; j < len; ++j) {
        const bool first_max = l[j] == m[j];
        e1[j] = std::isfinite(m[j]) ? (first_max ? l[kPiece + j] : l[j]) - m[j] : 0.0;
      }
      vmath::exp_block(e1, e1, len);
      for (std::size_t j = 0; j < len; ++j) {
        const bool first_max = l[j] == m[j];
        const double other = e1[j];
        e0[j] = first_max ? 1.0 : other;
        e1[j] = first_max ? other : 1.0;
      }
    } else {
      for (std::size_t p = 0; p < np; ++p) {
        const double* lp = l + p * kPiece;
        double* xp = ex + p * kPiece;
        for (std::size_t j = 0; j < len; ++j) xp[j] = std::isfinite(m[j]) ? lp[j] - m[j] : 0.0;
        vmath::exp_block(xp, xp, len);
      }
    }
    if (np == 2) {
      for (std::size_t j = 0; j < len; ++j) sum[j] = ex[j] + ex[kPiece + j];
    } else {
      for (std::size_t j = 0; j < len; ++j) {
        double t = 0.0;
        for (std::size_t p = 0; p < np; ++p) t += ex[p * kPiece + j];
        sum[j] = t;
      }
    }
    vmath::log_block(sum, lse, len);
    bool all_regular = true;
    for (std::size_t j = 0; j < len; ++j) {
      const bool regular = std::isfinite(m[j]);
      all_regular = all_regular && regular;
      lse[j] = regular ? m[j] + lse[j] : m[j];
    }

    const double* w = in.w ? in.w + b : nullptr;
    for (std::size_t j = 0; j < len; ++j) {
      if (w && w[j] == 0.0) continue;
      s.add((w ? w[j] : 1.0) * lse[j]);
    }
    if (!in.want_grad) return;
    // w / sum per event (0 for a skipped event), so that the shares need no division.
    double* wq = sum;
    for (std::size_t j = 0; j < len; ++j) {
      const double wj = w ? w[j] : 1.0;
      wq[j] = wj == 0.0 ? 0.0 : wj / sum[j];
    }
    for (std::size_t p = 0; p < np; ++p) {
      if (!(in.nu[p] > 0.0)) continue;
      const double nu = in.nu[p];
      const std::size_t kp = in.k[p];
      const double* xp = ex + p * kPiece;
      const double* g = in.dlogp[p] + b * kp;
      double* hp = h.data() + in.offset[p];
      // w times the share exp(l_p - LSE), from the exponentials already taken when LSE is regular.
      double* wr = ex + p * kPiece;  // overwrites this process's exponentials, read just here
      for (std::size_t j = 0; j < len; ++j) {
        const double v = all_regular || std::isfinite(m[j]) ? xp[j] * wq[j]
                                                            : std::exp(l[p * kPiece + j] - lse[j]) * (w ? w[j] : 1.0);
        wr[j] = w && w[j] == 0.0 ? 0.0 : v;  // a skipped event adds nothing, not even a NaN
      }
      // D_p gains the piece's sum of w r over nu (skipped events hold wr = 0).
      double piece_sum = 0.0;
      for (std::size_t j = 0; j < len; ++j) piece_sum += wr[j];
      d[p] += piece_sum / nu;
      shape_sums(kp, wr, w, g, len, hp);
    }
  }

  // hp[q] += wr[j] * g[j * k + q] over the events in order; the common widths keep their k
  // running sums in registers.
  template <std::size_t K>
  static void shape_sums_fixed(const double* wr, const double* w, const double* g, std::size_t len, double* hp) {
    double acc[K];
    for (std::size_t q = 0; q < K; ++q) acc[q] = hp[q];
    for (std::size_t j = 0; j < len; ++j) {
      if (w && w[j] == 0.0) continue;
      for (std::size_t q = 0; q < K; ++q) acc[q] += wr[j] * g[j * K + q];
    }
    for (std::size_t q = 0; q < K; ++q) hp[q] = acc[q];
  }
  static void shape_sums(std::size_t k, const double* wr, const double* w, const double* g, std::size_t len,
                         double* hp) {
    switch (k) {
      case 0:
        return;
      case 1:
        return shape_sums_fixed<1>(wr, w, g, len, hp);
      case 2:
        return shape_sums_fixed<2>(wr, w, g, len, hp);
      case 3:
        return shape_sums_fixed<3>(wr, w, g, len, hp);
      case 4:
        return shape_sums_fixed<4>(wr, w, g, len, hp);
      case 5:
        return shape_sums_fixed<5>(wr, w, g, len, hp);
      case 6:
        return shape_sums_fixed<6>(wr, w, g, len, hp);
      default:
        for (std::size_t j = 0; j < len; ++j) {
          if (w && w[j] == 0.0) continue;
          for (std::size_t q = 0; q < k; ++q) hp[q] += wr[j] * g[j * k + q];
        }
    }
  }
};

Status check_weights(const UnbinnedChannel& ch) {
  const EventStore& ev = *ch.events;
  const auto w = ev.weights();
  if (!w) return {};
  const std::size_t n = ev.n_events();
  if (w->size() != n) TL_TRY_VOID(tl_core::check_length({}, format("channel '{}' weights", ch.name), w->size(), n));
  // Every evaluation checks the weights: one branch-free pass decides, and only a failing
  // store is walked again for its first invalid weight.
  bool all_valid = true, any_positive = false;
  for (const double x : *w) {
    all_valid &= (x >= 0.0) & (x <= std::numeric_limits<double>::max());
    any_positive |= x > 0.0;
  }
  if (!all_valid) {
    for (const double x : *w)
      if (!std::isfinite(x) || (x < 0.0))
        return validation_error(
            format("channel '{}' has invalid event weight (expected finite and >= 0): {}", ch.name, x));
  }
  if (!any_positive)
    return validation_error(format("channel '{}' has all-zero event weights (sum(weights) must be > 0)", ch.name));
  return {};
}

// Adds the channel's terms to nll and grad (grad empty without a gradient request).
Status eval_channel(const UnbinnedChannel& ch, std::span<const double> theta, bool mode, double& nll,
                    std::span<double> grad, ChannelScratch& sc) {
  const bool want_grad = !grad.empty();
  TL_TRY_VOID(check_weights(ch));
  const std::size_t np = ch.processes.size();
  if (np == 0) return validation_error(format("channel '{}' has no processes", ch.name));

  sc.nu.assign(np, 0.0);
  sc.ln_nu.assign(np, -kInf);
  if (sc.yield_grads.size() < np) sc.yield_grads.resize(np);
  double nu_tot = 0.0;
  for (std::size_t p = 0; p < np; ++p) {
    SparseGrad& g = sc.yield_grads[p];
    g.clear();
    const double nu = TL_TRY(ch.processes[p].yield_expr.value_and_sparse_grad(theta, g));
    sc.nu[p] = nu;
    if (nu > 0.0) sc.ln_nu[p] = std::log(nu);
    nu_tot += nu;
  }
  nll += nu_tot;

  auto apply_yield_grads = [&](std::span<const double> dsum) {
    for (std::size_t p = 0; p < np; ++p)
      for (const auto& [i, dv] : sc.yield_grads[p]) grad[i] += dv;
    for (std::size_t p = 0; p < np; ++p)
      for (const auto& [i, dv] : sc.yield_grads[p]) grad[i] -= dsum[p] * dv;
  };

  if (mode && np == 2) {
    if (auto topo = fused_kernel::recognize(ch, mode)) {
      const std::array<double, 2> nu2{sc.nu[0], sc.nu[1]};
      const fused_kernel::FusedResult r =
          std::holds_alternative<fused_kernel::GaussExp>(*topo)
              ? TL_TRY(fused_kernel::fused_gauss_exp_nll(std::get<fused_kernel::GaussExp>(*topo), ch, theta, nu2,
                                                         want_grad))
              : TL_TRY(fused_kernel::fused_cb_exp_nll(std::get<fused_kernel::CbExp>(*topo), ch, theta, nu2, want_grad));
      nll -= r.s;
      if (want_grad) {
        apply_yield_grads(r.d);
        std::size_t off = 0;
        for (std::size_t p = 0; p < np; ++p) {
          const auto& idx = ch.processes[p].shape_param_indices;
          for (std::size_t k = 0; k < idx.size(); ++k) grad[idx[k]] -= r.h[off + k];
          off += idx.size();
        }
      }
      return {};
    }
  }

  // Generic path: the densities over the whole store, or piece by piece.
  const EventStore& ev = *ch.events;
  const std::size_t n = ev.n_events();
  std::vector<std::size_t> k(np), offset(np);
  std::size_t n_shape = 0;
  for (std::size_t p = 0; p < np; ++p) {
    k[p] = ch.processes[p].pdf->n_params();
    offset[p] = n_shape;
    n_shape += k[p];
  }
  // The shape parameters of every process, concatenated like the gradient slots.
  std::vector<double> theta_shape(n_shape);
  for (std::size_t p = 0; p < np; ++p)
    for (std::size_t q = 0; q < k[p]; ++q) theta_shape[offset[p] + q] = theta[ch.processes[p].shape_param_indices[q]];

  FoldInput base;
  base.n_proc = np;
  base.k = k.data();
  base.offset = offset.data();
  base.nu = sc.nu.data();
  base.ln_nu = sc.ln_nu.data();
  base.n_shape = n_shape;
  base.want_grad = want_grad;

  // Densities of every process over `store` into the thread's piece arrays, then the fold.
  auto run_store = [&](const EventStore& store, Acc& acc) -> Status {
    const std::size_t m = store.n_events();
    PieceScratch& ps = piece_scratch();
    if (ps.logp.size() < np * m) ps.logp.resize(np * m);
    if (want_grad && ps.dlogp.size() < n_shape * m) ps.dlogp.resize(n_shape * m);
    ps.logp_ptr.assign(np, nullptr);
    ps.dlogp_ptr.assign(np, nullptr);
    for (std::size_t p = 0; p < np; ++p) {
      const auto& pdf = *ch.processes[p].pdf;
      const std::span<const double> th(theta_shape.data() + offset[p], k[p]);
      const std::span<double> lp(ps.logp.data() + p * m, m);
      if (want_grad) {
        const std::span<double> dp(ps.dlogp.data() + offset[p] * m, k[p] * m);
        TL_TRY_VOID(pdf.log_prob_grad_batch(store, th, lp, dp));
        ps.dlogp_ptr[p] = dp.data();
      } else {
        TL_TRY_VOID(pdf.log_prob_batch(store, th, lp));
      }
      ps.logp_ptr[p] = lp.data();
    }
    FoldInput in = base;
    in.logp = ps.logp_ptr.data();
    in.dlogp = ps.dlogp_ptr.data();
    const auto w = store.weights();
    in.w = w ? w->data() : nullptr;
    for (std::size_t b = 0; b < m; b += kPiece) acc.fold(in, b, b + kPiece < m ? b + kPiece : m);
    return {};
  };

  Acc acc(np, n_shape, want_grad);
  const bool pieces = ch.pieces && ch.pieces->source == ch.events.get();
  if (!pieces) {
    TL_TRY_VOID(run_store(ev, acc));
  } else if (!event_sum::run_parallel(n)) {
    for (const EventStore& piece : ch.pieces->stores) TL_TRY_VOID(run_store(piece, acc));
  } else {
    // One task per piece, each into its own slot; the slots are then added in piece order, so
    // the sums do not depend on the schedule. Every piece runs; the error of the first failing
    // piece (in event order) is the result.
    const auto& stores = ch.pieces->stores;
    const std::size_t n_pieces = stores.size(), width = 2 + acc.d.size() + acc.h.size();
    std::vector<double> slots(n_pieces * width, 0.0);
    std::vector<std::optional<tl_core::Error>> errors(n_pieces);
    tl_support::pool::parallel_for_index(n_pieces, [&](std::size_t c) {
      Acc a(np, n_shape, want_grad);
      if (auto st = run_store(stores[c], a); !st) {
        errors[c] = std::move(st).error();
        return;
      }
      double* out = slots.data() + c * width;
      out[0] = a.s.sum;
      out[1] = a.s.comp;
      std::copy(a.d.begin(), a.d.end(), out + 2);
      std::copy(a.h.begin(), a.h.end(), out + 2 + a.d.size());
    });
    for (auto& e : errors)
      if (e) return tl_core::fail(std::move(*e));
    for (std::size_t c = 0; c < n_pieces; ++c) {
      const double* in = slots.data() + c * width;
      acc.s.merge(event_sum::CompensatedSum{in[0], in[1]});
      for (std::size_t i = 0; i < acc.d.size(); ++i) acc.d[i] += in[2 + i];
      for (std::size_t i = 0; i < acc.h.size(); ++i) acc.h[i] += in[2 + acc.d.size() + i];
    }
  }

  nll -= acc.s.value();
  if (want_grad) {
    apply_yield_grads(acc.d);
    for (std::size_t p = 0; p < np; ++p) {
      const auto& idx = ch.processes[p].shape_param_indices;
      for (std::size_t q = 0; q < k[p]; ++q) grad[idx[q]] -= acc.h[offset[p] + q];
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<const EventPieces> make_event_pieces(const std::shared_ptr<const EventStore>& events) {
  if (!events || events->n_events() <= kStorePiece) return nullptr;
  const EventStore& ev = *events;
  const std::size_t n = ev.n_events();
  auto out = std::make_shared<EventPieces>();
  out->source = &ev;
  out->piece = kStorePiece;
  std::vector<event_store::ObservableSpec> specs;
  std::vector<std::span<const double>> cols;
  for (const auto& name : ev.observable_names()) {
    const auto b = ev.bounds(name);
    const auto c = ev.column(name);
    if (!b || !c) return nullptr;
    specs.push_back(event_store::ObservableSpec::branch(name, *b));
    cols.push_back(*c);
  }
  const auto w = ev.weights();
  out->stores.reserve((n + kStorePiece - 1) / kStorePiece);
  for (std::size_t b = 0; b < n; b += kStorePiece) {
    const std::size_t e = b + kStorePiece < n ? b + kStorePiece : n;
    std::vector<EventStore::Column> piece_cols;
    for (std::size_t j = 0; j < cols.size(); ++j)
      piece_cols.emplace_back(specs[j].name, std::vector<double>(cols[j].begin() + b, cols[j].begin() + e));
    std::optional<std::vector<double>> pw;
    if (w) pw.emplace(w->begin() + b, w->begin() + e);
    auto st = EventStore::from_columns(specs, std::move(piece_cols), std::move(pw));
    if (!st) return nullptr;  // the whole store serves as it is
    out->stores.push_back(std::move(*st));
  }
  return out;
}

Result<double> UnbinnedModel::evaluate_into(std::span<const double> theta, std::span<double> grad, bool mode) const {
  const std::size_t n = parameters_.size();
  TL_TRY_VOID(tl_core::check_length({}, "parameter", theta.size(), n));
  std::fill(grad.begin(), grad.end(), 0.0);
  ChannelScratch& sc = scratch();
  double nll = 0.0;
  for (const auto& ch : channels_) {
    if (!ch.include_in_fit) continue;
    TL_TRY_VOID(eval_channel(ch, theta, mode, nll, grad, sc));
  }
  for (std::size_t j = 0; j < n; ++j) {
    const auto& c = parameters_[j].constraint;
    if (!c) continue;
    if (!(std::isfinite(c->sigma) && c->sigma > 0.0))
      return validation_error(format("Gaussian constraint requires sigma > 0, got {}", c->sigma));
    const double z = (theta[j] - c->mean) / c->sigma;
    nll += (std::log(c->sigma) + kLnSqrt2Pi) + z * (z * 0.5);
    if (!grad.empty()) grad[j] += z / c->sigma;
  }
  return nll;
}

}  // namespace tl_unbinned::model
