// Reserving (chain_ladder, mack_chain_ladder) and fault trees (fault_tree_mc,
// fault_tree_mc_ce_is, with the fault-tree dictionary they read).
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "inference/risk/chain_ladder.hpp"
#include "inference/risk/fault_tree.hpp"

namespace py = pybind11;

namespace {

namespace cl = tl_inference::chain_ladder;
namespace ft = tl_inference::fault_tree_mc;
using tl_py::doc;

// Converts claims triangles and fault-tree dictionaries into engine inputs, runs the matching
// computation and returns its results to Python. The two reserving functions share read_triangle
// and flatten the per-origin records into parallel lists. The two fault-tree functions share
// read_spec, which reads components, then nodes, then the top event, and which a flag restricts to
// Bernoulli components for the importance sampler. Malformed input is raised during reading,
// before any simulation starts.
cl::ClaimsTriangle read_triangle(py::handle obj) {
  return tl_py::unwrap(cl::ClaimsTriangle::create(tl_py::arg_rows(obj, "triangle")));
}

// Pulls one field out of each origin record and keeps the order, so position i in "ultimates",
// "ibnr" and "latest" refers to the same origin.
template <class Origin, class F>
py::list origin_list(const std::vector<Origin>& origins, F field) {
  // A list created with a size starts with empty slots, so each one must be assigned before the
  // list reaches Python; the loop covers the full length.
  py::list out(origins.size());
  for (std::size_t i = 0; i < origins.size(); ++i) out[i] = py::float_(field(origins[i]));
  return out;
}

// ---- the fault-tree dictionary ---------------------------------------------------------------

[[noreturn]] void conversion_error(py::handle obj, const char* to) {
  // Uses the object's runtime type name: a tuple given for "nodes" yields "'tuple' object cannot
  // be converted to 'PyList'".
  throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object cannot be converted to '" + to + "'");
}

py::dict as_dict(py::handle obj) {
  // Accepts dict and its subclasses; other mapping types are refused, because lookup calls the
  // dict C API directly.
  if (!PyDict_Check(obj.ptr())) conversion_error(obj, "PyDict");
  return py::reinterpret_borrow<py::dict>(obj);
}

py::list as_list(py::handle obj) {
  // A tuple or generator is refused even though it could be iterated. read_spec uses the unchecked
  // PyList macros on the result, which are valid on real lists alone.
  if (!PyList_Check(obj.ptr())) conversion_error(obj, "PyList");
  return py::reinterpret_borrow<py::list>(obj);
}

// The value of key, or nullopt; the dictionary may hold any keys.
std::optional<py::object> lookup(const py::dict& d, const char* key) {
  // The pointer is a borrowed reference and null when the key is absent; the wrapper below takes
  // its own reference. A key that is present with the value None counts as found.
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr) return std::nullopt;
  return py::reinterpret_borrow<py::object>(v);
}

// The message covers a missing key and nothing else. A value of the wrong type, None included,
// passes through here and fails in the conversion that follows.
py::object require(const py::dict& d, const char* key, const char* message) {
  auto v = lookup(d, key);
  if (!v) throw py::value_error(message);
  return *v;
}

// Tells read_component which kinds to accept: fault_tree_mc takes all of them, fault_tree_mc_ce_is
// takes "bernoulli" alone.
enum class ComponentTypes { All, BernoulliOnly };

ft::FaultTreeComponent read_component(py::handle obj, ComponentTypes types) {
  const py::dict d = as_dict(obj);
  const std::string type = tl_py::arg_str(require(d, "type", "component must have 'type'"), "type");
  // Tested before the parameters are read, so a "weibull_mission" component without its 'k' is
  // refused here for its type and not for the missing key.
  if (types == ComponentTypes::BernoulliOnly && type != "bernoulli")
    throw py::value_error("CE-IS only supports 'bernoulli' components, got: '" + type + "'");
  // The key also serves as the argument name in conversion errors, so a missing parameter and one
  // of the wrong type give different messages.
  auto param = [&](const char* key, const std::string& message) {
    return tl_py::arg_f64(require(d, key, message.c_str()), key);
  };
  if (type == "bernoulli") return ft::Bernoulli{param("p", "bernoulli needs 'p'")};
  if (type == "bernoulli_uncertain") {
    // Read into locals one at a time, so a component that lacks both values is reported for 'mu'.
    // The Weibull branch below does the same in the order k, lambda, mission_time.
    const double mu = param("mu", "bernoulli_uncertain needs 'mu'");
    const double sigma = param("sigma", "bernoulli_uncertain needs 'sigma'");
    return ft::BernoulliUncertain{mu, sigma};
  }
  if (type == "weibull_mission") {
    const double k = param("k", "weibull_mission needs 'k'");
    const double lambda = param("lambda", "weibull_mission needs 'lambda'");
    const double mission_time = param("mission_time", "weibull_mission needs 'mission_time'");
    return ft::WeibullMission{k, lambda, mission_time};
  }
  throw py::value_error("unknown component type: '" + type + "'");
}

