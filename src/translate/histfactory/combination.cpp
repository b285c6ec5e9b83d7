/*
 * Reads the top-level XML file into a list of channel file entries and a list of measurements.
 * parse_combination gathers the Input texts first, then has read_measurement build one struct per
 * Measurement. A failed load or an empty list is an error, whereas read_measurement has no error
 * path: what a measurement leaves out keeps its default.
 */
#include "translate/histfactory/combination.hpp"

#include <utility>

#include "translate/histfactory/xml_document.hpp"

namespace tl_translate::histfactory::combination {

namespace {

MeasurementXml read_measurement(pugi::xml_node node) {
  MeasurementXml m;
  if (auto name = attr(node, "Name")) m.name = std::move(*name);
  if (const pugi::xml_node poi = first_child_named(node, "POI")) {
    // The whole trimmed text is one name, even when it holds several words.
    if (const auto text = element_text(poi)) m.poi = trim(*text);
  }
  for (const pugi::xml_node p : children_named(node, "ParamSetting")) {
    ParamSetting s;
    // One element may set several parameters: the text "a b" gives two names that share a single
    // Const and Val.
    if (const auto text = element_text(p)) s.names = split_whitespace(*text);
    s.is_const = attr_bool(p, "Const");
    // Stays empty when no value is given, so that it cannot be confused with a value of 0.
    s.val = attr_number(p, "Val");
    m.param_settings.push_back(std::move(s));
  }
  for (const pugi::xml_node t : children_named(node, "ConstraintTerm")) {
    ConstraintTermXml c;
    c.rel_uncertainty = attr_number(t, "RelativeUncertainty");
    if (auto type = attr(t, "Type")) c.type = std::move(*type);
    if (const auto text = element_text(t)) c.names = split_whitespace(*text);
    m.constraint_terms.push_back(std::move(c));
  }
  m.lumi = attr_number(node, "Lumi").value_or(1.0);
  m.lumi_rel_err = attr_number(node, "LumiRelErr").value_or(0.0);
  return m;
}

}  // namespace

tl_core::Result<CombinationXml> parse_combination(const std::string& path) {
  XmlDocument doc;
  TL_TRY_VOID(load_xml_file(path, doc));
  CombinationXml out;
  for (const pugi::xml_node input : children_named(doc.root, "Input")) {
    // An Input that yields no text adds no entry, so a file holding only such elements fails the
    // check below.
    if (const auto text = element_text(input)) out.inputs.push_back(trim(*text));
  }
  if (out.inputs.empty()) return tl_core::fail(tl_core::Error::xml("combination.xml has no <Input> elements"));
  for (const pugi::xml_node m : children_named(doc.root, "Measurement"))
    out.measurements.push_back(read_measurement(m));
  if (out.measurements.empty()) {
    return tl_core::fail(tl_core::Error::xml("combination.xml has no <Measurement> elements"));
  }
  return out;
}

}  // namespace tl_translate::histfactory::combination
