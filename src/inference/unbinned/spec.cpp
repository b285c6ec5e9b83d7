// Reading and compiling unbinned model documents.
#include "inference/unbinned/spec.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "inference/unbinned/event_parquet.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/pdf/crystal_ball.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/pdf/gaussian.hpp"
#include "inference/unbinned/pdf/histogram.hpp"
#include "root/file.hpp"

namespace tl_unbinned::spec {

namespace {

using detail::format;
using model::bounds_debug;

// Aliases are shared nodes in the parsed tree; walking them repeatedly costs this budget,
// so an alias bomb fails instead of exhausting memory or time.
constexpr std::size_t kNodeBudget = 1'000'000;
constexpr int kMaxDepth = 128;

struct ReadFail {
  std::string reason;
};

class Reader {
 public:
  void enter(const YAML::Node&, int depth) {
    if (++visited_ > kNodeBudget) throw ReadFail{"alias expansion exceeds the node budget"};
    if (depth > kMaxDepth) throw ReadFail{"recursion limit exceeded"};
  }
  std::size_t visited_ = 0;
};

using FieldFn = std::function<void(const YAML::Node&)>;
struct Field {
  std::string_view key;
  bool required;
  FieldFn read;
};

std::string scalar_text(const YAML::Node& n) {
  if (!n.IsScalar()) throw ReadFail{"invalid type: expected a string"};
  return n.Scalar();
}

double number(const YAML::Node& n) {
  if (!n.IsScalar()) throw ReadFail{"invalid type: expected f64"};
  const std::string& s = n.Scalar();
  double v = 0.0;
  if (!YAML::convert<double>::decode(n, v) || s.empty())
    throw ReadFail{"invalid type: string \"" + s + "\", expected f64"};
  return v;
}

class DocReader {
 public:
  explicit DocReader(std::string_view text) : text_(text) {}
  Reader budget;

  // The parser gives an empty value and a written null (null, Null, NULL, ~) the same node
  // type: only the text at the node's position tells them apart.
  bool explicit_null(const YAML::Node& n) const {
    if (!n.IsNull()) return false;
    const std::size_t pos = static_cast<std::size_t>(std::max(n.Mark().pos, 0));
    if (pos >= text_.size()) return false;
    const std::string_view rest = text_.substr(pos);
    for (std::string_view w : {"null", "Null", "NULL", "~"}) {
      if (rest.starts_with(w)) return true;
    }
    return false;
  }

  void record(const YAML::Node& n, int depth, std::span<const Field> fields) {
    budget.enter(n, depth);
    if (n.IsNull() && !explicit_null(n)) {
      // an empty value reads as a mapping without keys
    } else if (!n.IsMap()) {
      throw ReadFail{"invalid type: expected a map"};
    }
    std::vector<bool> seen(fields.size(), false);
    if (n.IsMap()) {
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key != key) continue;
          if (seen[i]) throw ReadFail{format("duplicate field `{}`", key)};
          seen[i] = true;
          fields[i].read(kv.second);
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) throw ReadFail{format("missing field `{}`", fields[i].key)};
    }
  }

  template <class F>
  void list(const YAML::Node& n, int depth, F&& each) {
    budget.enter(n, depth);
    if (n.IsNull() && !explicit_null(n)) return;  // an empty value reads as an empty list
    if (!n.IsSequence()) throw ReadFail{"invalid type: expected a sequence"};
    for (const auto& e : n) each(e);
  }

  std::pair<double, double> pair(const YAML::Node& n, int depth) {
    budget.enter(n, depth);
    if (!n.IsSequence()) throw ReadFail{"invalid type: expected an array of length 2"};
    if (n.size() != 2) throw ReadFail{format("invalid length {}, expected {}", n.size(), "an array of length 2")};
    return {number(n[0]), number(n[1])};
  }

