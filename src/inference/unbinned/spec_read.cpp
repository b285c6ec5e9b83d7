// Reading unbinned model documents into their records, and the debug form of density records.
#include <array>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>

#include "inference/unbinned/message.hpp"
#include "inference/unbinned/spec.hpp"
#include "inference/unbinned/yaml_source.hpp"

namespace tl_unbinned::spec {

namespace jr = tl_support::json_read;

// The enumerations without fields, read by name.
bool json_read_value(yaml::YamlSource& p, DataFormat& out) {
  // The position in this list decides the enumerator: read_variant stores the matched index in i,
  // so 0 becomes DataFormat::Root and 1 becomes Parquet. Reordering the names without changing the
  // test below would silently swap the formats.
  static constexpr std::string_view kNames[] = {"root", "parquet"};
  std::size_t i = 0;
  if (!p.read_variant(kNames, i)) return false;
  out = i == 0 ? DataFormat::Root : DataFormat::Parquet;
  return true;
}
bool json_read_value(yaml::YamlSource& p, HistoSysInterpCodeSpec& out) {
  static constexpr std::string_view kNames[] = {"code0", "code4p"};
  std::size_t i = 0;
  if (!p.read_unit_variant(kNames, i)) return false;
  out = i == 0 ? HistoSysInterpCodeSpec::Code0 : HistoSysInterpCodeSpec::Code4p;
  return true;
}

namespace {

using detail::format;

// Indexed by the numeric value of PdfKind through pdf_record_name, so the order must follow the
// enumeration. A missing entry would still compile and leave an empty name at the end; an excess
// one would not compile.
constexpr std::string_view kRecordNames[kPdfKindCount] = {
    "Gaussian",    "CrystalBall", "DoubleCrystalBall", "Exponential", "Argus",  "Voigtian",
    "Chebyshev",   "Histogram",   "HistogramFromTree", "Kde",         "Spline", "Product",
    "KdeFromTree", "Flow",        "ConditionalFlow",   "DcrSurrogate"};

// ---- debug form ---------------------------------------------------------------------------

void debug_text(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    // Only the quote and the backslash are escaped: a"b comes out as "a\"b", while a newline or
    // other control character is copied unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}
// Keeps an absent value apart from an empty one: the first prints None, the second Some("").
void debug_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out.append("None");
    return;
  }
  out.append("Some(");
  debug_text(out, *s);
  out.push_back(')');
}
// The callback appends its element to out itself, so it must capture the same string that is
// passed here. The separator goes before each element but the first, which makes an empty vector
// print as [].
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
  debug_text(out, d.file.native());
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
// Shared by HistogramFromTree and KdeFromTree. The text starts with a comma and leaves the
// record's brace open, so pdf_debug has to write at least one field before the call and the
// closing brace after it.
void debug_from_tree_tail(std::string& out, const PdfSpec& p) {
  out.append(", source: ");
  debug_data(out, p.source);
  out.append(", max_events: ");
  if (p.max_events) {
    out.append("Some(" + std::to_string(p.max_events->value) + ")");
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

std::string_view pdf_type_name(PdfKind k) { return kPdfTypeNames[static_cast<std::size_t>(k)]; }
std::string_view pdf_record_name(PdfKind k) { return kRecordNames[static_cast<std::size_t>(k)]; }

// Picks the fields to print by p.kind, since one PdfSpec record has room for the fields of
// different kinds; a field that belongs to another kind is skipped even if it is set.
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
  // There is no default case: a kind added to the enumeration without a case here would print its
  // name with empty braces.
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
      // Components are full PdfSpec records, so this recurses, and a product inside a product
      // prints nested.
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
      debug_text(out, p.manifest.native());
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

// Works in two steps, the read and then the version check. path is used only in messages; nothing
// is opened here.
SpecResult<UnbinnedSpecV0> parse_unbinned_spec_text(const std::string& text, const std::string& path) {
  const std::string parse_msg = format("failed to parse unbinned spec (YAML/JSON) from {}", path);
  jr::Result<UnbinnedSpecV0> spec;
  try {
    // The read can fail by throwing or by returning an error. Both end as a SpecError with the
    // same headline and the detail as its cause, so callers handle one kind of failure.
    spec = yaml::from_yaml<UnbinnedSpecV0>(text);
  } catch (const std::exception& e) {
    return std::unexpected(SpecError{parse_msg, {e.what()}});
  }
  if (!spec) return std::unexpected(SpecError{parse_msg, {spec.error().text()}});
  // Checked after the whole document has been read, so a document of another version whose layout
  // cannot be read reports a parse failure instead of this message.
  if (spec->schema_version != kSchemaVersion) {
    return std::unexpected(
        SpecError{format("unsupported schema_version: {} (expected {})", spec->schema_version, kSchemaVersion), {}});
  }
  return std::move(*spec);
}

tl_core::Result<UnbinnedSpecV0> read_unbinned_spec(const std::string& path) {
  // Binary mode keeps the bytes as they are, without newline translation on platforms that do it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  // Copying through rdbuf records an empty copy on buf, not on in, so an empty file passes this
  // test and goes to the parser as empty text. The directory test is separate because some
  // platforms let a directory be opened as a stream.
  if (!in || in.bad() || std::filesystem::is_directory(path)) {
    return tl_core::fail(SpecError{format("failed to read {}", path), {"cannot open or read the file"}}.to_error(
        tl_core::ErrorKind::Io));
  }
  auto spec = parse_unbinned_spec_text(buf.str(), path);
  // Only the read failure above asks for ErrorKind::Io; a parse or version failure takes the kind
  // that to_error uses without an argument.
  if (!spec) return tl_core::fail(spec.error().to_error());
  return std::move(*spec);
}

}  // namespace tl_unbinned::spec
