// The result record of every ODE solver: recorded times and the states at them.
#pragma once

#include <span>
#include <vector>

#include "inference/ode/state_rows.hpp"

namespace tl_inference::ode {

struct OdeSolution {
  std::vector<double> t;  // increasing, in the order of integration
  StateRows y;            // y[k] is the state at t[k]

  void push(double time, std::span<const double> state) {
    t.push_back(time);
    y.push_back(state);
  }
};

}  // namespace tl_inference::ode
