// Workspaces shared by the inference tests, compiled with the interpolation codes of
// from_pyhf (normsys code4, histosys code4p).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "inference/histfactory/model.hpp"
#include "translate/pyhf/schema.hpp"

namespace hf_models {

using tl_translate::pyhf::model::HistFactoryModel;

// Two bins, signal with a normfactor, background with an uncorrelated shapesys.
inline const char* kTwoBin =
    R"({"channels":[{"name":"singlechannel","samples":[{"name":"signal","data":[12.0,11.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[50.0,52.0],"modifiers":[{"name":"uncorr_bkguncrt","type":"shapesys","data":[3.0,7.0]}]}]}],"observations":[{"name":"singlechannel","data":[51.0,48.0]}],"measurements":[{"name":"Measurement","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";

// One bin: signal 10 scaled by mu, background 50 without uncertainty, 70 observed.
inline const char* kSingleBin =
    R"({"channels":[{"name":"c","samples":[{"name":"signal","data":[10.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[50.0],"modifiers":[]}]}],"observations":[{"name":"c","data":[70.0]}],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";

// One bin with signal 50 and background 100 ± 7 (shapesys), observed 150.
inline const char* kDiscovery =
    R"({"channels":[{"name":"singlechannel","samples":[{"name":"signal","data":[50.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[100.0],"modifiers":[{"name":"uncorr_bkguncrt","type":"shapesys","data":[7.0]}]}]}],"observations":[{"name":"singlechannel","data":[150.0]}],"measurements":[{"name":"Measurement","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";

// Two bins, background with one normsys "bkg_norm" (hi 1.1, lo 0.9).
inline const char* kOneNormsys =
    R"({"channels":[{"name":"c","samples":[{"name":"signal","data":[5.0,8.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[40.0,30.0],"modifiers":[{"name":"bkg_norm","type":"normsys","data":{"hi":1.1,"lo":0.9}}]}]}],"observations":[{"name":"c","data":[50.0,41.0]}],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";

inline HistFactoryModel compile(const std::string& json) {
  auto ws = tl_translate::pyhf::schema::Workspace::from_json_str(json);
  EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().display());
  if (!ws) return {};
  auto m = HistFactoryModel::from_workspace_impl(*ws, 1, 2);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m.value_or(HistFactoryModel{});
}

}  // namespace hf_models
