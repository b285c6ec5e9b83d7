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
  return &it->get_ref<const std::string&>();
}

bool missing_type(std::string& err) {
  err = "missing field `type`";
  return false;
}

// Kind records are always read from the element's own object.
template <class T>
bool read_kind(const nlohmann::json& v, T& out, std::string& err) {
  static constexpr auto def = json_record(jr::tag<T>{});
  return jr::read_value_record_object(v, out, def, err);
}

template <class Alt, class Variant>
bool read_alternative(const nlohmann::json& v, Variant& target, std::string& err) {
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
    out.value.emplace<Hs3Distribution::Raw>(std::move(v));
  }
  return true;
}

}  // namespace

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
  out.value = md::Other{v};
  return true;
}

bool Hs3UnbinnedPdf::deserialize(const nlohmann::json& v, Hs3UnbinnedPdf& out, std::string& err) {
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
  nlohmann::json v;
  if (!p.read_generic(v)) return false;
  std::string err;
  // A failure is placed at the end of the offending element.
  if (!read_distribution(std::move(v), out, err)) return p.fail(std::move(err));
  return true;
}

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
      if (!raw.is_object()) return std::nullopt;
      const auto it = raw.find("name");
      if (it == raw.end() || !it->is_string()) return std::nullopt;
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
}

jr::Result<Hs3Workspace> read_document(std::string_view text) {
  jr::Parser p(text, jr::Parser::Limits{kMaxDocumentDepth, true});
  Hs3Workspace ws;
  if (!jr::read_value(p, ws) || !p.finish()) return std::unexpected(p.take_error());
  return ws;
}

}  // namespace tl_translate::hs3::schema
