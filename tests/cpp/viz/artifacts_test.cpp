// Reading plot artifacts: one rule set for every record, exact messages with positions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "viz/kinds.hpp"
#include "viz/read.hpp"

namespace {

namespace jr = tl_support::json_read;
using tl_viz::read_artifact;
using tl_viz::read_artifact_of_kind;

// Nothing here checks that the file opened: a missing fixture comes back as an empty string and
// surfaces later, as an EOF error from the reader or an exception from nlohmann's parse.
std::string fixture(const std::string& kind) {
  std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/viz/" + kind + ".json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives a successful read the marker "<read>", so a test expecting a message fails with a plain
// string mismatch. The text has no "deserialization error: " prefix; that appears only in
// display() on the errors of read_artifact_of_kind.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_artifact<T>(text);
  if (r) return "<read>";
  return r.error().text();
}

// The array form of an object-form value of type T: each record becomes the array of its
// field values in declaration order (absent optional fields as null, absent defaulted fields
// left off), at every level.
template <class T>
nlohmann::json array_form(const nlohmann::json& v) {
  // The branch is picked at compile time from T, not from the JSON value, because JSON alone can't
  // tell a record from a plain map or an optional from a null.
  if constexpr (jr::JsonRecord<T>) {
    // The unqualified call finds json_record by argument-dependent lookup: T is a template
    // argument of the tag, so T's own namespace is searched.
    static constexpr auto def = json_record(jr::tag<T>{});
    nlohmann::json out = nlohmann::json::array();
    // The comma fold runs the inner lambda strictly from left to right, so the output order is the
    // order of def.fields. The array form depends on that, as position is all that identifies a
    // value.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                const std::string key(f.key);
                // A key that is present is converted by its member type. Leaving out an absent
                // defaulted field shifts whatever follows it, so the result lines up only when
                // such fields come last.
                if (v.contains(key)) {
                  out.push_back(array_form<M>(v.at(key)));
                } else if (!f.is_defaulted()) {
                  out.push_back(nullptr);
                }
              }(),
              ...);
        },
        def.fields);
    return out;
  } else if constexpr (jr::is_std_optional<T>::value) {
    // Null has to be caught before unwrapping. An absent optional record would otherwise be
    // converted as a record with no keys and become an array of nulls instead of null.
    return v.is_null() ? v : array_form<typename T::value_type>(v);
  } else if constexpr (jr::is_std_vector<T>::value || jr::is_std_array<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(array_form<typename T::value_type>(e));
    return out;
  } else {
    return v;
  }
}

// Takes the alternative by index because the record type must be known at compile time. It returns
// void since ASSERT_TRUE leaves the function with a plain return.
template <std::size_t I>
void check_array_form(const std::string& text, const tl_viz::Artifact& from_object) {
  using T = std::variant_alternative_t<I, tl_viz::Artifact>;
  const std::string arrays = array_form<T>(nlohmann::json::parse(text)).dump();
  auto r = read_artifact<T>(arrays);
  ASSERT_TRUE(r) << r.error().text() << "\n" << arrays;
  // Building the variant by index keeps the alternative explicit, and comparing variants checks
  // the index as well as the value.
  EXPECT_EQ(tl_viz::Artifact(std::in_place_index<I>, *r), from_object);
}

// Turns the runtime index into a template argument: the fold visits all the indices, and only the
// matching one calls check_array_form. The void() gives both arms of the conditional the same
// type.
template <std::size_t... I>
void check_array_form_of(std::size_t index, const std::string& text, const tl_viz::Artifact& a,
                         std::index_sequence<I...>) {
  ((I == index ? check_array_form<I>(text, a) : void()), ...);
}

// A name here serves twice, as the fixture's file name and as the kind passed to the reader, so a
// new entry needs a JSON file of the same name.
const char* const kKinds[] = {"cls",
                              "profile",
                              "distributions",
                              "yields",
                              "pulls",
                              "ranking",
                              "corr",
                              "gammas",
                              "uncertainty",
                              "pie",
                              "separation",
                              "contour",
                              "significance",
                              "injection",
                              "morphing",
                              "response_matrix",
                              "unfolded_spectrum",
                              "summary"};

