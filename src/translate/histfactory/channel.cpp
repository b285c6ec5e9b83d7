/*
 * Reads one channel XML file into plain structs, without opening the histogram files it refers to.
 * parse_channel loads the document, takes the root's attributes, the optional StatErrorConfig and
 * the Data element, then has read_sample fill one entry per Sample; read_sample in turn passes its
 * child elements to read_modifier, which picks the variant alternative by element name. File and
 * path attributes are stored as written or left empty, with no resolving or merging here. An error
 * at any depth ends the whole parse, so the caller never receives a half-filled channel.
 */
#include "translate/histfactory/channel.hpp"

#include <string_view>
#include <utility>

#include "translate/histfactory/xml_document.hpp"

namespace tl_translate::histfactory::channel {

namespace {

using tl_core::Error;
using tl_core::Result;

// One recognised child of a Sample; nothing for an inactive StatError or another element.
Result<std::optional<ModifierXml>> read_modifier(pugi::xml_node node) {
  const std::string_view kind = local_name(node.name());
  if (kind == "NormFactor") {
    NormFactorXml m;
    m.name = TL_TRY(attr_string(node, "Name"));
    // The fallbacks equal the struct's own defaults: a NormFactor with just a Name becomes 1.0
    // within 0.0 to 10.0.
    m.val = attr_number(node, "Val").value_or(1.0);
    m.low = attr_number(node, "Low").value_or(0.0);
    m.high = attr_number(node, "High").value_or(10.0);
    return ModifierXml(std::move(m));
  }
  if (kind == "OverallSys") {
    OverallSysXml m;
    m.name = TL_TRY(attr_string(node, "Name"));
    // Each side falls back on its own, so High="1.1" without Low gives low 1.0 and high 1.1.
    m.low = attr_number(node, "Low").value_or(1.0);
    m.high = attr_number(node, "High").value_or(1.0);
    return ModifierXml(std::move(m));
  }
  if (kind == "HistoSys") {
    HistoSysXml m;
    m.name = TL_TRY(attr_string(node, "Name"));
    // Both variation names are required, while the paths and files below may be absent and then
    // stay empty.
    m.histo_name_high = TL_TRY(attr_string(node, "HistoNameHigh"));
    m.histo_name_low = TL_TRY(attr_string(node, "HistoNameLow"));
    m.histo_path_high = attr(node, "HistoPathHigh");
    m.histo_path_low = attr(node, "HistoPathLow");
    m.input_file_high = attr(node, "InputFileHigh");
    m.input_file_low = attr(node, "InputFileLow");
    return ModifierXml(std::move(m));
  }
  if (kind == "ShapeSys") {
    ShapeSysXml m;
    m.name = TL_TRY(attr_string(node, "Name"));
    // Assigned only when the attribute exists, so that "Poisson" from the struct survives
    // otherwise.
    if (auto t = attr(node, "ConstraintType")) m.constraint_type = std::move(*t);
    m.histo_name = attr(node, "HistoName");
    m.histo_path = attr(node, "HistoPath");
    m.input_file = attr(node, "InputFile");
    return ModifierXml(std::move(m));
  }
  if (kind == "ShapeFactor") return ModifierXml(ShapeFactorXml{TL_TRY(attr_string(node, "Name"))});
  if (kind == "StatError") {
    if (!attr_bool(node, "Activate")) return std::nullopt;
    return ModifierXml(StatErrorXml{attr(node, "HistoName"), attr(node, "HistoPath"), attr(node, "InputFile")});
  }
  return std::nullopt;
}

Result<SampleXml> read_sample(pugi::xml_node node) {
  SampleXml s;
  auto name = attr(node, "Name");
  // The name is settled before HistoName is checked because the next error message quotes it.
  if (!name) return tl_core::fail(Error::xml("Sample element missing Name attribute"));
  s.name = std::move(*name);
  auto histo = attr(node, "HistoName");
  if (!histo) return tl_core::fail(Error::xml("Sample '" + s.name + "' missing HistoName"));
  s.histo_name = std::move(*histo);
  s.input_file = attr(node, "InputFile");
  s.histo_path = attr(node, "HistoPath");
  s.normalize_by_theory = attr_bool(node, "NormalizeByTheory");
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    // Siblings in pugixml can also be text or comments, which have no place among the modifiers.
    if (c.type() != pugi::node_element) continue;
    // Two layers come back: an error leaves read_sample here, while an empty optional just means
    // there is nothing to add.
    auto m = TL_TRY(read_modifier(c));
    if (m) s.modifiers.push_back(std::move(*m));
  }
  return s;
}

}  // namespace

Result<ChannelXml> parse_channel(const std::string& path) {
  XmlDocument doc;
  TL_TRY_VOID(load_xml_file(path, doc));
  // Nodes are non-owning handles into the document, so doc must outlive every read below; the
  // result holds its own strings.
  const pugi::xml_node root = doc.root;
  ChannelXml out;
  auto name = attr(root, "Name");
  if (!name) return tl_core::fail(Error::xml("Channel element missing Name attribute"));
  out.name = std::move(*name);
  out.input_file = attr(root, "InputFile");
  out.histo_path = attr(root, "HistoPath");
  // An element without attributes still yields a config, with "Poisson" and no threshold, which
  // differs from having no config at all.
  if (const pugi::xml_node cfg = first_child_named(root, "StatErrorConfig")) {
    StatErrorConfigXml c;
    if (auto t = attr(cfg, "ConstraintType")) c.constraint_type = std::move(*t);
    c.rel_error_threshold = attr_number(cfg, "RelErrorThreshold");
    out.stat_error_config = std::move(c);
  }
  const pugi::xml_node data = first_child_named(root, "Data");
  if (!data) return tl_core::fail(Error::xml("channel " + out.name + " has no <Data> element"));
  auto data_name = attr(data, "HistoName");
  if (!data_name) return tl_core::fail(Error::xml("Data element missing HistoName"));
  out.data = DataRef{std::move(*data_name), attr(data, "InputFile"), attr(data, "HistoPath")};
  // A channel without samples is accepted and leaves the list empty, unlike one without Data.
  for (const pugi::xml_node s : children_named(root, "Sample")) out.samples.push_back(TL_TRY(read_sample(s)));
  return out;
}

}  // namespace tl_translate::histfactory::channel
