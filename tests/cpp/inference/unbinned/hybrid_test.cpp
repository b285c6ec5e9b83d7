// The hybrid binned-plus-unbinned likelihood and its shared parameter map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inference/histfactory/model.hpp"
#include "inference/unbinned/hybrid.hpp"
#include "translate/pyhf/schema.hpp"
#include "unbinned_models.hpp"

namespace {

using namespace tl_unbinned::test_models;
using tl_inference::hybrid::HybridLikelihood;
using tl_inference::hybrid::PoiFrom;
using tl_inference::hybrid::SharedParameterMap;
using tl_translate::pyhf::model::HistFactoryModel;

// One channel with two bins. The signal is scaled by mu, and the shapesys modifier gives the
// background one free parameter per bin, so the binned side has three parameters: mu,
// uncorr_bkguncrt[0] and uncorr_bkguncrt[1]. The expected names and indices below depend on this
// order.
const char* kTwoBin =
    R"({"channels":[{"name":"singlechannel","samples":[{"name":"signal","data":[12.0,11.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[50.0,52.0],"modifiers":[{"name":"uncorr_bkguncrt","type":"shapesys","data":[3.0,7.0]}]}]}],"observations":[{"name":"singlechannel","data":[51.0,48.0]}],"measurements":[{"name":"Measurement","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void; gtest
// reports the exception as a failure of the calling test.
HistFactoryModel two_bin() {
  auto ws = tl_translate::pyhf::schema::Workspace::from_json_str(kTwoBin);
  if (!ws) throw std::runtime_error(ws.error().display());
  auto m = HistFactoryModel::from_workspace_impl(*ws, 1, 2);
  if (!m) throw std::runtime_error(m.error().display());
  return std::move(*m);
}

// A must expose its POI as a data member and B as a member function, so the binned model goes
// first and the two arguments cannot be swapped.
template <class A, class B>
Result<SharedParameterMap> map_of(const A& a, const B& b, PoiFrom from = PoiFrom::Binned) {
  const auto na = a.parameter_names(), nb = b.parameter_names();
  return SharedParameterMap::build(na, a.parameter_init(), a.parameter_bounds(), a.poi_index, nb, b.parameter_init(),
                                   b.parameter_bounds(), b.poi_index(), from);
}

// Reference: pyhf -logpdf of the two-bin model at (1, 1, 1) plus the numpy value of D1 at
// its init (mu shared); d/d mu the sum of both partial derivatives.
TEST(HybridLikelihood, TwoBinModelWithD1) {
  const HistFactoryModel a = two_bin();
  const UnbinnedModel b = d1();
  auto map = map_of(a, b);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  const HybridLikelihood<HistFactoryModel> h(a, b, *map);
  // A's names come first in their own order, then those of B that A lacks: 3 + 5 - 1 shared = 7
  // parameters.
  EXPECT_EQ(h.parameter_names(), (std::vector<std::string>{"mu", "uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]", "n_bkg",
                                                           "mass", "width", "slope"}));
  EXPECT_EQ(h.parameter_bounds()[0], (std::pair<double, double>{0, 5}));
  EXPECT_EQ(map->n_shared(), 1u);
  EXPECT_EQ(map->poi, 0u);
  const auto x = h.parameter_init();
  const auto v = h.nll(x);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // D1 alone gives -5803.01176 at its init, so the binned side adds about 15.38763.
  EXPECT_NEAR(*v, -5787.6241351208555, 1e-10 * 5787.6241351208555);
  std::vector<double> g(h.dim());
  ASSERT_TRUE(h.grad_nll(x, g).has_value());
  // About 5.92610 of this comes from D1 and 4.74808 from the binned model.
  EXPECT_NEAR(g[0], 10.6741753982, 1e-8 * 10.6741753982);

  // Value and gradient together, and each side's own partial derivatives.
  auto prepared = tl_core::make_prepared(h);
  std::vector<double> g2(h.dim());
  // Exact equality: the combined pass must give the same bits as the separate nll and grad_nll
  // calls, so a changed order of summation in just one of them fails here.
  EXPECT_EQ(*tl_core::nll_grad_prepared(h, prepared, x, g2), *v);
  EXPECT_EQ(g2, g);
  const auto ga = *a.gradient_reverse(map->extract_a(x));
  std::vector<double> gb(b.dim());
  ASSERT_TRUE(b.grad_nll(map->extract_b(x), gb).has_value());
  EXPECT_DOUBLE_EQ(g[0], ga[0] + gb[0]);
  // The mass is B's index 2 and global index 4; A has no such parameter, so the slot holds B's
  // derivative alone.
  EXPECT_DOUBLE_EQ(g[4], gb[2]);

  EXPECT_EQ(h.nll(std::vector<double>(6, 1.0)).error().message(),
            "HybridLikelihood: parameter length mismatch: expected 7, got 6");
}

TEST(SharedParameterMapTest, OrderBoundsAndPoi) {
  const std::vector<std::string> na{"mu", "lumi", "a"}, nb{"mu", "b", "lumi"};
  // A shared name gets the intersection of both ranges: for lumi, max(0, 0.5) = 0.5 and min(2, 3)
  // = 2.
  const tl_core::Bounds ba{{0, 10}, {0, 2}, {-1, 1}}, bb{{-5, 5}, {0, 1}, {0.5, 3}};
  auto m = SharedParameterMap::build(na, std::vector<double>{7, 1, 0}, ba, 0, nb, std::vector<double>{9, 0.5, 2}, bb, 1,
                                     PoiFrom::Unbinned);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->names, (std::vector<std::string>{"mu", "lumi", "a", "b"}));
  EXPECT_EQ(m->bounds[0], (std::pair<double, double>{0, 5}));
  EXPECT_EQ(m->init[0], 5);  // A's 7 clamped into (0, 5)
  EXPECT_EQ(m->bounds[1], (std::pair<double, double>{0.5, 2}));
  // B's order mu, b, lumi maps to global slots 0, 3, 1, which picks 1, 4, 2. A's parameters are
  // the leading slots, so its extraction is a prefix.
  EXPECT_EQ(m->extract_b(std::vector<double>{1, 2, 3, 4}), (std::vector<double>{1, 4, 2}));
  EXPECT_EQ(m->extract_a(std::vector<double>{1, 2, 3, 4}), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(m->n_shared(), 2u);
  // B's local index 1 has to be translated to the global slot.
  EXPECT_EQ(m->poi, 3u);  // B's POI b

  // Without common names the global vector is the concatenation.
  const std::vector<std::string> nc{"x", "y"};
  auto plain =
      SharedParameterMap::build(na, std::vector<double>{1, 1, 0}, ba, std::nullopt, nc, std::vector<double>{0, 0},
                                tl_core::Bounds{{0, 1}, {0, 1}}, std::nullopt, PoiFrom::Binned);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->dim(), 5u);
  EXPECT_EQ(plain->n_shared(), 0u);
  // With no POI on either side the map reports none rather than defaulting to slot 0.
  EXPECT_FALSE(plain->poi.has_value());
}

