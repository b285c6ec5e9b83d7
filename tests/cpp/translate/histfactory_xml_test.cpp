/*
 * Checks the HistFactory XML import from single attribute values up to a finished workspace. The
 * first tests feed strings or small documents to the value, combination and channel parsers and
 * compare fields or exact error text. The builder tests write XML into a per-test directory,
 * supply histograms from memory through a fake opener, and inspect the resulting workspace or
 * error. A histogram file there takes two steps: touch puts it on disk so that path resolution
 * finds it, and files_ holds what a read returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>

#include "translate/histfactory/builder.hpp"
#include "translate/histfactory/channel.hpp"
#include "translate/histfactory/combination.hpp"
#include "translate/histfactory/xml_document.hpp"

namespace {

namespace fs = std::filesystem;
namespace hf = tl_translate::histfactory;
namespace ws = tl_translate::pyhf::schema;
using Vec = std::vector<double>;

// A fresh directory per test, removed afterwards.
class XmlDir : public ::testing::Test {
 protected:
  // Suite name, test name and process id together keep tests that run in parallel processes out of
  // each other's directory.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tl_xml_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    // A run that was killed skips TearDown, and process ids get reused, so leftovers are cleared
    // before the directory is created.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates or overwrites a file below dir_, including parent directories in the name, and returns
  // its full path for the parsers.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given, which the invalid UTF-8 case relies on. The stream is
    // a temporary, so the file is flushed and closed before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

// ---- documents ---------------------------------------------------------------------------

using XmlDocuments = XmlDir;

// parse_number takes the whole string or nothing: surrounding blanks, units, hex and a bare
// exponent give nullopt, while overflow such as 1e400 gives infinity instead of a failure.
// parse_bool accepts the word true in any letter case and treats everything else tested here,
// including 1 and yes, as false.
TEST(XmlValues, NumbersAndBooleans) {
  struct NumberCase {
    const char* text;
    std::optional<double> expected;
  };
  const NumberCase numbers[] = {
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+3", 3.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"2E-2", 0.02},
      {"1e400", HUGE_VAL},
      {"-INF", -HUGE_VAL},
      {"Infinity", HUGE_VAL},
      {" 1.5", std::nullopt},
      {"1.5 ", std::nullopt},
      {"", std::nullopt},
      {"1,5", std::nullopt},
      {"5kg", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"word", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hf::parse_number(c.text), c.expected);
  }
  // NaN compares unequal to itself, so it can't be a row in the table above.
  EXPECT_TRUE(std::isnan(*hf::parse_number("NaN")));
  for (const char* t : {"true", "True", "TRUE", "tRuE"}) EXPECT_TRUE(hf::parse_bool(t)) << t;
  for (const char* t : {"1", "yes", " True", "True ", "truee", ""}) EXPECT_FALSE(hf::parse_bool(t)) << t;
}

TEST(XmlValues, DoctypeLinesAreDropped) {
  // The indented DOCTYPE line goes, CRLF becomes LF, and the newline at the end of the text is not
  // kept.
  EXPECT_EQ(hf::strip_doctype_lines("<?xml version=\"1.0\"?>\r\n  <!DOCTYPE Channel SYSTEM 'x.dtd'>\n<a/>\n"),
            "<?xml version=\"1.0\"?>\n<a/>");
  // Only a line that starts with the DOCTYPE, after optional blanks, is dropped. Here it follows
  // the declaration on the same line, so the line stays whole.
  EXPECT_EQ(hf::strip_doctype_lines("<?xml?><!DOCTYPE x>\n<a/>"), "<?xml?><!DOCTYPE x>\n<a/>");
}

// One document covers the defaults, the whitespace rules and the fallback for unreadable numbers.
// Its three measurements are, in order, one without attributes, one with a namespace prefix, and
// one with a bad Lumi and a CDATA section.
TEST_F(XmlDocuments, CombinationDefaultsAndRules) {
  const std::string path = write("combination.xml", R"(<!DOCTYPE Combination  SYSTEM 'HistFactorySchema.dtd'>
<Combination OutputFilePrefix="out">
  <Input>  ch/SR.xml </Input>
  <Input></Input>
  <Input>   </Input>
  <Input><!-- c -->skipped</Input>
  <Measurement>
    <ParamSetting Const="True">Lumi  alpha_x</ParamSetting>
    <ParamSetting Val="1.5">a</ParamSetting>
    <ParamSetting Val=" 1.5" Const="1">b</ParamSetting>
    <ConstraintTerm RelativeUncertainty="0.3">g1 g2</ConstraintTerm>
  </Measurement>
  <h:Measurement xmlns:h="urn:x" Name="m2" Lumi="2" LumiRelErr="0.02"><POI>  signal strength </POI></h:Measurement>
  <Measurement Lumi="x"><POI><![CDATA[mu]]>_ext</POI></Measurement>
</Combination>)");
  auto r = hf::combination::parse_combination(path);
  ASSERT_TRUE(r) << r.error().display();
  // Four Input elements give two entries. The first is trimmed, and the blank one survives as an
  // empty string, while the element without content and the one that begins with a comment are
  // left out.
  EXPECT_EQ(r->inputs, (std::vector<std::string>{"ch/SR.xml", ""}));
  ASSERT_EQ(r->measurements.size(), 3u);
  const auto& m0 = r->measurements[0];
  // The first measurement has no attributes and no POI, so these four values are the parser's
  // defaults.
  EXPECT_EQ(m0.name, "default");
  EXPECT_EQ(m0.poi, "mu");
  EXPECT_EQ(m0.lumi, 1.0);
  EXPECT_EQ(m0.lumi_rel_err, 0.0);
  ASSERT_EQ(m0.param_settings.size(), 3u);
  // The text of a ParamSetting is split at whitespace, however wide the gap, into one name per
  // word.
  EXPECT_EQ(m0.param_settings[0].names, (std::vector<std::string>{"Lumi", "alpha_x"}));
  EXPECT_TRUE(m0.param_settings[0].is_const);
  EXPECT_FALSE(m0.param_settings[0].val);
  EXPECT_EQ(m0.param_settings[1].val, 1.5);
  // The leading blank in " 1.5" makes parse_number refuse it, which leaves the value unset without
  // failing the document. Const="1" is likewise not true.
  EXPECT_FALSE(m0.param_settings[2].val);
  EXPECT_FALSE(m0.param_settings[2].is_const);
  ASSERT_EQ(m0.constraint_terms.size(), 1u);
  // The element has no Type attribute, so Gaussian is the default.
  EXPECT_EQ(m0.constraint_terms[0].type, "Gaussian");
  EXPECT_EQ(m0.constraint_terms[0].rel_uncertainty, 0.3);
  EXPECT_EQ(m0.constraint_terms[0].names, (std::vector<std::string>{"g1", "g2"}));
  // The element is written as h:Measurement: names are matched without their namespace prefix.
  EXPECT_EQ(r->measurements[1].name, "m2");
  // Unlike a ParamSetting, a POI is a single name: the ends are trimmed but the inner space stays.
  EXPECT_EQ(r->measurements[1].poi, "signal strength");
  EXPECT_EQ(r->measurements[1].lumi, 2.0);
  EXPECT_EQ(r->measurements[1].lumi_rel_err, 0.02);
  EXPECT_EQ(r->measurements[2].poi, "mu_ext");  // CDATA joins the character data
  // Lumi="x" is not a number, so the default of 1.0 applies.
  EXPECT_EQ(r->measurements[2].lumi, 1.0);
}

// Each row is a document that must be refused, with the exact text shown to the user. The
// combination flag picks the parser, and an expected text ending in * is a prefix, because the
// rest depends on the path and on the XML library.
TEST_F(XmlDocuments, Refusals) {
  struct Case {
    const char* label;
    bool combination;
    std::string text;
    std::string expected;
  };
  const std::string ok_data = R"(<Data HistoName="d"/>)";
  // Some rows also fix the order of the checks. With neither inputs nor measurements the inputs
  // are reported, and a HistoSys lacking both names reports HistoNameHigh. The messages say
  // combination.xml although the file on disk is doc.xml, so that name is fixed text.
  const Case cases[] = {
      {"empty input only", true, "<C><Input/><Measurement/></C>", "XML error: combination.xml has no <Input> elements"},
      {"neither inputs nor measurements", true, "<C/>", "XML error: combination.xml has no <Input> elements"},
      {"no measurement", true, "<C><Input>a</Input></C>", "XML error: combination.xml has no <Measurement> elements"},
      {"channel name", false, "<Channel>" + ok_data + "</Channel>",
       "XML error: Channel element missing Name attribute"},
      {"no data", false, R"(<Channel Name="SR"/>)", "XML error: channel SR has no <Data> element"},
      {"data name", false, R"(<Channel Name="SR"><Data/></Channel>)", "XML error: Data element missing HistoName"},
      {"sample name", false, R"(<Channel Name="SR">)" + ok_data + R"(<Sample HistoName="h"/></Channel>)",
       "XML error: Sample element missing Name attribute"},
      {"sample histogram", false, R"(<Channel Name="SR">)" + ok_data + R"(<Sample Name="s"/></Channel>)",
       "XML error: Sample 's' missing HistoName"},
      {"histosys low", false,
       R"(<Channel Name="SR">)" + ok_data +
           R"(<Sample Name="s" HistoName="h"><HistoSys Name="z" HistoNameHigh="u"/></Sample></Channel>)",
       "XML error: missing attribute 'HistoNameLow'"},
      {"histosys both", false,
       R"(<Channel Name="SR">)" + ok_data + R"(<Sample Name="s" HistoName="h"><HistoSys Name="z"/></Sample></Channel>)",
       "XML error: missing attribute 'HistoNameHigh'"},
      {"doctype after the declaration", false,
       "<?xml version=\"1.0\"?><!DOCTYPE Channel SYSTEM 'c.dtd'>\n<Channel Name=\"SR\">" + ok_data + "</Channel>",
       "XML error: parsing *"},
      {"malformed", false, "<Channel Name=\"SR\">", "XML error: parsing *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = write("doc.xml", c.text);
    const std::string got = c.combination ? hf::combination::parse_combination(path).error().display()
                                          : hf::channel::parse_channel(path).error().display();
    if (c.expected.back() == '*') {
      // Drops the star and appends the path, then asks for a match at position 0. The parser's own
      // wording may vary, but it has to give a line.
      EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 1) + path + ": ", 0), 0u) << got;
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  const auto missing = hf::combination::parse_combination((dir_ / "nope.xml").string());
  EXPECT_EQ(missing.error().display(),
            "XML error: reading " + (dir_ / "nope.xml").string() + ": No such file or directory");
  // The byte 0xff can't occur in UTF-8. The error says reading, not parsing, so the encoding is
  // checked before the XML is looked at.
  const std::string bad_utf8 = write("bad.xml", "<C>\xff</C>");
  EXPECT_EQ(hf::channel::parse_channel(bad_utf8).error().display(),
            "XML error: reading " + bad_utf8 + ": stream did not contain valid UTF-8");
}

// The root element is called Top on purpose: parse_channel does not insist on the name Channel.
// The DOCTYPE sits on its own indented line and so is stripped before parsing.
TEST_F(XmlDocuments, ChannelModifiersAndDefaults) {
  const std::string path = write("SR.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
    <!DOCTYPE Channel  SYSTEM 'HistFactorySchema.dtd'>
<Top Name="SR" InputFile="h.root" HistoPath="dir">
  <StatErrorConfig RelErrorThreshold="abc"/>
  <StatErrorConfig ConstraintType="Gaussian"/>
  <Data HistoName="data" InputFile="d.root"/>
  <Sample Name="sig" HistoName="s" NormalizeByTheory="True">
    <NormFactor Name="mu" Val="word"/>
    <OverallSys Name="a"/>
    <ShapeSys Name="b" HistoName="rel"/>
    <StatError Activate="TRUE"/>
    <StatError Activate="1"/>
    <StatError/>
    <NormFacter Name="typo"/>
    <ShapeFactor Name="sf"/>
    <HistoSys Name="z" HistoNameHigh="up" HistoNameLow="dn" InputFileLow="other.root"/>
  </Sample>
  <Sample Name="bkg" HistoName="b"/>
</Top>)");
  auto r = hf::channel::parse_channel(path);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "SR");
  EXPECT_EQ(r->input_file, "h.root");
  EXPECT_EQ(r->histo_path, "dir");
  ASSERT_TRUE(r->stat_error_config);
  EXPECT_EQ(r->stat_error_config->constraint_type, "Poisson");  // the first element counts
  // The threshold "abc" is not a number, so it is left unset and the document still parses.
  EXPECT_FALSE(r->stat_error_config->rel_error_threshold);
  EXPECT_EQ(r->data.input_file, "d.root");
  ASSERT_EQ(r->samples.size(), 2u);
  const auto& s = r->samples[0];
  EXPECT_TRUE(s.normalize_by_theory);
  EXPECT_FALSE(r->samples[1].normalize_by_theory);
  EXPECT_TRUE(r->samples[1].modifiers.empty());
  // The first sample has nine child elements and six modifiers. Of the three StatError elements
  // only the one with Activate="TRUE" counts, since "1" and a missing attribute both mean
  // inactive, and the unknown tag NormFacter is passed over without an error.
  ASSERT_EQ(s.modifiers.size(), 6u);
  const auto& nf = std::get<hf::channel::NormFactorXml>(s.modifiers[0]);
  // Val="word" falls back to 1.0, and the missing Low and High give the range 0 to 10.
  EXPECT_EQ(nf.val, 1.0);
  EXPECT_EQ(nf.low, 0.0);
  EXPECT_EQ(nf.high, 10.0);
  const auto& os = std::get<hf::channel::OverallSysXml>(s.modifiers[1]);
  // Without Low and High both factors are 1.0, which leaves the yield unchanged.
  EXPECT_EQ(os.low, 1.0);
  EXPECT_EQ(os.high, 1.0);
  EXPECT_EQ(std::get<hf::channel::ShapeSysXml>(s.modifiers[2]).constraint_type, "Poisson");
  // No HistoName means that the errors have to come from the sample's own histogram, as the
  // builder tests check.
  EXPECT_FALSE(std::get<hf::channel::StatErrorXml>(s.modifiers[3]).histo_name);
  EXPECT_EQ(std::get<hf::channel::ShapeFactorXml>(s.modifiers[4]).name, "sf");
  EXPECT_EQ(std::get<hf::channel::HistoSysXml>(s.modifiers[5]).input_file_low, "other.root");
}

// ---- histograms and the workspace builder ---------------------------------------------

hf::Histogram hist(Vec content, std::optional<Vec> sumw2 = std::nullopt) {
  hf::Histogram h;
  // Runs to size() inclusive because n bins have n + 1 edges: three contents give the edges 0, 1,
  // 2, 3. It must come before the move, which would leave the size unspecified.
  for (std::size_t i = 0; i <= content.size(); ++i) h.bin_edges.push_back(static_cast<double>(i));
  h.bin_content = std::move(content);
  h.sumw2 = std::move(sumw2);
  return h;
}

using HistMap = std::map<std::string, hf::Histogram>;

// In-memory histogram files keyed by file name (the last path component); counts opens.
class FakeFiles final : public hf::HistogramFileOpener {
 public:
  // Points into the opener's files map without owning it, so the FakeFiles object and the map
  // entry must outlive it.
  class File final : public hf::HistogramFile {
   public:
    explicit File(const HistMap* h) : h_(h) {}
    tl_core::Result<hf::Histogram> get_histogram(std::string_view key) const override {
      // Matches the key character by character with no clean-up of slashes, so tests see exactly
      // the key that the builder put together.
      const auto it = h_->find(std::string(key));
      if (it == h_->end()) return tl_core::fail(tl_core::Error::root_file("key not found: " + std::string(key)));
      return it->second;
    }

   private:
    const HistMap* h_;
  };
  tl_core::Result<std::unique_ptr<hf::HistogramFile>> open(const fs::path& path) const override {
    // Counted before any check, so a failed open counts as well.
    ++opens;
    opened.push_back(path);
    // The real file system decides whether the file exists, and the map decides what is in it. A
    // file that was touched but has no entry in the map fails with bad magic.
    if (!fs::exists(path)) return tl_core::fail(tl_core::Error::root_file("No such file or directory"));
    const auto it = files.find(path.filename().string());
    if (it == files.end()) return tl_core::fail(tl_core::Error::root_file("bad magic"));
    return std::make_unique<File>(&it->second);
  }
  std::map<std::string, HistMap> files;
  // Mutable because open is const in the interface but still has to record its calls.
  mutable int opens = 0;
  mutable std::vector<fs::path> opened;
};

// Shared set-up for the builder tests: write the channel files, name them in a combination, then
// call build on the path it returns.
class XmlBuilder : public XmlDir {
 protected:
  // A combination over the given channel files with one measurement.
  std::string combination(const std::vector<std::string>& inputs,
                          const std::string& measurement = "<Measurement Name=\"meas\"><POI>mu</POI></Measurement>") {
    std::string text = "<Combination>";
    for (const auto& i : inputs) text += "<Input>" + i + "</Input>";
    return write("combination.xml", text + measurement + "</Combination>");
  }
  // The content is arbitrary, because the fake opener looks only at whether the file exists.
  void touch(const std::string& name) { write(name, "root"); }
  // With no base directory given, the combination file's own directory is used, which is dir_.
  // Relative channel and histogram paths therefore resolve inside the test directory.
  tl_core::Result<ws::Workspace> build(const std::string& path) {
    return hf::builder::from_xml_with_basedir(path, std::nullopt, files_);
  }
  FakeFiles files_;
};

// Returns a pointer into the measurement, or null if no parameter has that name, so the workspace
// must stay alive while the result is in use.
const ws::ParameterConfig* param(const ws::Measurement& m, const std::string& name) {
  for (const auto& p : m.config.parameters) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Covers the steps between a name in the XML and a histogram: resolving the path, choosing the
// base directory, opening through the cache, and building the key.
TEST_F(XmlBuilder, PathResolution) {
  touch("hists.root");
  const fs::path base = dir_;
  EXPECT_EQ(hf::builder::resolve_input_file_path(base, "hists.root"), base / "hists.root");
  // There is no results directory below the base, so the bare file name is tried there and found.
  // The same fallback rescues an absolute path from another machine.
  EXPECT_EQ(hf::builder::resolve_input_file_path(base, "results/hists.root"), base / "hists.root");
  EXPECT_EQ(hf::builder::resolve_input_file_path(base, "/old/machine/hists.root"), base / "hists.root");
  // If the fallback finds nothing, an absolute path is kept as it was and a relative one is joined
  // to the base, so a later open error names a sensible path.
  EXPECT_EQ(hf::builder::resolve_input_file_path(base, "/old/machine/none.root"), fs::path("/old/machine/none.root"));
  EXPECT_EQ(hf::builder::resolve_input_file_path(base, "results/none.root"), base / "results/none.root");
  // A bare file name gives an empty path, not ".", while "/" and the empty string, which have no
  // parent to offer, give ".".
  EXPECT_EQ(hf::builder::base_directory("combination.xml", std::nullopt), fs::path(""));
  EXPECT_EQ(hf::builder::base_directory("a/b/combination.xml", std::nullopt), fs::path("a/b"));
  EXPECT_EQ(hf::builder::base_directory("/", std::nullopt), fs::path("."));
  EXPECT_EQ(hf::builder::base_directory("", std::nullopt), fs::path("."));

  hf::builder::RootFileCache cache(files_);
  files_.files["hists.root"] = {{"chan1/data", hist({1, 2})}, {"data", hist({3})}};
  auto a =
      hf::builder::resolve_and_read_histogram("data", std::string("chan1"), std::string("hists.root"), base, cache);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->bin_content, (Vec{1, 2}));
  // An empty HistoPath adds no prefix and no slash: the key is "data", not "/data".
  auto b = hf::builder::resolve_and_read_histogram("data", std::string(""), std::string("hists.root"), base, cache);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bin_content, (Vec{3}));
  EXPECT_EQ(files_.opens, 1);  // one open per file and import
  // The slash is added even if HistoPath already ends in one, so the key becomes "chan1//data".
  // The fake file has no such key, and the message shows it unchanged.
  auto doubled =
      hf::builder::resolve_and_read_histogram("data", std::string("chan1/"), std::string("hists.root"), base, cache);
  EXPECT_EQ(doubled.error().display(), "ROOT file error: reading histogram 'chan1//data' from " +
                                           (base / "hists.root").string() + ": key not found: chan1//data");
  auto none = hf::builder::resolve_and_read_histogram("h", std::nullopt, std::nullopt, base, cache);
  EXPECT_EQ(none.error().display(), "XML error: no InputFile specified for histogram 'h'");
  auto missing = hf::builder::resolve_and_read_histogram("h", std::nullopt, std::string("/old/none.root"), base, cache);
  EXPECT_EQ(missing.error().display(), "ROOT file error: opening /old/none.root: No such file or directory");
}

// Bin edges come from the data histogram alone. The SR sample names a file that does not exist,
// and the call still succeeds.
TEST_F(XmlBuilder, BinEdgesOfEachChannel) {
  touch("d.root");
  touch("c.root");
  files_.files["d.root"] = {{"data", hist({1, 2, 3})}};
  files_.files["c.root"] = {{"cr/data", hist({5})}};
  // The InputFile on Data takes precedence over the channel's: d.root has three bins, whereas
  // c.root has no "data" key at the top level.
  write("SR.xml", R"(<Channel Name="SR" InputFile="c.root"><Data HistoName="data" InputFile="d.root"/>)"
                  R"(<Sample Name="s" HistoName="gone" InputFile="missing.root"/></Channel>)");
  // Data has no InputFile here, so the channel's file and HistoPath apply, giving the key
  // "cr/data".
  write("CR.xml", R"(<Channel Name="CR" InputFile="c.root" HistoPath="cr"><Data HistoName="data"/></Channel>)");
  write("NO.xml",
        R"(<Channel Name="NO"><Data HistoName="data"/><Sample Name="s" HistoName="h" InputFile="d.root"/></Channel>)");
  auto edges =
      hf::builder::bin_edges_by_channel_from_xml_with_basedir(combination({"SR.xml", "CR.xml"}), std::nullopt, files_);
  ASSERT_TRUE(edges) << edges.error().display();
  EXPECT_EQ(edges->at("SR"), (Vec{0, 1, 2, 3}));
  EXPECT_EQ(edges->at("CR"), (Vec{0, 1}));
  // The sample's InputFile is no substitute: the data histogram needs its own or the channel's.
  auto none = hf::builder::bin_edges_by_channel_from_xml_with_basedir(combination({"NO.xml"}), std::nullopt, files_);
  EXPECT_EQ(none.error().display(), "XML error: no InputFile specified for channel 'NO' data histogram");
}

// Builds two channels and two measurements listed out of alphabetical order and follows them
// through to the sorted workspace, checking each kind of modifier and the parameters derived from
// them.
TEST_F(XmlBuilder, ModifiersLumiAndOrdering) {
  touch("h.root");
  files_.files["h.root"] = {
      {"data", hist({10, 20, 30, 40})}, {"sig", hist({4, 9, 16, 25})}, {"rel", hist({0.1, 0.2, 0.3, 0.4})},
      {"up", hist({5, 10, 17, 26})},    {"dn", hist({3, 8, 15})},      {"short", hist({1, 2, 3})}};
  write("SR.xml", R"(<Channel Name="SR" InputFile="h.root"><Data HistoName="data"/>
    <Sample Name="sig" HistoName="sig" NormalizeByTheory="True">
      <ShapeSys Name="b" HistoName="rel"/><NormFactor Name="mu" Val="1" Low="0" High="10"/>
      <OverallSys Name="a" Low="0.9" High="1.1"/><StatError Activate="True"/>
      <HistoSys Name="z" HistoNameHigh="up" HistoNameLow="dn"/>
    </Sample></Channel>)");
  write("CR.xml", R"(<Channel Name="CR" InputFile="h.root"><Data HistoName="data"/>
    <Sample Name="sig" HistoName="sig"><NormFactor Name="mu" Val="1" Low="0" High="10"/><ShapeSys Name="c"/></Sample>
    </Channel>)");
  const std::string comb = combination(
      {"SR.xml", "CR.xml"},
      R"(<Measurement Name="zz" LumiRelErr="0.02"><POI>mu</POI><ParamSetting Val="2">mu</ParamSetting></Measurement>)"
      R"(<Measurement Name="aa"><POI>mu</POI></Measurement>)");
  auto w = build(comb);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->version, "1.0.0");
  ASSERT_EQ(w->channels.size(), 2u);
  // Channels and observations are sorted by name, so CR comes first although the combination lists
  // SR first. The indices below depend on this.
  EXPECT_EQ(w->channels[0].name, "CR");
  EXPECT_EQ(w->observations[0].name, "CR");
  const auto& sr = w->channels[1].samples[0];
  std::vector<std::string> order;
  for (const auto& m : sr.modifiers)
    order.push_back(std::string(ws::modifier_type_name(m)) + " " + std::string(ws::modifier_name(m)));
  // Modifiers are ordered by type and then by name, whatever their order in the XML. The lumi
  // entry has no element of its own: NormalizeByTheory="True" adds it.
  EXPECT_EQ(order, (std::vector<std::string>{"histosys z", "lumi Lumi", "normfactor mu", "normsys a", "shapesys b",
                                             "staterror staterror_SR"}));
  // The ShapeSys histogram holds relative errors, which are multiplied by the nominal contents:
  // 0.1 * 4 = 0.4 and 0.2 * 9 = 1.8. The last two stay as products so that the doubles compare
  // equal.
  EXPECT_EQ(std::get<ws::ShapeSys>(sr.modifiers[4]).data, (Vec{0.4, 1.8, 16 * 0.3, 25 * 0.4}));
  EXPECT_EQ(std::get<ws::HistoSys>(sr.modifiers[0]).data.lo_data, (Vec{3, 8, 15}));  // lengths taken as read
  const auto& nsys = std::get<ws::NormSys>(sr.modifiers[3]).data;
  EXPECT_EQ(nsys.hi, 1.1);
  EXPECT_EQ(nsys.lo, 0.9);
  // No sumw2: sqrt of the nominal, then the Poisson treatment (no StatErrorConfig).
  EXPECT_EQ(std::get<ws::StatError>(sr.modifiers[5]).data, (Vec{2, 3, 4, 5}));
  // A ShapeSys without a HistoName falls back to the square root of the nominal: 4, 9, 16, 25 give
  // 2, 3, 4, 5.
  EXPECT_EQ(std::get<ws::ShapeSys>(w->channels[0].samples[0].modifiers[1]).data, (Vec{2, 3, 4, 5}));

  ASSERT_EQ(w->measurements.size(), 2u);
  const auto& aa = w->measurements[0];
  const auto& zz = w->measurements[1];
  EXPECT_EQ(aa.name, "aa");
  // This measurement has no LumiRelErr, so its relative error is 0 and no Lumi parameter is
  // written.
  EXPECT_EQ(param(aa, "Lumi"), nullptr);
  const auto* lumi = param(zz, "Lumi");
  ASSERT_NE(lumi, nullptr);
  EXPECT_EQ(lumi->inits, (Vec{1.0}));
  EXPECT_EQ(lumi->auxdata, (Vec{1.0}));
  // The sigma is LumiRelErr, here with a Lumi of 1.0, which also serves as the initial value and
  // the auxiliary data.
  EXPECT_EQ(lumi->sigmas, (Vec{0.02}));
  EXPECT_TRUE(lumi->bounds.empty());
  for (const auto* m : {&aa, &zz}) {
    const auto* mu = param(*m, "mu");
    ASSERT_NE(mu, nullptr);
    EXPECT_EQ(mu->inits, (Vec{1.0}));  // the NormFactor value wins over the ParamSetting
    ASSERT_EQ(mu->bounds.size(), 1u);
    EXPECT_EQ(mu->bounds[0][1], 10.0);
    // rel = 1/sqrt(n) for n = 4, 9, 16, 25: all above 0.05.
    const auto* g = param(*m, "staterror_SR[3]");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->constraint->type, "Gamma");
    // Bin 3 holds 25 with an error of 5, and 5 / 25 = 0.2. The index in the parameter name is the
    // bin, counted from zero.
    EXPECT_NEAR(*g->constraint->rel_uncertainty, 0.2, 1e-15);
  }
  std::vector<std::string> names;
  for (const auto& p : zz.config.parameters) names.push_back(p.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Pruning is decided per bin from all samples with an active StatError together, and the
// constraint type then decides whether gamma parameters are written. An explicit ConstraintTerm
// overrides what was generated.
TEST_F(XmlBuilder, StatErrorPruningAndConstraints) {
  touch("h.root");
  // Two samples: combined rel = sqrt(3² + 4²) / (50 + 50) = 0.05 in bin 0 (kept at threshold
  // 0.05); bin 1: sqrt(0.01 + 0.01)/200 is pruned.
  files_.files["h.root"] = {
      {"data", hist({100, 200})}, {"a", hist({50, 100}, Vec{9, 0.01})}, {"b", hist({50, 100}, Vec{16, 0.01})}};
  // Rewrites SR.xml with the given StatErrorConfig and builds anew, so the three runs differ in
  // that element alone.
  auto channel = [&](const std::string& config) {
    write("SR.xml", R"(<Channel Name="SR" InputFile="h.root">)" + config + R"(<Data HistoName="data"/>
      <Sample Name="a" HistoName="a"><StatError Activate="True"/></Sample>
      <Sample Name="b" HistoName="b"><StatError Activate="True"/></Sample></Channel>)");
    return build(combination(
        {"SR.xml"},
        R"(<Measurement><ConstraintTerm Type=" Gaussian ">staterror_SR[0]</ConstraintTerm></Measurement>)"));
  };
  auto poisson = channel("");
  ASSERT_TRUE(poisson) << poisson.error().display();
  const auto& sa = std::get<ws::StatError>(poisson->channels[0].samples[0].modifiers[0]);
  // The square root of sumw2 9 is 3. The pruned bin becomes 0 but keeps its place, so the bins
  // stay aligned with the sample.
  EXPECT_EQ(sa.data, (Vec{3, 0}));
  const auto& m = poisson->measurements[0];
  ASSERT_NE(param(m, "staterror_SR[0]"), nullptr);
  EXPECT_EQ(param(m, "staterror_SR[0]")->constraint->type, "Gaussian");  // replaced, trimmed
  // The ConstraintTerm gives no RelativeUncertainty, and the generated value is not carried over:
  // the whole constraint is replaced.
  EXPECT_EQ(param(m, "staterror_SR[0]")->constraint->rel_uncertainty, std::nullopt);
  EXPECT_EQ(param(m, "staterror_SR[1]"), nullptr);

  auto gaussian = channel(R"(<StatErrorConfig ConstraintType="Gaussian"/>)");
  ASSERT_TRUE(gaussian);
  // Pruning at 0.05 applies to the Gaussian type as well: bin 1 is still 0.
  EXPECT_EQ(std::get<ws::StatError>(gaussian->channels[0].samples[1].modifiers[0]).data, (Vec{4, 0}));
  EXPECT_EQ(gaussian->measurements[0].config.parameters.size(), 1u);  // only the ConstraintTerm's

  // The constraint type is matched without regard to case, and a threshold of 0 keeps bin 1, whose
  // error is sqrt(0.01) = 0.1.
  auto unpruned = channel(R"(<StatErrorConfig ConstraintType="poisSON" RelErrorThreshold="0"/>)");
  ASSERT_TRUE(unpruned);
  EXPECT_EQ(std::get<ws::StatError>(unpruned->channels[0].samples[0].modifiers[0]).data, (Vec{3, 0.1}));
  EXPECT_NE(param(unpruned->measurements[0], "staterror_SR[1]"), nullptr);
}

TEST_F(XmlBuilder, UnevenSamplesStayInBounds) {
  touch("h.root");
  // The second sample has more bins than the first one carrying a stat error, and a sumw2
  // shorter than its contents.
  files_.files["h.root"] = {{"data", hist({1, 1, 1})}, {"a", hist({4})}, {"b", hist({9, 16, 25}, Vec{1})}};
  write("SR.xml", R"(<Channel Name="SR" InputFile="h.root"><Data HistoName="data"/>
      <Sample Name="a" HistoName="a"><StatError Activate="True"/></Sample>
      <Sample Name="b" HistoName="b"><StatError Activate="True"/></Sample></Channel>)");
  auto w = build(combination({"SR.xml"}));
  ASSERT_TRUE(w) << w.error().display();
  // The result follows the length of sumw2, one entry, not the three contents. Bin 0 passes the
  // threshold: sqrt(2² + 1²) / (4 + 9) is about 0.17.
  EXPECT_EQ(std::get<ws::StatError>(w->channels[0].samples[1].modifiers[0]).data, (Vec{1}));
}

// Covers failures that need several documents or histograms at once: conflicting NormFactors,
// histograms with the wrong number of bins, and a missing channel file.
TEST_F(XmlBuilder, Errors) {
  touch("h.root");
  files_.files["h.root"] = {{"data", hist({1, 1, 1, 1})}, {"s", hist({1, 1, 1, 1})}, {"h", hist({1, 1, 1})}};
  write("A.xml", R"(<Channel Name="A" InputFile="h.root"><Data HistoName="data"/>
      <Sample Name="s" HistoName="s"><NormFactor Name="mu" Val="1" Low="0" High="10"/></Sample></Channel>)");
  write("B.xml", R"(<Channel Name="B" InputFile="h.root"><Data HistoName="data"/>
      <Sample Name="s" HistoName="s"><NormFactor Name="mu" Val="1" Low="0" High="20"/></Sample></Channel>)");
  write("C.xml", R"(<Channel Name="C" InputFile="h.root"><Data HistoName="data"/>
      <Sample Name="s" HistoName="s"><NormFactor Name="mu" Val="1" Low="0" High="10.0000000000001"/></Sample></Channel>)");
  write("SR.xml", R"(<Channel Name="SR" InputFile="h.root"><Data HistoName="data"/>
      <Sample Name="s" HistoName="s"><ShapeSys Name="x" HistoName="h"/></Sample></Channel>)");
  write("ST.xml", R"(<Channel Name="ST" InputFile="h.root"><Data HistoName="data"/>
      <Sample Name="s" HistoName="s"><StatError Activate="True" HistoName="h"/></Sample></Channel>)");
  EXPECT_EQ(build(combination({"A.xml", "B.xml"})).error().display(),
            "Validation error: NormFactor 'mu' has inconsistent settings across channels/samples "
            "(existing val/lo/hi = 1/0/10; new = 1/0/20)");
  // The upper bounds differ by about 1e-13, which is within the tolerance, so rounding in the XML
  // does not count as a conflict.
  EXPECT_TRUE(build(combination({"A.xml", "C.xml"})));
  EXPECT_EQ(build(combination({"SR.xml"})).error().display(),
            "XML error: ShapeSys histogram 'h' bin count mismatch: got=3 expected=4 (channel=SR)");
  EXPECT_EQ(build(combination({"ST.xml"})).error().display(),
            "XML error: StatError histogram 'h' bin count mismatch: got=3 expected=4 (channel=ST)");
  // Document errors come before any file is opened.
  files_.opens = 0;
  // A.xml is valid and listed first, so a count of zero shows that the channel documents are all
  // parsed before the first histogram is read.
  EXPECT_EQ(build(combination({"A.xml", "missing.xml"})).error().display().rfind("XML error: reading ", 0), 0u);
  EXPECT_EQ(files_.opens, 0);
}

}  // namespace
