/*
 * Exercises the editing operations on workspaces: sorting with its digest, pruning, renaming and
 * combining. Each test parses JSON text into a workspace, applies an operation that returns a new
 * value, and checks either single fields or the compact JSON of the whole result. Comparing
 * compact text is also how the tests show that inputs stay unchanged. The shared fixtures contain
 * names that occur in several places, such as a modifier used by two samples, because the
 * operations have to treat those places consistently.
 */
#include "translate/pyhf/edit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tl_translate::pyhf;
using schema::JsonStyle;
using schema::Workspace;

// Records a failure when the text does not parse and returns an empty workspace, so the caller
// goes on running. Tests that then index into channels rely on the fixture being valid.
Workspace ws(std::string_view text) {
  auto r = Workspace::from_json_str(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Workspace{};
}
// Serialises without sorting, so two results are equal only if their order is equal too.
std::string compact(const Workspace& w) { return w.to_json(JsonStyle::compact); }

std::vector<std::string> channel_names(const Workspace& w) {
  std::vector<std::string> out;
  for (const auto& c : w.channels) out.push_back(c.name);
  return out;
}

// Two channels, observations and measurements, in a given order of everything.
constexpr const char* kBase = R"({
  "channels": [
    {"name": "SR", "samples": [
      {"name": "sig", "data": [1, 2], "modifiers": [
        {"name": "mu", "type": "normfactor"},
        {"name": "lumi", "type": "lumi"},
        {"name": "n1", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]},
      {"name": "bkg", "data": [5, 6], "modifiers": [
        {"name": "n1", "type": "histosys", "data": {"hi_data": [6, 7], "lo_data": [4, 5]}},
        {"name": "stat", "type": "staterror", "data": [0.1, 0.1]}]}]},
    {"name": "CR", "samples": [{"name": "bkg", "data": [50], "modifiers": []}]}],
  "observations": [{"name": "SR", "data": [6, 8]}, {"name": "CR", "data": [51]}],
  "measurements": [
    {"name": "meas", "config": {"poi": "mu", "parameters": [{"name": "mu", "bounds": [[0, 10]]}, {"name": "lumi", "auxdata": [1], "sigmas": [0.02]}]}},
    {"name": "alt", "config": {"poi": "mu"}}],
  "version": "1.0.0"})";

// The same content as kBase with keys, channels, samples, modifiers, observations and measurements
// in another order. It also uses other spellings that must parse to the same values: 10.0 for 10,
// defaults written out, a modifier given as an array, and a numeric type. The parameters inside
// "meas" keep their order, because that order is part of the digest.
constexpr const char* kReordered = R"({
  "version": "1.0.0",
  "measurements": [
    {"name": "alt", "config": {"poi": "mu", "parameters": []}},
    {"config": {"parameters": [{"name": "mu", "bounds": [[0.0, 10.0]], "fixed": false}, {"name": "lumi", "sigmas": [0.02], "auxdata": [1.0], "inits": []}], "poi": "mu"}, "name": "meas"}],
  "observations": [{"name": "CR", "data": [51]}, {"name": "SR", "data": [6, 8]}],
  "channels": [
    {"name": "CR", "samples": [{"name": "bkg", "data": [50], "modifiers": []}]},
    {"name": "SR", "samples": [
      {"name": "bkg", "data": [5, 6], "modifiers": [
        {"type": "staterror", "name": "stat", "data": [0.1, 0.1]},
        ["histosys", "n1", {"hi_data": [6, 7], "lo_data": [4, 5]}]]},
      {"name": "sig", "data": [1, 2], "modifiers": [
        {"type": 1, "name": "n1", "data": {"lo": 0.9, "hi": 1.1}},
        {"name": "mu", "type": "normfactor", "data": null},
        {"name": "lumi", "type": "lumi"}]}]}]})";

