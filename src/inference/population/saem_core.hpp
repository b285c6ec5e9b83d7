// Internal: the SAEM core over a structural model, shared by every fit method and the
// subject bootstrap. Each iteration draws its normals and uniforms from the fit's one
// generator in subject order first (n_chains (n_eta + 1) per active subject), then runs the
// subjects' Metropolis-Hastings steps on the pool; every subject's state is its own, so the
// result does not depend on the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/stream_stores.hpp"
#include "core/checks.hpp"
#include "inference/population/covariance_driver.hpp"
#include "inference/population/driver.hpp"
#include "inference/population/objective.hpp"
#include "inference/population/population_data.hpp"
#include "inference/population/saem.hpp"
#include "inference/population/saem_diagnostics.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"

namespace tl_inference::saem {

namespace detail {

// theta with the static covariates of subject s applied, written into out (theta's length).
inline void covariate_theta(std::span<const double> theta, std::span<const foce::CovariateSpec> covariates,
                            std::size_t s, std::span<double> out) {
  std::copy(theta.begin(), theta.end(), out.begin());
  for (const auto& c : covariates) {
    if (c.param_idx >= out.size()) continue;
    out[c.param_idx] = out[c.param_idx] * foce::covariate_factor(c.relationship, c.values[s], c.reference);
  }
}

// The model with the static covariates applied per subject; its dose entry is the subject
// index (for the covariance step, whose objectives see only the population theta).
template <class Model>
struct CovariateAdjusted {
  const Model* model = nullptr;
  std::span<const double> doses;
  std::span<const foce::CovariateSpec> covariates;

  void predict(std::span<const double> theta, std::span<const double> eta, double entry, std::span<const double> times,
               std::span<double> out) const {
    const auto s = static_cast<std::size_t>(entry);
    if (covariates.empty()) return model->predict(theta, eta, doses[s], times, out);
    constexpr std::size_t kInline = 16;
    double buf[kInline];
    std::vector<double> heap;
    std::span<double> th(buf, theta.size());
    if (theta.size() > kInline) {
      heap.resize(theta.size());
      th = heap;
    }
    covariate_theta(theta, covariates, s, th);
    model->predict(th, eta, doses[s], times, out);
  }
};

// "doses.len()={} != n_subjects={}".
inline tl_core::Status check_dose_count(std::span<const double> doses, std::size_t n_subjects) {
  if (doses.size() == n_subjects) return {};
  return tl_core::validation_error("doses.len()=" + std::to_string(doses.size()) +
                                   " != n_subjects=" + std::to_string(n_subjects));
}

// Below this many observations a pass over the subjects runs on the calling thread: the
// hand-off to the pool would cost more than the work (a bootstrap replicate of a small study).
inline constexpr std::size_t kSerialObservations = 256;
// The draws buffered at once; larger iterations draw for a block of subjects at a time.
inline constexpr std::size_t kMaxBufferedDraws = std::size_t{1} << 20;
// The share of its previous value below which a variance cannot fall in one burn-in iteration.
inline constexpr double kAnnealing = 0.95;

// The draws of the next iteration, taken during a pass, are written by one thread while the
// others step subjects, and each line of the buffer was last read by the thread that stepped
// its subjects. Written past the cache, a line costs no fetch of a line another core holds,
// so the walk goes at the generator's pace; draw_fence makes the draws visible before the walk
// is counted done. Draws read back by the thread that took them are stored plainly.
template <bool Streaming>
void put_draw(double* out, double v) {
  tl_compute::simd::put_double<Streaming>(out, v);
}

template <bool Streaming>
void draw_fence() {
  tl_compute::simd::stream_fence<Streaming>();
}

// f(begin, end) over runs of consecutive indices covering [0, n): on the team the fit holds
// open when there is one (a call per run a thread takes), else as one parallel loop, or as one
// run on this thread when not parallel.
template <class F>
void over_subject_runs(std::size_t n, bool parallel, F&& f) {
  if (!parallel) {
    if (n != 0) f(std::size_t{0}, n);
    return;
  }
  if (tl_support::pool::Team* team = tl_support::pool::current_team()) {
    team->for_runs(n, f);
    return;
  }
  tl_support::pool::parallel_for_index(n, [&](std::size_t i) { f(i, i + 1); });
}

// over_subject_runs with f(i) for each index.
template <class F>
void over_subjects(std::size_t n, bool parallel, F&& f) {
  over_subject_runs(n, parallel, [&f](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(i);
  });
}

// The sums of `count` rows of n entries each and of their outer products, taken in row order
// from zero, written to out: the n sums, then the n x n products row by row. For a few effects
// the sums are held in registers over the rows (the loops unrolled: otherwise the accumulators
// stay in memory, a store and a load per term) and each product e_i e_j (equal to e_j e_i) is
// formed once.
template <std::size_t N>
void sum_moments_fixed(const double* rows, std::size_t count, double* out) {
  double a1[N] = {};
  double a2[N][N] = {};
  for (std::size_t a = 0; a < count; ++a, rows += N) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      a1[i] += rows[i];
#pragma GCC unroll 4
      for (std::size_t j = i; j < N; ++j) a2[i][j] += rows[i] * rows[j];
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = a1[i];
    for (std::size_t j = i; j < N; ++j) out[N + i * N + j] = out[N + j * N + i] = a2[i][j];
  }
}

inline void sum_moments(const double* rows, std::size_t count, std::size_t n, double* out) {
  switch (n) {
    case 1:
      return sum_moments_fixed<1>(rows, count, out);
    case 2:
      return sum_moments_fixed<2>(rows, count, out);
    case 3:
      return sum_moments_fixed<3>(rows, count, out);
    case 4:
      return sum_moments_fixed<4>(rows, count, out);
    default:
      break;
  }
  std::fill(out, out + n + n * n, 0.0);
  for (std::size_t a = 0; a < count; ++a, rows += n) {
    for (std::size_t i = 0; i < n; ++i) {
      out[i] += rows[i];
      for (std::size_t j = 0; j < n; ++j) out[n + i * n + j] += rows[i] * rows[j];
    }
  }
}

// The sufficient statistics of the M-step, summed per block of kMomentBlock subjects: each
// block's sums (sum_moments over its rows of the eta table) are formed by the thread that
// counts the block's last rows in a pass, while the others still step theirs, and the M-step
// adds the blocks' sums in block order. The blocks are fixed by the subject order, so the sums
// do not depend on which threads form them; the calling thread reads a few lines per block
// from the workers' caches, not every row.
inline constexpr std::size_t kMomentBlock = 32;

class BlockMoments {
 public:
  BlockMoments(std::size_t n_rows, std::size_t n)
      : n_rows_(n_rows),
        n_(n),
        stride_((n + n * n + 7) / 8 * 8),  // whole cache lines per block
        blocks_((n_rows + kMomentBlock - 1) / kMomentBlock),
        stepped_(blocks_),
        storage_(blocks_ * stride_ + 7) {
    // Blocks start on a cache line, so that no two threads form sums in one line.
    void* p = storage_.data();
    std::size_t space = storage_.size() * sizeof(double);
    sums_ = static_cast<double*>(std::align(64, blocks_ * stride_ * sizeof(double), p, space));
  }

