// Process-wide switches: pool size, evaluation mode and accelerator probes.
#include "compute/switches.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "support/pool.hpp"

namespace py = pybind11;
using tl_py::doc;

// Matches the text exactly, including case: "Fast" raises ValueError. The mode is written only
// inside a matching branch, so a refused call leaves the previous mode in force.
TL_PY_ENTRY(set_eval_mode, fit_toys) {
  m.def(
      "set_eval_mode",
      [](py::object mode) {
        const std::string s = tl_py::arg_str(mode, "mode");
        if (s == "parity") {
          tl_compute::set_eval_mode(tl_compute::EvalMode::Parity);
        } else if (s == "fast") {
          tl_compute::set_eval_mode(tl_compute::EvalMode::Fast);
        } else {
          throw py::value_error("Unknown eval mode '" + s + "'. Use 'fast' or 'parity'.");
        }
      },
      py::arg("mode"),
      doc("set_eval_mode(mode)",
          "Set the process-wide evaluation mode.\n\n"
          "- \"fast\" (default): maximum speed, naive summation, multi-threaded.\n"
          "- \"parity\": Kahan summation, Accelerate disabled, single-thread recommended.\n"
          "  Used for deterministic pyhf parity validation.")
          .c_str());
}

// Passes the request to the shared pool and returns its answer unchanged. A False result is not
// raised as an error, so a caller that depends on the thread count has to check it.
TL_PY_ENTRY(set_threads, set_eval_mode) {
  m.def(
      "set_threads",
      [](py::object threads) {
        const std::uint64_t n = tl_py::arg_u64(threads, "threads");
        // Returns before the pool is touched, so set_threads(0) does not use up the one chance to
        // configure it and a later set_threads(4) can still succeed.
        if (n == 0) return false;
        return tl_support::pool::configure(static_cast<std::size_t>(n));
      },
      py::arg("threads"),
      doc("set_threads(threads)",
          "Best-effort configuration of the global worker pool.\n\n"
          "Returns True if the pool was configured with `threads` workers by this call, and False\n"
          "if the pool was already initialised (by an earlier call or by any parallel computation)\n"
          "or if `threads` is 0 (meaning: do not force a size). The pool can be configured only\n"
          "once per process; this is meant for deterministic or parity-mode automation.")
          .c_str());
}

// Tests for Parity only and reports any other value as "fast". A new EvalMode value would
// therefore need its own branch here as well as in set_eval_mode, so that the text read back can
// be passed to the setter again.
TL_PY_ENTRY(get_eval_mode, set_threads) {
  m.def(
      "get_eval_mode", []() { return tl_compute::eval_mode() == tl_compute::EvalMode::Parity ? "parity" : "fast"; },
      doc("get_eval_mode()", "Get the current evaluation mode (\"fast\" or \"parity\").").c_str());
}

TL_PY_ENTRY(has_accelerate, get_eval_mode) {
  m.def(
      "has_accelerate", []() { return false; },
      doc("has_accelerate()", "Check if Accelerate backend is available.").c_str());
}

TL_PY_ENTRY(has_cuda, has_accelerate) {
  m.def(
      "has_cuda", []() { return false; },
      doc("has_cuda()",
          "Check if CUDA GPU batch backend is available.\n\n"
          "True only when the CUDA feature is built in and a CUDA-capable GPU is present at run time.")
          .c_str());
}

TL_PY_ENTRY(has_metal, has_cuda) {
  m.def(
      "has_metal", []() { return false; },
      doc("has_metal()",
          "Check if Metal GPU batch backend is available.\n\n"
          "True only when the Metal feature is built in and an Apple Silicon GPU is present at run time.")
          .c_str());
}