TEST(WorkspaceSort, OrderDoesNotChangeTheDigest) {
  const Workspace a = ws(kBase);
  const Workspace b = ws(kReordered);
  // The text is compared before the digest so that a failure shows which content differs; two
  // hashes would only show that something does.
  EXPECT_EQ(compact(edit::sorted(a)), compact(edit::sorted(b)));
  EXPECT_EQ(edit::digest(a), edit::digest(b));
  const std::string d = edit::digest(a);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);

  const Workspace s = edit::sorted(a);
  // Sorting a sorted workspace must change nothing.
  EXPECT_EQ(compact(edit::sorted(s)), compact(s));
  EXPECT_EQ(channel_names(s), (std::vector<std::string>{"CR", "SR"}));
  // After sorting, SR follows CR and sig follows bkg, hence index 1 in both places.
  const auto& sig = s.channels[1].samples[1];
  EXPECT_EQ(sig.name, "sig");
  // The modifiers of sig were mu, lumi, n1 and are now ordered by name.
  EXPECT_EQ(schema::modifier_name(sig.modifiers[0]), "lumi");
  EXPECT_EQ(s.measurements[0].name, "alt");
  EXPECT_EQ(s.measurements[1].config.parameters[0].name, "mu");  // configs keep their order
  EXPECT_EQ(compact(a), compact(ws(kBase)));                     // input untouched
}

TEST(WorkspaceSort, WhatChangesTheDigest) {
  const std::string base = edit::digest(ws(kBase));
  // Edits the first occurrence of a fragment in kBase and returns the digest of the result. The
  // fragment must match exactly, spaces included; if it is absent, the replace call throws and the
  // test stops there.
  const auto digest_with = [&](std::string_view from, std::string_view to) {
    std::string text = kBase;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return edit::digest(ws(text));
  };
  const auto changed = [&](std::string_view from, std::string_view to) { return digest_with(from, to) != base; };
  // Swapping two parameters of a measurement changes the digest, unlike swapping channels or
  // samples, since sorting leaves configs alone.
  EXPECT_TRUE(changed(R"([{"name": "mu", "bounds": [[0, 10]]}, {"name": "lumi", "auxdata": [1], "sigmas": [0.02]}])",
                      R"([{"name": "lumi", "auxdata": [1], "sigmas": [0.02]}, {"name": "mu", "bounds": [[0, 10]]}])"));
  // Bin order carries meaning, so data arrays are never sorted.
  EXPECT_TRUE(changed(R"("data": [1, 2])", R"("data": [2, 1])"));
  EXPECT_TRUE(changed(R"("data": [51])", R"("data": [-0.0])"));
  // Observation data is held as double, so 51 and 51.0 become the same value before hashing.
  EXPECT_FALSE(changed(R"("data": [51])", R"("data": [51.0])"));
  // The fragment matches the measurement "alt", which has no parameters. Writing the empty list
  // out is equivalent to omitting it.
  EXPECT_FALSE(changed(R"("poi": "mu"}})", R"("poi": "mu", "parameters": []}})"));
  // Integers inside stored JSON values stay integers.
  const char* nf = R"({"name": "mu", "type": "normfactor"})";
  EXPECT_NE(digest_with(nf, R"({"name": "mu", "type": "normfactor", "data": 1})"),
            digest_with(nf, R"({"name": "mu", "type": "normfactor", "data": 1.0})"));

  // Two samples of one name keep their input order.
  const std::string twins = R"({"channels":[{"name":"c","samples":[
      {"name":"s","data":[1],"modifiers":[]},{"name":"s","data":[2],"modifiers":[]}]}],"observations":[],"measurements":[]})";
  const std::string swapped = R"({"channels":[{"name":"c","samples":[
      {"name":"s","data":[2],"modifiers":[]},{"name":"s","data":[1],"modifiers":[]}]}],"observations":[],"measurements":[]})";
  // Names alone decide the order, so equal names leave the difference in data visible to the
  // digest.
  EXPECT_NE(edit::digest(ws(twins)), edit::digest(ws(swapped)));

  // A fixed value catches changes to the serialised form or the hash that comparisons between two
  // computed digests would miss, because both sides would change together.
  EXPECT_EQ(edit::digest(Workspace{}), "c879e044eca61b9b3a4284224300237a828bb1d9310ed73fcae89dbacea17df4");
}

