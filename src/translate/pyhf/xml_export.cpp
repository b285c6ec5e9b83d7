/*
 * Renders a workspace as XML text held in memory. workspace_to_xml first refuses unusable channel
 * names, then renders the channel documents, and last the combination document, which lists the
 * channel file names and so needs them finished. Both kinds of document are put together in a Doc,
 * where names and the prefix go through esc and fixed markup through raw or line. Bin contents are
 * written as number lists inside XML comments; no name is put there, since escaping leaves hyphens
 * as they are and a double hyphen is not allowed in an XML comment.
 */
#include "translate/pyhf/xml_export.hpp"

#include <type_traits>
#include <variant>

#include "support/numtext.hpp"
#include "support/text.hpp"

namespace tl_translate::pyhf::xml_export {

namespace {

using namespace schema;

// The separator goes in front of each element but the first, so an empty list gives a bare pair of
// brackets.
void append_list(std::string& out, const std::vector<double>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    tl_support::append_float(out, v[i]);
  }
  out += ']';
}

// Builds one document line by line: each piece is either literal markup or an escaped value.
class Doc {
 public:
  // Appends without escaping, so it is meant for literal markup; text from the workspace belongs
  // in esc. Returning the Doc itself lets the pieces of one line be chained.
  Doc& raw(std::string_view s) {
    text_ += s;
    return *this;
  }
  Doc& esc(std::string_view s) {
    tl_support::text::append_xml_escaped(text_, s, /*apostrophe=*/true);
    return *this;
  }
  Doc& num(double x) {
    tl_support::append_float(text_, x);
    return *this;
  }
  Doc& list(const std::vector<double>& v) {
    append_list(text_, v);
    return *this;
  }
  // Ends the current output line and, like raw, does not escape. Called without an argument right
  // after another line, it leaves a blank one.
  Doc& line(std::string_view s = {}) {
    text_ += s;
    text_ += '\n';
    return *this;
  }
  // Moves the text out, so it has to be the last call on a Doc.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

bool bad_file_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; a view made from the literal alone
  // would end before it. The dot names are compared whole, so "..a" is accepted.
  return name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

void write_modifier(Doc& d, const Modifier& m) {
  // The branches are chosen at compile time because the alternatives have different members:
  // a.data.lo, for one, would not compile for a NormFactor. An alternative without a branch of its
  // own ends in the last else and leaves just a note in the output.
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, NormFactor>) {
          // The start value and range are constants here. Those configured in the workspace appear
          // in the ParamSetting lines of combination_document.
          d.raw("    <NormFactor Name=\"").esc(a.name).line("\" Val=\"1\" Low=\"0\" High=\"10\" />");
        } else if constexpr (std::is_same_v<T, NormSys>) {
          d.raw("    <OverallSys Name=\"").esc(a.name).raw("\" Low=\"").num(a.data.lo).raw("\" High=\"").num(a.data.hi);
          d.line("\" />");
        } else if constexpr (std::is_same_v<T, HistoSys>) {
          // The element refers to histograms by name: a modifier called "jes" points to "jes_Up"
          // and "jes_Down". The bin contents themselves follow in the two comments.
          d.raw("    <HistoSys Name=\"").esc(a.name).raw("\" HistoNameHigh=\"").esc(a.name);
          d.raw("_Up\" HistoNameLow=\"").esc(a.name).line("_Down\" />");
          d.raw("    <!-- hi_data: ").list(a.data.hi_data).line(" -->");
          d.raw("    <!-- lo_data: ").list(a.data.lo_data).line(" -->");
        } else if constexpr (std::is_same_v<T, ShapeSys>) {
          d.raw("    <ShapeSys Name=\"").esc(a.name).line("\" ConstraintType=\"Poisson\" />");
          d.raw("    <!-- uncertainties: ").list(a.data).line(" -->");
        } else if constexpr (std::is_same_v<T, ShapeFactor>) {
          d.raw("    <ShapeFactor Name=\"").esc(a.name).line("\" />");
        } else if constexpr (std::is_same_v<T, StatError>) {
          d.line("    <StatError Activate=\"True\" />");
        } else if constexpr (std::is_same_v<T, Lumi>) {
          // Uses the same element as a NormFactor but with the range 0.9 to 1.1; the comment line
          // after it marks where it came from.
          d.raw("    <NormFactor Name=\"").esc(a.name).line("\" Val=\"1\" Low=\"0.9\" High=\"1.1\" />");
          d.line("    <!-- lumi modifier -->");
        } else if constexpr (std::is_same_v<T, TemplateMorphing>) {
          // Neither the name nor the data of the modifier reaches the output, just this note.
          d.line("    <!-- template_morphing modifier (no XML representation) -->");
        } else {
          d.line("    <!-- unknown modifier type (skipped) -->");
        }
      },
      m);
}

