// Explicit instantiation of every frequentist procedure for one model type. A model family's
// user (the module, a test binary) includes this with the family's operations header and
// writes TL_FREQUENTIST_INSTANTIATE(Model) once at namespace scope.
#pragma once

#include "inference/frequentist/batch_impl.hpp"
#include "inference/frequentist/hypotest_impl.hpp"
#include "inference/frequentist/profile_scan_impl.hpp"
#include "inference/frequentist/ranking_impl.hpp"
#include "inference/frequentist/toybased_impl.hpp"
#include "inference/frequentist/toys_impl.hpp"

// Explicit instantiation needs the template bodies, hence the _impl headers above. Each signature
// has to match its template's declaration, so changing a parameter there means changing it here,
// and a new procedure needs its own entry to be emitted. Helpers such as batch::detail::run_toys
// need none, because the functions that call them pull them in. The AsymptoticCLsContext entry
// covers its member functions, including both build overloads. The concept check comes first so
// that an incomplete model family is reported by name. The last entry has no semicolon; the user's
// line supplies it. A model type containing a top-level comma needs an alias, as the macro takes
// one argument.
#define TL_FREQUENTIST_INSTANTIATE(M)                                                                                  \
  static_assert(::tl_inference::model_ops::ToyModel<M>);                                                               \
  template ::tl_core::Result<std::vector<std::vector<double>>> tl_inference::toys::poisson_main_toys<M>(               \
      const M&, std::span<const double>, std::size_t, std::uint64_t);                                                  \
  template std::vector<tl_inference::batch::ToyFitOutcome> tl_inference::batch::fit_toys<M>(                           \
      const tl_inference::mle::MaximumLikelihoodEstimator&, const M&, std::span<const double>, std::size_t,            \
      std::uint64_t);                                                                                                  \
  template std::vector<tl_inference::batch::ToyFitOutcome> tl_inference::batch::fit_toys_batch<M>(                     \
      const M&, std::span<const double>, std::size_t, std::uint64_t,                                                   \
      std::optional<tl_inference::mle::MaximumLikelihoodEstimator>);                                                   \
  template M tl_inference::hypotest::with_parameter_fixed<M>(const M&, std::size_t, double);                           \
  template ::tl_core::Result<tl_inference::hypotest::QmuFit> tl_inference::hypotest::qmu_like_with_free<M>(            \
      const tl_inference::mle::MaximumLikelihoodEstimator&, const M&, std::size_t, double, double, double);            \
  template struct tl_inference::hypotest::AsymptoticCLsContext<M>;                                                     \
  template ::tl_core::Result<tl_inference::toybased::HypotestToysResult>                                               \
  tl_inference::toybased::hypotest_qtilde_toys_impl<M>(const tl_inference::mle::MaximumLikelihoodEstimator&, const M&, \
                                                       double, std::size_t, std::uint64_t, bool);                      \
  template void tl_inference::toybased::fluctuate_auxiliary<M>(M&, std::span<const double>, tl_support::ChaCha12Rng&); \
  template ::tl_core::Result<std::vector<tl_inference::ranking::RankingEntry>> tl_inference::ranking::ranking<M>(      \
      const tl_inference::mle::MaximumLikelihoodEstimator&, const M&);                                                 \
  template ::tl_core::Result<std::vector<tl_inference::ranking::RankingEntry>>                                         \
  tl_inference::ranking::ranking_with_fit<M>(const tl_inference::mle::MaximumLikelihoodEstimator&, const M&,           \
                                             const tl_core::FitResult&);                                               \
  template ::tl_core::Result<tl_inference::profile_likelihood::ProfileLikelihoodScan>                                  \
  tl_inference::profile_likelihood::scan_impl<M>(const tl_inference::mle::MaximumLikelihoodEstimator&, const M&,       \
                                                 std::span<const double>, bool, bool)