// Names sort by bytes, with no regard for locale or numeric value, and modifiers with equal names
// are then ordered by type name.
TEST(WorkspaceSort, ByteOrderAndModifierKeys) {
  const Workspace s = edit::sorted(ws(R"({"channels":[
      {"name":"a","samples":[{"name":"x","data":[],"modifiers":[
        {"name":"k","type":"normsys","data":{"hi":1,"lo":1}},
        {"name":"k","type":"normfactor"},
        {"name":"k","type":"histosys","data":{"hi_data":[],"lo_data":[]}},
        {"name":"zz","type":"custom"},
        {"type":"custom","name":5},
        "bare",
        {"name":"j","type":"shapefactor"}]}]},
      {"name":"C1","samples":[]},{"name":"B","samples":[]},{"name":"C10","samples":[]},{"name":"C2","samples":[]},
      {"name":"é","samples":[]}],
    "observations":[],"measurements":[]})"));
  // C10 comes before C2 because '1' is less than '2'. Upper case precedes lower case, and the
  // accented letter comes last because its first UTF-8 byte is above the ASCII range.
  EXPECT_EQ(channel_names(s), (std::vector<std::string>{"B", "C1", "C10", "C2", "a", "é"}));
  std::vector<std::string> keys;
  for (const auto& m : s.channels[4].samples[0].modifiers)
    keys.push_back(std::string(schema::modifier_name(m)) + "/" + std::string(schema::modifier_type_name(m)));
  // An unrecognised type counts as "unknown" while a readable name is kept, as for zz. The entry
  // with a numeric name and the bare string have no usable name, so both fields read "unknown".
  EXPECT_EQ(keys, (std::vector<std::string>{"j/shapefactor", "k/histosys", "k/normfactor", "k/normsys",
                                            "unknown/unknown", "unknown/unknown", "zz/unknown"}));
  // The two nameless Unknown modifiers keep their input order.
  EXPECT_TRUE(std::get<schema::Unknown>(s.channels[4].samples[0].modifiers[4]).value.is_object());
}

// The four lists name, in order, the channels, samples, modifiers and measurements to remove.
TEST(WorkspacePrune, Table) {
  const Workspace base = ws(kBase);
  const Workspace none = edit::prune(base, {}, {}, {}, {});
  // Empty lists leave a consistent workspace exactly as it was.
  EXPECT_EQ(compact(none), compact(base));

  Workspace orphan = base;
  // An observation without a matching channel is dropped even when nothing was asked to be pruned,
  // so the result equals the base again.
  orphan.observations.push_back({"nowhere", {1.0}});
  EXPECT_EQ(compact(edit::prune(orphan, {}, {}, {}, {})), compact(base));

  const Workspace no_bkg = edit::prune(base, {}, {"bkg"}, {}, {});
  EXPECT_EQ(no_bkg.channels[0].samples.size(), 1u);
  EXPECT_TRUE(no_bkg.channels[1].samples.empty());  // CR remains, empty
  EXPECT_EQ(no_bkg.observations.size(), 2u);

  // A repeated name and a name that does not exist are both harmless. n1 is removed wherever it
  // occurs, taking sig from 3 modifiers to 2 and bkg from 2 to 1.
  const Workspace no_n1 = edit::prune(base, {}, {}, {"n1", "n1", "absent"}, {});
  EXPECT_EQ(no_n1.channels[0].samples[0].modifiers.size(), 2u);
  EXPECT_EQ(no_n1.channels[0].samples[1].modifiers.size(), 1u);

  const Workspace no_sr = edit::prune(base, {"SR", "XX"}, {}, {"mu"}, {"alt"});
  EXPECT_EQ(channel_names(no_sr), std::vector<std::string>{"CR"});
  // Removing SR takes its observation along, which leaves only the one for CR.
  ASSERT_EQ(no_sr.observations.size(), 1u);
  EXPECT_EQ(no_sr.observations[0].name, "CR");
  ASSERT_EQ(no_sr.measurements.size(), 1u);
  EXPECT_EQ(no_sr.measurements[0].config.poi, "mu");  // poi and configs untouched
  EXPECT_EQ(no_sr.measurements[0].config.parameters.size(), 2u);
  EXPECT_EQ(no_sr.version, "1.0.0");

  Workspace unknowns = ws(R"({"channels":[{"name":"c","samples":[{"name":"s","data":[],"modifiers":[
      {"name":"u","type":"custom"}, 42, {"name":"v","type":"custom"}]}]}],"observations":[],"measurements":[]})");
  // The bare 42 has no name of its own and matches under the fallback name "unknown", so only v
  // survives.
  const auto pruned = edit::prune(unknowns, {}, {}, {"u", "unknown"}, {});
  ASSERT_EQ(pruned.channels[0].samples[0].modifiers.size(), 1u);
  EXPECT_EQ(schema::modifier_name(pruned.channels[0].samples[0].modifiers[0]), "v");

  // With no channels at all, every observation is an orphan.
  Workspace empty;
  empty.observations.push_back({"SR", {1.0}});
  EXPECT_TRUE(edit::prune(empty, {}, {}, {}, {}).observations.empty());
}