  std::vector<double> numbers(const YAML::Node& n, int depth) {
    std::vector<double> out;
    list(n, depth, [&](const YAML::Node& e) {
      budget.enter(e, depth + 1);
      out.push_back(number(e));
    });
    return out;
  }
  std::vector<std::string> texts(const YAML::Node& n, int depth) {
    std::vector<std::string> out;
    list(n, depth, [&](const YAML::Node& e) {
      budget.enter(e, depth + 1);
      out.push_back(scalar_text(e));
    });
    return out;
  }
  static std::optional<std::string> opt_text(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    return scalar_text(n);
  }

  // Tagged records: "type" anywhere among the keys.
  static std::string type_of(const YAML::Node& n) {
    if (!n.IsMap()) throw ReadFail{"invalid type: expected a map"};
    std::optional<std::string> t;
    for (const auto& kv : n) {
      if (kv.first.IsScalar() && kv.first.Scalar() == "type") {
        if (t) throw ReadFail{"duplicate field `type`"};
        t = scalar_text(kv.second);
      }
    }
    if (!t) throw ReadFail{"missing field `type`"};
    return *t;
  }

  ConstraintSpec constraint(const YAML::Node& n, int depth) {
    budget.enter(n, depth);
    const std::string t = type_of(n);
    if (t != "gaussian") throw ReadFail{format("unknown variant `{}`, expected `gaussian`", t)};
    ConstraintSpec c;
    const Field f[] = {{"type", true, [](const YAML::Node&) {}},
                       {"mean", true, [&](const YAML::Node& v) { c.mean = number(v); }},
                       {"sigma", true, [&](const YAML::Node& v) { c.sigma = number(v); }}};
    record(n, depth, f);
    return c;
  }

