/*
 * Builds a pyhf-style workspace from a HistFactory combination XML, its channel XMLs and the
 * histograms they name. The documents are parsed first; then each channel is built, reading
 * histograms through one file cache and collecting norm factor settings and Poisson stat errors in
 * Import. Measurements come after all channels because they turn that collected state into
 * parameter settings. Sorting by name comes last, so the output order does not depend on the XML
 * order. A second entry point reads only the bin edges of each channel's data histogram.
 */
#include "translate/histfactory/builder.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "support/log.hpp"
#include "support/numtext.hpp"
#include "translate/histfactory/channel.hpp"
#include "translate/histfactory/combination.hpp"
#include "translate/histfactory/xml_document.hpp"

namespace tl_translate::histfactory::builder {

namespace {

namespace ws = pyhf::schema;
using tl_core::Error;
using tl_core::Result;

constexpr double kDefaultPruneThreshold = 0.05;
constexpr double kNormFactorTolerance = 1e-12;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports a failed lookup, such as a denied directory, as not existing
  // instead of throwing.
  return fs::exists(p, ec);
}

// Rejects names that denote a directory: a path ending in a slash has an empty filename.
bool is_normal_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

struct NormFactorSetting {
  double val;
  double low;
  double high;
};

// State of one import.
struct Import {
  // Directory against which input files and channel documents are resolved.
  fs::path basedir;
  RootFileCache cache;
  // Settings by norm factor name, shared by all channels. The first occurrence is stored and later
  // ones must agree with it.
  std::map<std::string, NormFactorSetting> norm_factors;
  // Relative errors by parameter name with a zero-based bin, such as staterror_SR[0].
  std::map<std::string, double> poisson_stat_errors;
  // Must be set before any channel is built, since build_channel reads it to decide on Lumi
  // modifiers.
  bool any_lumi_rel_err = false;
};

// A histogram location with the defaults of its sample applied.
struct Source {
  std::optional<std::string> histo_path;
  std::optional<std::string> input_file;
};

// Returns a reference to one of its arguments, so neither may be a temporary if the result is
// kept.
const std::optional<std::string>& or_else(const std::optional<std::string>& v, const std::optional<std::string>& d) {
  return v ? v : d;
}

std::string bin_mismatch(const char* what, const std::string& histo, std::size_t got, std::size_t expected,
                         const std::string& channel) {
  return std::string(what) + " histogram '" + histo + "' bin count mismatch: got=" + std::to_string(got) +
         " expected=" + std::to_string(expected) + " (channel=" + channel + ")";
}

std::vector<double> sqrt_each(const std::vector<double>& v) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::sqrt(v[i]);
  return out;
}

