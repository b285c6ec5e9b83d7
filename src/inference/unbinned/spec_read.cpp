// Reading unbinned model documents into their records, and the debug form of density records.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string_view>

#include "inference/unbinned/message.hpp"
#include "inference/unbinned/spec.hpp"

namespace tl_unbinned::spec {

namespace {

using detail::format;

// Aliases are shared nodes in the parsed tree; walking them repeatedly costs this budget,
// so an alias bomb fails instead of exhausting memory or time.
constexpr std::size_t kNodeBudget = 1'000'000;
constexpr int kMaxDepth = 128;

struct ReadFail {
  std::string reason;
};

constexpr std::string_view kTypeNames[kPdfKindCount] = {
    "gaussian",      "crystal_ball", "double_crystal_ball", "exponential",  "argus",  "voigtian",
    "chebyshev",     "histogram",    "histogram_from_tree", "kde",          "spline", "product",
    "kde_from_tree", "flow",         "conditional_flow",    "dcr_surrogate"};
constexpr std::string_view kRecordNames[kPdfKindCount] = {
    "Gaussian",    "CrystalBall", "DoubleCrystalBall", "Exponential", "Argus",  "Voigtian",
    "Chebyshev",   "Histogram",   "HistogramFromTree", "Kde",         "Spline", "Product",
    "KdeFromTree", "Flow",        "ConditionalFlow",   "DcrSurrogate"};

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

// ---- scalars ------------------------------------------------------------------------------

// What a scalar resolves to under the YAML 1.2 core schema. Quoted (and explicitly tagged)
// scalars are always text.
enum class Plain : unsigned char { Null, Bool, Int, Float, Text };

bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  const std::size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_digits = i > f;
  }
  if (!int_digits && !frac_digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_of(s.substr(i), is_digit)) return false;
    i = s.size();
  }
  return i == s.size();
}

Plain resolve(const YAML::Node& n) {
  if (n.IsNull()) return Plain::Null;
  if (n.Tag() != "?") return Plain::Text;
  const std::string& s = n.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Plain::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Plain::Bool;
  std::string_view v = s;
  if (v.starts_with("0o") && all_of(v.substr(2), is_octal)) return Plain::Int;
  if (v.starts_with("0x") && all_of(v.substr(2), is_hex)) return Plain::Int;
  std::string_view d = v;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (all_of(d, is_digit)) return Plain::Int;
  if (v == ".nan" || v == ".NaN" || v == ".NAN" || is_core_float(v)) return Plain::Float;
  return Plain::Text;
}

bool bool_value(const YAML::Node& n) { return n.Scalar()[0] == 't' || n.Scalar()[0] == 'T'; }

// The integer of a plain Int scalar as (negative, magnitude); false when it exceeds 64 bits.
bool int_value(const std::string& s, bool& negative, std::uint64_t& mag) {
  std::string_view v = s;
  negative = false;
  int base = 10;
  if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  const auto r = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  return r.ec == std::errc{} && r.ptr == v.data() + v.size();
}

double float_value(const YAML::Node& n) {
  std::string_view s = n.Scalar();
  if (resolve(n) == Plain::Int) {
    bool neg = false;
    std::uint64_t mag = 0;
    if (int_value(n.Scalar(), neg, mag)) return neg ? -static_cast<double>(mag) : static_cast<double>(mag);
    // Wider than 64 bits: the nearest double of the decimal digits.
  }
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0.0;
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    v = HUGE_VAL;
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v = std::nan("");
  } else {
    const std::string t(s);
    v = std::strtod(t.c_str(), nullptr);
  }
  return neg ? -v : v;
}

// The value found, in the words of the record-reader messages.
std::string describe(const YAML::Node& n) {
  if (n.IsMap()) return "map";
  if (n.IsSequence()) return "sequence";
  switch (resolve(n)) {
    case Plain::Null:
      return "unit value";
    case Plain::Bool:
      return bool_value(n) ? "boolean `true`" : "boolean `false`";
    case Plain::Int: {
      bool neg = false;
      std::uint64_t mag = 0;
      if (int_value(n.Scalar(), neg, mag)) return format("integer `{}{}`", neg && mag ? "-" : "", mag);
      [[fallthrough]];
    }
    case Plain::Float: {
      std::string out = "floating point `";
      model::append_float_debug(out, float_value(n));
      out.push_back('`');
      return out;
    }
    case Plain::Text:
      break;
  }
  return "string \"" + n.Scalar() + "\"";
}

