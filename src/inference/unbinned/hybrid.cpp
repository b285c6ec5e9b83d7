/*
 * Merges the parameter lists of two models, A and B, into one global list and copies values back
 * out for each. build() matches parameters by name: all of A come first in their own order, then
 * the parameters of B that found no partner. Two index maps, as long as the global list, record
 * which slot of A and of B an entry feeds, and the extract functions and n_shared() work from
 * these maps alone.
 */
#include "inference/unbinned/hybrid.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"

namespace tl_inference::hybrid {

using tl_core::validation_error;
using tl_unbinned::detail::format;

namespace {

// The larger lower and the smaller upper bound; a NaN bound yields to the other.
double larger(double x, double y) { return std::isnan(x) ? y : (std::isnan(y) ? x : (x > y ? x : y)); }
double smaller(double x, double y) { return std::isnan(x) ? y : (std::isnan(y) ? x : (x < y ? x : y)); }

}  // namespace

// Turns a wrong vector length into an error; the extract functions report none and just stop at
// the shorter length.
Status check_global_length(std::size_t expected, std::size_t got) {
  TL_TRY_VOID(tl_core::check_length("HybridLikelihood", "parameter", got, expected));
  return {};
}

Result<SharedParameterMap> SharedParameterMap::build(std::span<const std::string> names_a,
                                                     std::span<const double> init_a, const tl_core::Bounds& bounds_a,
                                                     std::optional<std::size_t> poi_a,
                                                     std::span<const std::string> names_b,
                                                     std::span<const double> init_b, const tl_core::Bounds& bounds_b,
                                                     std::optional<std::size_t> poi_b, PoiFrom poi_from) {
  if (init_a.size() != names_a.size() || bounds_a.size() != names_a.size() || init_b.size() != names_b.size() ||
      bounds_b.size() != names_b.size())
    return validation_error("SharedParameterMap: names, init and bounds lengths differ");
  // The keys are views into names_b, which outlives this local map, so no strings are copied.
  std::unordered_map<std::string_view, std::size_t> index_b;
  for (std::size_t j = 0; j < names_b.size(); ++j) index_b[names_b[j]] = j;  // a repeated name: the later wins
  std::vector<bool> taken(names_b.size(), false);
  SharedParameterMap m;
  for (std::size_t k = 0; k < names_a.size(); ++k) {
    const auto it = names_b.empty() ? index_b.end() : index_b.find(names_a[k]);
    if (it != index_b.end()) {
      const std::size_t j = it->second;
      const auto ba = bounds_a[k], bb = bounds_b[j];
      // A shared parameter must satisfy both models, so its bounds are the intersection: (0, 10)
      // and (-5, 5) give (0, 5). Bounds that meet in a single point are still accepted.
      const double lo = larger(ba.first, bb.first), hi = smaller(ba.second, bb.second);
      if (lo > hi)
        return validation_error(format("shared parameter '{}' has incompatible bounds: A={} B={} → empty intersection",
                                       names_a[k], tl_unbinned::model::bounds_debug(ba),
                                       tl_unbinned::model::bounds_debug(bb)));
      const double v = init_a[k];
      m.names.push_back(names_a[k]);
      // The start value comes from A and is clamped to the common bounds, so 7 becomes 5 in (0,
      // 5); B's own start value is not used.
      m.init.push_back(v < lo ? lo : (v > hi ? hi : v));
      m.bounds.emplace_back(lo, hi);
      m.global_to_a.emplace_back(k);
      m.global_to_b.emplace_back(j);
      taken[j] = true;
    } else {
      m.names.push_back(names_a[k]);
      m.init.push_back(init_a[k]);
      m.bounds.push_back(bounds_a[k]);
      m.global_to_a.emplace_back(k);
      m.global_to_b.emplace_back(std::nullopt);
    }
  }
  for (std::size_t j = 0; j < names_b.size(); ++j) {
    // If B repeats a name, only its last occurrence can be taken, so an earlier one gets a global
    // entry of its own here.
    if (taken[j]) continue;
    m.names.push_back(names_b[j]);
    m.init.push_back(init_b[j]);
    m.bounds.push_back(bounds_b[j]);
    m.global_to_a.emplace_back(std::nullopt);
    m.global_to_b.emplace_back(j);
  }
  m.n_a = names_a.size();
  m.n_b = names_b.size();
  // The parameter of interest arrives as an index into one model's list and is translated to its
  // global position; Binned selects A. If A has three parameters and B's index 0 is not shared,
  // the result is 3. Without an index for the chosen side, poi keeps its default.
  const auto& side = poi_from == PoiFrom::Binned ? m.global_to_a : m.global_to_b;
  const auto poi = poi_from == PoiFrom::Binned ? poi_a : poi_b;
  if (poi) {
    for (std::size_t i = 0; i < side.size(); ++i)
      if (side[i] == *poi) {
        m.poi = i;
        break;
      }
  }
  return m;
}

std::size_t SharedParameterMap::n_shared() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < names.size(); ++i) n += (global_to_a[i] && global_to_b[i]) ? 1 : 0;
  return n;
}

// Writes only the slots that the map names and that fit in out; other elements keep their old
// values.
void SharedParameterMap::extract_a(std::span<const double> global, std::span<double> out) const {
  for (std::size_t i = 0; i < global_to_a.size() && i < global.size(); ++i)
    if (const auto k = global_to_a[i]; k && *k < out.size()) out[*k] = global[i];
}

void SharedParameterMap::extract_b(std::span<const double> global, std::span<double> out) const {
  for (std::size_t i = 0; i < global_to_b.size() && i < global.size(); ++i)
    if (const auto j = global_to_b[i]; j && *j < out.size()) out[*j] = global[i];
}

// Starts from zeros, so if global is too short, the parameters it does not reach come out as 0.
std::vector<double> SharedParameterMap::extract_a(std::span<const double> global) const {
  std::vector<double> out(n_a, 0.0);
  extract_a(global, out);
  return out;
}

std::vector<double> SharedParameterMap::extract_b(std::span<const double> global) const {
  std::vector<double> out(n_b, 0.0);
  extract_b(global, out);
  return out;
}

}  // namespace tl_inference::hybrid