Result<ws::Modifier> translate_modifier(Import& imp, const channel::ModifierXml& mx, const ws::Sample& sample,
                                        const Source& defaults, const std::string& channel_name) {
  // sample.data must already hold the nominal contents: relative uncertainties are scaled by it
  // and its size is the expected bin count.
  const std::vector<double>& nominal = sample.data;
  const std::size_t n = nominal.size();
  auto read = [&](const std::string& name, const std::optional<std::string>& path,
                  const std::optional<std::string>& file) {
    return resolve_and_read_histogram(name, or_else(path, defaults.histo_path), or_else(file, defaults.input_file),
                                      imp.basedir, imp.cache);
  };
  // Relative uncertainties of a histogram that must cover the sample's bins.
  auto relative = [&](const char* what, const std::string& name, const std::optional<std::string>& path,
                      const std::optional<std::string>& file) -> Result<std::vector<double>> {
    const Histogram h = TL_TRY(read(name, path, file));
    if (h.bin_content.size() != n) {
      return tl_core::fail(Error::xml(bin_mismatch(what, name, h.bin_content.size(), n, channel_name)));
    }
    std::vector<double> data(n);
    // Turns relative into absolute uncertainty: 0.1 on a nominal 50 gives 5.
    for (std::size_t i = 0; i < n; ++i) data[i] = h.bin_content[i] * nominal[i];
    return data;
  };

  return std::visit(
      [&](const auto& m) -> Result<ws::Modifier> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, channel::NormFactorXml>) {
          // The value and range are not carried by the modifier; check_norm_factors collects them
          // for the measurement's parameters.
          return ws::NormFactor{m.name, std::nullopt};
        } else if constexpr (std::is_same_v<T, channel::OverallSysXml>) {
          return ws::NormSys{m.name, ws::NormSysData{m.high, m.low}};
        } else if constexpr (std::is_same_v<T, channel::HistoSysXml>) {
          const Histogram hi = TL_TRY(read(m.histo_name_high, m.histo_path_high, m.input_file_high));
          const Histogram lo = TL_TRY(read(m.histo_name_low, m.histo_path_low, m.input_file_low));
          return ws::HistoSys{m.name, ws::HistoSysData{hi.bin_content, lo.bin_content}};
        } else if constexpr (std::is_same_v<T, channel::ShapeSysXml>) {
          // Without a histogram the uncertainty is the Poisson error of the nominal, so 100 events
          // give 10.
          if (!m.histo_name) return ws::ShapeSys{m.name, sqrt_each(nominal)};
          return ws::ShapeSys{m.name, TL_TRY(relative("ShapeSys", *m.histo_name, m.histo_path, m.input_file))};
        } else if constexpr (std::is_same_v<T, channel::ShapeFactorXml>) {
          return ws::ShapeFactor{m.name, std::nullopt};
        } else {
          static_assert(std::is_same_v<T, channel::StatErrorXml>);
          // Named after the channel, not the sample, so all samples of a channel share one
          // stat-error parameter set. Pruning and the Poisson constraints find the modifiers by
          // rebuilding this same name.
          const std::string name = "staterror_" + channel_name;
          if (m.histo_name) {
            return ws::StatError{name, TL_TRY(relative("StatError", *m.histo_name, m.histo_path, m.input_file))};
          }
          return ws::StatError{name, {}};  // filled from the nominal histogram by the caller
        }
      },
      mx);
}

// Absolute stat-error uncertainties taken from the nominal histogram itself.
std::vector<double> stat_error_from_nominal(const Histogram& h) {
  // Without stored squared weights the contents are treated as event counts, whose error is the
  // square root.
  if (!h.sumw2) return sqrt_each(h.bin_content);
  const std::size_t k = std::min(h.bin_content.size(), h.sumw2->size());
  std::vector<double> out(k);
  // Negative entries are clamped to 0, because their square root would be NaN.
  for (std::size_t i = 0; i < k; ++i) out[i] = std::sqrt(std::max((*h.sumw2)[i], 0.0));
  return out;
}

// Per-bin sums over the stat-error modifiers of a channel, sized by the largest sample and
// the longest modifier so that no bin of any of them falls outside.
struct StatAccum {
  std::vector<double> nominal;
  std::vector<double> squares;
};

StatAccum accumulate_stat_errors(const ws::Channel& ch, const std::string& name) {
  std::size_t size = 0;
  for (const auto& s : ch.samples) {
    for (const auto& m : s.modifiers) {
      if (const auto* se = std::get_if<ws::StatError>(&m); se && se->name == name) {
        // A first pass finds the size, so the second can add without bounds checks.
        size = std::max({size, s.data.size(), se->data.size()});
      }
    }
  }
  StatAccum acc{std::vector<double>(size, 0.0), std::vector<double>(size, 0.0)};
  for (const auto& s : ch.samples) {
    for (const auto& m : s.modifiers) {
      const auto* se = std::get_if<ws::StatError>(&m);
      if (!se || se->name != name) continue;
      const std::size_t k = std::min(s.data.size(), se->data.size());
      for (std::size_t i = 0; i < k; ++i) {
        // Only samples that carry the modifier add to the nominal, so the relative error refers to
        // their sum and not to the channel's total.
        acc.nominal[i] += s.data[i];
        // Independent errors add in quadrature; the square root is left to the callers.
        acc.squares[i] += se->data[i] * se->data[i];
      }
    }
  }
  return acc;
}

bool has_stat_error(const ws::Channel& ch, const std::string& name) {
  for (const auto& s : ch.samples) {
    for (const auto& m : s.modifiers) {
      if (const auto* se = std::get_if<ws::StatError>(&m); se && se->name == name) return true;
    }
  }
  return false;
}