  PdfSpec pdf(const YAML::Node& n, int depth) {
    budget.enter(n, depth);
    PdfSpec p;
    p.kind = type_of(n);
    static constexpr std::string_view kKinds[] = {
        "gaussian",      "crystal_ball", "double_crystal_ball", "exponential",  "argus",  "voigtian",
        "chebyshev",     "histogram",    "histogram_from_tree", "kde",          "spline", "product",
        "kde_from_tree", "flow",         "conditional_flow",    "dcr_surrogate"};
    bool known = false;
    for (auto k : kKinds) known = known || k == p.kind;
    if (!known) {
      std::string names;
      for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        names += (i == 0 ? "" : (i + 1 == std::size(kKinds) ? ", or " : ", "));
        names.push_back('`');
        names.append(kKinds[i]);
        names.push_back('`');
      }
      throw ReadFail{format("unknown variant `{}`, expected one of {}", p.kind, names)};
    }
    auto noop = [](const YAML::Node&) {};
    if (p.kind == "histogram") {
      const Field f[] = {{"type", true, noop},
                         {"observable", true, [&](const YAML::Node& v) { p.observable = scalar_text(v); }},
                         {"bin_edges", true, [&](const YAML::Node& v) { p.bin_edges = numbers(v, depth + 1); }},
                         {"bin_content", true, [&](const YAML::Node& v) { p.bin_content = numbers(v, depth + 1); }},
                         {"pseudo_count", false, [&](const YAML::Node& v) {
                            if (!v.IsNull()) p.pseudo_count = number(v);
                          }}};
      record(n, depth, f);
    } else {
      // Parametric kinds; the remaining kinds are taken in with their type only and refused
      // when compiled.
      const bool parametric = p.kind == "gaussian" || p.kind == "crystal_ball" || p.kind == "double_crystal_ball" ||
                              p.kind == "exponential" || p.kind == "argus" || p.kind == "voigtian" ||
                              p.kind == "chebyshev";
      if (parametric) {
        const Field f[] = {{"type", true, noop},
                           {"observable", true, [&](const YAML::Node& v) { p.observable = scalar_text(v); }},
                           {"params", true, [&](const YAML::Node& v) { p.params = texts(v, depth + 1); }}};
        record(n, depth, f);
      }
    }
    return p;
  }

  RateModifierSpec modifier(const YAML::Node& n, int depth) {
    budget.enter(n, depth);
    RateModifierSpec m;
    const std::string t = type_of(n);
    if (t == "weightsys" || t == "weight_sys") {
      m.weight_sys = true;
    } else if (t != "normsys" && t != "norm_sys") {
      throw ReadFail{
          format("unknown variant `{}`, expected one of `normsys`, `norm_sys`, `weightsys`, `weight_sys`", t)};
    }
    std::vector<Field> f = {{"type", true, [](const YAML::Node&) {}},
                            {"param", true, [&](const YAML::Node& v) { m.param = scalar_text(v); }},
                            {"lo", true, [&](const YAML::Node& v) { m.lo = number(v); }},
                            {"hi", true, [&](const YAML::Node& v) { m.hi = number(v); }}};
    if (m.weight_sys) f.push_back({"interp_code", false, [&](const YAML::Node& v) { m.interp_code = opt_text(v); }});
    record(n, depth, f);
    return m;
  }

  YieldSpec yield(const YAML::Node& n, int depth) {
    budget.enter(n, depth);
    YieldSpec y;
    const std::string t = type_of(n);
    auto mods = [&](const YAML::Node& v) {
      list(v, depth + 1, [&](const YAML::Node& e) { y.modifiers.push_back(modifier(e, depth + 2)); });
    };
    auto noop = [](const YAML::Node&) {};
    if (t == "fixed") {
      y.kind = YieldSpec::Kind::Fixed;
      const Field f[] = {{"type", true, noop},
                         {"value", true, [&](const YAML::Node& v) { y.value = number(v); }},
                         {"modifiers", false, mods}};
      record(n, depth, f);
    } else if (t == "parameter") {
      y.kind = YieldSpec::Kind::Parameter;
      const Field f[] = {{"type", true, noop},
                         {"name", true, [&](const YAML::Node& v) { y.name = scalar_text(v); }},
                         {"modifiers", false, mods}};
      record(n, depth, f);
    } else if (t == "scaled") {
      y.kind = YieldSpec::Kind::Scaled;
      const Field f[] = {{"type", true, noop},
                         {"base_yield", true, [&](const YAML::Node& v) { y.value = number(v); }},
                         {"scale", true, [&](const YAML::Node& v) { y.name = scalar_text(v); }},
                         {"modifiers", false, mods}};
      record(n, depth, f);
    } else {
      throw ReadFail{format("unknown variant `{}`, expected one of `fixed`, `parameter`, `scaled`", t)};
    }
    return y;
  }

  DataSpec data(const YAML::Node& n, int depth) {
    DataSpec d;
    const Field f[] = {{"file", true, [&](const YAML::Node& v) { d.file = scalar_text(v); }},
                       {"tree", false, [&](const YAML::Node& v) { d.tree = opt_text(v); }},
                       {"channel", false, [&](const YAML::Node& v) { d.channel = opt_text(v); }},
                       {"selection", false, [&](const YAML::Node& v) { d.selection = opt_text(v); }},
                       {"weight", false, [&](const YAML::Node& v) { d.weight = opt_text(v); }},
                       {"format", false, [&](const YAML::Node& v) {
                          // The word may also stand as a tag on an empty value (!root, !parquet).
                          const bool empty = v.IsNull() || (v.IsScalar() && v.Scalar().empty());
                          if (empty && (v.Tag() == "!root" || v.Tag() == "!parquet")) {
                            d.format = v.Tag() == "!root" ? DataFormat::Root : DataFormat::Parquet;
                            return;
                          }
                          if (v.IsNull()) return;
                          const std::string w = scalar_text(v);
                          if (w == "root")
                            d.format = DataFormat::Root;
                          else if (w == "parquet")
                            d.format = DataFormat::Parquet;
                          else
                            throw ReadFail{format("unknown variant `{}`, expected `root` or `parquet`", w)};
                        }}};
    record(n, depth, f);
    return d;
  }

  std::string_view text_;

  UnbinnedSpecV0 document(const YAML::Node& root) {
    UnbinnedSpecV0 s;
    auto param = [&](const YAML::Node& e, int depth) {
      ParameterSpec p;
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { p.name = scalar_text(v); }},
                         {"init", true, [&](const YAML::Node& v) { p.init = number(v); }},
                         {"bounds", true, [&](const YAML::Node& v) { p.bounds = pair(v, depth + 1); }},
                         {"constraint", false, [&](const YAML::Node& v) {
                            if (!v.IsNull()) p.constraint = constraint(v, depth + 1);
                          }}};
      record(e, depth, f);
      return p;
    };
    auto observable = [&](const YAML::Node& e, int depth) {
      ObservableSpecV0 o;
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { o.name = scalar_text(v); }},
                         {"expr", false, [&](const YAML::Node& v) { o.expr = opt_text(v); }},
                         {"bounds", true, [&](const YAML::Node& v) { o.bounds = pair(v, depth + 1); }}};
      record(e, depth, f);
      return o;
    };
    auto process = [&](const YAML::Node& e, int depth) {
      ProcessSpec p;
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { p.name = scalar_text(v); }},
                         {"pdf", true, [&](const YAML::Node& v) { p.pdf = pdf(v, depth + 1); }},
                         {"yield", true, [&](const YAML::Node& v) { p.yield = yield(v, depth + 1); }}};
      record(e, depth, f);
      return p;
    };
    auto channel = [&](const YAML::Node& e, int depth) {
      ChannelSpec c;
      const Field f[] = {
          {"name", true, [&](const YAML::Node& v) { c.name = scalar_text(v); }},
          {"include_in_fit", false,
           [&](const YAML::Node& v) {
             bool b = true;
             if (!v.IsScalar() || !YAML::convert<bool>::decode(v, b))
               throw ReadFail{"invalid type: expected a boolean"};
             c.include_in_fit = b;
           }},
          {"data", true, [&](const YAML::Node& v) { c.data = data(v, depth + 1); }},
          {"observables", true,
           [&](const YAML::Node& v) {
             list(v, depth + 1, [&](const YAML::Node& x) { c.observables.push_back(observable(x, depth + 2)); });
           }},
          {"processes", true, [&](const YAML::Node& v) {
             list(v, depth + 1, [&](const YAML::Node& x) { c.processes.push_back(process(x, depth + 2)); });
           }}};
      record(e, depth, f);
      return c;
    };
    const Field model_fields[] = {{"poi", false, [&](const YAML::Node& v) { s.model.poi = opt_text(v); }},
                                  {"parameters", true, [&](const YAML::Node& v) {
                                     list(v, 2,
                                          [&](const YAML::Node& x) { s.model.parameters.push_back(param(x, 3)); });
                                   }}};
    const Field root_fields[] = {
        {"$schema", false, [&](const YAML::Node& v) { s.schema = opt_text(v); }},
        {"schema_version", true, [&](const YAML::Node& v) { s.schema_version = scalar_text(v); }},
        {"model", true, [&](const YAML::Node& v) { record(v, 1, model_fields); }},
        {"channels", true,
         [&](const YAML::Node& v) { list(v, 1, [&](const YAML::Node& x) { s.channels.push_back(channel(x, 2)); }); }}};
    record(root, 0, root_fields);
    return s;
  }
};