  // The sums of block b from its rows of `rows`.
  void form(std::size_t b, const double* rows) {
    const std::size_t first = b * kMomentBlock;
    sum_moments(rows + first * n_, std::min(kMomentBlock, n_rows_ - first), n_, sums_ + b * stride_);
  }
  void form_all(const double* rows) {
    for (std::size_t b = 0; b < blocks_; ++b) form(b, rows);
  }
  // Rows [begin, end) have been written in this pass (published by the counts, one per block
  // they reach into); the thread that counts a block's last rows forms the block and leaves
  // its count at zero for the next pass.
  void stepped(std::size_t begin, std::size_t end, const double* rows) {
    while (begin < end) {
      const std::size_t b = begin / kMomentBlock;
      const std::size_t block_end = std::min(n_rows_, (b + 1) * kMomentBlock);
      const std::size_t stop = std::min(end, block_end), size = block_end - b * kMomentBlock;
      const std::size_t rows_here = stop - begin;
      begin = stop;
      if (stepped_[b].count.fetch_add(rows_here, std::memory_order_acq_rel) + rows_here != size) continue;
      stepped_[b].count.store(0, std::memory_order_relaxed);
      form(b, rows);
    }
  }
  // The blocks' sums added in block order: s1 the row sums, s2 the sums of the outer products.
  void total(std::vector<double>& s1, foce::Matrix& s2) const {
    if (blocks_ == 0) {
      std::fill(s1.begin(), s1.end(), 0.0);
      for (auto& row : s2) std::fill(row.begin(), row.end(), 0.0);
      return;
    }
    const double* p = sums_;
    for (std::size_t i = 0; i < n_; ++i) {
      s1[i] = p[i];
      for (std::size_t j = 0; j < n_; ++j) s2[i][j] = p[n_ + i * n_ + j];
    }
    for (std::size_t b = 1; b < blocks_; ++b) {
      p += stride_;
      for (std::size_t i = 0; i < n_; ++i) {
        s1[i] += p[i];
        for (std::size_t j = 0; j < n_; ++j) s2[i][j] += p[n_ + i * n_ + j];
      }
    }
  }