// Ignores case for ASCII letters only, which keeps the result independent of the locale.
bool is_poisson(std::string_view type) {
  if (type.size() != 7) return false;
  constexpr std::string_view kPoisson = "poisson";
  for (std::size_t i = 0; i < 7; ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPoisson[i]) return false;
  }
  return true;
}

// Zeroes the channel's stat errors in bins where the combined relative error is below the
// threshold. The decision is made per bin for all samples together, not for each sample alone.
void prune_stat_errors(ws::Channel& ch, const channel::ChannelXml& cx) {
  const double threshold = cx.stat_error_config && cx.stat_error_config->rel_error_threshold
                               ? *cx.stat_error_config->rel_error_threshold
                               : kDefaultPruneThreshold;
  // A threshold of zero, below zero or NaN turns pruning off.
  if (!(threshold > 0.0)) return;
  const std::string name = "staterror_" + ch.name;
  if (!has_stat_error(ch, name)) return;
  const StatAccum acc = accumulate_stat_errors(ch, name);
  std::vector<bool> pruned(acc.nominal.size(), false);
  for (std::size_t i = 0; i < pruned.size(); ++i) {
    // Nominals of 60 and 40 with errors 2.4 and 1.8 give sqrt(5.76 + 3.24) / 100 = 0.03, which is
    // below the default 0.05. Bins without a positive nominal get 0 and are therefore not pruned.
    const double rel = acc.nominal[i] > 0.0 ? std::sqrt(acc.squares[i]) / acc.nominal[i] : 0.0;
    pruned[i] = std::isfinite(rel) && rel > 0.0 && rel < threshold;
  }
  for (auto& s : ch.samples) {
    for (auto& m : s.modifiers) {
      auto* se = std::get_if<ws::StatError>(&m);
      if (!se || se->name != name) continue;
      const std::size_t k = std::min(pruned.size(), se->data.size());
      for (std::size_t i = 0; i < k; ++i) {
        // The entry is set to zero and not removed, so the vector keeps its length and the bin
        // indices stay aligned.
        if (pruned[i]) se->data[i] = 0.0;
      }
    }
  }
}

void poisson_stat_errors(Import& imp, const ws::Channel& ch, const channel::ChannelXml& cx) {
  // A channel without a stat-error configuration counts as Poisson.
  const std::string type = cx.stat_error_config ? cx.stat_error_config->constraint_type : "Poisson";
  if (!is_poisson(type)) return;
  const std::string name = "staterror_" + ch.name;
  if (!has_stat_error(ch, name)) return;
  const StatAccum acc = accumulate_stat_errors(ch, name);
  for (std::size_t i = 0; i < acc.nominal.size(); ++i) {
    // Pruned bins have a zero sum of squares and are skipped here, so they get no constraint.
    if (!(acc.nominal[i] > 0.0) || !(acc.squares[i] > 0.0)) continue;
    // A nominal of 100 with squares summing to 100 gives 10 / 100 = 0.1.
    const double rel = std::sqrt(acc.squares[i]) / acc.nominal[i];
    if (std::isfinite(rel) && rel > 0.0) imp.poisson_stat_errors[name + "[" + std::to_string(i) + "]"] = rel;
  }
}

// Records the sample's norm factors in the import and fails if a name reappears with another value
// or range. One parameter can have only one start value and one pair of bounds, so a conflict
// cannot be expressed in the result.
tl_core::Status check_norm_factors(Import& imp, const channel::SampleXml& sx) {
  using tl_support::fmt_float;
  for (const auto& mx : sx.modifiers) {
    const auto* nf = std::get_if<channel::NormFactorXml>(&mx);
    if (!nf) continue;
    const NormFactorSetting now{nf->val, nf->low, nf->high};
    // try_emplace leaves an existing entry alone, so each later setting is compared with the first
    // one seen.
    const auto [it, fresh] = imp.norm_factors.try_emplace(nf->name, now);
    if (fresh) continue;
    const NormFactorSetting& was = it->second;
    if (std::fabs(was.val - now.val) > kNormFactorTolerance || std::fabs(was.low - now.low) > kNormFactorTolerance ||
        std::fabs(was.high - now.high) > kNormFactorTolerance) {
      return tl_core::validation_error(
          "NormFactor '" + nf->name + "' has inconsistent settings across channels/samples (existing val/lo/hi = " +
          fmt_float(was.val) + "/" + fmt_float(was.low) + "/" + fmt_float(was.high) + "; new = " + fmt_float(now.val) +
          "/" + fmt_float(now.low) + "/" + fmt_float(now.high) + ")");
    }
  }
  return {};
}