TEST(VizArtifacts, EveryKindReadsItsFixtureAndItsArrayFormAlike) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    const std::string text = fixture(kind);
    auto a = read_artifact_of_kind(kind, text);
    ASSERT_TRUE(a) << a.error().display();
    // Ties the value that artifact_kind returns to the position of the alternative in the variant.
    // Reordering one without the other fails here.
    EXPECT_EQ(a->index(), static_cast<std::size_t>(*tl_viz::artifact_kind(kind)));
    check_array_form_of(a->index(), text, *a, std::make_index_sequence<std::variant_size_v<tl_viz::Artifact>>{});
    // An extra key of any value is skipped.
    auto j = nlohmann::json::parse(text);
    // nlohmann reads this initializer as an object with one key, "nested", holding the array [1,
    // 2, "x"], so the skipped value has both kinds of nesting.
    j["comment"] = {{"nested", {1, 2, "x"}}};
    auto b = read_artifact_of_kind(kind, j.dump());
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
  }
}

TEST(VizArtifacts, KindNames) {
  const std::string cls = fixture("cls");
  EXPECT_EQ(read_artifact_of_kind("cls", cls), read_artifact_of_kind("cls_curve", cls));
  const std::string spectrum = fixture("unfolded_spectrum");
  EXPECT_EQ(read_artifact_of_kind("unfolding", spectrum), read_artifact_of_kind("unfolded_spectrum", spectrum));
  // The text is not JSON, yet the error is about the kind: the name is checked before the text is
  // parsed. Names are also case-sensitive, as "cls" is accepted.
  auto unknown = read_artifact_of_kind("CLS", "not read");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown artifact kind: CLS");
  // The text is 14 characters long, so column 14 is the closing brace. A missing field can be
  // reported only once the object has ended.
  auto bad = read_artifact_of_kind("cls", R"({"alpha":0.05})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "deserialization error: missing field `nsigma_order` at line 1 column 14");
}

TEST(VizArtifacts, RenderErrorDisplay) {
  using tl_viz_render::RenderError;
  using K = RenderError::Kind;
  const std::pair<K, const char*> cases[] = {
      {K::UnknownArtifactKind, "unknown artifact kind: x"},
      {K::Deserialization, "deserialization error: x"},
      {K::Config, "config error: x"},
      {K::Font, "font error: x"},
      {K::Layout, "layout error: x"},
      {K::Io, "io error: x"},
      {K::PngEncoding, "PNG encoding error: x"},
      {K::PdfConversion, "PDF conversion error: x"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Pins the numeric order of the enumerators: the table lists them from 0 to 7, so inserting or
    // moving one breaks this line even if the messages stay right.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ((RenderError{cases[i].first, "x"}.display()), cases[i].second);
  }
}

TEST(VizArtifacts, ClsRecordRules) {
  using tl_viz::cls::ClsCurveArtifact;
  auto j = nlohmann::json::parse(fixture("cls"));
  // A float field written as an integer.
  j["alpha"] = 1;
  auto r = read_artifact<ClsCurveArtifact>(j.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alpha, 1.0);
  EXPECT_EQ(r->nsigma_order, (std::array<std::int32_t, 5>{2, 1, 0, -1, -2}));
  // The outer index is the position in nsigma_order and the inner one the scan point, so this is
  // the middle quantile (0 sigma) at the second point.
  EXPECT_EQ(r->cls_exp[2][1], 0.03);

  auto without = j;
  without.erase("exp_limits");
  // rfind with position 0 can match only at the start, so it acts as a starts-with test. The
  // column is left out because it depends on the fixture's length.
  EXPECT_EQ(error_of<ClsCurveArtifact>(without.dump()).rfind("missing field `exp_limits` at line 1 column ", 0), 0u);

  auto four = j;
  four["points"][0]["expected"] = {0.1, 0.2, 0.3, 0.4};
  EXPECT_NE(error_of<ClsCurveArtifact>(four.dump()).find("invalid length 4, expected an array of length 5"),
            std::string::npos);
  auto wide = j;
  // 2147483648 is 2^31, one more than an i32 can hold. The LL suffix makes the literal's width
  // explicit before it reaches the JSON value.
  wide["nsigma_order"] = {2, 1, 0, -1, 2147483648LL};
  EXPECT_NE(error_of<ClsCurveArtifact>(wide.dump()).find("invalid value: integer `2147483648`, expected i32"),
            std::string::npos);
  // Read as given: other quantiles are not the reader's business.
  auto other = j;
  other["nsigma_order"] = {-2, -1, 0, 1, 2};
  EXPECT_TRUE(read_artifact<ClsCurveArtifact>(other.dump()));

  // A duplicate is refused even with an equal value.
  EXPECT_EQ(error_of<ClsCurveArtifact>(R"({"alpha":0.05,"alpha":0.05})"),
            "duplicate field `alpha` at line 1 column 21");
  // The first object is complete and valid here; what is refused is a second value after it.
  // Whitespace alone is not what triggers the error.
  EXPECT_EQ(error_of<ClsCurveArtifact>(j.dump() + " {}").rfind("trailing characters", 0), 0u);
  EXPECT_EQ(error_of<ClsCurveArtifact>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of<ClsCurveArtifact>("  \n "), "EOF while parsing a value at line 2 column 1");
  // An array is an accepted form of the record, so this is a length error and not a type error.
  // Column 6 is the closing bracket.
  EXPECT_EQ(error_of<ClsCurveArtifact>("[0.05]"),
            "invalid length 1, expected struct ClsCurveArtifact with 8 elements at line 1 column 6");
  EXPECT_EQ(error_of<ClsCurveArtifact>("7"),
            "invalid type: integer `7`, expected struct ClsCurveArtifact at line 1 column 1");
  // JSON has no NaN: such a token is malformed.
  EXPECT_NE(error_of<ClsCurveArtifact>(R"({"alpha":NaN})"), "<read>");
}

TEST(VizArtifacts, ArrayFormGivesOptionalFieldsAndLeavesOffOnlyDefaulted) {
  using tl_viz::contour::ContourArtifact;
  using tl_viz::distributions::DistributionsChannelArtifact;
  using tl_viz::unfolding::UnfoldedBin;
  const auto channel =
      array_form<DistributionsChannelArtifact>(nlohmann::json::parse(fixture("distributions"))["channels"][0]);
  // The count is the 12 required fields plus the 8 optional ones erased below. None is defaulted,
  // so even an absent optional field takes up a place as null.
  ASSERT_EQ(channel.size(), 20u);
  EXPECT_TRUE(read_artifact<DistributionsChannelArtifact>(channel.dump()));
  auto short_channel = channel;
  short_channel.erase(short_channel.end() - 1);
  EXPECT_EQ(error_of<DistributionsChannelArtifact>(short_channel.dump())
                .rfind("invalid length 19, expected struct DistributionsChannelArtifact with 20 elements at line 1", 0),
            0u);
  auto long_channel = channel;
  // Unlike an unknown key in an object, an extra array element is not skipped, even when it is
  // null: it has no name and no field left to receive it.
  long_channel.push_back(nullptr);
  EXPECT_EQ(error_of<DistributionsChannelArtifact>(long_channel.dump()).rfind("trailing characters", 0), 0u);

  // An object with the 12 required fields only: the optional ones are none; null reads the same.
  auto obj = nlohmann::json::parse(fixture("distributions"))["channels"][0];
  for (const char* k : {"data_error_model", "data_is_blinded", "stack_order", "mc_band_prefit", "mc_band_postfit",
                        "mc_band_postfit_stat", "ratio_band", "ratio_band_stat"})
    obj.erase(k);
  auto sparse = read_artifact<DistributionsChannelArtifact>(obj.dump());
  ASSERT_TRUE(sparse);
  EXPECT_FALSE(sparse->data_is_blinded || sparse->mc_band_prefit || sparse->stack_order);
  obj["data_is_blinded"] = nullptr;
  obj["mc_band_prefit"] = nullptr;
  EXPECT_EQ(read_artifact<DistributionsChannelArtifact>(obj.dump()).value(), *sparse);
  // ratio_policy is a required field, so null is handed to the reader of RatioPolicy and refused,
  // where the optional fields above took it as none.
  obj["ratio_policy"] = nullptr;
  EXPECT_EQ(
      error_of<DistributionsChannelArtifact>(obj.dump()).rfind("invalid type: null, expected struct RatioPolicy", 0),
      0u);

  auto contour = array_form<ContourArtifact>(nlohmann::json::parse(fixture("contour")));
  ASSERT_EQ(contour.size(), 10u);
  // grid_points is the last field and is defaulted, so nine elements still read and leave it
  // empty. Erasing one more removes a field with no default, and length 8 is refused.
  contour.erase(contour.end() - 1);
  auto nine = read_artifact<ContourArtifact>(contour.dump());
  ASSERT_TRUE(nine);
  EXPECT_TRUE(nine->grid_points.empty());
  contour.erase(contour.end() - 1);
  EXPECT_EQ(error_of<ContourArtifact>(contour.dump())
                .rfind("invalid length 8, expected struct ContourArtifact with 10 elements", 0),
            0u);
  auto no_grid = nlohmann::json::parse(fixture("contour"));
  no_grid.erase("grid_points");
  EXPECT_EQ(read_artifact<ContourArtifact>(no_grid.dump()).value(), *nine);
  // A defaulted field may be absent but not null: the default stands in for a missing key only,
  // and a null goes to the sequence reader.
  no_grid["grid_points"] = nullptr;
  EXPECT_EQ(error_of<ContourArtifact>(no_grid.dump()).rfind("invalid type: null, expected a sequence", 0), 0u);

  EXPECT_EQ(error_of<UnfoldedBin>("[0.5, 0, 1, 10, 1.2, 1, 0.66]"),
            "invalid length 7, expected struct UnfoldedBin with 8 elements at line 1 column 29");
  // The eighth value, truth, is optional. The array form must still write it as null, while the
  // object form below may drop the key and gives an equal bin.
  auto bin = read_artifact<UnfoldedBin>("[0.5, 0, 1, 10, 1.2, 1, 0.66, null]");
  ASSERT_TRUE(bin);
  EXPECT_FALSE(bin->truth);
  EXPECT_EQ(read_artifact<UnfoldedBin>(
                R"({"centre":0.5,"low":0,"high":1,"value":10,"error_total":1.2,"error_stat":1,"error_syst":0.66})")
                .value(),
            *bin);
}

TEST(VizArtifacts, IntegerFields) {
  using tl_viz::SummaryMeta;
  // Pastes the number into the text as written. Going through nlohmann::json would lose spellings
  // such as 0123 and the exact digits of integers beyond 64 bits.
  auto meta_with = [](const std::string& ms) {
    return R"({"tool":"t","tool_version":"1","poi_name":"mu","created_unix_ms":)" + ms + "}";
  };
  // 18446744073709551616 is 2^64, the first value that no longer fits in 64 bits. The next case is
  // 2^128 - 1, the largest u128.
  auto big = read_artifact<SummaryMeta>(meta_with("18446744073709551616"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->created_unix_ms.value == (static_cast<unsigned __int128>(1) << 64));
  auto top = read_artifact<SummaryMeta>(meta_with("340282366920938463463374607431768211455"));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->created_unix_ms.value == ~static_cast<unsigned __int128>(0));
  // Covers both the bounds and the spelling: the long value is 2^128, one too many, and -0 is
  // refused although it equals zero. A quoted 5 is not converted to a number.
  const std::pair<const char*, const char*> refused[] = {
      {"-1", "number out of range"},
      {"-0", "number out of range"},
      {"340282366920938463463374607431768211456", "number out of range"},
      {"0123", "invalid number"},
      {"\"5\"", "invalid number"},
      {"1.5", "invalid type: floating point `1.5`, expected u128"},
  };
  for (const auto& [ms, message] : refused) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(error_of<SummaryMeta>(meta_with(ms)).rfind(message, 0), 0u) << error_of<SummaryMeta>(meta_with(ms));
  }
  EXPECT_TRUE(read_artifact<SummaryMeta>(meta_with("0")));

  using tl_viz::injection::InjectionPoint;
  auto point_with = [](const std::string& n) { return "[1, 1, 0.2, 1, 0, 1, " + n + ", 3]"; };
  EXPECT_EQ(read_artifact<InjectionPoint>(point_with("4294967295"))->n_toys, 4294967295u);
  // 4294967296 is 2^32, one above the accepted maximum. 100.0 and 1e2 are whole numbers by value,
  // but their spelling makes them floating point, which an integer field refuses.
  for (const char* n : {"4294967296", "100.0", "-1", "1e2"}) {
    SCOPED_TRACE(n);
    EXPECT_NE(error_of<InjectionPoint>(point_with(n)).find("expected u32"), std::string::npos);
  }

  using tl_viz::PullsParityMode;
  EXPECT_EQ(read_artifact<PullsParityMode>(R"({"threads":0,"stable_ordering":true})")->threads.value, 0u);
  for (const char* t : {"-1", "2.5"}) {
    EXPECT_NE(error_of<PullsParityMode>(std::string(R"({"stable_ordering":true,"threads":)") + t + "}")
                  .find("expected usize"),
              std::string::npos);
  }
  EXPECT_NE(error_of<tl_viz::significance::SignificanceScanPoint>("[1,2,3,4,5]").find("with 6 elements"),
            std::string::npos);
  auto sig = nlohmann::json::parse(fixture("significance"));
  // nlohmann keeps 2.0 as a floating-point value and dumps it with its decimal point, so the
  // reader sees a float and not the integer 2.
  sig["best_index"] = 2.0;
  EXPECT_NE(error_of<tl_viz::significance::SignificanceScanArtifact>(sig.dump()).find("expected u64"),
            std::string::npos);
  auto prof = nlohmann::json::parse(fixture("profile"));
  prof["points"][1]["n_iter"] = -1;
  EXPECT_NE(error_of<tl_viz::profile::ProfileCurveArtifact>(prof.dump()).find("invalid value: integer `-1`"),
            std::string::npos);
}

TEST(VizArtifacts, NestingLimit) {
  // The record is level 1; an unknown key's value adds levels and is skipped, but counted.
  auto nested = [](int levels) {
    std::string s = R"({"alpha":0.05,"deep":)";
    s +=
        std::string(static_cast<std::size_t>(levels - 1), '[') + std::string(static_cast<std::size_t>(levels - 1), ']');
    return s + "}";
  };
  // 127 levels are the record plus 126 arrays, still within the limit, so reading goes on to the
  // missing field. One more level is refused, and 100000 shows that very deep input ends in an
  // error too.
  EXPECT_EQ(error_of<tl_viz::cls::ClsCurveArtifact>(nested(127)).rfind("missing field `nsigma_order`", 0), 0u);
  EXPECT_EQ(error_of<tl_viz::cls::ClsCurveArtifact>(nested(128)).rfind("recursion limit exceeded", 0), 0u);
  EXPECT_EQ(error_of<tl_viz::cls::ClsCurveArtifact>(nested(100000)).rfind("recursion limit exceeded", 0), 0u);
}

TEST(VizArtifacts, RecordsOfOneShapeReadEachOther) {
  // A pulls text read as a correlation artifact: its meta reads as a CorrMeta, the other
  // keys are skipped, and the first correlation field is missing.
  auto r = read_artifact_of_kind("corr", fixture("pulls"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().rfind("deserialization error: missing field `parameter_names` at line ", 0), 0u);

  // The profile dictionary without the curve arrays is no curve artifact.
  auto plain = nlohmann::json::parse(fixture("profile"));
  for (const char* k : {"mu_values", "q_mu_values", "twice_delta_nll"}) plain.erase(k);
  // Adds a key inside a point as well. It draws no complaint, and the error still names the first
  // of the three erased arrays.
  plain["points"][0]["params"] = {1.0, 2.0};
  EXPECT_EQ(error_of<tl_viz::profile::ProfileCurveArtifact>(plain.dump()).rfind("missing field `mu_values`", 0), 0u);

  // Pull entries: the first missing required field in declaration order is named.
  EXPECT_EQ(error_of<tl_viz::pulls::PullEntry>(R"({"name":"a","pull":0})").rfind("missing field `kind`", 0), 0u);
  // The null in third place is accepted as an element, so the reader gets as far as the end of the
  // array and reports its length, 7 of 9.
  EXPECT_EQ(error_of<tl_viz::pulls::PullEntry>(R"(["a","k",null,0,1,0.2,0.8])")
                .rfind("invalid length 7, expected struct PullEntry with 9 elements", 0),
            0u);
  EXPECT_EQ(error_of<tl_viz::uncertainty::UncertaintyBreakdownArtifact>(
                R"({"schema_version":"v","meta":{"tool":"t","tool_version":"1","created_unix_ms":1,)"
                R"("parity_mode":{"threads":1,"stable_ordering":true}},"grouping_policy":null,"groups":[],"total":1})")
                .rfind("invalid type: null, expected a string", 0),
            0u);
  // The array form goes purely by position: a string in first place is checked against the first
  // declared field, an f64, and is not matched to a field it would suit.
  EXPECT_EQ(error_of<tl_viz::morphing::MorphingTemplate>(R"(["label", 1.0, [5, 6, 7]])")
                .rfind("invalid type: string \"label\", expected f64", 0),
            0u);
}

}  // namespace