TEST(WorkspaceRename, Table) {
  const Workspace base = ws(kBase);
  EXPECT_EQ(compact(edit::rename(base, {}, {}, {}, {})), compact(base));

  // Pairs map old names to new ones and are looked up by the original name in a single step.
  // Applied one after the other, sig to bkg and bkg to sig would give both samples one name. The
  // pair for "nowhere" matches nothing and has no effect.
  const Workspace r = edit::rename(base, {{"SR", "signal"}, {"nowhere", "x"}}, {{"sig", "bkg"}, {"bkg", "sig"}},
                                   {{"mu", "nu"}, {"lumi", "mu"}}, {{"meas", "m2"}});
  EXPECT_EQ(channel_names(r), (std::vector<std::string>{"signal", "CR"}));
  // The observation follows its channel's new name, which keeps the two linked.
  EXPECT_EQ(r.observations[0].name, "signal");
  EXPECT_EQ(r.channels[0].samples[0].name, "bkg");  // swapped
  EXPECT_EQ(r.channels[0].samples[1].name, "sig");
  EXPECT_EQ(r.channels[1].samples[0].name, "sig");
  EXPECT_EQ(schema::modifier_name(r.channels[0].samples[0].modifiers[0]), "nu");
  EXPECT_EQ(schema::modifier_name(r.channels[0].samples[0].modifiers[1]), "mu");  // simultaneous, not chained
  EXPECT_EQ(r.measurements[0].name, "m2");
  EXPECT_EQ(r.measurements[0].config.poi, "mu");  // never looked up
  // Parameter entries follow modifier renames although the parameter of interest does not: mu
  // becomes nu here and lumi becomes mu in the next entry.
  EXPECT_EQ(r.measurements[0].config.parameters[0].name, "nu");
  EXPECT_EQ(r.measurements[0].config.parameters[1].name, "mu");

  Workspace odd =
      ws(R"({"channels":[{"name":"a","samples":[{"name":"s","data":[],"modifiers":[{"name":"u","type":"custom"}]}]},
      {"name":"b","samples":[]}],"observations":[{"name":"z","data":[]}],"measurements":[]})");
  const Workspace o = edit::rename(odd, {{"a", "x"}, {"b", "x"}, {"z", "w"}}, {}, {{"u", "v"}}, {});
  // Renaming does not require unique results, so a and b may both end up as x.
  EXPECT_EQ(channel_names(o), (std::vector<std::string>{"x", "x"}));
  // An observation is renamed from the map directly, even when no channel bears its name.
  EXPECT_EQ(o.observations[0].name, "w");
  // A modifier of unrecognised type keeps its name although the map lists it.
  EXPECT_EQ(schema::modifier_name(o.channels[0].samples[0].modifiers[0]), "u");
}

// Shares channel SR with kRight, with identical samples but different observed data. The name m is
// used by two measurements, and CR has no observation, which gives the join modes something to
// decide.
constexpr const char* kLeft = R"({"channels":[{"name":"SR","samples":[{"name":"s","data":[1, 2],"modifiers":[]}]},
    {"name":"CR","samples":[]}],
  "observations":[{"name":"SR","data":[3, 4]}],
  "measurements":[{"name":"m","config":{"poi":"left"}},{"name":"m","config":{"poi":"left2"}}]})";
// Adds channel X and two measurements named r, and it is the only side with a version.
constexpr const char* kRight =
    R"({"channels":[{"name":"X","samples":[]},{"name":"SR","samples":[{"name":"s","data":[1, 2],"modifiers":[]}]}],
  "observations":[{"name":"SR","data":[30, 40]},{"name":"X","data":[7]}],
  "measurements":[{"name":"m","config":{"poi":"right"}},{"name":"r","config":{"poi":"r1"}},{"name":"r","config":{"poi":"r2"}}],
  "version":"2"})";