Result<std::pair<ws::Channel, ws::Observation>> build_channel(Import& imp, const channel::ChannelXml& cx) {
  // The data histogram is read before any sample, so a missing one is the first error reported for
  // the channel.
  const Histogram data =
      TL_TRY(resolve_and_read_histogram(cx.data.histo_name, or_else(cx.data.histo_path, cx.histo_path),
                                        or_else(cx.data.input_file, cx.input_file), imp.basedir, imp.cache));
  ws::Channel ch;
  ch.name = cx.name;
  for (const auto& sx : cx.samples) {
    // Two levels of defaults: the sample's own path or file wins over the channel's, and a
    // modifier's own wins over both.
    const Source defaults{or_else(sx.histo_path, cx.histo_path), or_else(sx.input_file, cx.input_file)};
    const Histogram nominal = TL_TRY(
        resolve_and_read_histogram(sx.histo_name, defaults.histo_path, defaults.input_file, imp.basedir, imp.cache));
    ws::Sample sample;
    sample.name = sx.name;
    sample.data = nominal.bin_content;
    TL_TRY_VOID(check_norm_factors(imp, sx));
    // The Lumi modifier is added when any measurement has a luminosity error, because the channels
    // are shared by all measurements.
    if (sx.normalize_by_theory && imp.any_lumi_rel_err) sample.modifiers.emplace_back(ws::Lumi{"Lumi", std::nullopt});
    for (const auto& mx : sx.modifiers) {
      ws::Modifier m = TL_TRY(translate_modifier(imp, mx, sample, defaults, cx.name));
      if (auto* se = std::get_if<ws::StatError>(&m);
          se && !std::get<channel::StatErrorXml>(mx).histo_name.has_value()) {
        // Only a StatError that names no histogram is filled here, as it needs squared weights
        // that sample.data does not hold.
        se->data = stat_error_from_nominal(nominal);
      }
      sample.modifiers.push_back(std::move(m));
    }
    ch.samples.push_back(std::move(sample));
  }
  // Pruning must come first: the Poisson errors are computed from what it leaves.
  prune_stat_errors(ch, cx);
  poisson_stat_errors(imp, ch, cx);
  ws::Observation obs{cx.name, data.bin_content};
  return std::pair{std::move(ch), std::move(obs)};
}

