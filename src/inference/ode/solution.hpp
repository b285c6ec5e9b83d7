// The result record of every ODE solver: recorded times and the states at them.
#pragma once

#include <span>
#include <vector>

namespace tl_inference::ode {

struct OdeSolution {
  std::vector<double> t;               // increasing, in the order of integration
  std::vector<std::vector<double>> y;  // y[k] is the state at t[k]

  void push(double time, std::span<const double> state) {
    t.push_back(time);
    y.emplace_back(state.begin(), state.end());
  }
};

}  // namespace tl_inference::ode
