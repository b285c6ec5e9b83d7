// Hand-built HistFactory models shared by the model tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>

#include "inference/histfactory/model.hpp"

namespace hf_test {

using namespace tl_translate::pyhf::model;

inline Parameter free_param(std::string name, double init, double lo, double hi) {
  // The constraint fields keep their defaults; gauss_param builds on this and fills them in.
  Parameter p;
  p.name = std::move(name);
  p.init = init;
  p.bounds = {lo, hi};
  return p;
}

inline Parameter gauss_param(std::string name, double init, double lo, double hi, double c, double w) {
  Parameter p = free_param(std::move(name), init, lo, hi);
  // Flag, centre and width are set together. The refresh test moves a centre only where the flag
  // is set and a centre exists.
  p.constrained = true;
  p.constraint_center = c;
  p.constraint_width = w;
  return p;
}

// The two-bin uncorrelated-background model as the workspace compiler builds it.
inline HistFactoryModel hello_model() {
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu", 1, 0, 10), free_param("uncorr_bkguncrt[0]", 1, 1e-10, 10),
                  free_param("uncorr_bkguncrt[1]", 1, 1e-10, 10)};
  ModelChannel ch;
  ch.name = "singlechannel";
  ch.observed = {51, 48};
  ch.samples.push_back({"signal", {12, 11}, {NormFactor{0}}});
  ch.samples.push_back({"background", {50, 52}, {ShapeSys{{1, 2}, {3, 7}, {50, 52}}}});
  // tau is (nominal / uncertainty) squared: (50/3)^2 = 277.8 and (52/7)^2 = 55.2. Using it as the
  // auxiliary count too puts the minimum of the auxiliary term at gamma = 1.
  const double t0 = (50.0 / 3.0) * (50.0 / 3.0), t1 = (52.0 / 7.0) * (52.0 / 7.0);
  // The last two numbers locate the ShapeSys this entry belongs to: sample 1, modifier 0. They
  // have to follow any reordering of samples or modifiers.
  ch.aux_constraints.push_back({{t0, t1}, {t0, t1}, 1, 0});
  m.channels.push_back(std::move(ch));
  return m;
}

// Every modifier kind, Gamma and LogNormal coordinates, a morphing base with a histosys on
// top and two per-bin modifiers on one sample. Parameters:
// 0 mu, 1 ns, 2 hs, 3-4 stat, 5-6 shape, 7 lumi, 8-9 sf, 10 gam, 11 logn, 12 morph, 13 hs2.
inline HistFactoryModel rich_model(std::uint8_t normsys_code, std::uint8_t histosys_code) {
  HistFactoryModel m;
  m.poi_index = 0;
  // Modifiers refer to parameters by position in this list, and rich_point gives its values in the
  // same order. Inserting a parameter anywhere but at the end shifts all the indices used below
  // and in the tests.
  m.parameters = {free_param("mu", 1, 0, 10),
                  gauss_param("ns", 0, -5, 5, 0, 1),
                  gauss_param("hs", 0, -5, 5, 0, 1),
                  gauss_param("stat[0]", 1, 1e-10, 10, 1, 0.1),
                  gauss_param("stat[1]", 1, 1e-10, 10, 1, 0.07),
                  free_param("shape[0]", 1, 1e-10, 10),
                  free_param("shape[1]", 1, 1e-10, 10),
                  gauss_param("lumi", 1, 0, 10, 1, 0.05),
                  free_param("sf[0]", 1, 0, 10),
                  free_param("sf[1]", 1, 0, 10),
                  gauss_param("gam", 1, 1e-10, 5, 1, 0.1),
                  gauss_param("logn", 0, -5, 5, 0, 1),
                  free_param("morph", 1, 0, 10),
                  gauss_param("hs2", 0, -5, 5, 0, 1)};
  // Both were declared through gauss_param, so they keep their centre and width; the term set here
  // selects the other constraint shape.
  m.parameters[10].constraint_term = ConstraintTerm::gamma(0.1);
  m.parameters[11].constraint_term = ConstraintTerm::log_normal(0.2);

  ModelChannel a;
  a.name = "a";
  a.observed = {70, 52};
  a.samples.push_back({"sig", {5, 6}, {NormFactor{0}, NormSys{1, 1.2, 0.8, normsys_code}, Lumi{7}}});
  a.samples.push_back(
      {"bkg",
       {50, 40},
       {HistoSys{{55, 42}, {46, 37}, 2, histosys_code}, StatError{{3, 4}, {5, 2.8}}, ShapeSys{{5, 6}, {5, 4}, {50, 40}},
        NormSys{10, 1.1, 0.95, normsys_code}, NormSys{11, 1.3, 0.7, normsys_code}}});
  // The nominal is zero, so the yield of this sample has to come from the morphing and the
  // histosys on top of it.
  a.samples.push_back(
      {"morph",
       {0, 0},
       {TemplateMorphing{{{1, 2}, {3, 0.5, 0.1}}, 12}, HistoSys{{4, 5}, {2, 3}, 13, histosys_code}, NormFactor{0}}});
  // Stat gammas 3 and 4 also act on bkg, so their derivatives sum over two samples. The ns effect
  // is reversed here, with the up factor below the down factor.
  a.samples.push_back(
      {"other", {8, 9}, {ShapeFactor{{8, 9}}, StatError{{3, 4}, {1, 1}}, NormSys{1, 0.9, 1.15, normsys_code}}});
  // tau is (50/5)^2 = (40/4)^2 = 100, and the entry points at sample 1, modifier 2, the ShapeSys
  // of bkg.
  a.aux_constraints.push_back({{100, 100}, {100, 100}, 1, 2});

  ModelChannel b;
  b.name = "b";
  // Three bins against two in channel a, with an empty one in the middle, so bin offsets and the
  // zero-count case are both exercised.
  b.observed = {3, 0, 5};
  b.samples.push_back({"sig", {3, 0.5, 2}, {NormFactor{0}, NormSys{1, 0.9, 1.1, normsys_code}}});
  // Parameter 13 also drives the morph sample, which ties the two channels together. In the last
  // bin the up template lies below the nominal and the down template above it.
  b.samples.push_back({"bkg", {1, 2, 3}, {HistoSys{{1.5, 2.5, 2.0}, {0.8, 1.2, 3.3}, 13, histosys_code}}});
  m.channels.push_back(std::move(a));
  m.channels.push_back(std::move(b));
  return m;
}