 private:
  struct alignas(64) Count {
    std::atomic<std::size_t> count{0};
  };
  std::size_t n_rows_, n_, stride_, blocks_;
  std::vector<Count> stepped_;
  std::vector<double> storage_;
  double* sums_ = nullptr;
};

// One active subject's chain: its objective (buffers reused) and counters.
template <class Model>
struct Chain {
  std::size_t subject;
  foce::SubjectObjective<Model> objective;
  std::size_t accepted = 0;
  std::size_t proposed = 0;
};

template <class Model>
tl_core::Result<SaemFit> run_saem(const SaemConfig& cfg, const PopulationData& data, std::span<const double> doses,
                                  const pk::ErrorModel& em, std::span<const double> theta_init, foce::OmegaMatrix omega,
                                  std::size_t n_eta, const Model& model,
                                  std::span<const foce::CovariateSpec> covariates) {
  TL_TRY_VOID(foce::validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(check_dose_count(doses, data.n_subjects));
  TL_TRY_VOID(em.validate());
  if (cfg.lloq) TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "config.lloq", *cfg.lloq));
  // The variants guarantee these; a direct caller might not.
  if (omega.n() != n_eta) {
    return tl_core::validation_error("omega must be " + std::to_string(n_eta) + "×" + std::to_string(n_eta));
  }
  for (std::size_t j = 0; j < covariates.size(); ++j) {
    if (covariates[j].values.size() != data.n_subjects) {
      return tl_core::validation_error("covariate[" + std::to_string(j) +
                                       "].values.len()=" + std::to_string(covariates[j].values.size()) +
                                       " != n_subjects=" + std::to_string(data.n_subjects));
    }
  }

  const std::size_t n_subjects = data.n_subjects;
  const std::size_t total_iter =
      cfg.n_burn > SIZE_MAX - cfg.n_iter ? SIZE_MAX : cfg.n_burn + cfg.n_iter;  // saturating, not wrapping
  std::vector<foce::SubjectObservations> subjects;
  std::vector<double> theta(theta_init.begin(), theta_init.end());
  std::vector<std::vector<double>> eta;
  SaemDiagnostics diag;
  double ofv = 0.0;
  bool no_subjects = false;