std::string channel_document(const Workspace& ws, const Channel& ch, std::string_view prefix) {
  Doc d;
  d.line("<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>").line();
  d.raw("<Channel Name=\"").esc(ch.name).raw("\" InputFile=\"").esc(prefix).raw("/").esc(ch.name);
  d.line(".root\" HistoPath=\"\">");
  // The first observation with the channel's name is used and the break ignores later ones of that
  // name. A channel without an observation gets no Data element.
  for (const Observation& obs : ws.observations) {
    if (obs.name != ch.name) continue;
    d.raw("  <Data HistoName=\"obsData\" InputFile=\"")
        .esc(prefix)
        .raw("/")
        .esc(ch.name)
        .line(".root\" HistoPath=\"\">");
    d.raw("    <!-- observed: ").list(obs.data).line(" -->");
    d.line("  </Data>").line();
    break;
  }
  for (const Sample& s : ch.samples) {
    // With prefix "out" and channel "SR", each sample refers to "out/SR.root", the same path as in
    // the channel's own element. The sample name doubles as the histogram name.
    d.raw("  <Sample Name=\"").esc(s.name).raw("\" HistoName=\"").esc(s.name).raw("\" InputFile=\"").esc(prefix);
    d.raw("/").esc(ch.name).line(".root\" HistoPath=\"\">");
    d.raw("    <!-- nominal: ").list(s.data).line(" -->");
    for (const Modifier& m : s.modifiers) write_modifier(d, m);
    d.line("  </Sample>").line();
  }
  d.line("</Channel>");
  return d.take();
}

std::string combination_document(const Workspace& ws, const std::vector<XmlFile>& channels) {
  Doc d;
  d.line("<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>").line();
  d.line("<Combination OutputFilePrefix=\"./results\">").line();
  // These are the file names exactly as returned to the caller, escaped only now: an ampersand in
  // a channel name stays plain in the file name and is escaped in this element.
  for (const XmlFile& f : channels) d.raw("  <Input>").esc(f.first).line("</Input>");
  d.line();
  for (const Measurement& m : ws.measurements) {
    d.raw("  <Measurement Name=\"").esc(m.name).line("\" Lumi=\"1\" LumiRelErr=\"0\" ExportOnly=\"True\">");
    d.raw("    <POI>").esc(m.config.poi).line("</POI>");
    for (const ParameterConfig& p : m.config.parameters) {
      d.raw("    <ParamSetting Name=\"").esc(p.name).raw("\"");
      // Only the first initial value and the first pair of bounds are written. An empty list omits
      // the attributes, so the tag is left open until the end of the loop body.
      if (!p.inits.empty()) d.raw(" Val=\"").num(p.inits.front()).raw("\"");
      if (!p.bounds.empty()) {
        d.raw(" Low=\"").num(p.bounds.front()[0]).raw("\" High=\"").num(p.bounds.front()[1]).raw("\"");
      }
      if (p.fixed) d.raw(" Const=\"True\"");
      d.line("  />");
    }
    d.line("  </Measurement>").line();
  }
  d.line("</Combination>");
  return d.take();
}

}  // namespace

tl_core::Result<std::vector<XmlFile>> workspace_to_xml(const Workspace& ws, std::string_view output_prefix) {
  // All names are checked before any text is built, so a bad last channel fails without rendering
  // the others.
  for (const Channel& ch : ws.channels) {
    if (bad_file_name(ch.name)) {
      return tl_core::validation_error("Channel name '" + ch.name +
                                       "' cannot be used as an XML file name: it must not contain '/', '\\' or NUL "
                                       "or be '.' or '..'");
    }
  }
  std::vector<XmlFile> channels;
  channels.reserve(ws.channels.size());
  for (const Channel& ch : ws.channels) {
    channels.emplace_back(std::string(output_prefix) + "/" + ch.name + ".xml", channel_document(ws, ch, output_prefix));
  }
  std::vector<XmlFile> out;
  out.reserve(channels.size() + 1);
  // The combination comes first in the result although it is built last. It reads the names in
  // channels, so it must be made before the loop below moves them away.
  out.emplace_back(std::string(output_prefix) + "/combination.xml", combination_document(ws, channels));
  for (XmlFile& f : channels) out.push_back(std::move(f));
  return out;
}

}  // namespace tl_translate::pyhf::xml_export