// Values of the rich model with the interpolation coordinate of every normsys and histosys
// parameter at alpha (Gamma and LogNormal parameters solved for that coordinate).
inline std::vector<double> rich_point(double alpha) {
  // The Gamma entry inverts (x - 1) / 0.1 = alpha. The LogNormal entry solves 1.2^x = 1 + 0.2
  // alpha: alpha = 1 gives x = 1, and alpha = -0.5 gives ln 0.9 / ln 1.2 = -0.578. The logarithm
  // needs alpha above -5.
  std::vector<double> x = {1.3,
                           alpha,
                           alpha,
                           1.05,
                           0.97,
                           1.02,
                           0.95,
                           1.01,
                           1.1,
                           0.9,
                           1.0 + 0.1 * alpha,
                           std::log(1.0 + 0.2 * alpha) / std::log(1.2),
                           1.4,
                           -alpha};
  return x;
}

// A generated model of n bins: three samples, normsys and histosys, a staterror, observed
// counts drawn so that about zero_fraction of them are 0.
inline HistFactoryModel generated_model(std::size_t n, double zero_fraction, unsigned seed) {
  // The seed fixes the engine's sequence, but the standard leaves the mapping to doubles open, so
  // the numbers may differ between standard libraries. Compare evaluation paths on this model, not
  // stored values.
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  HistFactoryModel m;
  m.poi_index = 0;
  m.parameters = {free_param("mu", 1, 0, 10), gauss_param("ns", 0, -5, 5, 0, 1), gauss_param("hs", 0, -5, 5, 0, 1)};
  ModelChannel ch;
  ch.name = "gen";
  std::vector<double> s(n), b(n), hi(n), lo(n), unc(n);
  StatError se;
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = 0.5 + 5 * u(gen);
    b[i] = 1 + 40 * u(gen);
    hi[i] = b[i] * (1.0 + 0.1 * u(gen));
    lo[i] = b[i] * (1.0 - 0.1 * u(gen));
    // Five percent of the background matches the constraint width of 0.05 given to the bin's gamma
    // below.
    unc[i] = 0.05 * b[i];
    m.parameters.push_back(gauss_param("stat[" + std::to_string(i) + "]", 1, 1e-10, 10, 1, 0.05));
    // The gammas start at index 3 because mu, ns and hs come first.
    se.gamma_indices.push_back(3 + i);
    se.uncertainties.push_back(unc[i]);
    // Non-zero counts run from 1 to 60, so zeros come only from the first draw. The second draw is
    // skipped for a zero bin, so changing zero_fraction also changes the templates of later bins
    // under the same seed.
    ch.observed.push_back(u(gen) < zero_fraction ? 0.0 : std::floor(1 + 60 * u(gen)));
  }
  ch.samples.push_back({"sig", s, {NormFactor{0}, NormSys{1, 1.1, 0.9, kNormsysCode4}}});
  ch.samples.push_back({"bkg", b, {HistoSys{hi, lo, 2, kHistosysCode4p}, se}});
  // A constant 2 in each bin, with no per-bin modifier attached.
  ch.samples.push_back({"flat", std::vector<double>(n, 2.0), {NormSys{1, 1.05, 0.97, kNormsysCode4}}});
  m.channels.push_back(std::move(ch));
  return m;
}

// The difference is scaled by b, so the reference value goes second. The tiny floor makes rel(0,
// 0) equal 0 instead of NaN, while a non-zero a against b = 0 gives a huge number and fails the
// check.
inline double rel(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

// Central differences of the NLL, step 1e-5 relative to max(1, |x_i|).
inline std::vector<double> central_differences(const HistFactoryModel& m, std::vector<double> x) {
  std::vector<double> g(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // For x = 1.3 the step is 1.3e-5; for anything within -1 to 1 it is 1e-5, so a parameter at 0
    // still moves.
    const double h = 1e-5 * std::max(1.0, std::fabs(x[i]));
    const double x0 = x[i];
    x[i] = x0 + h;
    const double up = m.nll(x).value();
    x[i] = x0 - h;
    const double down = m.nll(x).value();
    // The saved value is put back because adding and subtracting h need not return exactly to it,
    // and later components would then be taken at a shifted point.
    x[i] = x0;
    g[i] = (up - down) / (2 * h);
  }
  return g;
}

}  // namespace hf_test
