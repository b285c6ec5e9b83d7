/*
 * Exports pyhf workspaces to XML through workspace_to_xml and checks the resulting pairs of file
 * path and text, with the combination document first and one document per channel after it. One
 * test compares a fixture with golden files, others build small workspaces in code, and the
 * escaping test parses the output again with pugixml to see the values a real XML reader would
 * get. The helpers report a failure and return something empty, so each test checks the number of
 * files before indexing them.
 */
#include "translate/pyhf/xml_export.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <fstream>
#include <limits>
#include <sstream>

namespace {

using namespace tl_translate::pyhf::schema;
using tl_translate::pyhf::xml_export::workspace_to_xml;
using tl_translate::pyhf::xml_export::XmlFile;

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/xml_export/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Workspace fixture() {
  auto ws = Workspace::from_json_str(read_file("workspace.json"));
  EXPECT_TRUE(ws) << ws.error().message();
  // ASSERT macros return void and cannot be used in a function with a result, so a failed parse is
  // recorded by EXPECT and an empty workspace stands in for the value.
  return ws ? std::move(*ws) : Workspace{};
}

std::vector<XmlFile> export_ok(const Workspace& ws, std::string_view prefix = "output") {
  auto r = workspace_to_xml(ws, prefix);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : std::vector<XmlFile>{};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  // getline() drops the line feeds, and a missing feed at the very end would go unnoticed; the
  // golden test therefore compares the whole text as well.
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The golden files follow the document templates line by line.
TEST(XmlExport, MatchesGoldenDocuments) {
  const auto files = export_ok(fixture());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "output/combination.xml");
  EXPECT_EQ(files[1].first, "output/SR.xml");
  const std::string golden[] = {read_file("combination.xml"), read_file("SR.xml")};
  for (std::size_t f = 0; f < 2; ++f) {
    const auto got = lines(files[f].second);
    const auto want = lines(golden[f]);
    ASSERT_EQ(got.size(), want.size()) << files[f].second;
    // Comparing line by line first names the file and line that differ, which a mismatch of two
    // whole documents would bury.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << files[f].first << " line " << i + 1;
    EXPECT_EQ(files[f].second, golden[f]);  // line feeds included
  }
}

TEST(XmlExport, ShapesOfOtherModifiersAndNumbers) {
  Workspace ws;
  // The values cover what number formatting can get wrong: 1e21 and 1e-7 have to be written
  // without an exponent, and negative zero, NaN and infinity have their own spellings.
  Sample s{
      "s", {1e21, 1e-7, -0.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}, {}};
  // Two StatErrors with different names both come out, each as an unnamed element. Lumi is written
  // as a NormFactor ranging from 0.9 to 1.1, and the last two modifiers leave only a comment.
  s.modifiers = {ShapeSys{"ss", {0.5}},     ShapeFactor{"sf", std::nullopt}, StatError{"a", {}},
                 StatError{"b", {}},        Lumi{"lumi", std::nullopt},      TemplateMorphing{"tm", {}},
                 Unknown{nlohmann::json(7)}};
  ws.channels.push_back(Channel{"CR", {s}});
  const auto files = export_ok(ws, "out/dir");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].first, "out/dir/CR.xml");
  EXPECT_EQ(files[1].second,
            "<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>\n\n"
            "<Channel Name=\"CR\" InputFile=\"out/dir/CR.root\" HistoPath=\"\">\n"
            "  <Sample Name=\"s\" HistoName=\"s\" InputFile=\"out/dir/CR.root\" HistoPath=\"\">\n"
            "    <!-- nominal: [1000000000000000000000, 0.0000001, -0, NaN, -inf] -->\n"
            "    <ShapeSys Name=\"ss\" ConstraintType=\"Poisson\" />\n"
            "    <!-- uncertainties: [0.5] -->\n"
            "    <ShapeFactor Name=\"sf\" />\n"
            "    <StatError Activate=\"True\" />\n"
            "    <StatError Activate=\"True\" />\n"
            "    <NormFactor Name=\"lumi\" Val=\"1\" Low=\"0.9\" High=\"1.1\" />\n"
            "    <!-- lumi modifier -->\n"
            "    <!-- template_morphing modifier (no XML representation) -->\n"
            "    <!-- unknown modifier type (skipped) -->\n"
            "  </Sample>\n\n"
            "</Channel>\n");
  EXPECT_EQ(files[0].second,
            "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\n\n"
            "<Combination OutputFilePrefix=\"./results\">\n\n"
            "  <Input>out/dir/CR.xml</Input>\n\n"
            "</Combination>\n");

  const auto none = export_ok(Workspace{});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].second,
            "<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>\n\n"
            "<Combination OutputFilePrefix=\"./results\">\n\n\n"
            "</Combination>\n");
}

