// Compilation of a pyhf workspace into the model records.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "inference/histfactory/internal.hpp"
#include "support/log.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

namespace {

constexpr const char* kLogTarget = "tl_translate::pyhf::model";

// Key of one bin's parameter, such as "g[2]". Registration and the later index lookups both build
// their keys here, so the two must keep sharing this format.
std::string bin_name(const std::string& name, std::size_t i) { return cat(name, "[", i, "]"); }

// Bin index when `param` is `entry` or `entry[<unsigned>]` (an optional leading '+').
std::optional<std::size_t> config_bin(const std::string& param, const std::string& entry) {
  // For the entry "g", the parameter "g" gives bin 0, "g[12]" gives 12, and "gx" or "g[]" gives
  // nothing. The prefix test alone would also accept longer unrelated names, so the remainder has
  // to be a complete bracketed number.
  if (param.size() < entry.size() || param.compare(0, entry.size(), entry) != 0) return std::nullopt;
  if (param.size() == entry.size()) return std::size_t{0};
  std::string_view rest(param);
  rest.remove_prefix(entry.size());
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    // Tested before the multiplication, so v * 10 + d cannot wrap round to a small, valid-looking
    // bin.
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One value: that value for every bin; more: the value of bin i when the list has it.
template <class T>
const T* pick(const std::vector<T>& list, std::size_t i) {
  // The result points into the list, or is null when the list is empty or too short for bin i;
  // callers then keep the value they had.
  if (list.size() == 1) return &list.front();
  if (list.size() > 1 && i < list.size()) return &list[i];
  return nullptr;
}

// Converts only ASCII letters and strips only ASCII whitespace, so the outcome does not depend on
// the locale.
std::string ascii_lower_trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Overlays one configuration entry on one parameter. The steps build on each other: the start
// value is set first because the constraint centre and a fixed parameter's bounds may be taken
// from it. `exact` means that the entry names the parameter itself rather than the family its bin
// belongs to.
void apply_config(const schema::ParameterConfig& cfg, Parameter& p, std::size_t bin, bool exact) {
  if (const double* v = pick(cfg.inits, bin)) p.init = *v;
  if (const auto* b = pick(cfg.bounds, bin)) p.bounds = {(*b)[0], (*b)[1]};
  // Both lists must be non-empty to make the parameter constrained. When one of them has no value
  // for this bin, the present centre or width is kept, with the start value or 1 as the last
  // resort.
  if (!cfg.auxdata.empty() && !cfg.sigmas.empty()) {
    const double* c = pick(cfg.auxdata, bin);
    const double* w = pick(cfg.sigmas, bin);
    p.constraint_center = c != nullptr ? *c : p.constraint_center.value_or(p.init);
    p.constraint_width = w != nullptr ? *w : p.constraint_width.value_or(1.0);
    p.constrained = true;
  }
  // Equal bounds are how a fixed parameter is expressed. This follows the inits and bounds above,
  // so the configured start value is the one held and configured bounds are overridden.
  if (cfg.fixed) p.bounds = {p.init, p.init};
  // An entry that reached a bin through its family name stops here: constraint types apply on an
  // exact name match only.
  if (!exact || !cfg.constraint) return;
  const std::string type = ascii_lower_trim(cfg.constraint->type);
  const double r = cfg.constraint->rel_uncertainty.value_or(0.0);
  // The parameter is held at its constraint centre in preference to its start value. One
  // registered with centre 0 and given only an init of 0.5 therefore ends fixed at 0.
  if (type == "nosys" || type == "nosyst" || type == "noconstraint") {
    const double v = p.constraint_center.value_or(p.init);
    p.init = v;
    p.bounds = {v, v};
    p.constraint_center.reset();
    p.constraint_width.reset();
    p.constrained = false;
    p.constraint_term = ConstraintTerm::no_sys();
  } else if (type == "gamma" && r > 0.0) {
    // The gamma term is centred at 1 with relative width r, whatever auxdata and sigmas said. A
    // start of 0, the default for normsys and histosys, is moved to 1, and the lower bound is
    // raised to kMeanFloor. Default bounds of −5 to 5 thus become kMeanFloor to 5.
    p.constraint_term = ConstraintTerm::gamma(r);
    p.constraint_center = 1.0;
    p.constraint_width = r;
    p.constrained = true;
    if (p.init == 0.0) p.init = 1.0;
    if (p.bounds.first <= kMeanFloor) p.bounds.first = kMeanFloor;
    // Raising the lower bound may have passed the upper one; the range then collapses to a point
    // instead of becoming inverted.
    if (!(p.bounds.second > p.bounds.first)) p.bounds.second = p.bounds.first;
  } else if (type == "lognormal" && r > 0.0) {
    // Only the term changes: centre, width and the constrained flag stay as registration or the
    // auxdata step left them.
    p.constraint_term = ConstraintTerm::log_normal(r);
  } else if (type == "uniform") {
    // Drops the centre and width but, unlike the nosys case, leaves the start value and the
    // bounds, so the parameter can still move.
    p.constraint_term = ConstraintTerm::uniform();
    p.constraint_center.reset();
    p.constraint_width.reset();
    p.constrained = false;
  }
}

// Used for the warning text alone, so a missing or non-string type becomes "?" rather than an
// error.
std::string unknown_type(const schema::Unknown& u) {
  if (u.value.is_object()) {
    const auto it = u.value.find("type");
    if (it != u.value.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

// Per-bin totals for one staterror name, over the samples that carry it: the yields, and the
// squares of the absolute uncertainties.
struct StatAccum {
  std::vector<double> sum_nominal;
  std::vector<double> sum_sq;
};

}  // namespace

// Builds the model in passes whose order matters: parameters are registered first, then adjusted
// from pooled data, then overlaid with the configuration. Only afterwards are channels built, with
// modifiers referring to parameters by index. An error at any step returns without a model.
Result<HistFactoryModel> HistFactoryModel::from_workspace_impl(const schema::Workspace& ws, std::uint8_t normsys_code,
                                                               std::uint8_t histosys_code) {
  HistFactoryModel m;
  // Maps a name to its position in m.parameters. Parameters are only appended, so an index handed
  // out once stays valid.
  std::unordered_map<std::string, std::size_t> index;
  // The first registration of a name decides its defaults; later ones return the same index.
  // Modifiers that share a name, even across channels, therefore share one parameter.
  auto reg = [&](const std::string& name, Parameter p) -> std::size_t {
    auto [it, inserted] = index.emplace(name, m.parameters.size());
    if (inserted) {
      p.name = name;
      m.parameters.push_back(std::move(p));
    }
    return it->second;
  };
  auto make = [](double init, double lo, double hi, std::optional<double> c, std::optional<double> w, bool con) {
    Parameter p;
    p.init = init;
    p.bounds = {lo, hi};
    p.constraint_center = c;
    p.constraint_width = w;
    p.constrained = con;
    return p;
  };

  // 1. Parameter of interest.
  const schema::MeasurementConfig* config = ws.measurements.empty() ? nullptr : &ws.measurements.front().config;
  // Registered before any modifier, which is what makes index 0 below correct. Only the first
  // measurement is read, and without one the name is "mu". If a modifier has this name too, it
  // gets this parameter with these defaults.
  reg(config != nullptr ? config->poi : std::string("mu"), make(1, 0, 10, std::nullopt, std::nullopt, false));
  m.poi_index = 0;

  // 2. Registration in document order; staterror sums pooled by name.
  std::unordered_map<std::string, StatAccum> stat;
  // The hash map has no defined iteration order, so the names are kept separately in document
  // order.
  std::vector<std::string> stat_order;
  // Gamma indices seen in at least one bin without, and at least one with, both yield and
  // uncertainty. A shared gamma can be in both sets.
  std::unordered_set<std::size_t> shapesys_zero, shapesys_live;
  for (const auto& ch : ws.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        std::visit(
            [&](const auto& md) {
              using T = std::decay_t<decltype(md)>;
              if constexpr (std::is_same_v<T, schema::NormFactor> || std::is_same_v<T, schema::TemplateMorphing>) {
                reg(md.name, make(1, 0, 10, std::nullopt, std::nullopt, false));
              } else if constexpr (std::is_same_v<T, schema::NormSys> || std::is_same_v<T, schema::HistoSys>) {
                reg(md.name, make(0, -5, 5, 0.0, 1.0, true));
              } else if constexpr (std::is_same_v<T, schema::Lumi>) {
                reg(md.name, make(1, 0, 10, 1.0, 0.02, true));
              } else if constexpr (std::is_same_v<T, schema::ShapeSys>) {
                for (std::size_t i = 0; i < md.data.size(); ++i) {
                  // Not marked as constrained: what ties these gammas down is the auxiliary data
                  // attached to the channel in step 5.
                  const std::size_t g =
                      reg(bin_name(md.name, i), make(1, 1e-10, 10, std::nullopt, std::nullopt, false));
                  // A bin beyond the sample's data counts as having no yield, which keeps the
                  // index in range before lengths have been checked.
                  const bool live = i < s.data.size() && s.data[i] > 0.0 && md.data[i] > 0.0;
                  (live ? shapesys_live : shapesys_zero).insert(g);
                }
              } else if constexpr (std::is_same_v<T, schema::ShapeFactor>) {
                // This modifier brings no data of its own here, so the sample's bin count sets the
                // number of parameters.
                for (std::size_t i = 0; i < s.data.size(); ++i) {
                  reg(bin_name(md.name, i), make(1, 0, 10, std::nullopt, std::nullopt, false));
                }
              } else if constexpr (std::is_same_v<T, schema::StatError>) {
                for (std::size_t i = 0; i < md.data.size(); ++i) {
                  // The width of 1 is provisional; step 3 replaces it with the pooled relative
                  // uncertainty or removes the constraint.
                  reg(bin_name(md.name, i), make(1, 1e-10, 10, 1.0, 1.0, true));
                }
              } else {
                tl_support::log::warn(kLogTarget, cat("Unknown modifier type '", unknown_type(md), "' in sample '",
                                                      s.name, "' \u2014 skipped"));
              }
            },
            mod);
        if (const auto* se = std::get_if<schema::StatError>(&mod)) {
          // try_emplace leaves an existing accumulator alone, so the first use of a name sizes the
          // sums and later uses must have the same length.
          auto [it, inserted] = stat.try_emplace(se->name);
          StatAccum& acc = it->second;
          if (inserted) {
            stat_order.push_back(se->name);
            acc.sum_nominal.assign(se->data.size(), 0.0);
            acc.sum_sq.assign(se->data.size(), 0.0);
          } else if (acc.sum_nominal.size() != se->data.size()) {
            return tl_core::validation_error(cat("StatError modifier '", se->name, "' bin length mismatch: ",
                                                 acc.sum_nominal.size(), " != ", se->data.size()));
          }
          // The sample's data may still differ in length from the modifier's, as that is only
          // checked in step 5; the shorter one limits the loop.
          const std::size_t n = std::min(acc.sum_nominal.size(), s.data.size());
          for (std::size_t i = 0; i < n; ++i) {
            acc.sum_nominal[i] += s.data[i];
            acc.sum_sq[i] += se->data[i] * se->data[i];
          }
        }
      }
    }
  }

  // 3. Staterror widths; a bin without yield or uncertainty keeps its gamma fixed at 1.
  for (const auto& name : stat_order) {
    const StatAccum& acc = stat.at(name);
    for (std::size_t i = 0; i < acc.sum_nominal.size(); ++i) {
      // Uncertainties add in quadrature and are then made relative to the summed yield. Yields of
      // 100 and 50 with uncertainties 6 and 8 give √(36 + 64)/150, about 0.067. Testing the sum
      // first avoids a division by zero.
      const double sigma = acc.sum_nominal[i] > 0.0 ? std::sqrt(acc.sum_sq[i]) / acc.sum_nominal[i] : 0.0;
      Parameter& p = m.parameters[index.at(bin_name(name, i))];
      if (sigma > 0.0) {
        p.constraint_center = 1.0;
        p.constraint_width = sigma;
        p.constrained = true;
      } else {
        p.init = 1.0;
        p.bounds = {1.0, 1.0};
        p.constraint_center.reset();
        p.constraint_width.reset();
        p.constrained = false;
      }
    }
  }
  // The same rule for shapesys gammas with no yield or no uncertainty in every bin that
  // uses them: fixed at 1. Their auxiliary term (tau 1, datum 1) stays, a constant 1.
  for (std::size_t g : shapesys_zero) {
    // One usable bin anywhere is enough to leave a shared gamma free.
    if (shapesys_live.count(g) != 0) continue;
    Parameter& p = m.parameters[g];
    p.init = 1.0;
    p.bounds = {1.0, 1.0};
  }

  // 4. Measurement configuration.
  if (config != nullptr) {
    // Runs after the widths and fixed gammas are set, so configured values replace them, and a
    // later entry overrides an earlier one. An entry "g" reaches "g[0]", "g[1]" and so on, each
    // taking its own list element, while an entry "g[1]" matches that parameter exactly and reads
    // element 0.
    for (const auto& cfg : config->parameters) {
      for (auto& p : m.parameters) {
        const auto bin = config_bin(p.name, cfg.name);
        if (!bin) continue;
        apply_config(cfg, p, *bin, p.name.size() == cfg.name.size());
      }
    }
  }
  // Checked once the configuration is in, since it can supply any pair of bounds. Equal bounds
  // pass, as they mean fixed, and the negated comparison also catches NaN.
  for (const auto& p : m.parameters) {
    if (!(p.bounds.first <= p.bounds.second)) {
      return tl_core::validation_error(
          cat("Invalid bounds for parameter '", p.name, "': lower=", p.bounds.first, " upper=", p.bounds.second));
    }
  }

  // 5. Channels. Channels, a channel's samples and the observations of a channel are
  // identified by name: a repeated name would count one observation twice or drop one.
  std::unordered_set<std::string_view> channel_names;
  // The name sets hold views into the workspace's strings, which stay in place while this function
  // runs.
  for (const auto& ch : ws.channels) {
    if (!channel_names.insert(ch.name).second) {
      return tl_core::validation_error(cat("Workspace has duplicate channel '", ch.name, "'"));
    }
    // The scan goes on after a match, because a second match is what reveals a duplicate.
    const schema::Observation* obs = nullptr;
    for (const auto& o : ws.observations) {
      if (o.name != ch.name) continue;
      if (obs != nullptr) {
        return tl_core::validation_error(cat("Workspace has duplicate observations for channel '", ch.name, "'"));
      }
      obs = &o;
    }
    if (obs == nullptr)
      return tl_core::validation_error(cat("Workspace missing observations for channel '", ch.name, "'"));
    if (ch.samples.empty() || ch.samples.front().data.empty()) {
      return tl_core::validation_error(cat("Channel '", ch.name, "' has no bins (empty sample data)"));
    }
    // The first sample defines the channel's bin count; observations, other samples and per-bin
    // modifier data are held to it.
    const std::size_t n = ch.samples.front().data.size();
    if (obs->data.size() != n) {
      return tl_core::validation_error(
          cat("Channel '", ch.name, "' observations length mismatch: expected ", n, ", got ", obs->data.size()));
    }
    // Finiteness is tested first because NaN would slip through the comparison with zero.
    for (std::size_t b = 0; b < n; ++b) {
      const double k = obs->data[b];
      if (!std::isfinite(k)) {
        return tl_core::non_finite_error(cat("Channel '", ch.name, "' observations must contain only finite values"));
      }
      if (k < 0.0) {
        return tl_core::validation_error(
            cat("Channel '", ch.name, "' observations must be non-negative: bin ", b, " has ", k));
      }
    }
    ModelChannel mc;
    mc.name = ch.name;
    mc.observed = obs->data;
    std::unordered_set<std::string_view> sample_names;
    for (std::size_t si = 0; si < ch.samples.size(); ++si) {
      const auto& s = ch.samples[si];
      if (!sample_names.insert(s.name).second) {
        return tl_core::validation_error(cat("Channel '", ch.name, "' has duplicate sample '", s.name, "'"));
      }
      if (s.data.size() != n) {
        return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name,
                                             "' bin length mismatch: expected ", n, ", got ", s.data.size()));
      }
      ModelSample ms;
      ms.name = s.name;
      ms.nominal = s.data;
      // Each name must have been registered with at least `count` bins, otherwise at() throws. The
      // callers ensure this by passing the length that step 2 registered, after the length checks
      // where the modifier has its own data.
      auto gammas = [&](const std::string& name, std::size_t count) {
        std::vector<std::size_t> gi(count);
        for (std::size_t i = 0; i < count; ++i) gi[i] = index.at(bin_name(name, i));
        return gi;
      };
      // Unknown modifier types match no branch and are left out, so a position in ms.modifiers can
      // be lower than the position in the workspace.
      for (const auto& mod : s.modifiers) {
        if (const auto* nf = std::get_if<schema::NormFactor>(&mod)) {
          ms.modifiers.push_back(NormFactor{index.at(nf->name)});
        } else if (const auto* lu = std::get_if<schema::Lumi>(&mod)) {
          ms.modifiers.push_back(Lumi{index.at(lu->name)});
        } else if (const auto* tm = std::get_if<schema::TemplateMorphing>(&mod)) {
          ms.modifiers.push_back(TemplateMorphing{tm->data.coefficients, index.at(tm->name)});
        } else if (const auto* ns = std::get_if<schema::NormSys>(&mod)) {
          // Only a warning: the factors are stored unchanged.
          if (ns->data.hi <= 0.0 || ns->data.lo <= 0.0) {
            tl_support::log::warn(kLogTarget, cat("NormSys '", ns->name, "': non-positive factor (hi=", ns->data.hi,
                                                  ", lo=", ns->data.lo, "), will use linear fallback"));
          }
          ms.modifiers.push_back(NormSys{index.at(ns->name), ns->data.hi, ns->data.lo, normsys_code});
        } else if (const auto* hs = std::get_if<schema::HistoSys>(&mod)) {
          if (hs->data.hi_data.size() != n || hs->data.lo_data.size() != n) {
            return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name, "' HistoSys '", hs->name,
                                                 "' template length mismatch: expected ", n, ", got hi=",
                                                 hs->data.hi_data.size(), ", lo=", hs->data.lo_data.size()));
          }
          ms.modifiers.push_back(HistoSys{hs->data.hi_data, hs->data.lo_data, index.at(hs->name), histosys_code});
        } else if (const auto* ss = std::get_if<schema::ShapeSys>(&mod)) {
          if (ss->data.size() != n) {
            return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name, "' ShapeSys '", ss->name,
                                                 "' bin length mismatch: expected ", n, ", got ", ss->data.size()));
          }
          std::vector<double> tau(n);
          // tau is the squared inverse of the relative uncertainty, the number of events with that
          // same relative spread. A yield of 50 with uncertainty 5 gives (50/5)² = 100.
          for (std::size_t i = 0; i < n; ++i) {
            const double nom = s.data[i], unc = ss->data[i];
            // Without yield or uncertainty: tau 1 (and auxiliary datum 1); the gamma is fixed.
            tau[i] = nom > 0.0 && unc > 0.0 ? (nom / unc) * (nom / unc) : 1.0;
          }
          // tau also serves as the observed auxiliary datum, which puts the best value of gamma at
          // 1. This must precede the push below: the current size of ms.modifiers is the position
          // the modifier is about to take.
          mc.aux_constraints.push_back({tau, tau, si, ms.modifiers.size()});
          ms.modifiers.push_back(ShapeSys{gammas(ss->name, n), ss->data, s.data});
        } else if (const auto* sf = std::get_if<schema::ShapeFactor>(&mod)) {
          ms.modifiers.push_back(ShapeFactor{gammas(sf->name, s.data.size())});
        } else if (const auto* se = std::get_if<schema::StatError>(&mod)) {
          if (se->data.size() != n) {
            return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name, "' StatError '", se->name,
                                                 "' bin length mismatch: expected ", n, ", got ", se->data.size()));
          }
          ms.modifiers.push_back(StatError{gammas(se->name, n), se->data});
        }
      }
      mc.samples.push_back(std::move(ms));
    }
    m.channels.push_back(std::move(mc));
  }
  // Sorting channels this late is harmless to the indices: auxiliary entries refer to samples and
  // modifiers within their own channel, and the parameters keep their registration order.
  std::stable_sort(m.channels.begin(), m.channels.end(),
                   [](const ModelChannel& a, const ModelChannel& b) { return a.name < b.name; });

  // 6. Consistency of the finished records.
  const std::size_t n_par = m.parameters.size();
  auto check = [&](std::size_t idx) -> Status {
    if (idx >= n_par)
      return tl_core::validation_error(cat("Modifier param index out of range: idx=", idx, " len=", n_par));
    return {};
  };
  for (const auto& ch : m.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        Status st = std::visit(
            [&](const auto& md) -> Status {
              using T = std::decay_t<decltype(md)>;
              // Chosen by whether the record has a gamma_indices member, so a new modifier type
              // needs either that member or param_idx to compile here.
              if constexpr (requires { md.gamma_indices; }) {
                for (std::size_t g : md.gamma_indices) TL_TRY_VOID(check(g));
                return {};
              } else {
                (void)sizeof(T);
                return check(md.param_idx);
              }
            },
            mod);
        TL_TRY_VOID(st);
      }
    }
    // Confirms that the positions recorded during the build still lead to a modifier, and that a
    // shapesys has one gamma per tau and per datum.
    for (const auto& aux : ch.aux_constraints) {
      if (aux.sample_idx >= ch.samples.size())
        return tl_core::validation_error("Aux constraint sample_idx out of range");
      const auto& mods = ch.samples[aux.sample_idx].modifiers;
      if (aux.modifier_idx >= mods.size()) return tl_core::validation_error("Aux constraint modifier_idx out of range");
      if (const auto* ss = std::get_if<ShapeSys>(&mods[aux.modifier_idx])) {
        if (ss->gamma_indices.size() != aux.tau.size() || aux.tau.size() != aux.observed.size()) {
          return tl_core::validation_error("Aux constraint length mismatch (tau/observed/param_indices)");
        }
      }
    }
  }
  // Left until last because it searches the finished channels. It catches a parameter of interest
  // that step 1 registered but no modifier uses.
  TL_TRY_VOID(m.require_poi_modifier());
  return m;
}

// With no parameter of interest, or an index out of range, there is nothing to check and the
// result is success.
Status HistFactoryModel::require_poi_modifier() const {
  if (!poi_index || *poi_index >= parameters.size()) return {};
  const std::size_t poi = *poi_index;
  for (const auto& ch : channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        const bool uses = std::visit(
            [&](const auto& md) {
              // Per-bin modifiers count as well: a parameter of interest named like a single
              // gamma, such as "g[0]", is accepted.
              if constexpr (requires { md.gamma_indices; }) {
                return std::find(md.gamma_indices.begin(), md.gamma_indices.end(), poi) != md.gamma_indices.end();
              } else {
                return md.param_idx == poi;
              }
            },
            mod);
        if (uses) return {};
      }
    }
  }
  return tl_core::validation_error(
      cat("parameter of interest '", parameters[poi].name, "' is not a modifier of any sample"));
}

}  // namespace tl_translate::pyhf::model