TEST(SharedParameterMapTest, IncompatibleBounds) {
  const std::vector<std::string> n{"mu"};
  // The lower limit max(0, 2) = 2 exceeds the upper limit min(1, 3) = 1, so build returns an error
  // that names the parameter and both ranges.
  auto m = SharedParameterMap::build(n, std::vector<double>{0.5}, tl_core::Bounds{{0, 1}}, 0, n,
                                     std::vector<double>{2.5}, tl_core::Bounds{{2, 3}}, 0, PoiFrom::Binned);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(),
            "shared parameter 'mu' has incompatible bounds: A=(0.0, 1.0) B=(2.0, 3.0) → empty intersection");
  // Touching bounds fix the parameter.
  auto t = SharedParameterMap::build(n, std::vector<double>{0.5}, tl_core::Bounds{{0, 1}}, 0, n, std::vector<double>{1},
                                     tl_core::Bounds{{1, 3}}, 0, PoiFrom::Binned);
  ASSERT_TRUE(t.has_value());
  // Here max(0, 1) = min(1, 3) = 1: an interval of zero width is accepted, and A's start value 0.5
  // is moved up to 1.
  EXPECT_EQ(t->bounds[0], (std::pair<double, double>{1, 1}));
  EXPECT_EQ(t->init[0], 1);
}

}  // namespace