[[noreturn]] void invalid_type(const YAML::Node& n, std::string_view expected) {
  throw ReadFail{format("invalid type: {}, expected {}", describe(n), expected)};
}

// Text outside tagged records: any scalar as written.
std::string loose_text(const YAML::Node& n) {
  if (!n.IsScalar()) invalid_type(n, "a string");
  return n.Scalar();
}
// Text inside tagged records: a plain scalar that resolves to null, a boolean or a number is
// not text.
std::string strict_text(const YAML::Node& n, std::string_view expected = "a string") {
  if (!n.IsScalar() || resolve(n) != Plain::Text) invalid_type(n, expected);
  return n.Scalar();
}
double number(const YAML::Node& n) {
  if (!n.IsScalar()) invalid_type(n, "f64");
  const Plain k = resolve(n);
  if (k != Plain::Int && k != Plain::Float) invalid_type(n, "f64");
  return float_value(n);
}
bool boolean(const YAML::Node& n) {
  if (!n.IsScalar() || resolve(n) != Plain::Bool) invalid_type(n, "a boolean");
  return bool_value(n);
}
std::uint64_t count(const YAML::Node& n) {
  if (!n.IsScalar() || resolve(n) != Plain::Int) invalid_type(n, "usize");
  bool neg = false;
  std::uint64_t mag = 0;
  if (!int_value(n.Scalar(), neg, mag) || (neg && mag != 0))
    throw ReadFail{format("invalid value: {}, expected usize", describe(n))};
  return mag;
}

// ---- records ------------------------------------------------------------------------------

struct Field {
  std::string_view key;
  bool required;
  std::function<void(const YAML::Node&)> read;
};

class DocReader {
 public:
  explicit DocReader(std::string_view text) : text_(text) {}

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

  void enter(int depth) {
    if (++visited_ > kNodeBudget) throw ReadFail{"alias expansion exceeds the node budget"};
    if (depth > kMaxDepth) throw ReadFail{"recursion limit exceeded"};
  }