// Returns the first match or null. The pointer is invalid once the vector grows, so callers fetch
// a new one after adding a parameter.
ws::ParameterConfig* find_param(std::vector<ws::ParameterConfig>& params, const std::string& name) {
  for (auto& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Layers several sources onto one parameter list, so the order of the blocks decides which value
// wins: explicit settings first, then luminosity, norm factors, Poisson stat errors and finally
// the measurement's own constraint terms.
ws::Measurement build_measurement(const Import& imp, const combination::MeasurementXml& mx) {
  ws::Measurement out;
  out.name = mx.name;
  out.config.poi = mx.poi;
  auto& params = out.config.parameters;
  for (const auto& s : mx.param_settings) {
    for (const auto& name : s.names) {
      ws::ParameterConfig p;
      p.name = name;
      // A setting without a value leaves inits empty, so later steps can tell that no start value
      // was given.
      if (s.val) p.inits = {*s.val};
      p.fixed = s.is_const;
      params.push_back(std::move(p));
    }
  }
  if (mx.lumi_rel_err > 0.0) {
    if (ws::ParameterConfig* lumi = find_param(params, "Lumi")) {
      // Only empty fields are filled, so a start value from an explicit Lumi setting survives. The
      // auxiliary measurement is centred on 1 with the relative error as its width.
      if (lumi->auxdata.empty()) lumi->auxdata = {1.0};
      if (lumi->sigmas.empty()) lumi->sigmas = {mx.lumi_rel_err};
      if (lumi->inits.empty()) lumi->inits = {1.0};
    } else {
      ws::ParameterConfig p;
      p.name = "Lumi";
      p.inits = {1.0};
      p.auxdata = {1.0};
      p.sigmas = {mx.lumi_rel_err};
      params.push_back(std::move(p));
    }
  }
  for (const auto& [name, nf] : imp.norm_factors) {
    ws::ParameterConfig* p = find_param(params, name);
    if (!p) {
      params.emplace_back();
      p = &params.back();
      p->name = name;
    }
    // Replaces any start value from an explicit setting of the same name, while the fixed flag is
    // kept.
    p->inits = {nf.val};
    p->bounds = {{nf.low, nf.high}};
  }
  for (const auto& [name, rel] : imp.poisson_stat_errors) {
    ws::ParameterConfig* p = find_param(params, name);
    if (p && p->constraint) continue;
    if (!p) {
      params.emplace_back();
      p = &params.back();
      p->name = name;
    }
    p->constraint = ws::ConstraintSpec{"Gamma", rel};
  }
  // Runs last and overwrites, so a term naming staterror_SR[0] replaces the Gamma constraint set
  // above. If several terms name the same parameter, the last one holds.
  for (const auto& term : mx.constraint_terms) {
    const std::string type = trim(term.type);
    for (const auto& raw : term.names) {
      std::string name;
      for (char c : raw) {
        // White space is removed everywhere in the name, not just at the ends; a name left empty
        // is skipped.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') name += c;
      }
      if (name.empty()) continue;
      ws::ParameterConfig* p = find_param(params, name);
      if (!p) {
        params.emplace_back();
        p = &params.back();
        p->name = name;
      }
      p->constraint = ws::ConstraintSpec{type, term.rel_uncertainty};
    }
  }
  return out;
}

// Orders every list by name; stable sorting keeps entries with equal names in their original
// order. Samples within a channel are left in document order.
void sort_workspace(ws::Workspace& w) {
  auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::stable_sort(w.channels.begin(), w.channels.end(), by_name);
  std::stable_sort(w.observations.begin(), w.observations.end(), by_name);
  std::stable_sort(w.measurements.begin(), w.measurements.end(), by_name);
  for (auto& m : w.measurements) std::stable_sort(m.config.parameters.begin(), m.config.parameters.end(), by_name);
  for (auto& ch : w.channels) {
    for (auto& s : ch.samples) {
      std::stable_sort(s.modifiers.begin(), s.modifiers.end(), [](const ws::Modifier& a, const ws::Modifier& b) {
        auto key = [](const ws::Modifier& m) {
          if (std::holds_alternative<ws::Unknown>(m))
            return std::pair<std::string_view, std::string_view>{"zzz_unknown", ""};
          // Modifiers are ordered by type name first and then by their own name.
          return std::pair{ws::modifier_type_name(m), ws::modifier_name(m)};
        };
        return key(a) < key(b);
      });
    }
  }
}

// Parses the combination into comb and then its channel files in the listed order, stopping at the
// first error. An input that is an absolute path replaces basedir, as the path operator / defines.
Result<std::vector<channel::ChannelXml>> read_documents(const std::string& combination_path, const fs::path& basedir,
                                                        combination::CombinationXml& comb) {
  comb = TL_TRY(combination::parse_combination(combination_path));
  std::vector<channel::ChannelXml> channels;
  channels.reserve(comb.inputs.size());
  for (const auto& input : comb.inputs) channels.push_back(TL_TRY(channel::parse_channel((basedir / input).string())));
  return channels;
}

}  // namespace

tl_core::Result<const HistogramFile*> RootFileCache::get(const fs::path& path) {
  if (const auto it = files_.find(path); it != files_.end()) return it->second.get();
  auto file = opener_.open(path);
  if (!file) return std::unexpected(std::move(file).error());
  // Taken before the move, which empties the handle. The cache owns the file, so the pointer must
  // not be used after the cache is gone.
  const HistogramFile* raw = file->get();
  // Keyed by the path as written, so two spellings of one file are opened separately. Failed opens
  // are not stored and would be tried again.
  files_.emplace(path, std::move(*file));
  return raw;
}

// An explicit directory wins; otherwise the combination file's own directory is used. For a bare
// file name that is the empty path, which leaves later joins relative to the working directory. An
// empty path or a bare root gives the current directory.
fs::path base_directory(const std::string& combination_path, const std::optional<fs::path>& basedir) {
  if (basedir) return *basedir;
  const fs::path p(combination_path);
  if (p.empty() || (p.has_root_path() && !p.has_relative_path())) return ".";
  return p.parent_path();
}

// Tries the path as written, then the bare file name directly under basedir. With basedir /work,
// data/h.root is looked up as /work/data/h.root and then as /work/h.root.
fs::path resolve_input_file_path(const fs::path& basedir, std::string_view input_file) {
  const fs::path value(input_file);
  const fs::path name = value.filename();
  const bool absolute = !input_file.empty() && input_file.front() == '/';
  const fs::path written = absolute ? value : basedir / value;
  if (path_exists(written)) return written;
  if (is_normal_name(name) && path_exists(basedir / name)) {
    if (absolute) {
      tl_support::log::warn("tl_translate::histfactory",
                            "InputFile " + value.string() + " not found; using " + (basedir / name).string());
    }
    return basedir / name;
  }
  // When neither exists, the path as written is returned, so the later open error names what the
  // document asked for.
  return written;
}

Result<Histogram> resolve_and_read_histogram(std::string_view histo_name, const std::optional<std::string>& histo_path,
                                             const std::optional<std::string>& input_file, const fs::path& basedir,
                                             RootFileCache& cache) {
  if (!input_file) {
    return tl_core::fail(Error::xml("no InputFile specified for histogram '" + std::string(histo_name) + "'"));
  }
  const fs::path file_path = resolve_input_file_path(basedir, *input_file);
  auto file = cache.get(file_path);
  if (!file) return tl_core::fail(Error::root_file("opening " + file_path.string() + ": " + file.error().message()));
  const std::string key =
      histo_path && !histo_path->empty() ? *histo_path + "/" + std::string(histo_name) : std::string(histo_name);
  auto h = (*file)->get_histogram(key);
  if (!h) {
    return tl_core::fail(
        Error::root_file("reading histogram '" + key + "' from " + file_path.string() + ": " + h.error().message()));
  }
  return std::move(*h);
}

Result<std::map<std::string, std::vector<double>>> bin_edges_by_channel_from_xml_with_basedir(
    const std::string& combination_path, const std::optional<fs::path>& basedir, const HistogramFileOpener& files) {
  const fs::path base = base_directory(combination_path, basedir);
  combination::CombinationXml comb;
  const auto channels = TL_TRY(read_documents(combination_path, base, comb));
  RootFileCache cache(files);
  std::map<std::string, std::vector<double>> out;
  for (const auto& cx : channels) {
    const auto& input_file = or_else(cx.data.input_file, cx.input_file);
    // Checked here as well as in resolve_and_read_histogram so that the message can name the
    // channel.
    if (!input_file) {
      return tl_core::fail(Error::xml("no InputFile specified for channel '" + cx.name + "' data histogram"));
    }
    const Histogram h = TL_TRY(resolve_and_read_histogram(
        cx.data.histo_name, or_else(cx.data.histo_path, cx.histo_path), input_file, base, cache));
    // A later channel with the same name replaces the earlier edges.
    out[cx.name] = h.bin_edges;
  }
  return out;
}

Result<ws::Workspace> from_xml_with_basedir(const std::string& combination_path, const std::optional<fs::path>& basedir,
                                            const HistogramFileOpener& files) {
  Import imp{base_directory(combination_path, basedir), RootFileCache(files), {}, {}, false};
  combination::CombinationXml comb;
  const auto channels = TL_TRY(read_documents(combination_path, imp.basedir, comb));
  // Looks at all measurements before the first channel is built, as the Lumi decision depends on
  // it.
  for (const auto& m : comb.measurements) imp.any_lumi_rel_err = imp.any_lumi_rel_err || m.lumi_rel_err > 0.0;

  ws::Workspace out;
  for (const auto& cx : channels) {
    auto [ch, obs] = TL_TRY(build_channel(imp, cx));
    out.channels.push_back(std::move(ch));
    out.observations.push_back(std::move(obs));
  }
  // Must follow the channel loop, which fills the norm factors and stat errors that every
  // measurement receives.
  for (const auto& m : comb.measurements) out.measurements.push_back(build_measurement(imp, m));
  out.version = "1.0.0";
  sort_workspace(out);
  return out;
}

}  // namespace tl_translate::histfactory::builder