// Walks the document as its aliases expand, stopping at the node budget or the depth limit.
void check_expansion(const YAML::Node& n, int depth, std::size_t& count) {
  if (++count > kNodeBudget) throw ReadFail{"alias expansion exceeds the node budget"};
  if (depth > kMaxDepth) throw ReadFail{"recursion limit exceeded"};
  if (n.IsSequence()) {
    for (const auto& e : n) check_expansion(e, depth + 1, count);
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      check_expansion(kv.first, depth + 1, count);
      check_expansion(kv.second, depth + 1, count);
    }
  }
}

}  // namespace

SpecResult<UnbinnedSpecV0> parse_unbinned_spec_text(const std::string& text, const std::string& path) {
  const std::string parse_msg = format("failed to parse unbinned spec (YAML/JSON) from {}", path);
  UnbinnedSpecV0 spec;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.size() != 1) {
      return std::unexpected(SpecError{parse_msg, {docs.empty() ? "no document" : "more than one document"}});
    }
    std::size_t count = 0;
    check_expansion(docs[0], 0, count);
    DocReader r(text);
    spec = r.document(docs[0]);
  } catch (const ReadFail& e) {
    return std::unexpected(SpecError{parse_msg, {e.reason}});
  } catch (const std::exception& e) {
    return std::unexpected(SpecError{parse_msg, {e.what()}});
  }
  if (spec.schema_version != kSchemaVersion) {
    return std::unexpected(
        SpecError{format("unsupported schema_version: {} (expected {})", spec.schema_version, kSchemaVersion), {}});
  }
  return spec;
}