  // Keys of a mapping against a field table, in document order; "type" keys are the caller's.
  static void map_fields(const YAML::Node& n, std::span<const Field> fields, bool skip_type) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (skip_type && key == "type") continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) throw ReadFail{format("duplicate field `{}`", key)};
        seen[i] = true;
        fields[i].read(kv.second);
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) throw ReadFail{format("missing field `{}`", fields[i].key)};
    }
  }

  // The sequence form: fields in declaration order from element `first` on.
  static void seq_fields(const YAML::Node& n, std::size_t first, std::span<const Field> fields,
                         std::string_view description) {
    const std::size_t m = n.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < m) {
        fields[i].read(n[first + i]);
      } else if (fields[i].required) {
        throw ReadFail{format("invalid length {}, expected {}", i, description)};
      }
    }
    if (m > fields.size()) {
      throw ReadFail{format("invalid length {}, expected {} element{} in sequence", m, fields.size(),
                            fields.size() == 1 ? "" : "s")};
    }
  }

  // A record outside tagged records: a mapping, or an empty value read as a mapping without keys.
  void record(const YAML::Node& n, int depth, std::span<const Field> fields) {
    enter(depth);
    if (n.IsNull() && !explicit_null(n)) {
      map_fields(YAML::Node(YAML::NodeType::Map), fields, false);
      return;
    }
    if (!n.IsMap()) invalid_type(n, "a map");
    map_fields(n, fields, false);
  }

  // A record inside tagged records: a mapping or the sequence of its fields.
  void plain_record(const YAML::Node& n, int depth, std::span<const Field> fields, std::string_view what,
                    std::string_view description) {
    enter(depth);
    if (n.IsMap()) {
      map_fields(n, fields, false);
    } else if (n.IsSequence()) {
      seq_fields(n, 0, fields, description);
    } else {
      invalid_type(n, what);
    }
  }

  // The kind name of a tagged record, from its "type" key or its first element.
  std::string kind_of(const YAML::Node& n, int depth, std::string_view what) {
    enter(depth);
    if (n.IsSequence()) {
      if (n.size() == 0) throw ReadFail{"missing field `type`"};
      return loose_text(n[0]);
    }
    if (!n.IsMap()) invalid_type(n, what);
    std::optional<std::string> t;
    for (const auto& kv : n) {
      if (kv.first.IsScalar() && kv.first.Scalar() == "type") {
        if (t) throw ReadFail{"duplicate field `type`"};
        t = loose_text(kv.second);
      }
    }
    if (!t) throw ReadFail{"missing field `type`"};
    return *t;
  }
  static void tagged_fields(const YAML::Node& n, std::span<const Field> fields, std::string_view description) {
    if (n.IsMap()) {
      map_fields(n, fields, true);
    } else {
      seq_fields(n, 1, fields, description);
    }
  }

  // Lists: outside tagged records an empty value is an empty list; inside, any null fails.
  template <class F>
  void list(const YAML::Node& n, int depth, bool strict, F&& each) {
    enter(depth);
    if (!strict && n.IsNull() && !explicit_null(n)) return;
    if (!n.IsSequence()) invalid_type(n, "a sequence");
    for (const auto& e : n) {
      enter(depth + 1);
      each(e);
    }
  }
  std::vector<double> numbers(const YAML::Node& n, int depth, bool strict) {
    std::vector<double> out;
    list(n, depth, strict, [&](const YAML::Node& e) { out.push_back(number(e)); });
    return out;
  }
  std::vector<std::string> texts(const YAML::Node& n, int depth) {
    std::vector<std::string> out;
    list(n, depth, true, [&](const YAML::Node& e) { out.push_back(strict_text(e)); });
    return out;
  }

  std::pair<double, double> pair(const YAML::Node& n, int depth) {
    enter(depth);
    if (!n.IsSequence()) invalid_type(n, "an array of length 2");
    if (n.size() != 2) throw ReadFail{format("invalid length {}, expected {}", n.size(), "an array of length 2")};
    return {number(n[0]), number(n[1])};
  }
  static std::optional<std::string> opt_text(const YAML::Node& n, bool strict) {
    if (n.IsNull()) return std::nullopt;
    return strict ? strict_text(n) : loose_text(n);
  }

  ConstraintSpec constraint(const YAML::Node& n, int depth) {
    const std::string t = kind_of(n, depth, "internally tagged enum ConstraintSpec");
    if (t != "gaussian") throw ReadFail{format("unknown variant `{}`, expected `gaussian`", t)};
    ConstraintSpec c;
    const Field f[] = {{"mean", true, [&](const YAML::Node& v) { c.mean = number(v); }},
                       {"sigma", true, [&](const YAML::Node& v) { c.sigma = number(v); }}};
    tagged_fields(n, f, "struct variant ConstraintSpec::Gaussian with 2 elements");
    return c;
  }

  static DataFormat data_format(const YAML::Node& v, bool strict, std::optional<DataFormat>& out) {
    // The word may also stand as a tag on an empty value (!root, !parquet).
    const bool empty = v.IsNull() || (v.IsScalar() && v.Scalar().empty());
    if (empty && (v.Tag() == "!root" || v.Tag() == "!parquet")) {
      out = v.Tag() == "!root" ? DataFormat::Root : DataFormat::Parquet;
      return *out;
    }
    if (v.IsNull()) return DataFormat::Root;
    const std::string w = strict ? strict_text(v) : loose_text(v);
    if (w == "root") {
      out = DataFormat::Root;
    } else if (w == "parquet") {
      out = DataFormat::Parquet;
    } else {
      throw ReadFail{format("unknown variant `{}`, expected `root` or `parquet`", w)};
    }
    return *out;
  }

  // `strict`: the source of a density record (stricter text, also the sequence form).
  DataSpec data(const YAML::Node& n, int depth, bool strict) {
    DataSpec d;
    auto text = [strict](const YAML::Node& v) { return strict ? strict_text(v, "path string") : loose_text(v); };
    const Field f[] = {{"file", true, [&](const YAML::Node& v) { d.file = text(v); }},
                       {"tree", false, [&](const YAML::Node& v) { d.tree = opt_text(v, strict); }},
                       {"channel", false, [&](const YAML::Node& v) { d.channel = opt_text(v, strict); }},
                       {"selection", false, [&](const YAML::Node& v) { d.selection = opt_text(v, strict); }},
                       {"weight", false, [&](const YAML::Node& v) { d.weight = opt_text(v, strict); }},
                       {"format", false, [&](const YAML::Node& v) { data_format(v, strict, d.format); }}};
    if (strict) {
      plain_record(n, depth, f, "struct DataSpec", "struct DataSpec with 6 elements");
    } else {
      record(n, depth, f);
    }
    return d;
  }

  HistoSysInterpCodeSpec interp(const YAML::Node& n, int depth) {
    enter(depth);
    auto by_name = [](const std::string& s) {
      if (s == "code0") return HistoSysInterpCodeSpec::Code0;
      if (s == "code4p") return HistoSysInterpCodeSpec::Code4p;
      throw ReadFail{format("unknown variant `{}`, expected `code0` or `code4p`", s)};
    };
    if (n.IsScalar() && resolve(n) == Plain::Text) return by_name(n.Scalar());
    if (!n.IsMap()) invalid_type(n, "string or map");
    if (n.size() != 1) throw ReadFail{"invalid value: map, expected map with a single key"};
    const auto kv = *n.begin();
    HistoSysInterpCodeSpec code = HistoSysInterpCodeSpec::Code0;
    if (kv.first.IsScalar() && resolve(kv.first) == Plain::Int) {
      bool neg = false;
      std::uint64_t mag = 0;
      if (!int_value(kv.first.Scalar(), neg, mag) || neg || mag > 1)
        throw ReadFail{format("invalid value: {}, expected variant index 0 <= i < 2", describe(kv.first))};
      code = mag == 0 ? HistoSysInterpCodeSpec::Code0 : HistoSysInterpCodeSpec::Code4p;
    } else {
      code = by_name(strict_text(kv.first, "string or map"));
    }
    const YAML::Node& v = kv.second;
    if (!(v.IsNull() || (v.IsMap() && v.size() == 0))) invalid_type(v, "unit");
    return code;
  }

  WeightSystematicSpec weight_systematic(const YAML::Node& n, int depth) {
    WeightSystematicSpec w;
    const Field f[] = {{"param", true, [&](const YAML::Node& v) { w.param = strict_text(v); }},
                       {"up", true, [&](const YAML::Node& v) { w.up = strict_text(v); }},
                       {"down", true, [&](const YAML::Node& v) { w.down = strict_text(v); }},
                       {"interp", false, [&](const YAML::Node& v) { w.interp = interp(v, depth + 1); }},
                       {"apply_to_shape", false, [&](const YAML::Node& v) { w.apply_to_shape = boolean(v); }},
                       {"apply_to_yield", false, [&](const YAML::Node& v) { w.apply_to_yield = boolean(v); }}};
    plain_record(n, depth, f, "struct WeightSystematicSpec", "struct WeightSystematicSpec with 6 elements");
    return w;
  }
  HorizontalSystematicSpec horizontal_systematic(const YAML::Node& n, int depth) {
    HorizontalSystematicSpec h;
    const Field f[] = {{"param", true, [&](const YAML::Node& v) { h.param = strict_text(v); }},
                       {"up", true, [&](const YAML::Node& v) { h.up = strict_text(v); }},
                       {"down", true, [&](const YAML::Node& v) { h.down = strict_text(v); }},
                       {"interp", false, [&](const YAML::Node& v) { h.interp = interp(v, depth + 1); }}};
    plain_record(n, depth, f, "struct HorizontalSystematicSpec", "struct HorizontalSystematicSpec with 4 elements");
    return h;
  }

  PdfSpec pdf(const YAML::Node& n, int depth) {
    const std::string t = kind_of(n, depth, "internally tagged enum PdfSpec");
    const auto* it = std::find(std::begin(kTypeNames), std::end(kTypeNames), t);
    if (it == std::end(kTypeNames)) throw ReadFail{format("unknown variant `{}`, expected {}", t, one_of(kTypeNames))};
    PdfSpec p;
    p.kind = static_cast<PdfKind>(it - std::begin(kTypeNames));
    const int d = depth + 1;
    const Field observable{"observable", true, [&](const YAML::Node& v) { p.observable = strict_text(v); }};
    const Field params{"params", true, [&](const YAML::Node& v) { p.params = texts(v, d); }};
    const Field bin_edges{"bin_edges", true, [&](const YAML::Node& v) { p.bin_edges = numbers(v, d, true); }};
    const Field pseudo_count{"pseudo_count", false, [&](const YAML::Node& v) {
                               if (!v.IsNull()) p.pseudo_count = number(v);
                             }};
    const Field bandwidth{"bandwidth", true, [&](const YAML::Node& v) { p.bandwidth = number(v); }};
    const Field source{"source", true, [&](const YAML::Node& v) { p.source = data(v, d, true); }};
    const Field max_events{"max_events", false, [&](const YAML::Node& v) {
                             if (!v.IsNull()) p.max_events = count(v);
                           }};
    const Field weight_systematics{
        "weight_systematics", false, [&](const YAML::Node& v) {
          list(v, d, true, [&](const YAML::Node& e) { p.weight_systematics.push_back(weight_systematic(e, d + 1)); });
        }};
    const Field horizontal_systematics{"horizontal_systematics", false, [&](const YAML::Node& v) {
                                         list(v, d, true, [&](const YAML::Node& e) {
                                           p.horizontal_systematics.push_back(horizontal_systematic(e, d + 1));
                                         });
                                       }};
    const Field manifest{"manifest", true, [&](const YAML::Node& v) { p.manifest = strict_text(v, "path string"); }};
    std::vector<Field> f;
    switch (p.kind) {
      case PdfKind::Gaussian:
      case PdfKind::CrystalBall:
      case PdfKind::DoubleCrystalBall:
      case PdfKind::Exponential:
      case PdfKind::Argus:
      case PdfKind::Voigtian:
      case PdfKind::Chebyshev:
        f = {observable, params};
        break;
      case PdfKind::Histogram:
        f = {observable,
             bin_edges,
             {"bin_content", true, [&](const YAML::Node& v) { p.bin_content = numbers(v, d, true); }},
             pseudo_count};
        break;
      case PdfKind::HistogramFromTree:
        f = {observable, bin_edges, pseudo_count, source, max_events, weight_systematics, horizontal_systematics};
        break;
      case PdfKind::Kde:
        f = {observable,
             bandwidth,
             {"centers", true, [&](const YAML::Node& v) { p.centers = numbers(v, d, true); }},
             {"weights", false, [&](const YAML::Node& v) {
                if (!v.IsNull()) p.weights = numbers(v, d, true);
              }}};
        break;
      case PdfKind::Spline:
        f = {observable,
             {"knots_x", true, [&](const YAML::Node& v) { p.knots_x = numbers(v, d, true); }},
             {"knots_y", true, [&](const YAML::Node& v) { p.knots_y = numbers(v, d, true); }}};
        break;
      case PdfKind::Product:
        f = {{"components", true, [&](const YAML::Node& v) {
                list(v, d, true, [&](const YAML::Node& e) { p.components.push_back(pdf(e, d + 1)); });
              }}};
        break;
      case PdfKind::KdeFromTree:
        f = {observable, bandwidth, source, max_events, weight_systematics, horizontal_systematics};
        break;
      case PdfKind::Flow:
        f = {manifest};
        break;
      case PdfKind::ConditionalFlow:
        f = {manifest, {"context_params", true, [&](const YAML::Node& v) { p.context_params = texts(v, d); }}};
        break;
      case PdfKind::DcrSurrogate:
        f = {manifest, {"systematics", true, [&](const YAML::Node& v) { p.systematics = texts(v, d); }}};
        break;
    }
    tagged_fields(n, f, format("struct variant PdfSpec::{} with {} elements", pdf_record_name(p.kind), f.size()));
    return p;
  }

  RateModifierSpec modifier(const YAML::Node& n, int depth) {
    const std::string t = kind_of(n, depth, "internally tagged enum RateModifierSpec");
    RateModifierSpec m;
    if (t == "weightsys" || t == "weight_sys") {
      m.weight_sys = true;
    } else if (t != "normsys" && t != "norm_sys") {
      static constexpr std::string_view kNames[] = {"norm_sys", "normsys", "weight_sys", "weightsys"};
      throw ReadFail{format("unknown variant `{}`, expected {}", t, one_of(kNames))};
    }
    std::vector<Field> f = {{"param", true, [&](const YAML::Node& v) { m.param = strict_text(v); }},
                            {"lo", true, [&](const YAML::Node& v) { m.lo = number(v); }},
                            {"hi", true, [&](const YAML::Node& v) { m.hi = number(v); }}};
    if (m.weight_sys)
      f.push_back({"interp_code", false, [&](const YAML::Node& v) { m.interp_code = opt_text(v, true); }});
    tagged_fields(n, f,
                  m.weight_sys ? "struct variant RateModifierSpec::WeightSys with 4 elements"
                               : "struct variant RateModifierSpec::NormSys with 3 elements");
    return m;
  }

  YieldSpec yield(const YAML::Node& n, int depth) {
    const std::string t = kind_of(n, depth, "internally tagged enum YieldSpec");
    YieldSpec y;
    const Field mods{"modifiers", false, [&](const YAML::Node& v) {
                       list(v, depth + 1, true,
                            [&](const YAML::Node& e) { y.modifiers.push_back(modifier(e, depth + 2)); });
                     }};
    if (t == "fixed") {
      y.kind = YieldSpec::Kind::Fixed;
      const Field f[] = {{"value", true, [&](const YAML::Node& v) { y.value = number(v); }}, mods};
      tagged_fields(n, f, "struct variant YieldSpec::Fixed with 2 elements");
    } else if (t == "parameter") {
      y.kind = YieldSpec::Kind::Parameter;
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { y.name = strict_text(v); }}, mods};
      tagged_fields(n, f, "struct variant YieldSpec::Parameter with 2 elements");
    } else if (t == "scaled") {
      y.kind = YieldSpec::Kind::Scaled;
      const Field f[] = {{"base_yield", true, [&](const YAML::Node& v) { y.value = number(v); }},
                         {"scale", true, [&](const YAML::Node& v) { y.name = strict_text(v); }},
                         mods};
      tagged_fields(n, f, "struct variant YieldSpec::Scaled with 3 elements");
    } else {
      static constexpr std::string_view kNames[] = {"fixed", "parameter", "scaled"};
      throw ReadFail{format("unknown variant `{}`, expected {}", t, one_of(kNames))};
    }
    return y;
  }

  UnbinnedSpecV0 document(const YAML::Node& root) {
    UnbinnedSpecV0 s;
    auto param = [&](const YAML::Node& e, int depth) {
      ParameterSpec p;
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { p.name = loose_text(v); }},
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
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { o.name = loose_text(v); }},
                         {"expr", false, [&](const YAML::Node& v) { o.expr = opt_text(v, false); }},
                         {"bounds", true, [&](const YAML::Node& v) { o.bounds = pair(v, depth + 1); }}};
      record(e, depth, f);
      return o;
    };
    auto process = [&](const YAML::Node& e, int depth) {
      ProcessSpec p;
      const Field f[] = {{"name", true, [&](const YAML::Node& v) { p.name = loose_text(v); }},
                         {"pdf", true, [&](const YAML::Node& v) { p.pdf = pdf(v, depth + 1); }},
                         {"yield", true, [&](const YAML::Node& v) { p.yield = yield(v, depth + 1); }}};
      record(e, depth, f);
      return p;
    };
    auto channel = [&](const YAML::Node& e, int depth) {
      ChannelSpec c;
      const Field f[] = {
          {"name", true, [&](const YAML::Node& v) { c.name = loose_text(v); }},
          {"include_in_fit", false, [&](const YAML::Node& v) { c.include_in_fit = boolean(v); }},
          {"data", true, [&](const YAML::Node& v) { c.data = data(v, depth + 1, false); }},
          {"observables", true,
           [&](const YAML::Node& v) {
             list(v, depth + 1, false, [&](const YAML::Node& x) { c.observables.push_back(observable(x, depth + 2)); });
           }},
          {"processes", true, [&](const YAML::Node& v) {
             list(v, depth + 1, false, [&](const YAML::Node& x) { c.processes.push_back(process(x, depth + 2)); });
           }}};
      record(e, depth, f);
      return c;
    };
    const Field model_fields[] = {{"poi", false, [&](const YAML::Node& v) { s.model.poi = opt_text(v, false); }},
                                  {"parameters", true, [&](const YAML::Node& v) {
                                     list(v, 2, false,
                                          [&](const YAML::Node& x) { s.model.parameters.push_back(param(x, 3)); });
                                   }}};
    const Field root_fields[] = {
        {"$schema", false, [&](const YAML::Node& v) { s.schema = opt_text(v, false); }},
        {"schema_version", true, [&](const YAML::Node& v) { s.schema_version = loose_text(v); }},
        {"model", true, [&](const YAML::Node& v) { record(v, 1, model_fields); }},
        {"channels", true, [&](const YAML::Node& v) {
           list(v, 1, false, [&](const YAML::Node& x) { s.channels.push_back(channel(x, 2)); });
         }}};
    record(root, 0, root_fields);
    return s;
  }

 private:
  std::string_view text_;
  std::size_t visited_ = 0;
};

