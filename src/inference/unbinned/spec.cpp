// Compiling unbinned model documents: parameters, channel data, inline densities, yields.
#include "inference/unbinned/spec.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "inference/unbinned/event_parquet.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/pdf/argus.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "inference/unbinned/pdf/histogram.hpp"
#include "inference/unbinned/pdf/kde.hpp"
#include "inference/unbinned/pdf/product.hpp"
#include "inference/unbinned/pdf/spline.hpp"
#include "inference/unbinned/pdf/voigtian.hpp"
#include "inference/unbinned/spec_compile.hpp"
#include "root/file.hpp"

namespace tl_unbinned::spec {

namespace detail {

// A relative data path is taken from the folder of the model document, not from the working
// directory. An absolute `file` ignores `base`, and an empty `base` leaves `file` as written. With
// base "fits", "run.root" becomes "fits/run.root"; with base "/" it becomes "/run.root", since no
// second slash is added.
std::string join_path(const std::string& base, const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  if (base.empty()) return file;
  if (base.back() == '/') return base + file;
  return base + "/" + file;
}

// Decides the data format from the last path component, so a dot in a folder name has no effect.
// "runs/a.pq" is Parquet, "runs.pq/a" is not, and ".parquet" is not either because its only dot
// comes first. The comparison is case-sensitive, so "a.PARQUET" is not matched.
bool is_parquet_name(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string last = slash == std::string::npos ? file : file.substr(slash + 1);
  if (last == "..") return false;
  // Taking the last dot means that only the final extension counts: "a.parquet.root" yields
  // "root".
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = last.substr(dot + 1);
  return ext == "parquet" || ext == "pq";
}

}  // namespace detail

namespace {

using detail::BuiltPdf;
using detail::err;
using detail::ProcessCtx;
using detail::wrap;
using detail::wrap_load;
using model::Parameter;
using model::Process;
using model::UnbinnedChannel;
using model::YieldExpr;
using tl_unbinned::detail::format;
using PdfPtr = std::shared_ptr<const pdf::UnbinnedPdf>;

// The root folder has its own case because cutting at slash 0 would leave an empty string, which
// join_path reads as "no base". "/m.yaml" gives "/", "cfg/m.yaml" gives "cfg", and "m.yaml" gives
// "".
std::string base_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The fixed parameter count of a parametric kind and its roles; 0 for the others.
struct Arity {
  std::size_t n;
  // The role names in positional order, used only in the length message. The params list of a
  // document must follow this order, since parameters are matched by position and not by role.
  const char* roles;
};
// Chebyshev falls to the default although it takes parameters: its count is free, so the callers
// check only that the list is not empty.
Arity arity(PdfKind k) {
  switch (k) {
    case PdfKind::Gaussian:
      return {2, "mu,sigma"};
    case PdfKind::CrystalBall:
      return {4, "mu,sigma,alpha,n"};
    case PdfKind::DoubleCrystalBall:
      return {6, "mu,sigma,alpha_l,n_l,alpha_r,n_r"};
    case PdfKind::Exponential:
      return {1, "lambda"};
    case PdfKind::Argus:
      return {2, "c,p"};
    case PdfKind::Voigtian:
      return {3, "mu,sigma,gamma"};
    default:
      return {0, ""};
  }
}

// These densities get only the observable name here; their parameters are passed on separately as
// indices by shape_indices. The default branch builds a Chebyshev density whose order is the
// number of parameters, so callers must pass only the six fixed-count kinds or Chebyshev. Any
// other kind would silently become a Chebyshev.
PdfPtr parametric_pdf(const PdfSpec& s) {
  switch (s.kind) {
    case PdfKind::Gaussian:
      return std::make_shared<const pdf::gaussian::GaussianPdf>(s.observable);
    case PdfKind::CrystalBall:
      return std::make_shared<const pdf::crystal_ball::CrystalBallPdf>(s.observable);
    case PdfKind::DoubleCrystalBall:
      return std::make_shared<const pdf::crystal_ball::DoubleCrystalBallPdf>(s.observable);
    case PdfKind::Exponential:
      return std::make_shared<const pdf::exponential::ExponentialPdf>(s.observable);
    case PdfKind::Argus:
      return std::make_shared<const pdf::argus::ArgusPdf>(s.observable);
    case PdfKind::Voigtian:
      return std::make_shared<const pdf::voigtian::VoigtianPdf>(s.observable);
    default:
      return std::make_shared<const pdf::chebyshev::ChebyshevPdf>(s.observable, s.params.size());
  }
}

// The strict-positivity requirement on one Crystal Ball parameter.
std::optional<SpecError> positivity(const ProcessCtx& c, const PdfSpec& s, std::size_t pos, double t, const char* req) {
  // The unchecked access relies on the caller having verified the length of `params` first, as
  // build_inline does before it calls crystal_ball_checks.
  const std::string& name = s.params[pos];
  auto it = c.index.find(name);
  if (it == c.index.end()) {
    return err(format("process '{}' references unknown parameter '{}' (channel '{}')", c.process, name, c.channel));
  }
  const Parameter& par = c.params[it->second];
  // The negated comparison is strict, so an init equal to the threshold is refused: n with
  // init=1.0 fails against t=1.0, while 1.01 passes.
  if (!std::isfinite(par.init) || !(par.init > t)) {
    return err(format("process '{}' parameter '{}' init={} violates {} (channel '{}')", c.process, name, par.init, req,
                      c.channel));
  }
  const auto [lo, hi] = par.bounds;
  // The start value alone is not enough, because a fit may move the parameter anywhere within its
  // bounds. The lower bound must therefore lie strictly above the threshold as well. For n with
  // t=1.0, bounds (1.0, 10.0) are refused and (1.01, 10.0) accepted. The upper bound only has to
  // be finite.
  if (!std::isfinite(lo) || !(lo > t) || !std::isfinite(hi)) {
    return err(format("process '{}' parameter '{}' bounds {} violate {} (channel '{}')", c.process, name,
                      model::bounds_debug(par.bounds), req, c.channel));
  }
  return std::nullopt;
}

// Runs the positivity check for the tail parameters of the two Crystal Ball kinds and returns the
// first violation. For the other kinds the requirement list stays empty, so build_inline can call
// this for each fixed-count kind without a test of its own.
std::optional<SpecError> crystal_ball_checks(const ProcessCtx& c, const PdfSpec& s) {
  struct Req {
    std::size_t pos;
    double t;
    const char* text;
  };
  // The positions index the parameter list in the order that arity() spells out: for the single
  // form, 2 is alpha and 3 is n. A change to one of the two tables has to be made in the other.
  static constexpr Req kSingle[] = {{2, 0.0, "CrystalBall requires alpha > 0 (strictly)"},
                                    {3, 1.0, "CrystalBall requires n > 1 (strictly, e.g. lower bound 1.01)"}};
  static constexpr Req kDouble[] = {{2, 0.0, "DoubleCrystalBall requires alpha_l > 0 (strictly)"},
                                    {3, 1.0, "DoubleCrystalBall requires n_l > 1 (strictly, e.g. lower bound 1.01)"},
                                    {4, 0.0, "DoubleCrystalBall requires alpha_r > 0 (strictly)"},
                                    {5, 1.0, "DoubleCrystalBall requires n_r > 1 (strictly, e.g. lower bound 1.01)"}};
  std::span<const Req> reqs;
  if (s.kind == PdfKind::CrystalBall) reqs = kSingle;
  if (s.kind == PdfKind::DoubleCrystalBall) reqs = kDouble;
  for (const auto& r : reqs) {
    if (auto e = positivity(c, s, r.pos, r.t, r.text)) return e;
  }
  return std::nullopt;
}

// Builds a density with fixed contents and no shape parameters. A missing pseudo count is passed
// as 0.0, and a refusal by the factory is forwarded with its own text, without the process name.
SpecResult<PdfPtr> histogram_pdf(const PdfSpec& s) {
  auto h = pdf::histogram::HistogramPdf::from_edges_and_contents(s.observable, s.bin_edges, s.bin_content,
                                                                 s.pseudo_count.value_or(0.0));
  if (!h) return std::unexpected(err(h.error().display()));
  return std::make_shared<const pdf::histogram::HistogramPdf>(std::move(*h));
}

// `where` is "" for a process and " product component {i}" for a component.
SpecResult<PdfPtr> kde_pdf(const ProcessCtx& c, const PdfSpec& s, const std::string& where) {
  // The observable is looked up here, ahead of the general check in shape_indices, because the
  // factory needs its bounds as an argument.
  auto it = c.observables.find(s.observable);
  if (it == c.observables.end()) {
    return std::unexpected(err(format("process '{}'{} references unknown observable '{}' (channel '{}')", c.process,
                                      where, s.observable, c.channel)));
  }
  auto k = pdf::kde::KdePdf::from_samples(s.observable, it->second.bounds, s.centers, s.weights, s.bandwidth);
  if (!k) return std::unexpected(err(k.error().display()));
  return std::make_shared<const pdf::kde::KdePdf>(std::move(*k));
}

// A spline is accepted only if its first and last knots coincide with the bounds of the
// observable, so the density covers exactly the fit range. With bounds (0, 10) and knots running
// from 0 to 9.5, the upper difference is 0.5 and the spline is refused.
SpecResult<PdfPtr> spline_pdf(const ProcessCtx& c, const PdfSpec& s, const std::string& where) {
  auto it = c.observables.find(s.observable);
  if (it == c.observables.end()) {
    return std::unexpected(err(format("process '{}'{} references unknown observable '{}' (channel '{}')", c.process,
                                      where, s.observable, c.channel)));
  }
  const auto [low, high] = it->second.bounds;
  // An empty knot list compares NaN and is left to the constructor.
  const double first = s.knots_x.empty() ? std::nan("") : s.knots_x.front();
  const double last = s.knots_x.empty() ? std::nan("") : s.knots_x.back();
  // The tolerance is absolute, not relative to the size of the bounds. It absorbs tiny rounding
  // differences between two spellings of the same number.
  if (std::abs(first - low) > 1e-12 || std::abs(last - high) > 1e-12) {
    return std::unexpected(
        err(format("process '{}'{} spline support [{}, {}] must match observable '{}' bounds {} "
                   "(channel '{}')",
                   c.process, where, first, last, s.observable, model::bounds_debug(it->second.bounds), c.channel)));
  }
  auto p = pdf::spline::SplinePdf::from_knots(s.observable, s.knots_x, s.knots_y);
  if (!p) return std::unexpected(err(p.error().display()));
  return std::make_shared<const pdf::spline::SplinePdf>(std::move(*p));
}

// Builds each component in document order, then joins them into one density. The parts and their
// parameter names are appended in the same loop, so both follow the component order: a gaussian
// with (m, s) followed by an exponential with (l) gives the names m, s, l. Components have to be
// inline densities over different observables.
SpecResult<BuiltPdf> product_pdf(const ProcessCtx& c, const PdfSpec& s) {
  if (s.components.empty()) {
    return std::unexpected(
        err(format("process '{}' product requires a non-empty components list (channel '{}')", c.process, c.channel)));
  }
  BuiltPdf out;
  std::vector<PdfPtr> parts;
  std::unordered_set<std::string> claimed;
  for (std::size_t i = 0; i < s.components.size(); ++i) {
    const PdfSpec& k = s.components[i];
    // The leading space lets the text follow directly after the quoted process name in the
    // messages of kde_pdf and spline_pdf.
    const std::string where = format(" product component {}", i);
    PdfPtr part;
    std::vector<std::string> names;
    // Looked up before the switch for each kind, but read only by the fixed-count cases; for the
    // others it is {0, ""}.
    const Arity a = arity(k.kind);
    switch (k.kind) {
      case PdfKind::Gaussian:
      case PdfKind::CrystalBall:
      case PdfKind::DoubleCrystalBall:
      case PdfKind::Exponential:
      case PdfKind::Argus:
      case PdfKind::Voigtian:
        if (k.params.size() != a.n) {
          return std::unexpected(
              err(format("process '{}' product component {} {} params must have length {} ({}), "
                         "got {} (channel '{}')",
                         c.process, i, pdf_type_name(k.kind), a.n, a.roles, k.params.size(), c.channel)));
        }
        part = parametric_pdf(k);
        names = k.params;
        break;
      case PdfKind::Chebyshev:
        if (k.params.empty()) {
          return std::unexpected(
              err(format("process '{}' product component {} chebyshev params must be non-empty "
                         "(c_1..c_order), got 0 (channel '{}')",
                         c.process, i, c.channel)));
        }
        part = parametric_pdf(k);
        names = k.params;
        break;
      // Histogram, kde and spline components leave `names` empty, so they add a part but no shape
      // parameters.
      case PdfKind::Histogram: {
        auto h = histogram_pdf(k);
        if (!h) return std::unexpected(h.error());
        part = std::move(*h);
        break;
      }
      case PdfKind::Kde:
      case PdfKind::Spline: {
        auto r = k.kind == PdfKind::Kde ? kde_pdf(c, k, where) : spline_pdf(c, k, where);
        if (!r) return std::unexpected(r.error());
        part = std::move(*r);
        break;
      }
      case PdfKind::Product:
        return std::unexpected(
            err(format("process '{}' product component {}: nested product is not supported "
                       "(channel '{}')",
                       c.process, i, c.channel)));
      default:
        return std::unexpected(
            err(format("process '{}' product component {}: unsupported pdf {}. Product components "
                       "must be inline PDFs (no *_from_tree and no neural PDFs) (channel '{}')",
                       c.process, i, pdf_debug(k), c.channel)));
    }
    // Kde and spline components have already passed this lookup for their bounds; for the
    // parametric and histogram kinds this is the first check of the observable.
    if (!c.observables.contains(k.observable)) {
      return std::unexpected(
          err(format("process '{}' product component {} references unknown observable '{}' "
                     "(channel '{}')",
                     c.process, i, k.observable, c.channel)));
    }
    // insert reports false when the name is already present, which catches two components over the
    // same observable. Two components over "mass" are refused, "mass" and "time" are accepted.
    if (!claimed.insert(k.observable).second) {
      return std::unexpected(
          err(format("process '{}' product requires disjoint observables, but '{}' is used more "
                     "than once (channel '{}')",
                     c.process, k.observable, c.channel)));
    }
    // A product record has no observable field of its own, so the first component stands for the
    // whole product. shape_indices and its messages then use that name.
    if (i == 0) out.observable = k.observable;
    parts.push_back(std::move(part));
    out.shape_names.insert(out.shape_names.end(), names.begin(), names.end());
  }
  auto p = pdf::product::ProductPdf::make(std::move(parts));
  if (!p) return std::unexpected(err(p.error().display()));
  out.pdf = std::make_shared<const pdf::product::ProductPdf>(std::move(*p));
  return out;
}

// The build step of the densities written in the document (and the refusal of the neural kinds).
SpecResult<BuiltPdf> build_inline(const ProcessCtx& c, const PdfSpec& s) {
  // A result starts with the observable of the record and no shape names. The parametric branches
  // add their names, while the product and template branches return a result built elsewhere and
  // do not use this one.
  BuiltPdf out;
  out.observable = s.observable;
  switch (s.kind) {
    case PdfKind::Gaussian:
    case PdfKind::CrystalBall:
    case PdfKind::DoubleCrystalBall:
    case PdfKind::Exponential:
    case PdfKind::Argus:
    case PdfKind::Voigtian: {
      const Arity a = arity(s.kind);
      // The length has to be settled before crystal_ball_checks runs, because that check indexes
      // the list by fixed positions up to 5.
      if (s.params.size() != a.n) {
        return std::unexpected(err(format("process '{}' {} params must have length {} ({}), got {}", c.process,
                                          pdf_type_name(s.kind), a.n, a.roles, s.params.size())));
      }
      if (auto e = crystal_ball_checks(c, s)) return std::unexpected(*e);
      out.pdf = parametric_pdf(s);
      out.shape_names = s.params;
      return out;
    }
    case PdfKind::Chebyshev:
      if (s.params.empty()) {
        return std::unexpected(
            err(format("process '{}' chebyshev params must be non-empty (c_1..c_order), got 0", c.process)));
      }
      out.pdf = parametric_pdf(s);
      out.shape_names = s.params;
      return out;
    case PdfKind::Histogram: {
      auto h = histogram_pdf(s);
      if (!h) return std::unexpected(h.error());
      out.pdf = std::move(*h);
      return out;
    }
    case PdfKind::Kde:
    case PdfKind::Spline: {
      auto r = s.kind == PdfKind::Kde ? kde_pdf(c, s, "") : spline_pdf(c, s, "");
      if (!r) return std::unexpected(r.error());
      out.pdf = std::move(*r);
      return out;
    }
    case PdfKind::Product:
      return product_pdf(c, s);
    // The densities filled from a tree go to the template builder. Its result may carry extra
    // yield modifiers, which compile_model hands on to build_yield.
    case PdfKind::HistogramFromTree:
    case PdfKind::KdeFromTree:
      return detail::build_template(c, s);
    // The neural kinds leave the switch to reach the shared refusal below it. There is no default
    // label, so a compiler that warns about unhandled enumerators can point out a new kind.
    case PdfKind::Flow:
    case PdfKind::ConditionalFlow:
    case PdfKind::DcrSurrogate:
      break;
  }
  return std::unexpected(
      err(format("process '{}': flow/conditional_flow/dcr_surrogate PDFs require the 'neural' "
                 "feature (not available in this build)",
                 c.process)));
}

// The closing step: the process observable and the shape-parameter indices.
SpecResult<std::vector<std::size_t>> shape_indices(const ProcessCtx& c, const BuiltPdf& b) {
  // This check covers the kinds whose build step never looks the observable up, such as a plain
  // gaussian or histogram.
  if (!c.observables.contains(b.observable)) {
    return std::unexpected(err(
        format("process '{}' references unknown observable '{}' (channel '{}')", c.process, b.observable, c.channel)));
  }
  // The indices keep the order of the shape names, which is the positional order the density
  // expects. The same parameter may appear more than once, and processes may share one. If the
  // index holds m=0, s=1, l=2, the names (l, m) become (2, 0).
  std::vector<std::size_t> out;
  out.reserve(b.shape_names.size());
  for (const auto& name : b.shape_names) {
    auto it = c.index.find(name);
    if (it == c.index.end())
      return std::unexpected(err(format("process '{}' references unknown shape parameter '{}'", c.process, name)));
    out.push_back(it->second);
  }
  return out;
}

// Turns the yield record into an expression over parameter indices. The base is chosen first, then
// the modifiers of the document and those in `extra` are wrapped around it in that order. An
// unknown name ends the build with a message that states its role.
SpecResult<YieldExpr> build_yield(const ProcessCtx& c, const YieldSpec& y, std::vector<model::RateModifier> extra) {
  auto lookup = [&](const std::string& name, const char* what) -> SpecResult<std::size_t> {
    auto it = c.index.find(name);
    if (it == c.index.end())
      return std::unexpected(err(format("process '{}' references unknown {} '{}'", c.process, what, name)));
    return it->second;
  };
  // The fixed form serves as the starting value and is replaced for the other two kinds. For a
  // parameter yield, y.value plays no part.
  YieldExpr base = YieldExpr::fixed(y.value);
  if (y.kind == YieldSpec::Kind::Parameter) {
    auto i = lookup(y.name, "yield parameter");
    if (!i) return std::unexpected(i.error());
    base = YieldExpr::parameter(*i);
  } else if (y.kind == YieldSpec::Kind::Scaled) {
    auto i = lookup(y.name, "scale parameter");
    if (!i) return std::unexpected(i.error());
    // The record shares its members between kinds: here `value` is the base yield and `name` the
    // scale parameter. A base_yield of 50 with scale "k" gives scaled(50, index of k).
    base = YieldExpr::scaled(y.value, *i);
  }
  std::vector<model::RateModifier> mods;
  for (const auto& m : y.modifiers) {
    auto i = lookup(m.param, m.weight_sys ? "WeightSys nuisance parameter" : "NormSys nuisance parameter");
    if (!i) return std::unexpected(i.error());
    model::RateModifier r;
    r.kind = m.weight_sys ? model::RateModifierKind::WeightSys : model::RateModifierKind::NormSys;
    r.alpha_index = *i;
    r.lo = m.lo;
    r.hi = m.hi;
    // Only a weight modifier can select Code4p, and only through these two spellings. In all other
    // cases interp_code keeps the default that RateModifier gives it.
    if (m.weight_sys && m.interp_code && (*m.interp_code == "code4p" || *m.interp_code == "Code4p")) {
      r.interp_code = model::HistoSysInterpCode::Code4p;
    }
    mods.push_back(r);
  }
  // A template's yield modifiers follow the document's own.
  mods.insert(mods.end(), extra.begin(), extra.end());
  // Without modifiers the bare base is returned, so a plain yield carries no empty wrapper.
  if (mods.empty()) return base;
  return YieldExpr::modified(std::move(base), std::move(mods));
}

// Compiles in dependency order: parameters first, giving the name-to-index map, then the parameter
// of interest, then each channel with its events, observables and processes. Later steps refer to
// parameters by index only, so the order of `params` must not change once the map is filled. The
// first failure ends the whole compilation and no partial model is returned.
SpecResult<model::UnbinnedModel> compile_model(const UnbinnedSpecV0& spec, const std::string& path) {
  if (spec.model.parameters.empty()) return std::unexpected(err("unbinned spec: model.parameters must be non-empty"));
  if (spec.channels.empty()) return std::unexpected(err("unbinned spec: channels must be non-empty"));
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Parameter> params;
  for (const auto& p : spec.model.parameters) {
    // The index stored is the size before the push below, so it equals the position the parameter
    // is about to take: the first name gets 0, the second 1. emplace leaves an existing entry
    // alone and reports false, which is how a duplicate is found.
    if (!index.emplace(p.name, params.size()).second) {
      return std::unexpected(err(format("duplicate parameter name: '{}'", p.name)));
    }
    Parameter q;
    q.name = p.name;
    q.init = p.init;
    q.bounds = p.bounds;
    if (p.constraint) q.constraint = model::GaussianConstraint{p.constraint->mean, p.constraint->sigma};
    params.push_back(std::move(q));
  }
  // Stays empty when the document names no parameter of interest; the model is then built without
  // one. A name that is given but unknown is an error.
  std::optional<std::size_t> poi;
  if (spec.model.poi) {
    auto it = index.find(*spec.model.poi);
    if (it == index.end()) return std::unexpected(err(format("unknown POI parameter name: '{}'", *spec.model.poi)));
    poi = it->second;
  }
  const std::string base = base_dir(path);
  std::vector<UnbinnedChannel> channels;
  for (const auto& ch : spec.channels) {
    if (ch.processes.empty()) return std::unexpected(err(format("channel '{}' has no processes", ch.name)));
    if (ch.observables.empty()) return std::unexpected(err(format("channel '{}' has no observables", ch.name)));
    // On POSIX systems native() is already a std::string. The joined path is used to open the
    // file, while the format test below looks at the name as written.
    const std::string data_path = detail::join_path(base, ch.data.file.native());
    std::vector<event_store::ObservableSpec> specs;
    // Without an expression the observable reads the column of its own name: an entry "mass" with
    // no expr is loaded through the expression "mass".
    for (const auto& o : ch.observables) specs.push_back({o.name, o.expr.value_or(o.name), o.bounds});
    // A stated format wins over the file name, so "run.pq" with format root is opened as a ROOT
    // file. With no format given, any name without a Parquet extension is treated as ROOT.
    const bool parquet =
        ch.data.format ? *ch.data.format == DataFormat::Parquet : detail::is_parquet_name(ch.data.file.native());
    // Each branch below either fills this or returns an error, so it holds a value when it is
    // dereferenced for the channel.
    std::optional<event_store::EventStore> store;
    if (parquet) {
      // The Parquet readers called below take neither a selection nor a weight expression.
      // Refusing both here keeps a document from being fitted to other events than it asks for.
      if (ch.data.selection) {
        return std::unexpected(
            err(format("channel '{}': selection expressions are not supported for Parquet data "
                       "sources (apply selections before writing Parquet)",
                       ch.name)));
      }
      if (ch.data.weight) {
        return std::unexpected(err(format(
            "channel '{}': data.weight is not supported for Parquet data sources (write weights into the Parquet file "
            "instead)",
            ch.name)));
      }
      // With data.channel set, the reader is told which channel to load; otherwise the file is
      // read without a channel argument. The error text below makes the same distinction.
      auto r = ch.data.channel
                   ? event_parquet::read_event_parquet_channel(
                         data_path, std::span<const event_store::ObservableSpec>(specs), *ch.data.channel)
                   : event_parquet::read_event_parquet(data_path, std::span<const event_store::ObservableSpec>(specs));
      if (!r) {
        std::string ctx = ch.data.channel
                              ? format("failed to load channel '{}' data from Parquet {} (channel='{}')", ch.name,
                                       data_path, *ch.data.channel)
                              : format("failed to load channel '{}' data from Parquet {}", ch.name, data_path);
        return std::unexpected(wrap_load(std::move(ctx), r.error().display()));
      }
      store = std::move(*r);
    } else {
      // For ROOT data the tree plays the part of the locator, so a channel key is refused rather
      // than ignored.
      if (ch.data.channel) {
        return std::unexpected(
            err(format("channel '{}': data.channel is only supported for Parquet data sources", ch.name)));
      }
      if (!ch.data.tree) {
        return std::unexpected(wrap(format("channel '{}' uses ROOT format but has no tree name", ch.name),
                                    format("data.tree is required for ROOT files (file: {})", ch.data.file.native())));
      }
      auto file = tl_root::file::RootFile::open(data_path);
      if (!file)
        return std::unexpected(wrap_load(format("failed to open ROOT file {}", data_path), file.error().display()));
      // These views point into the strings of the spec, which outlives the load, so nothing is
      // copied. An absent key stays an empty optional, which differs from an empty string.
      std::optional<std::string_view> sel, w;
      if (ch.data.selection) sel = *ch.data.selection;
      if (ch.data.weight) w = *ch.data.weight;
      // The last argument asks for no extra weights, so only the store is taken from the result.
      auto r = event_store::EventStore::from_tree_with_extra_weights(*file, *ch.data.tree, specs, sel, w, {});
      if (!r) {
        return std::unexpected(
            wrap_load(format("failed to load channel '{}' data from {}", ch.name, data_path), r.error().display()));
      }
      store = std::move(r->store);
    }
    // A later observable of the same name replaces an earlier one.
    std::unordered_map<std::string, event_store::ObservableSpec> obs;
    // Rebuilt for each channel, so a process can refer only to observables declared by its own
    // channel.
    for (const auto& s : specs) obs[s.name] = s;
    UnbinnedChannel out;
    out.name = ch.name;
    out.include_in_fit = ch.include_in_fit;
    out.events = std::make_shared<const event_store::EventStore>(std::move(*store));
    for (const auto& p : ch.processes) {
      const ProcessCtx ctx{p.name, ch.name, index, params, obs, base};
      // The order of these three steps decides which error is reported first: the density, then
      // its observable and shape names, then the yield. Building the density also yields the extra
      // modifiers that build_yield needs.
      auto built = build_inline(ctx, p.pdf);
      if (!built) return std::unexpected(built.error());
      auto idx = shape_indices(ctx, *built);
      if (!idx) return std::unexpected(idx.error());
      auto y = build_yield(ctx, p.yield, std::move(built->extra_modifiers));
      if (!y) return std::unexpected(y.error());
      out.processes.push_back(Process{p.name, std::move(*idx), std::move(*y), std::move(built->pdf)});
    }
    channels.push_back(std::move(out));
  }
  // The parameters are moved away only here, after the last process context that uses them. Names
  // are no longer needed for lookup, as the processes and the parameter of interest hold indices.
  auto m = model::UnbinnedModel::make(std::move(params), std::move(channels), poi);
  if (!m) return std::unexpected(wrap("failed to construct UnbinnedModel", m.error().display()));
  return std::move(*m);
}

}  // namespace

// The public entry point. `path` is used only for its folder, against which relative data files
// are resolved. A failure becomes a Validation error with the outermost message alone; the causes
// gathered by wrap and wrap_load do not cross this boundary.
tl_core::Result<model::UnbinnedModel> compile_unbinned_model(const UnbinnedSpecV0& spec, const std::string& path) {
  auto m = compile_model(spec, path);
  if (!m) return tl_core::fail(m.error().to_error());
  return std::move(*m);
}

}  // namespace tl_unbinned::spec