// The join mode decides what happens to channels that exist on both sides; channels unique to one
// side are kept in every successful join.
TEST(WorkspaceCombine, JoinModes) {
  const Workspace l = ws(kLeft);
  const Workspace r = ws(kRight);
  auto none = edit::combine(l, r, edit::CombineJoin::None);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(Cannot combine: overlapping channels {"SR"}. Use a join mode to resolve.)");

  // Because SR is identical on both sides, these two modes must give the same result here; the
  // later checks with changed data tell them apart.
  for (auto join : {edit::CombineJoin::Outer, edit::CombineJoin::LeftOuter}) {
    auto c = edit::combine(l, r, join);
    ASSERT_TRUE(c);
    EXPECT_EQ(channel_names(*c), (std::vector<std::string>{"SR", "CR", "X"}));
    ASSERT_EQ(c->observations.size(), 2u);
    // The left observation wins for SR, where the right side has 30 and 40.
    EXPECT_EQ(c->observations[0].data, (std::vector<double>{3, 4}));
    EXPECT_EQ(c->observations[1].name, "X");
    // Both left measurements named m stay, the right m is dropped, and of the two named r only the
    // first is taken, giving 3.
    ASSERT_EQ(c->measurements.size(), 3u);
    EXPECT_EQ(c->measurements[0].config.poi, "left");
    EXPECT_EQ(c->measurements[1].config.poi, "left2");
    EXPECT_EQ(c->measurements[2].config.poi, "r1");
    // The left side has no version, so the one from the right is used.
    EXPECT_EQ(c->version, "2");
  }

  Workspace r2 = r;
  r2.channels[1].samples[0].data[1] = 2.5;
  r2.channels[1].samples[0].data[0] = -0.0;
  // The right version of SR replaces the left one in place, so the channel order stays SR, CR, X
  // although the right side lists X first. Its observation is taken from the right as well.
  auto right = edit::combine(l, r2, edit::CombineJoin::RightOuter);
  ASSERT_TRUE(right);
  EXPECT_EQ(channel_names(*right), (std::vector<std::string>{"SR", "CR", "X"}));
  EXPECT_EQ(right->channels[0].samples[0].data[1], 2.5);
  EXPECT_EQ(right->observations[0].data, (std::vector<double>{30, 40}));

  Workspace l2 = l;
  l2.version = "1";
  l2.channels[0].samples[0].data[0] = 0.0;
  // Outer accepts a shared channel only when both sides agree on it. The second bin is 2 on the
  // left and 2.5 on the right, so the join fails.
  auto outer = edit::combine(l2, r2, edit::CombineJoin::Outer);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message(), "Cannot combine with join=Outer: channel 'SR' differs between workspaces");
  // When both sides carry a version, the left one is kept.
  EXPECT_EQ(edit::combine(l2, r, edit::CombineJoin::LeftOuter)->version, "1");

  // The right observation of an overlapping channel is dropped when the left has none.
  Workspace l3 = l;
  // A right observation is taken only as a replacement for a left one or together with a channel
  // new to the left. With the left observations gone, SR ends up with none.
  l3.observations.clear();
  auto ro = edit::combine(l3, r, edit::CombineJoin::RightOuter);
  ASSERT_EQ(ro->observations.size(), 1u);
  EXPECT_EQ(ro->observations[0].name, "X");

  // Several overlapping names are listed in the left workspace's channel order, escaped.
  Workspace a = ws(R"({"channels":[{"name":"q\"x","samples":[]},{"name":"B","samples":[]},{"name":"A","samples":[]}],
      "observations":[],"measurements":[]})");
  // Combining a workspace with itself makes every channel overlap, so the message shows their
  // order and the quoting of a name that contains a quote.
  auto many = edit::combine(a, a, edit::CombineJoin::None);
  EXPECT_EQ(many.error().message(),
            R"(Cannot combine: overlapping channels {"q\"x", "B", "A"}. Use a join mode to resolve.)");
  // A workspace always agrees with itself, so the same input passes once a join mode is given.
  EXPECT_TRUE(edit::combine(a, a, edit::CombineJoin::Outer));
  EXPECT_EQ(compact(l), compact(ws(kLeft)));
}

}  // namespace