// Walks the document as its aliases expand, stopping at the node budget or the depth limit.
void check_expansion(const YAML::Node& n, int depth, std::size_t& visited) {
  if (++visited > kNodeBudget) throw ReadFail{"alias expansion exceeds the node budget"};
  if (depth > kMaxDepth) throw ReadFail{"recursion limit exceeded"};
  if (n.IsSequence()) {
    for (const auto& e : n) check_expansion(e, depth + 1, visited);
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      check_expansion(kv.first, depth + 1, visited);
      check_expansion(kv.second, depth + 1, visited);
    }
  }
}

// ---- debug form ---------------------------------------------------------------------------

void debug_text(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}
void debug_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out.append("None");
    return;
  }
  out.append("Some(");
  debug_text(out, *s);
  out.push_back(')');
}
template <class T, class F>
void debug_list(std::string& out, const std::vector<T>& xs, F&& each) {
  out.push_back('[');
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out.append(", ");
    each(xs[i]);
  }
  out.push_back(']');
}
void debug_numbers(std::string& out, const std::vector<double>& xs) {
  debug_list(out, xs, [&](double x) { model::append_float_debug(out, x); });
}
void debug_texts(std::string& out, const std::vector<std::string>& xs) {
  debug_list(out, xs, [&](const std::string& x) { debug_text(out, x); });
}
void debug_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void debug_interp(std::string& out, HistoSysInterpCodeSpec c) {
  out.append(c == HistoSysInterpCodeSpec::Code0 ? "Code0" : "Code4p");
}
void debug_data(std::string& out, const DataSpec& d) {
  out.append("DataSpec { file: ");
  debug_text(out, d.file);
  out.append(", tree: ");
  debug_opt_text(out, d.tree);
  out.append(", channel: ");
  debug_opt_text(out, d.channel);
  out.append(", selection: ");
  debug_opt_text(out, d.selection);
  out.append(", weight: ");
  debug_opt_text(out, d.weight);
  out.append(", format: ");
  out.append(!d.format ? "None" : (*d.format == DataFormat::Root ? "Some(Root)" : "Some(Parquet)"));
  out.append(" }");
}
void debug_from_tree_tail(std::string& out, const PdfSpec& p) {
  out.append(", source: ");
  debug_data(out, p.source);
  out.append(", max_events: ");
  if (p.max_events) {
    out.append("Some(" + std::to_string(*p.max_events) + ")");
  } else {
    out.append("None");
  }
  out.append(", weight_systematics: ");
  debug_list(out, p.weight_systematics, [&](const WeightSystematicSpec& w) {
    out.append("WeightSystematicSpec { param: ");
    debug_text(out, w.param);
    out.append(", up: ");
    debug_text(out, w.up);
    out.append(", down: ");
    debug_text(out, w.down);
    out.append(", interp: ");
    debug_interp(out, w.interp);
    out.append(", apply_to_shape: ");
    debug_bool(out, w.apply_to_shape);
    out.append(", apply_to_yield: ");
    debug_bool(out, w.apply_to_yield);
    out.append(" }");
  });
  out.append(", horizontal_systematics: ");
  debug_list(out, p.horizontal_systematics, [&](const HorizontalSystematicSpec& h) {
    out.append("HorizontalSystematicSpec { param: ");
    debug_text(out, h.param);
    out.append(", up: ");
    debug_text(out, h.up);
    out.append(", down: ");
    debug_text(out, h.down);
    out.append(", interp: ");
    debug_interp(out, h.interp);
    out.append(" }");
  });
}

}  // namespace

