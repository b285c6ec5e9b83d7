// Unbinned documents: the reader's record rules (the causes beneath the parse message) and
// the compiler's path and format rules.
#include <gtest/gtest.h>

#include <string>

#include "inference/unbinned/spec.hpp"

namespace {

using tl_unbinned::spec::DataFormat;
using tl_unbinned::spec::parse_unbinned_spec_text;

const std::string kHead = "schema_version: talvoris_unbinned_spec_v0\n";
const std::string kModel = "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 10]}\n";
const std::string kChannel =
    "channels:\n  - name: SR\n    data: {file: x.parquet}\n    observables: [{name: m, bounds: [0, 1]}]\n"
    "    processes:\n      - name: p\n        pdf: {type: exponential, observable: m, params: [a]}\n"
    "        yield: {type: fixed, value: 5}\n";

std::string cause_of(const std::string& text) {
  auto r = parse_unbinned_spec_text(text, "s.yaml");
  if (r) return "<ok>";
  return r.error().causes.empty() ? r.error().message : r.error().causes.front();
}

TEST(UnbinnedSpecReader, RecordRuleCauses) {
  struct Case {
    std::string text, cause;
  };
  const std::vector<Case> cases{
      {kHead + kModel, "missing field `channels`"},
      {kHead + "model:\n" + kChannel, "missing field `parameters`"},
      {kHead + "model:\n  parameters: []\n  parameters: []\n" + kChannel, "duplicate field `parameters`"},
      {kHead + "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0]}\n" + kChannel,
       "invalid length 1, expected an array of length 2"},
      {kHead +
           "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 1], constraint: {type: Gaussian, mean: 0, "
           "sigma: 1}}\n" +
           kChannel,
       "unknown variant `Gaussian`, expected `gaussian`"},
      {kHead +
           "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 1], constraint: {type: gaussian, mean: 0}}\n" +
           kChannel,
       "missing field `sigma`"},
      {kHead + kModel +
           "channels:\n  - name: SR\n    data: {file: x, format: Parquet}\n    observables: []\n"
           "    processes: []\n",
       "unknown variant `Parquet`, expected `root` or `parquet`"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(c.text), c.cause) << c.text;
}

TEST(UnbinnedSpecReader, ValuesAndDefaults) {
  auto r =
      parse_unbinned_spec_text(kHead + "note: 1\n" + kModel +
                                   "channels:\n  - name: 1\n    include_in_fit: false\n    data: {file: x, format: "
                                   "!parquet}\n    observables: [{name: m, units: GeV, bounds: [0, 10]}]\n"
                                   "    processes:\n",
                               "s.yaml");
  ASSERT_TRUE(r.has_value()) << r.error().causes.front();
  EXPECT_EQ(r->model.parameters[0].init, 1.0);
  EXPECT_FALSE(r->model.parameters[0].constraint.has_value());
  EXPECT_EQ(r->channels[0].name, "1");
  EXPECT_FALSE(r->channels[0].include_in_fit);
  EXPECT_EQ(r->channels[0].data.format, DataFormat::Parquet);
  EXPECT_EQ(r->channels[0].observables[0].bounds, (std::pair<double, double>{0.0, 10.0}));
  EXPECT_TRUE(r->channels[0].processes.empty());
  // The version is checked after the document has read.
  EXPECT_EQ(cause_of("schema_version: v1\n" + kChannel), "missing field `model`");
  EXPECT_EQ(cause_of("schema_version: v1\n" + kModel + kChannel),
            "unsupported schema_version: v1 (expected talvoris_unbinned_spec_v0)");
  EXPECT_EQ(cause_of(kHead + kModel + kChannel + "---\n" + kHead), "more than one document");
  std::string deep = kHead + "x: " + std::string(200, '[') + std::string(200, ']') + "\n" + kModel + kChannel;
  EXPECT_EQ(cause_of(deep), "recursion limit exceeded");
}

}  // namespace