  // The pool's threads are held as one team from here: they join while this thread sets the
  // fit up, then work a pass over the subjects per E-step (and per objective), the M-step
  // between passes on this thread.
  tl_support::pool::with_team([&](tl_support::pool::Team& team) {
    const foce::SubjectIndex index = foce::index_subjects(data.subject_idx, n_subjects);
    subjects.resize(n_subjects);
    // Subjects with observations are stepped; the etas of those without only follow the M-step's
    // shift.
    std::vector<std::size_t> active, inactive;
    for (std::size_t s = 0; s < n_subjects; ++s) (index.count(s) != 0 ? active : inactive).push_back(s);
    const std::size_t n_active = active.size();
    const bool parallel = data.times.size() >= kSerialObservations;

    const bool with_covariates = !covariates.empty();
    std::vector<std::vector<double>> theta_i(with_covariates ? n_active : 0, std::vector<double>(theta.size()));
    const auto refresh_theta_i = [&] {
      for (std::size_t a = 0; a < theta_i.size(); ++a) covariate_theta(theta, covariates, active[a], theta_i[a]);
    };
    refresh_theta_i();

    eta.resize(n_subjects);
    // Rows of n_eta per active subject: its proposal SDs and its proposed etas.
    std::vector<double> proposal_sd(n_active * n_eta), proposals(n_active * n_eta);
    {
      const std::vector<double> sd = omega.sds();
      for (std::size_t a = 0; a < n_active; ++a) {
        for (std::size_t k = 0; k < n_eta; ++k) proposal_sd[a * n_eta + k] = cfg.proposal_scale * sd[k];
      }
    }

    // The objectives read theta (or their theta_i) and Omega through stable addresses. Each
    // active subject's lists, eta and buffers are allocated together, so that a thread stepping
    // a stretch of subjects walks one stretch of memory (here, on this thread: allocated on the
    // pool's threads, the blocks of neighbouring subjects interleave and the iterations run
    // slower).
    std::vector<Chain<Model>> chains;
    chains.reserve(n_active);
    for (std::size_t s = 0; s < n_subjects; ++s) {
      eta[s].assign(n_eta, 0.0);
      if (index.count(s) == 0) continue;
      foce::gather_subject(index, data.times, data.y, s, subjects[s]);
      const std::size_t a = chains.size();
      const std::span<const double> th =
          with_covariates ? std::span<const double>(theta_i[a]) : std::span<const double>(theta);
      const foce::PopulationPoint pt{th, &omega, &em, cfg.lloq};
      chains.push_back({s, foce::SubjectObjective<Model>(model, subjects[s], pt, doses[s]), 0, 0});
      chains.back().objective.size_buffers();
    }

    // A subject's eta, proposal and statistics are touched only by the pass over the subjects,
    // so they stay in the cache of the worker that steps them: the M-step's shift of the etas
    // and its proposal reset are applied by the next pass, and each step leaves a copy of its
    // subject's eta in a row of one contiguous table, from which the sufficient statistics are
    // summed per block of subjects (BlockMoments), in the pass where it runs on the pool.
    std::vector<double> shift(n_eta, 0.0), reset_sd(n_eta);
    bool shift_pending = false;
    bool reset_pending = false;
    std::vector<double> eta_rows(n_active * n_eta);
    const auto apply_shift = [&](std::vector<double>& e) {
      if (!shift_pending) return;
      for (std::size_t i = 0; i < n_eta; ++i) e[i] -= shift[i];
    };

    // Twice the negative joint log density at the current etas (no log-determinant).
    const auto marginal_ofv = [&] {
      std::vector<double> terms(n_active);
      over_subjects(n_active, parallel, [&](std::size_t a) {
        std::vector<double>& e = eta[chains[a].subject];
        apply_shift(e);
        terms[a] = chains[a].objective.full(e);
      });
      shift_pending = false;
      double total = 0.0;
      for (const double t : terms) total += t;
      return 2.0 * total;
    };

    // The objective after an iteration's M-step is the sum of the values the next E-step starts
    // its chains from (the same etas, theta and Omega), so that E-step records them in place of
    // a pass of its own; after the last iteration, where no E-step follows, marginal_ofv takes it.
    std::vector<double> ofv_terms(n_active);
    bool ofv_from_step = false;

    tl_support::ChaCha12Rng rng(cfg.seed);
    // A subject whose draws do not fit the buffer draws as it goes, on the calling thread (the
    // same stream: its normals and uniforms in the order they are used).
    const bool buffered = cfg.n_chains <= kMaxBufferedDraws / (n_eta + 1);
    const std::size_t per_subject = buffered ? cfg.n_chains * (n_eta + 1) : 0;
    const std::size_t block =
        !buffered || per_subject == 0 ? n_active : std::max<std::size_t>(kMaxBufferedDraws / per_subject, 1);
    // The stream does not depend on the state, so where one block holds an iteration's draws,
    // those of the next iteration are taken during this one's chains, as one more pool task.
    const bool ahead = buffered && parallel && block >= n_active;
    std::vector<double> draws(std::min(block, n_active) * per_subject), next(ahead ? draws.size() : 0);
    const auto fill = [&](std::vector<double>& out, std::size_t count, auto streaming) {
      constexpr bool Streaming = decltype(streaming)::value;
      double* o = out.data();
      for (std::size_t a = 0; a < count; ++a) {
        for (std::size_t c = 0; c < cfg.n_chains; ++c) {
          for (std::size_t j = 0; j < n_eta; ++j) put_draw<Streaming>(o++, rng.standard_normal());
          put_draw<Streaming>(o++, rng.uniform());
        }
      }
      draw_fence<Streaming>();
    };
    BlockMoments moments(n_active, n_eta);
    std::vector<double> mu(n_eta, 0.0), s1(n_eta);
    // candidate: Omega's next value before its factorisation, copied into the same rows each
    // time; spare_factor: the rows the next factor is formed in.
    foce::Matrix spare_factor;
    foce::Matrix stat(n_eta, std::vector<double>(n_eta, 0.0)), s2(n_eta, std::vector<double>(n_eta)),
        candidate(n_eta, std::vector<double>(n_eta));
    if (ahead && total_iter > 0) fill(draws, n_active, std::false_type{});
    if (n_active == 0 && total_iter > 0) {
      no_subjects = true;
      return;
    }

    // Past the cache only where other threads read the draws.
    const bool streaming = team.size() > 1;
    for (std::size_t k = 0; k < total_iter; ++k) {
      if (tl_support::cancel::requested()) break;
      const double gamma = k < cfg.n_burn ? 1.0 : 1.0 / static_cast<double>(k - cfg.n_burn + 1);
      const bool adapt = k < cfg.n_burn && k % 20 == 19;
      const double half_log_det = 0.5 * omega.log_det();

      // E-step: the draws of a block of subjects in order, then their chains on the pool.
      const auto step_subject = [&](std::size_t a, const double* z) {
        Chain<Model>& ch = chains[a];
        std::vector<double>& e = eta[ch.subject];
        const std::span<double> psd(proposal_sd.data() + a * n_eta, n_eta);
        const std::span<double> proposal(proposals.data() + a * n_eta, n_eta);
        apply_shift(e);
        if (reset_pending) std::copy(reset_sd.begin(), reset_sd.end(), psd.begin());
        const double start = ch.objective.full(e);
        if (ofv_from_step) ofv_terms[a] = start;
        double lp = -start - half_log_det;
        for (std::size_t c = 0; c < cfg.n_chains; ++c) {
          for (std::size_t j = 0; j < n_eta; ++j) proposal[j] = e[j] + (z ? z[j] : rng.standard_normal()) * psd[j];
          const double lp_new = -ch.objective.full(proposal) - half_log_det;
          const double u = z ? z[n_eta] : rng.uniform();
          if (z) z += n_eta + 1;
          if (std::log(u) < lp_new - lp) {
            std::copy(proposal.begin(), proposal.end(), e.begin());
            lp = lp_new;
            ++ch.accepted;
          }
          ++ch.proposed;
        }
        if (adapt && ch.proposed != 0) {
          const double r = static_cast<double>(ch.accepted) / static_cast<double>(ch.proposed);
          const double factor = r < cfg.target_accept_low ? 0.8 : r > cfg.target_accept_high ? 1.2 : 1.0;
          for (double& v : psd) v = std::fmin(std::fmax(v * factor, 1e-6), 5.0);
          ch.accepted = ch.proposed = 0;
        }
        std::copy(e.begin(), e.end(), eta_rows.begin() + static_cast<std::ptrdiff_t>(a * n_eta));
      };
      if (ahead) {
        const bool more = k + 1 < total_iter;
        // Index 0 takes the next iteration's draws, handed out first as the longest item;
        // index i steps subject i - 1. Within a run, the draws of the next subject (written
        // past the cache) and its row of the table are fetched while one runs; at a run's end
        // the rows it wrote are counted into their blocks' sums.
        over_subject_runs(n_active + 1, true, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            if (i < n_active) {
              __builtin_prefetch(draws.data() + i * per_subject);
              __builtin_prefetch(eta_rows.data() + i * n_eta, 1);
            }
            if (i == 0) {
              if (more && streaming) {
                fill(next, n_active, std::true_type{});
              } else if (more) {
                fill(next, n_active, std::false_type{});
              }
            } else {
              step_subject(i - 1, draws.data() + (i - 1) * per_subject);
            }
          }
          moments.stepped(std::max<std::size_t>(begin, 1) - 1, end - 1, eta_rows.data());
        });
        draws.swap(next);
      } else if (!buffered) {
        for (std::size_t a = 0; a < n_active; ++a) step_subject(a, nullptr);
        moments.form_all(eta_rows.data());
      } else {
        for (std::size_t a0 = 0; a0 < n_active; a0 += block) {
          const std::size_t a1 = std::min(n_active, a0 + block);
          fill(draws, a1 - a0, std::false_type{});
          over_subjects(a1 - a0, parallel,
                        [&](std::size_t i) { step_subject(a0 + i, draws.data() + i * per_subject); });
        }
        moments.form_all(eta_rows.data());
      }

      shift_pending = reset_pending = false;
      if (ofv_from_step) {
        double total = 0.0;
        for (const double t : ofv_terms) total += t;
        diag.ofv_trace.push_back(2.0 * total);
        ofv_from_step = false;
      }

      // M-step.
      const double m = static_cast<double>(n_active);
      moments.total(s1, s2);
      for (std::size_t i = 0; i < n_eta; ++i) {
        mu[i] = (1.0 - gamma) * mu[i] + gamma * (s1[i] / m);
        for (std::size_t j = 0; j < n_eta; ++j) stat[i][j] = (1.0 - gamma) * stat[i][j] + gamma * (s2[i][j] / m);
      }
      for (std::size_t i = 0; i < n_eta && i < theta.size(); ++i) {
        theta[i] = std::fmin(std::fmax(theta[i] * std::exp(mu[i]), 1e-10), 1e6);
      }
      std::copy(mu.begin(), mu.end(), shift.begin());
      shift_pending = true;
      for (const std::size_t s : inactive) {
        for (std::size_t i = 0; i < n_eta; ++i) eta[s][i] -= mu[i];
      }
      std::fill(mu.begin(), mu.end(), 0.0);
      candidate = stat;
      // Annealing: in the burn-in a variance keeps at least kAnnealing of its value per iteration. The first
      // statistics are those of chains a step or two from zero, far narrower than Omega, and an
      // Omega that took them whole would pull every chain in after it and recover only at the
      // slow pace of EM.
      const foce::Matrix& l = omega.chol();
      for (std::size_t i = 0; i < n_eta; ++i) {
        double floor = 1e-4;
        if (k < cfg.n_burn) {
          double v = 0.0;
          for (std::size_t q = 0; q <= i; ++q) v += l[i][q] * l[i][q];
          floor = std::fmax(floor, kAnnealing * v);
        }
        candidate[i][i] = std::fmax(candidate[i][i], floor);
      }
      if (omega.assign_covariance(candidate, spare_factor)) {
        omega.sds(reset_sd);
        for (double& v : reset_sd) v *= cfg.proposal_scale;
        reset_pending = true;
      }
      refresh_theta_i();

      if (k + 1 == total_iter) {
        diag.ofv_trace.push_back(marginal_ofv());
      } else if (k % 10 == 0) {
        ofv_from_step = true;
      }
      if (k >= cfg.n_burn && cfg.return_theta_trace) diag.theta_trace.push_back(theta);
    }

