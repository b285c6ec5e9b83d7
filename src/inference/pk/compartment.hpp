// Single-subject compartment PK likelihood models (one dose at time 0): one-compartment oral,
// two- and three-compartment IV bolus and oral. Each is a LogDensityModel over its clearances,
// volumes and absorption rate, with a residual error model and LLOQ handling.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/pk/error_model.hpp"

namespace tl_inference::pk {

// The per-model facts the shared implementation is parameterised on.
enum class CompartmentKind { OneOral, TwoIv, TwoOral, ThreeIv, ThreeOral };

// With no definition here, a kind that lacks a specialization fails to compile. Within a
// specialization the arrays share one index order, which is also the order of x and of the p[]
// indices in Form, so reordering one means reordering all.
template <CompartmentKind K>
struct CompartmentTraits;

template <>
struct CompartmentTraits<CompartmentKind::OneOral> {
  // Sets the required length of x and of the gradient buffer.
  static constexpr std::size_t kDim = 3;
  // Decides whether create checks and stores the given bioavailability.
  static constexpr bool kOral = true;
  static constexpr std::array<const char*, 3> kNames = {"cl", "v", "ka"};
  static constexpr std::array<double, 3> kInit = {1.0, 10.0, 1.0};
  // These limits reach callers through parameter_bounds. Evaluation itself asks only for positive
  // finite values, so a point below a limit can still be scored.
  static constexpr std::array<double, 3> kLower = {1e-12, 1e-12, 1e-12};
  // predict appends the count it received, so two values give "expected 3 parameters, got 2".
  static constexpr const char* kPredictCount = "expected 3 parameters, got ";
};
template <>
struct CompartmentTraits<CompartmentKind::TwoIv> {
  static constexpr std::size_t kDim = 4;
  static constexpr bool kOral = false;
  static constexpr std::array<const char*, 4> kNames = {"cl", "v1", "v2", "q"};
  // This start gives k10 = 0.1, k12 = 0.05 and k21 = 0.025, hence rates of about 0.159 and 0.016,
  // far enough apart for the dual gradient.
  static constexpr std::array<double, 4> kInit = {1.0, 10.0, 20.0, 0.5};
  static constexpr std::array<double, 4> kLower = {1e-12, 1e-12, 1e-12, 0.01};
  static constexpr const char* kPredictCount = "expected 4 parameters (CL, V1, V2, Q), got ";
};
template <>
struct CompartmentTraits<CompartmentKind::TwoOral> {
  static constexpr std::size_t kDim = 5;
  static constexpr bool kOral = true;
  static constexpr std::array<const char*, 5> kNames = {"cl", "v1", "v2", "q", "ka"};
  // ka starts at 1.5, well above the larger rate of about 0.159 that the other four values give,
  // so no oral denominator begins near zero.
  static constexpr std::array<double, 5> kInit = {1.0, 10.0, 20.0, 0.5, 1.5};
  static constexpr std::array<double, 5> kLower = {1e-12, 1e-12, 1e-12, 0.01, 1e-12};
  static constexpr const char* kPredictCount = "expected 5 parameters (CL, V1, V2, Q, Ka), got ";
};
template <>
struct CompartmentTraits<CompartmentKind::ThreeIv> {
  static constexpr std::size_t kDim = 6;
  static constexpr bool kOral = false;
  // Each q precedes its volume here, whereas the two-compartment order puts v2 before q, so
  // indices cannot be carried over from those models.
  static constexpr std::array<const char*, 6> kNames = {"cl", "v1", "q2", "v2", "q3", "v3"};
  static constexpr std::array<double, 6> kInit = {1.0, 10.0, 0.5, 20.0, 0.3, 30.0};
  static constexpr std::array<double, 6> kLower = {1e-12, 1e-12, 0.01, 1e-12, 0.01, 1e-12};
  static constexpr const char* kPredictCount = "expected 6 parameters (CL, V1, Q2, V2, Q3, V3), got ";
};
template <>
struct CompartmentTraits<CompartmentKind::ThreeOral> {
  static constexpr std::size_t kDim = 7;
  static constexpr bool kOral = true;
  // The first six entries match ThreeIv, with ka appended at index 6.
  static constexpr std::array<const char*, 7> kNames = {"cl", "v1", "q2", "v2", "q3", "v3", "ka"};
  static constexpr std::array<double, 7> kInit = {1.0, 10.0, 0.5, 20.0, 0.3, 30.0, 1.5};
  static constexpr std::array<double, 7> kLower = {1e-12, 1e-12, 0.01, 1e-12, 0.01, 1e-12, 1e-12};
  static constexpr const char* kPredictCount = "expected 7 parameters (CL, V1, Q2, V2, Q3, V3, Ka), got ";
};

// Instances are built through create, which has already checked the data; the methods are const
// and rely on times_ and y_ having equal length.
template <CompartmentKind K>
class CompartmentPkModel {
 public:
  using Traits = CompartmentTraits<K>;
  static constexpr bool kOral = Traits::kOral;