SpecResult<UnbinnedSpecV0> read_unbinned_spec(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad() || std::filesystem::is_directory(path)) {
    return std::unexpected(SpecError{format("failed to read {}", path), {"cannot open or read the file"}});
  }
  return parse_unbinned_spec_text(buf.str(), path);
}

namespace {

using model::Parameter;
using model::Process;
using model::UnbinnedChannel;
using model::YieldExpr;

SpecError err(std::string m) { return SpecError{std::move(m), {}}; }
SpecError wrap(std::string context, std::string cause) { return SpecError{std::move(context), {std::move(cause)}}; }

std::string base_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& base, const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  if (base.empty()) return file;
  if (base.back() == '/') return base + file;
  return base + "/" + file;
}

bool is_parquet_name(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string last = slash == std::string::npos ? file : file.substr(slash + 1);
  if (last == "..") return false;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = last.substr(dot + 1);
  return ext == "parquet" || ext == "pq";
}

struct Ctx {
  const std::unordered_map<std::string, std::size_t>& index;
  const std::vector<Parameter>& params;
  const std::string& channel;
};

SpecResult<std::vector<std::size_t>> shape_indices(const Ctx& c, const ProcessSpec& p) {
  std::vector<std::size_t> out;
  for (const auto& name : p.pdf.params) {
    auto it = c.index.find(name);
    if (it == c.index.end())
      return std::unexpected(err(format("process '{}' references unknown shape parameter '{}'", p.name, name)));
    out.push_back(it->second);
  }
  return out;
}

std::optional<SpecError> positivity(const Ctx& c, const ProcessSpec& p, std::size_t pos, double t, const char* req) {
  const std::string& name = p.pdf.params[pos];
  auto it = c.index.find(name);
  if (it == c.index.end()) {
    return err(format("process '{}' references unknown parameter '{}' (channel '{}')", p.name, name, c.channel));
  }
  const Parameter& par = c.params[it->second];
  if (!std::isfinite(par.init) || !(par.init > t)) {
    return err(format("process '{}' parameter '{}' init={} violates {} (channel '{}')", p.name, name, par.init, req,
                      c.channel));
  }
  const auto [lo, hi] = par.bounds;
  if (!std::isfinite(lo) || !(lo > t) || !std::isfinite(hi)) {
    return err(format("process '{}' parameter '{}' bounds {} violate {} (channel '{}')", p.name, name,
                      bounds_debug(par.bounds), req, c.channel));
  }
  return std::nullopt;
}