// Reads a single node without seeing the rest of the tree, so it cannot compare an index or a
// child with the length of either list.
ft::FaultTreeNode read_node(py::handle obj) {
  const py::dict d = as_dict(obj);
  const std::string type = tl_py::arg_str(require(d, "type", "node must have 'type'"), "type");
  if (type == "component")
    return ft::FaultTreeNode::component(tl_py::arg_u64(require(d, "index", "component node needs 'index'"), "index"));
  // Both gates read their children in the same way and differ just in the factory called. An empty
  // child list gets through this function.
  if (type == "and" || type == "or") {
    auto children = tl_py::arg_u64_seq(require(d, "children", "gate node needs 'children'"), "children");
    return type == "and" ? ft::FaultTreeNode::and_gate(std::move(children))
                         : ft::FaultTreeNode::or_gate(std::move(children));
  }
  throw py::value_error("unknown node type: '" + type + "'");
}

// Positions matter: components and nodes are appended in list order, so the numbers used by
// "index", "children" and "top_event" depend on nothing being skipped or sorted here.
ft::FaultTreeSpec read_spec(py::handle obj, ComponentTypes types) {
  const py::dict d = as_dict(obj);
  ft::FaultTreeSpec spec;
  // Items are held while they are read: a conversion may run Python code that edits the list.
  const py::list comps = as_list(require(d, "components", "spec must have 'components' key"));
  // The size is read again on each pass because converting an item may shorten the list.
  // PyList_GET_ITEM does no bounds check, so a length saved before the loop could lead past the
  // end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comps.ptr()); ++i) {
    const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(comps.ptr(), i));
    spec.components.push_back(read_component(item, types));
  }
  const py::list nodes = as_list(require(d, "nodes", "spec must have 'nodes' key"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
    const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nodes.ptr(), i));
    spec.nodes.push_back(read_node(item));
  }
  // Read last, so errors in components and nodes are reported ahead of a missing or unusable top
  // event.
  spec.top_event = tl_py::arg_u64(require(d, "top_event", "spec must have 'top_event' key"), "top_event");
  return spec;
}

}  // namespace

TL_PY_ENTRY(chain_ladder, meta_random) {
  m.def(
      "chain_ladder",
      [](py::object triangle) {
        // The triangle is checked by ClaimsTriangle::create inside read_triangle, and a refusal is
        // raised there, before any factor is computed.
        const cl::ClaimsTriangle t = read_triangle(triangle);
        const cl::ChainLadderResult r = tl_py::unwrap(cl::chain_ladder(t));
        py::dict out;
        out["development_factors"] = py::cast(r.development_factors);
        out["cumulative_factors"] = py::cast(r.cumulative_factors);
        out["ultimates"] = origin_list(r.origins, [](const auto& o) { return o.ultimate; });
        out["ibnr"] = origin_list(r.origins, [](const auto& o) { return o.ibnr; });
        out["latest"] = origin_list(r.origins, [](const auto& o) { return o.latest; });
        out["total_ibnr"] = r.total_ibnr;
        out["projected"] = py::cast(r.projected);
        return out;
      },
      py::arg("triangle"),
      doc("chain_ladder(triangle)", "Deterministic Chain Ladder reserving from a cumulative claims triangle.").c_str());
}

TL_PY_ENTRY(mack_chain_ladder, chain_ladder) {
  m.def(
      "mack_chain_ladder",
      [](py::object triangle, py::object conf_level) {
        const cl::ClaimsTriangle t = read_triangle(triangle);
        // Converted after the triangle has been built, so a bad triangle is reported first when
        // both arguments are wrong.
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        const cl::MackResult r = tl_py::unwrap(cl::mack_chain_ladder(t, level));
        py::dict out;
        out["development_factors"] = py::cast(r.development_factors);
        out["sigma_sq"] = py::cast(r.sigma_sq);
        out["ultimates"] = origin_list(r.origins, [](const auto& o) { return o.ultimate; });
        out["ibnr"] = origin_list(r.origins, [](const auto& o) { return o.ibnr; });
        out["latest"] = origin_list(r.origins, [](const auto& o) { return o.latest; });
        out["se"] = origin_list(r.origins, [](const auto& o) { return o.se; });
        out["cv"] = origin_list(r.origins, [](const auto& o) { return o.cv; });
        out["pi_lower"] = origin_list(r.origins, [](const auto& o) { return o.pi_lower; });
        out["pi_upper"] = origin_list(r.origins, [](const auto& o) { return o.pi_upper; });
        out["total_ibnr"] = r.total_ibnr;
        out["total_se"] = r.total_se;
        // Taken from the result and not from the local level, so the dict reports the level the
        // engine recorded with the intervals.
        out["conf_level"] = r.conf_level;
        return out;
      },
      py::arg("triangle"), py::kw_only(), py::arg("conf_level") = 0.95,
      doc("mack_chain_ladder(triangle, *, conf_level=0.95)", "Mack Chain Ladder with prediction standard errors.")
          .c_str());
}