    diag.acceptance_rates.assign(n_subjects, 0.0);
    for (const auto& ch : chains) {
      if (ch.proposed != 0) {
        diag.acceptance_rates[ch.subject] = static_cast<double>(ch.accepted) / static_cast<double>(ch.proposed);
      }
    }
    // The last iteration's objective is the trace's last entry, taken at the state left here.
    ofv = diag.ofv_trace.empty() ? marginal_ofv() : diag.ofv_trace.back();
  });
  if (no_subjects) return tl_core::validation_error("no subjects with observations");
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();

  diag.burn_in_only = cfg.n_iter == 0;
  diag.relative_change = relative_change(diag.theta_trace, theta.size());
  diag.geweke_scores = geweke_scores(diag.theta_trace);

  foce::FoceResult r;
  r.ofv = ofv;
  r.omega = omega.sds();
  bool finite = std::isfinite(r.ofv);
  for (const double v : theta) finite = finite && std::isfinite(v);
  for (const double v : r.omega) finite = finite && std::isfinite(v);
  r.converged = cfg.n_iter != 0 && finite;
  r.correlation = omega.correlation();
  r.n_iter = total_iter;
  r.sigma = r.sigma_init = em.a;
  if (cfg.covariance_step) {
    const CovariateAdjusted<Model> adjusted{&model, doses, covariates};
    std::vector<double> entries(n_subjects);
    for (std::size_t s = 0; s < n_subjects; ++s) entries[s] = static_cast<double>(s);
    const foce::detail::Problem<CovariateAdjusted<Model>> pr(adjusted, subjects, entries, cfg.lloq);
    const foce::detail::Population pop{theta, omega, em};
    r.covariance_step = foce::detail::covariance_step(pr, pop, eta, true, foce::FoceConfig{}.max_inner_iter);
  }
  r.theta = std::move(theta);
  r.omega_matrix = std::move(omega);
  r.eta = std::move(eta);
  return SaemFit{std::move(r), std::move(diag)};
}

}  // namespace detail

template <class Model>
tl_core::Result<SaemFit> SaemEstimator::fit_generic_cov(const PopulationData& data, std::span<const double> doses,
                                                        const pk::ErrorModel& error_model,
                                                        std::span<const double> theta_init, foce::OmegaMatrix omega,
                                                        std::size_t n_eta, const Model& model,
                                                        std::span<const foce::CovariateSpec> covariates) const {
  return detail::run_saem(config, data, doses, error_model, theta_init, std::move(omega), n_eta, model, covariates);
}

}  // namespace tl_inference::saem