SpecResult<std::shared_ptr<const pdf::UnbinnedPdf>> build_pdf(
    const Ctx& c, const ProcessSpec& p, const std::unordered_map<std::string, std::pair<double, double>>& obs) {
  const PdfSpec& s = p.pdf;
  auto length = [&](std::size_t n, const char* what) -> std::optional<SpecError> {
    if (s.params.size() == n) return std::nullopt;
    return err(
        format("process '{}' {} params must have length {} ({}), got {}", p.name, s.kind, n, what, s.params.size()));
  };
  if (s.kind == "flow" || s.kind == "conditional_flow" || s.kind == "dcr_surrogate") {
    return std::unexpected(
        err(format("process '{}': flow/conditional_flow/dcr_surrogate PDFs require the 'neural' feature (not available "
                   "in this build)",
                   p.name)));
  }
  if (s.kind != "gaussian" && s.kind != "exponential" && s.kind != "crystal_ball" && s.kind != "double_crystal_ball" &&
      s.kind != "histogram") {
    return std::unexpected(err(format("process '{}': pdf type '{}' is not supported by this build (channel '{}')",
                                      p.name, s.kind, c.channel)));
  }
  if (!obs.contains(s.observable)) {
    return std::unexpected(
        err(format("process '{}' references unknown observable '{}' (channel '{}')", p.name, s.observable, c.channel)));
  }
  if (s.kind == "gaussian") {
    if (auto e = length(2, "mu,sigma")) return std::unexpected(*e);
    return std::make_shared<const pdf::gaussian::GaussianPdf>(s.observable);
  }
  if (s.kind == "exponential") {
    if (auto e = length(1, "lambda")) return std::unexpected(*e);
    return std::make_shared<const pdf::exponential::ExponentialPdf>(s.observable);
  }
  if (s.kind == "crystal_ball") {
    if (auto e = length(4, "mu,sigma,alpha,n")) return std::unexpected(*e);
    if (auto e = positivity(c, p, 2, 0.0, "CrystalBall requires alpha > 0 (strictly)")) return std::unexpected(*e);
    if (auto e = positivity(c, p, 3, 1.0, "CrystalBall requires n > 1 (strictly, e.g. lower bound 1.01)"))
      return std::unexpected(*e);
    return std::make_shared<const pdf::crystal_ball::CrystalBallPdf>(s.observable);
  }
  if (s.kind == "double_crystal_ball") {
    if (auto e = length(6, "mu,sigma,alpha_l,n_l,alpha_r,n_r")) return std::unexpected(*e);
    if (auto e = positivity(c, p, 2, 0.0, "DoubleCrystalBall requires alpha_l > 0 (strictly)"))
      return std::unexpected(*e);
    if (auto e = positivity(c, p, 3, 1.0, "DoubleCrystalBall requires n_l > 1 (strictly, e.g. lower bound 1.01)"))
      return std::unexpected(*e);
    if (auto e = positivity(c, p, 4, 0.0, "DoubleCrystalBall requires alpha_r > 0 (strictly)"))
      return std::unexpected(*e);
    if (auto e = positivity(c, p, 5, 1.0, "DoubleCrystalBall requires n_r > 1 (strictly, e.g. lower bound 1.01)"))
      return std::unexpected(*e);
    return std::make_shared<const pdf::crystal_ball::DoubleCrystalBallPdf>(s.observable);
  }
  auto h = pdf::histogram::HistogramPdf::from_edges_and_contents(s.observable, s.bin_edges, s.bin_content,
                                                                 s.pseudo_count.value_or(0.0));
  if (!h)
    return std::unexpected(
        wrap(format("process '{}' histogram is invalid (channel '{}')", p.name, c.channel), h.error().message()));
  return std::make_shared<const pdf::histogram::HistogramPdf>(std::move(*h));
}

SpecResult<YieldExpr> build_yield(const Ctx& c, const ProcessSpec& p) {
  const YieldSpec& y = p.yield;
  auto lookup = [&](const std::string& name) -> SpecResult<std::size_t> {
    auto it = c.index.find(name);
    if (it == c.index.end()) {
      return std::unexpected(
          err(format("process '{}' yield references unknown parameter '{}' (channel '{}')", p.name, name, c.channel)));
    }
    return it->second;
  };
  YieldExpr base = YieldExpr::fixed(y.value);
  if (y.kind == YieldSpec::Kind::Parameter) {
    auto i = lookup(y.name);
    if (!i) return std::unexpected(i.error());
    base = YieldExpr::parameter(*i);
  } else if (y.kind == YieldSpec::Kind::Scaled) {
    auto i = lookup(y.name);
    if (!i) return std::unexpected(i.error());
    base = YieldExpr::scaled(y.value, *i);
  }
  if (y.modifiers.empty()) return base;
  std::vector<model::RateModifier> mods;
  for (const auto& m : y.modifiers) {
    auto i = lookup(m.param);
    if (!i) return std::unexpected(i.error());
    model::RateModifier r;
    r.kind = m.weight_sys ? model::RateModifierKind::WeightSys : model::RateModifierKind::NormSys;
    r.alpha_index = *i;
    r.lo = m.lo;
    r.hi = m.hi;
    if (m.weight_sys && m.interp_code && (*m.interp_code == "code4p" || *m.interp_code == "Code4p")) {
      r.interp_code = model::HistoSysInterpCode::Code4p;
    }
    mods.push_back(r);
  }
  return YieldExpr::modified(std::move(base), std::move(mods));
}

}  // namespace