  // Oral models: bioavailability as given; IV models: pass 1 (it is neither checked nor used).
  static tl_core::Result<CompartmentPkModel> create(std::vector<double> times, std::vector<double> y, double dose,
                                                    double bioavailability, ErrorModel error_model,
                                                    std::optional<double> lloq, LloqPolicy policy);

  std::size_t dim() const { return Traits::kDim; }
  std::vector<std::string> parameter_names() const { return {Traits::kNames.begin(), Traits::kNames.end()}; }
  std::vector<double> parameter_init() const { return {Traits::kInit.begin(), Traits::kInit.end()}; }
  tl_core::Bounds parameter_bounds() const;
  // Returns an error when x has the wrong length or an entry that is not positive and finite;
  // otherwise sums the rule's term over the observations.
  tl_core::Result<double> nll(std::span<const double> x) const;
  // grad must hold exactly dim() entries. It is overwritten rather than added to, and stays
  // untouched when x or its own size is refused.
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> grad) const;

  // Concentrations at the stored times, with the Python classes' count message.
  tl_core::Result<std::vector<double>> predict(std::span<const double> x) const;

  const std::vector<double>& times() const { return times_; }
  const std::vector<double>& y() const { return y_; }
  double dose() const { return dose_; }
  // Reads 1 for the IV models, whatever create was given.
  double bioavailability() const { return f_; }
  const ObservationRule& rule() const { return rule_; }

 private:
  CompartmentPkModel() = default;
  tl_core::Status check(std::span<const double> x) const;
  // Performs no checks of its own, so x must have passed them already.
  void concentrations(std::span<const double> x, std::span<double> out) const;

  // Parallel arrays in the caller's order: y_[i] belongs to times_[i], and nothing here sorts
  // them.
  std::vector<double> times_, y_;
  double dose_ = 1.0;
  double f_ = 1.0;
  ObservationRule rule_;
};

using OneCompartmentOralPkModel = CompartmentPkModel<CompartmentKind::OneOral>;
using TwoCompartmentIvPkModel = CompartmentPkModel<CompartmentKind::TwoIv>;
using TwoCompartmentOralPkModel = CompartmentPkModel<CompartmentKind::TwoOral>;
using ThreeCompartmentIvPkModel = CompartmentPkModel<CompartmentKind::ThreeIv>;
using ThreeCompartmentOralPkModel = CompartmentPkModel<CompartmentKind::ThreeOral>;

// Other source files link against the instantiations in compartment.cpp instead of generating the
// members again.
extern template class CompartmentPkModel<CompartmentKind::OneOral>;
extern template class CompartmentPkModel<CompartmentKind::TwoIv>;
extern template class CompartmentPkModel<CompartmentKind::TwoOral>;
extern template class CompartmentPkModel<CompartmentKind::ThreeIv>;
extern template class CompartmentPkModel<CompartmentKind::ThreeOral>;

// A signature change that breaks the concept stops the build here, though only the two-compartment
// oral model is tested.
static_assert(tl_core::LogDensityModel<TwoCompartmentOralPkModel>);

// The shared construction checks (times, y, dose, bioavailability when oral, error model, lloq).
tl_core::Status check_pk_data(const std::vector<double>& times, const std::vector<double>& y, double dose,
                              const double* bioavailability, const ErrorModel& error_model, std::optional<double> lloq);

}  // namespace tl_inference::pk