std::string_view pdf_type_name(PdfKind k) { return kTypeNames[static_cast<std::size_t>(k)]; }
std::string_view pdf_record_name(PdfKind k) { return kRecordNames[static_cast<std::size_t>(k)]; }

std::string pdf_debug(const PdfSpec& p) {
  std::string out(pdf_record_name(p.kind));
  out.append(" { ");
  auto observable = [&] {
    out.append("observable: ");
    debug_text(out, p.observable);
  };
  auto opt_number = [&](const std::optional<double>& v) {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    model::append_float_debug(out, *v);
    out.push_back(')');
  };
  switch (p.kind) {
    case PdfKind::Gaussian:
    case PdfKind::CrystalBall:
    case PdfKind::DoubleCrystalBall:
    case PdfKind::Exponential:
    case PdfKind::Argus:
    case PdfKind::Voigtian:
    case PdfKind::Chebyshev:
      observable();
      out.append(", params: ");
      debug_texts(out, p.params);
      break;
    case PdfKind::Histogram:
      observable();
      out.append(", bin_edges: ");
      debug_numbers(out, p.bin_edges);
      out.append(", bin_content: ");
      debug_numbers(out, p.bin_content);
      out.append(", pseudo_count: ");
      opt_number(p.pseudo_count);
      break;
    case PdfKind::HistogramFromTree:
      observable();
      out.append(", bin_edges: ");
      debug_numbers(out, p.bin_edges);
      out.append(", pseudo_count: ");
      opt_number(p.pseudo_count);
      debug_from_tree_tail(out, p);
      break;
    case PdfKind::Kde:
      observable();
      out.append(", bandwidth: ");
      model::append_float_debug(out, p.bandwidth);
      out.append(", centers: ");
      debug_numbers(out, p.centers);
      out.append(", weights: ");
      if (p.weights) {
        out.append("Some(");
        debug_numbers(out, *p.weights);
        out.push_back(')');
      } else {
        out.append("None");
      }
      break;
    case PdfKind::Spline:
      observable();
      out.append(", knots_x: ");
      debug_numbers(out, p.knots_x);
      out.append(", knots_y: ");
      debug_numbers(out, p.knots_y);
      break;
    case PdfKind::Product:
      out.append("components: ");
      debug_list(out, p.components, [&](const PdfSpec& c) { out.append(pdf_debug(c)); });
      break;
    case PdfKind::KdeFromTree:
      observable();
      out.append(", bandwidth: ");
      model::append_float_debug(out, p.bandwidth);
      debug_from_tree_tail(out, p);
      break;
    case PdfKind::Flow:
    case PdfKind::ConditionalFlow:
    case PdfKind::DcrSurrogate:
      out.append("manifest: ");
      debug_text(out, p.manifest);
      if (p.kind == PdfKind::ConditionalFlow) {
        out.append(", context_params: ");
        debug_texts(out, p.context_params);
      } else if (p.kind == PdfKind::DcrSurrogate) {
        out.append(", systematics: ");
        debug_texts(out, p.systematics);
      }
      break;
  }
  out.append(" }");
  return out;
}

SpecResult<UnbinnedSpecV0> parse_unbinned_spec_text(const std::string& text, const std::string& path) {
  const std::string parse_msg = format("failed to parse unbinned spec (YAML/JSON) from {}", path);
  UnbinnedSpecV0 spec;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.size() != 1) {
      return std::unexpected(SpecError{parse_msg, {docs.empty() ? "no document" : "more than one document"}});
    }
    std::size_t visited = 0;
    check_expansion(docs[0], 0, visited);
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

}  // namespace tl_unbinned::spec
