#pragma once

// Number tokens at the edges of what the JSON reader converts (out of range only from 309 integer
// digits on, or through an exponent) and broken ones, for tests that compare a reader that only
// validates numbers against one that converts them.

#include <string>
#include <vector>

namespace tl_test {

inline std::vector<std::string> number_edge_tokens() {
  return {"1e400",
          "-1e400",
          "1e-400",
          "2.5E+3",
          "1e",
          "1e+",
          "1.",
          "1.e5",
          "-",
          "-x",
          "01",
          "-0",
          "0.5.5",
          "0x",
          "1.5e3.5",
          "12345678901234567890123.25",
          std::string(308, '9'),
          std::string(308, '9') + ".75",
          std::string(309, '9'),
          "2" + std::string(308, '0'),
          "0." + std::string(400, '0') + "1",
          "1" + std::string(400, '0') + "e-400"};
}

}  // namespace tl_test
