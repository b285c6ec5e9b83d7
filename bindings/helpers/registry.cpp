#include "helpers/registry.hpp"

#include <map>
#include <set>
#include <string>

namespace tl_py {
namespace {

struct Registration {
  std::string after;
  RegisterFn fn;
};

std::map<std::string, Registration, std::less<>>& table() {
  static std::map<std::string, Registration, std::less<>> t;
  return t;
}

// Names registered more than once (a fault reported by registration_order).
std::vector<std::string>& repeated() {
  static std::vector<std::string> r;
  return r;
}

}  // namespace

Registrar::Registrar(std::string_view name, std::string_view after, RegisterFn fn) {
  if (!table().emplace(std::string(name), Registration{std::string(after), fn}).second) repeated().emplace_back(name);
}

// The type objects made by the first execution of the module, by entry name. The
// references are kept for the life of the process, as pybind11 keeps the types.
namespace {
std::map<std::string, PyObject*, std::less<>>& classes() {
  static std::map<std::string, PyObject*, std::less<>> t;
  return t;
}
}  // namespace

bool reuse_class(py::module_& m, const char* name) {
  auto& c = classes();
  auto it = c.find(std::string_view(name));
  if (it == c.end()) return false;
  m.attr(name) = py::reinterpret_borrow<py::object>(it->second);
  return true;
}

void remember_class(py::module_& m, const char* name) {
  if (!py::hasattr(m, name)) return;
  py::object obj = m.attr(name);
  if (PyType_Check(obj.ptr())) classes().emplace(name, obj.release().ptr());
}

RegisterFn find_registration(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second.fn;
}

std::expected<std::vector<RegisterFn>, std::string> registration_order(std::string_view first) {
  if (!repeated().empty()) return std::unexpected("module entry '" + repeated().front() + "' is registered twice");
  std::map<std::string_view, std::string_view> next;  // after -> entry
  for (const auto& [name, r] : table()) {
    const auto [it, fresh] = next.emplace(r.after, name);
    if (!fresh) {
      return std::unexpected("module entries '" + std::string(it->second) + "' and '" + name +
                             "' are both placed after '" + r.after + "'");
    }
  }
  std::vector<RegisterFn> order;
  std::set<std::string_view> reached;
  for (auto it = next.find(first); it != next.end(); it = next.find(it->second)) {
    if (!reached.insert(it->second).second) break;  // a cycle through `first`
    order.push_back(table().find(it->second)->second.fn);
  }
  if (reached.size() == table().size()) return order;
  // Name the entry where the chain breaks: one placed after a name nobody registers (else, in
  // a cycle, any entry missed).
  const auto missed = [&](bool unknown_only) -> const std::string* {
    for (const auto& [name, r] : table()) {
      if (!reached.contains(name) && (!unknown_only || !table().contains(r.after))) return &name;
    }
    return nullptr;
  };
  const std::string* name = missed(true);
  if (name == nullptr) name = missed(false);
  return std::unexpected("module entry '" + *name + "' is placed after '" + table().find(*name)->second.after +
                         "', which the registration order does not reach");
}

}  // namespace tl_py
