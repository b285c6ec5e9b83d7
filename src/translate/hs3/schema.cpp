/*
 * Reads HS3 JSON text into the schema records. The document is streamed through one parser, and
 * each distribution is tried first on a direct path that collects the fields of the common kinds
 * and then builds the one its type names. If that fails, the parser goes back to the start of the
 * element, loads it as a JSON tree and reads it again; this second reading decides the record or
 * the error. Both paths must therefore agree on every document the direct one accepts, so a change
 * to a kind's fields has to be made in both.
 */
#include "translate/hs3/schema.hpp"

#include <utility>

namespace tl_translate::hs3::schema {

namespace {

// The "type" member of an element that selects its kind; none when the element is not an
// object or has no string "type".
const std::string* type_member(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find("type");
  if (it == v.end() || !it->is_string()) return nullptr;
  // The pointer refers to the string inside the tree, so it is valid only until v is changed,
  // moved from or destroyed.
  return &it->get_ref<const std::string&>();
}

bool missing_type(std::string& err) {
  err = "missing field `type`";
  return false;
}

// Kind records are always read from the element's own object.
template <class T>
bool read_kind(const nlohmann::json& v, T& out, std::string& err) {
  // One table per record type, built at compile time. The call finds json_record through the
  // namespace of T, which is why the modifier tables stand in modifier_de.
  static constexpr auto def = json_record(jr::tag<T>{});
  return jr::read_value_record_object(v, out, def, err);
}

template <class Alt, class Variant>
bool read_alternative(const nlohmann::json& v, Variant& target, std::string& err) {
  // Filled apart from the target, so a failed read leaves the target as it was.
  Alt alt;
  if (!read_kind(v, alt, err)) return false;
  target = std::move(alt);
  return true;
}

// The distribution of one element, which the caller hands over whole.
bool read_distribution(nlohmann::json&& v, Hs3Distribution& out, std::string& err) {
  const std::string* type = type_member(v);
  if (type == nullptr) return missing_type(err);
  if (*type == "histfactory_dist") {
    Hs3HistFactoryDist d;
    if (!read_kind(v, d, err)) return false;
    out.value.emplace<Hs3Distribution::HistFactory>(std::move(d));
  } else if (*type == "gaussian_dist" || *type == "lognormal_dist") {
    Hs3GaussianDist d;
    if (!read_kind(v, d, err)) return false;
    // Both kinds share a record type that occurs twice in the variant, so the alternative must be
    // chosen by index; the type alone would be ambiguous.
    if (*type == "gaussian_dist") {
      out.value.emplace<Hs3Distribution::Gaussian>(std::move(d));
    } else {
      out.value.emplace<Hs3Distribution::LogNormal>(std::move(d));
    }
  } else if (*type == "poisson_dist") {
    Hs3PoissonDist d;
    if (!read_kind(v, d, err)) return false;
    out.value.emplace<Hs3Distribution::Poisson>(std::move(d));
  } else if (*type == "talvoris_unbinned_dist") {
    Hs3UnbinnedDist d;
    if (!read_kind(v, d, err)) return false;
    out.value.emplace<Hs3Distribution::Unbinned>(std::move(d));
  } else {
    // The type pointer refers into v and must not be read after this move.
    out.value.emplace<Hs3Distribution::Raw>(std::move(v));
  }
  return true;
}

// ---- direct path ------------------------------------------------------------------------------
//
// Common distributions are read straight from the text into the union of their kinds' fields,
// and the kind is chosen once "type" is known. Anything the value-tree rules might read
// differently (a repeated key, null, an array form of a kind's data, a missing or mistyped
// field, an unknown kind) fails this path, and the element is read again from its value
// tree, which then gives the record or the error those rules give.

// A normsys factor (number) or a histosys template.
struct HiLo {
  // The empty state is only the starting value; a successful read leaves a number or a template.
  std::variant<std::monostate, double, Hs3HistoTemplate> v;
};
bool json_read_value(jr::Parser& p, HiLo& out) {
  jr::Kind k;
  if (!p.peek(k)) return false;
  // The next token decides the form: 1.05 is kept as a number, and everything else has to read as
  // a template or the direct path fails.
  if (k == jr::Kind::Number) {
    double d = 0.0;
    if (!p.read_f64(d)) return false;
    out.v = d;
    return true;
  }
  Hs3HistoTemplate t;
  if (!jr::read_value(p, t)) return false;
  out.v = std::move(t);
  return true;
}

// The union of the data keys of normsys, histosys and shapesys. All are optional here, as the kind
// may not be known yet; modifier_from_fields checks which ones are needed.
struct DataFields {
  std::optional<HiLo> hi;
  std::optional<HiLo> lo;
  std::optional<std::vector<double>> vals;
};
constexpr auto json_record(jr::tag<DataFields>) {
  return jr::record("DataFields", jr::field("hi", &DataFields::hi), jr::field("lo", &DataFields::lo),
                    jr::field("vals", &DataFields::vals));
}
// Only the object form: an array's meaning depends on the kind.
struct DataObject {
  DataFields f;
};
bool json_read_value(jr::Parser& p, DataObject& out) {
  // The wrapper is a type of its own, so the data field of ModifierFields comes through this
  // reader and its object-only call.
  static constexpr auto def = json_record(jr::tag<DataFields>{});
  return jr::read_record_object(p, out.f, def);
}

// Keys may come in any order, with the type last, so every possible field is stored until the
// object has been read.
struct ModifierFields {
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> parameter;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> constraint_name;
  std::optional<std::string> constraint_type;
  std::optional<DataObject> data;
};
constexpr auto json_record(jr::tag<ModifierFields>) {
  using R = ModifierFields;
  return jr::record("ModifierFields", jr::field("type", &R::type), jr::field("name", &R::name),
                    jr::field("parameter", &R::parameter), jr::field("parameters", &R::parameters),
                    jr::field("constraint_name", &R::constraint_name),
                    jr::field("constraint_type", &R::constraint_type), jr::field("data", &R::data));
}

// Holds what the histfactory, gaussian, lognormal and poisson kinds need. Which fields must be
// present is tested after the type is known.
struct DistributionFields {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::vector<Hs3Axis>> axes;
  std::optional<std::vector<Hs3Sample>> samples;
  std::optional<std::string> x;
  std::optional<std::string> mean;
  std::optional<double> sigma;
};
constexpr auto json_record(jr::tag<DistributionFields>) {
  using R = DistributionFields;
  return jr::record("DistributionFields", jr::field("name", &R::name), jr::field("type", &R::type),
                    jr::field("axes", &R::axes), jr::field("samples", &R::samples), jr::field("x", &R::x),
                    jr::field("mean", &R::mean), jr::field("sigma", &R::sigma));
}

// Fails (with a placeholder error) where the direct path does not apply.
bool not_direct(jr::Parser& p) { return p.fail("not read directly"); }

// Null stands both for an absent key and for one that holds a template, so the caller refuses both
// with one test.
const double* number_of(const std::optional<HiLo>& h) { return h ? std::get_if<double>(&h->v) : nullptr; }
// Returns a mutable pointer because the caller moves the template out.
Hs3HistoTemplate* template_of(std::optional<HiLo>& h) { return h ? std::get_if<Hs3HistoTemplate>(&h->v) : nullptr; }

// The type must be set, since it is read without a test. Each false return comes before the first
// move, and the type itself is never moved, so the reference to it stays usable throughout.
bool modifier_from_fields(ModifierFields& f, Hs3Modifier& out) {
  namespace md = modifier_de;
  const std::string& type = *f.type;
  if (type == "normfactor" || type == "lumi") {
    if (!f.name || !f.parameter) return false;
    if (type == "normfactor") {
      out.value = md::NormFactor{std::move(*f.name), std::move(*f.parameter)};
    } else {
      out.value = md::Lumi{std::move(*f.name), std::move(*f.parameter), std::move(f.constraint_name)};
    }
    return true;
  }
  if (type == "normsys") {
    if (!f.name || !f.parameter || !f.data) return false;
    const double* hi = number_of(f.data->f.hi);
    const double* lo = number_of(f.data->f.lo);
    // Both factors must be plain numbers: hi 1.1 and lo 0.9 become {1.1, 0.9}, while a template in
    // either place sends the element to the tree path.
    if (hi == nullptr || lo == nullptr) return false;
    out.value = md::NormSys{std::move(*f.name), std::move(*f.parameter), std::move(f.constraint_name), {*hi, *lo}};
    return true;
  }
  if (type == "histosys") {
    // Unlike normsys and lumi, this kind requires constraint_name.
    if (!f.name || !f.parameter || !f.constraint_name || !f.data) return false;
    Hs3HistoTemplate* hi = template_of(f.data->f.hi);
    Hs3HistoTemplate* lo = template_of(f.data->f.lo);
    if (hi == nullptr || lo == nullptr) return false;
    out.value = md::HistoSys{
        std::move(*f.name), std::move(*f.parameter), std::move(*f.constraint_name), {std::move(*hi), std::move(*lo)}};
    return true;
  }
  if (type == "staterror") {
    if (!f.name || !f.parameters || !f.constraint_type) return false;
    out.value = md::StatError{std::move(*f.name), std::move(*f.parameters), std::move(*f.constraint_type)};
    return true;
  }
  if (type == "shapesys") {
    if (!f.name || !f.parameters) return false;
    std::optional<Hs3ShapeSysData> data;
    // A shapesys without data is accepted and keeps none; a data object without vals is not.
    if (f.data) {
      if (!f.data->f.vals) return false;
      data = Hs3ShapeSysData{std::move(*f.data->f.vals)};
    }
    out.value =
        md::ShapeSys{std::move(*f.name), std::move(*f.parameters), std::move(f.constraint_type), std::move(data)};
    return true;
  }
  if (type == "shapefactor") {
    if (!f.name) return false;
    // Neither parameter form is required here. The resolver chooses between them.
    out.value = md::ShapeFactor{std::move(*f.name), std::move(f.parameters), std::move(f.parameter)};
    return true;
  }
  return false;
}

// Must list the same kinds as modifier_from_fields and Hs3Modifier::deserialize. A kind absent
// here would be kept as raw JSON on the direct path though the tree path reads it into its record.
bool is_modifier_kind(std::string_view t) {
  return t == "normfactor" || t == "normsys" || t == "histosys" || t == "staterror" || t == "shapesys" ||
         t == "shapefactor" || t == "lumi";
}

bool read_distribution_direct(jr::Parser& p, Hs3Distribution& out) {
  jr::Kind k;
  if (!p.peek(k)) return false;
  if (k != jr::Kind::Object) return not_direct(p);
  static constexpr auto def = json_record(jr::tag<DistributionFields>{});
  DistributionFields f;
  if (!jr::read_record_object(p, f, def)) return false;
  if (!f.type || !f.name) return not_direct(p);
  const std::string& type = *f.type;
  if (type == "histfactory_dist") {
    if (!f.axes || !f.samples) return not_direct(p);
    // The type string is moved here, so the reference to it must not be read after this point in
    // the branch.
    out.value.emplace<Hs3Distribution::HistFactory>(
        Hs3HistFactoryDist{std::move(*f.name), std::move(*f.type), std::move(*f.axes), std::move(*f.samples)});
  } else if (type == "gaussian_dist" || type == "lognormal_dist") {
    if (!f.x || !f.mean || !f.sigma) return not_direct(p);
    // The type is copied this time, because the comparison that follows still reads it.
    Hs3GaussianDist g{std::move(*f.name), type, std::move(*f.x), std::move(*f.mean), *f.sigma};
    if (type == "gaussian_dist") {
      out.value.emplace<Hs3Distribution::Gaussian>(std::move(g));
    } else {
      out.value.emplace<Hs3Distribution::LogNormal>(std::move(g));
    }
  } else if (type == "poisson_dist") {
    if (!f.x || !f.mean) return not_direct(p);
    out.value.emplace<Hs3Distribution::Poisson>(
        Hs3PoissonDist{std::move(*f.name), std::move(*f.type), std::move(*f.x), std::move(*f.mean)});
  } else {
    // The unbinned kind also ends here and is read from its tree, like unknown kinds.
    return not_direct(p);
  }
  return true;
}

}  // namespace

bool json_read_value(jr::Parser& p, Hs3Modifier& out) {
  // Marked before anything is read, so that an unknown kind can be read again from its opening
  // brace.
  const jr::Parser::Mark start = p.mark();
  jr::Kind k;
  if (!p.peek(k)) return false;
  if (k != jr::Kind::Object) return not_direct(p);
  static constexpr auto def = json_record(jr::tag<ModifierFields>{});
  ModifierFields f;
  if (!jr::read_record_object(p, f, def)) return false;
  if (!f.type) return not_direct(p);
  if (!is_modifier_kind(*f.type)) {
    // Held whole: read again as a value.
    p.rewind(start);
    nlohmann::json v;
    if (!p.read_generic(v)) return false;
    out.value = modifier_de::Other{std::move(v)};
    return true;
  }
  // A known kind with absent or unsuitable fields fails the modifier and with it the direct
  // reading of the whole distribution.
  return modifier_from_fields(f, out) || not_direct(p);
}

bool Hs3Modifier::deserialize(const nlohmann::json& v, Hs3Modifier& out, std::string& err) {
  const std::string* type = type_member(v);
  if (type == nullptr) return missing_type(err);
  namespace md = modifier_de;
  if (*type == "normfactor") return read_alternative<md::NormFactor>(v, out.value, err);
  if (*type == "normsys") return read_alternative<md::NormSys>(v, out.value, err);
  if (*type == "histosys") return read_alternative<md::HistoSys>(v, out.value, err);
  if (*type == "staterror") return read_alternative<md::StatError>(v, out.value, err);
  if (*type == "shapesys") return read_alternative<md::ShapeSys>(v, out.value, err);
  if (*type == "shapefactor") return read_alternative<md::ShapeFactor>(v, out.value, err);
  if (*type == "lumi") return read_alternative<md::Lumi>(v, out.value, err);
  // The tree is const here, so the element is copied. An unknown type is not an error; an absent
  // one is.
  out.value = md::Other{v};
  return true;
}

bool Hs3UnbinnedPdf::deserialize(const nlohmann::json& v, Hs3UnbinnedPdf& out, std::string& err) {
  // Nested components come back to this function through the json_value_read hook, so the same
  // table serves every level.
  static constexpr auto def = unbinned_pdf_record();
  return jr::read_value_record(v, out, def, err);
}

bool json_value_read(const nlohmann::json& v, Hs3Modifier& out, std::string& err) {
  return Hs3Modifier::deserialize(v, out, err);
}

bool json_value_read(const nlohmann::json& v, Hs3UnbinnedPdf& out, std::string& err) {
  return Hs3UnbinnedPdf::deserialize(v, out, err);
}

bool json_read_value(jr::Parser& p, Hs3Distribution& out) {
  const jr::Parser::Mark start = p.mark();
  // Inside a distribution every value counts towards the depth limit.
  const bool unbounded = p.unbounded_skip();
  // The former setting is put back right after the direct attempt and before its result is tested,
  // so success and fallback both leave the parser as it was found.
  p.set_unbounded_skip(false);
  const bool direct = read_distribution_direct(p, out);
  p.set_unbounded_skip(unbounded);
  if (direct) return true;
  // The direct path stores into out only just before it succeeds, so after a failure the second
  // reading starts with out unchanged.
  p.rewind(start);
  nlohmann::json v;
  if (!p.read_generic(v)) return false;
  std::string err;
  // A failure is placed at the end of the offending element.
  if (!read_distribution(std::move(v), out, err)) return p.fail(std::move(err));
  return true;
}

// The view refers to this record's own string. It must not be kept after the record is moved,
// changed or destroyed.
std::optional<std::string_view> Hs3Distribution::name() const {
  switch (value.index()) {
    case HistFactory:
      return std::get<HistFactory>(value).name;
    case Gaussian:
      return std::get<Gaussian>(value).name;
    case Poisson:
      return std::get<Poisson>(value).name;
    case LogNormal:
      return std::get<LogNormal>(value).name;
    case Unbinned:
      return std::get<Unbinned>(value).name;
    default: {
      const nlohmann::json& raw = std::get<Raw>(value);
      // A raw element can be any JSON value. Without a string name it cannot be matched to a
      // likelihood's list.
      if (!raw.is_object()) return std::nullopt;
      const auto it = raw.find("name");
      if (it == raw.end() || !it->is_string()) return std::nullopt;
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
}

jr::Result<Hs3Workspace> read_document(std::string_view text) {
  jr::Parser p(text, jr::Parser::Limits{kMaxDocumentDepth, true});
  // A short array form names the position of its first missing required field.
  p.set_length_names_missing_field(true);
  Hs3Workspace ws;
  // The end of the text is checked only after a successful read, so the first error is the one
  // returned. A partly filled workspace is discarded.
  if (!jr::read_value(p, ws) || !p.finish()) return std::unexpected(p.take_error());
  return ws;
}

}  // namespace tl_translate::hs3::schema
