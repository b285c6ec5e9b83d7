/*
 * Log records pass from the engine's sink into one process-wide queue, which flush_logs drains and
 * replays through Python's logging.
 */
#include "helpers/logging.hpp"

#include <pybind11/pybind11.h>

#include "support/log.hpp"

namespace py = pybind11;

namespace tl_py {
namespace {
tl_support::log::RecordQueue& queue() {
  // Never destroyed, so the sink can still push during static destruction at exit.
  static auto* q = new tl_support::log::RecordQueue(4096);
  return *q;
}
}  // namespace

void install_log_sink() {
  tl_support::log::set_sink([](tl_support::log::Record&& r) { queue().push(std::move(r)); });
}

void flush_logs() {
  auto records = queue().drain();
  if (records.empty()) return;
  // Never let logging failures escape into the caller's result.
  PyObject *type, *value, *tb;
  // An exception may already be pending; it is set aside because the Python calls below must not
  // run with one set.
  PyErr_Fetch(&type, &value, &tb);
  try {
    py::module_ logging = py::module_::import("logging");
    for (auto& r : records) {
      py::object logger = logging.attr("getLogger")(r.target);
      const char* method = r.level == tl_support::log::Level::Warn ? "warning" : "info";
      logger.attr(method)(py::str(r.message));
    }
  } catch (py::error_already_set& e) {
    // Records after the failing one are already drained, so they are lost.
    e.discard_as_unraisable("talvoris log forwarding");
  } catch (...) {
  }
  PyErr_Restore(type, value, tb);
}

}  // namespace tl_py