TL_PY_ENTRY(fault_tree_mc, FitMinimumResult) {
  m.def(
      "fault_tree_mc",
      [](py::object spec, py::object n_scenarios, py::object seed, py::object device, py::object chunk_size) {
        const std::uint64_t n = tl_py::arg_u64(n_scenarios, "n_scenarios");
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        const std::string dev = tl_py::arg_str(device, "device");
        // Zero is passed on unchanged and means the default size named in the docstring. At
        // 10,000,000 scenarios per chunk, 25,000,000 scenarios need three chunks, the last one
        // half full.
        const std::uint64_t chunk = tl_py::arg_u64(chunk_size, "chunk_size");
        const ft::FaultTreeSpec tree = read_spec(spec, ComponentTypes::All);
        // The match is exact, so "CPU" is refused. It comes after the tree has been read, which
        // means a malformed spec is reported before an unsupported device.
        if (dev != "cpu") throw py::value_error("unsupported device: '" + dev + "' (available: cpu)");
        return tl_py::record_dict(
            tl_py::unwrap(tl_py::interruptible([&] { return ft::fault_tree_mc_cpu(tree, n, s, chunk); })));
      },
      py::arg("spec"), py::arg("n_scenarios"), py::kw_only(), py::arg("seed") = 42, py::arg("device") = "cpu",
      py::arg("chunk_size") = 0,
      doc("fault_tree_mc(spec, n_scenarios, *, seed=42, device=\"cpu\", chunk_size=0)",
          "Run Monte Carlo fault-tree simulation.\n"
          "\n"
          "Scenarios run in chunks on the worker pool; the result does not depend on the number\n"
          "of threads or on `chunk_size` (0 selects 10,000,000 scenarios per chunk).\n"
          "\n"
          "Scenario i draws from a hash of (seed, i), so different seeds give independent runs.\n"
          "\n"
          "`n_scenarios` is at most 300000000000000 (about a day of the simplest tree on 16 cores);\n"
          "a larger count raises ValueError before anything runs.")
          .c_str());
}

TL_PY_ENTRY(fault_tree_mc_ce_is, fault_tree_mc) {
  m.def(
      "fault_tree_mc_ce_is",
      [](py::object spec, py::object n_per_level, py::object elite_fraction, py::object max_levels, py::object q_max,
         py::object seed) {
        // The settings are converted before the tree, so a bad number is reported ahead of a bad
        // spec. With the defaults, the elite share is 10000 * 0.01 = 100 scenarios per level.
        ft::CeIsConfig cfg;
        cfg.n_per_level = tl_py::arg_u64(n_per_level, "n_per_level");
        cfg.elite_fraction = tl_py::arg_f64(elite_fraction, "elite_fraction");
        cfg.max_levels = tl_py::arg_u64(max_levels, "max_levels");
        cfg.q_max = tl_py::arg_f64(q_max, "q_max");
        // By the docstring's formula the level and the seed share one number: seed 42 at level 1
        // and seed 1000000042 at level 0 both give 1000000042, and so the same draws.
        cfg.seed = tl_py::arg_u64(seed, "seed");
        // BernoulliOnly makes the reader refuse the other component kinds by name, so the sampler
        // receives a tree made up of plain probabilities.
        const ft::FaultTreeSpec tree = read_spec(spec, ComponentTypes::BernoulliOnly);
        return tl_py::record_dict(
            tl_py::unwrap(tl_py::interruptible([&] { return ft::fault_tree_mc_ce_is(tree, cfg); })));
      },
      py::arg("spec"), py::kw_only(), py::arg("n_per_level") = 10000, py::arg("elite_fraction") = 0.01,
      py::arg("max_levels") = 20, py::arg("q_max") = 0.99, py::arg("seed") = 42,
      doc("fault_tree_mc_ce_is(spec, *, n_per_level=10000, elite_fraction=0.01, max_levels=20, q_max=0.99, seed=42)",
          "Cross-Entropy Importance Sampling for fault-tree MC (all failure modes).\n"
          "\n"
          "Adapts one proposal per component over levels of `n_per_level` scenarios, then\n"
          "estimates the top-event probability from a final weighted batch.\n"
          "\n"
          "Scenario j of level l draws from the seed (l * 1000000000 + seed) * 2654435761 + j, so runs meant to be "
          "independent need seeds that do not differ by a multiple of 1000000000.")
          .c_str());
}