TEST(XmlExport, NamesAreEscapedIntoWellFormedXml) {
  Workspace ws = fixture();
  const std::string channel = "S<R\"&'>";
  ws.channels[0].name = channel;
  // The observation is renamed along with its channel so that the two still match; the check for a
  // Data element below depends on it.
  ws.observations[1].name = channel;
  ws.channels[0].samples[0].name = "sig\" Evil=\"1";
  ws.channels[0].samples[1].modifiers[1] = HistoSys{"<shape/>", {{1.0}, {2.0}}};
  ws.measurements[0].name = "m\"\x01";
  ws.measurements[0].config.poi = "</POI><x>";
  ws.measurements[0].config.parameters[1].name = "a\"b";
  const auto files = export_ok(ws, "p&q");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].first, "p&q/" + channel + ".xml");  // a file name, not XML

  pugi::xml_document comb;
  ASSERT_TRUE(comb.load_string(files[0].second.c_str())) << files[0].second;
  const auto root = comb.child("Combination");
  // pugixml undoes the escaping, so the Input text has to equal the raw path of the channel file.
  EXPECT_EQ(std::string(root.child("Input").text().get()), files[1].first);
  const auto meas = root.child("Measurement");
  // A control character has no XML form: it is written as U+FFFD.
  EXPECT_EQ(std::string(meas.attribute("Name").value()), "m\"\xEF\xBF\xBD");
  EXPECT_EQ(std::string(meas.child("POI").text().get()), "</POI><x>");
  EXPECT_EQ(std::string(meas.find_child_by_attribute("ParamSetting", "Name", "a\"b").attribute("Name").value()),
            "a\"b");

  pugi::xml_document chan;
  ASSERT_TRUE(chan.load_string(files[1].second.c_str())) << files[1].second;
  const auto c = chan.child("Channel");
  EXPECT_EQ(std::string(c.attribute("Name").value()), channel);
  EXPECT_EQ(std::string(c.attribute("InputFile").value()), "p&q/" + channel + ".root");
  EXPECT_TRUE(c.child("Data"));
  const auto sig = c.child("Sample");
  EXPECT_EQ(std::string(sig.attribute("Name").value()), "sig\" Evil=\"1");
  // Had the quote in the sample name ended the attribute early, the rest would have been parsed as
  // an attribute named Evil.
  EXPECT_FALSE(sig.attribute("Evil"));
  const auto histo = c.find_child_by_attribute("Sample", "Name", "background").child("HistoSys");
  EXPECT_EQ(std::string(histo.attribute("HistoNameHigh").value()), "<shape/>_Up");
}

TEST(XmlExport, RefusesChannelNamesLeavingThePrefix) {
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // stop at "a".
  for (const std::string& name : {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string("."),
                                  std::string(".."), std::string("a\0b", 3)}) {
    Workspace ws;
    // The valid channel comes first, showing that one bad name refuses the whole export and not
    // just its own file.
    ws.channels.push_back(Channel{"ok", {}});
    ws.channels.push_back(Channel{name, {}});
    auto r = workspace_to_xml(ws, "output");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Channel name '" + name +
                                       "' cannot be used as an XML file name: it must not contain '/', '\\' or NUL or "
                                       "be '.' or '..'");
  }
  // Only the exact names "." and ".." are refused, so a name that merely begins with dots passes,
  // and so does an empty one.
  Workspace ws;
  ws.channels.push_back(Channel{"..a", {}});
  ws.channels.push_back(Channel{"", {}});
  EXPECT_TRUE(workspace_to_xml(ws, "output"));
}

}  // namespace