SpecResult<model::UnbinnedModel> compile_unbinned_model(const UnbinnedSpecV0& spec, const std::string& path) {
  if (spec.model.parameters.empty()) return std::unexpected(err("unbinned spec: model.parameters must be non-empty"));
  if (spec.channels.empty()) return std::unexpected(err("unbinned spec: channels must be non-empty"));
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Parameter> params;
  for (const auto& p : spec.model.parameters) {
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
    const std::string data_path = join(base, ch.data.file);
    std::vector<event_store::ObservableSpec> specs;
    for (const auto& o : ch.observables) specs.push_back({o.name, o.expr.value_or(o.name), o.bounds});
    const bool parquet = ch.data.format ? *ch.data.format == DataFormat::Parquet : is_parquet_name(ch.data.file);
    std::optional<event_store::EventStore> store;
    if (parquet) {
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
      auto r = ch.data.channel
                   ? event_parquet::read_event_parquet_channel(
                         data_path, std::span<const event_store::ObservableSpec>(specs), *ch.data.channel)
                   : event_parquet::read_event_parquet(data_path, std::span<const event_store::ObservableSpec>(specs));
      if (!r) {
        std::string ctx = ch.data.channel
                              ? format("failed to load channel '{}' data from Parquet {} (channel='{}')", ch.name,
                                       data_path, *ch.data.channel)
                              : format("failed to load channel '{}' data from Parquet {}", ch.name, data_path);
        return std::unexpected(wrap(std::move(ctx), r.error().display()));
      }
      store = std::move(*r);
    } else {
      if (ch.data.channel) {
        return std::unexpected(
            err(format("channel '{}': data.channel is only supported for Parquet data sources", ch.name)));
      }
      if (!ch.data.tree) {
        return std::unexpected(wrap(format("channel '{}' uses ROOT format but has no tree name", ch.name),
                                    format("data.tree is required for ROOT files (file: {})", ch.data.file)));
      }
      auto file = tl_root::file::RootFile::open(data_path);
      if (!file) return std::unexpected(wrap(format("failed to open ROOT file {}", data_path), file.error().display()));
      std::optional<std::string_view> sel, w;
      if (ch.data.selection) sel = *ch.data.selection;
      if (ch.data.weight) w = *ch.data.weight;
      auto r = event_store::EventStore::from_tree_with_extra_weights(*file, *ch.data.tree, specs, sel, w, {});
      if (!r) {
        return std::unexpected(
            wrap(format("failed to load channel '{}' data from {}", ch.name, data_path), r.error().display()));
      }
      store = std::move(r->store);
    }
    std::unordered_map<std::string, std::pair<double, double>> obs;
    for (const auto& s : specs) obs[s.name] = s.bounds;
    const Ctx ctx{index, params, ch.name};
    UnbinnedChannel out;
    out.name = ch.name;
    out.include_in_fit = ch.include_in_fit;
    out.events = std::make_shared<const event_store::EventStore>(std::move(*store));
    for (const auto& p : ch.processes) {
      auto pdf = build_pdf(ctx, p, obs);
      if (!pdf) return std::unexpected(pdf.error());
      auto idx = shape_indices(ctx, p);
      if (!idx) return std::unexpected(idx.error());
      auto y = build_yield(ctx, p);
      if (!y) return std::unexpected(y.error());
      out.processes.push_back(Process{p.name, std::move(*idx), std::move(*y), std::move(*pdf)});
    }
    channels.push_back(std::move(out));
  }
  auto m = model::UnbinnedModel::make(std::move(params), std::move(channels), poi);
  if (!m) return std::unexpected(wrap("failed to construct UnbinnedModel", m.error().display()));
  return std::move(*m);
}

}  // namespace tl_unbinned::spec
