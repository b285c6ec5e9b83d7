#include "helpers/registry.hpp"

#include <map>
#include <string>

namespace tl_py {
namespace {
std::map<std::string, RegisterFn, std::less<>>& table() {
  static std::map<std::string, RegisterFn, std::less<>> t;
  return t;
}
}  // namespace

Registrar::Registrar(std::string_view name, RegisterFn fn) { table().emplace(std::string(name), fn); }

RegisterFn find_registration(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace tl_py
