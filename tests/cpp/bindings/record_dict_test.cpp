// Result records into Python dictionaries (runs inside the embedded interpreter of
// helpers_test.cpp's main).
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "helpers/record_dict.hpp"

namespace py = pybind11;

namespace record_dict_test {

struct Inner {
  std::string name;
  double value = 0.0;
};
// Found by argument-dependent lookup through tag<Inner>, so it has to live in the namespace of
// Inner. The same holds for the Outer overload.
constexpr auto json_record(tl_support::json_read::tag<Inner>) {
  using namespace tl_support::json_read;
  return record("Inner", field("name", &Inner::name), field("value", &Inner::value));
}

struct Outer {
  // z comes first and a last, so declared order cannot be mistaken for alphabetical order.
  double z = 0.0;
  std::uint64_t count = 0;
  bool ok = false;
  std::vector<double> xs;
  std::array<double, 2> pair{};
  std::optional<double> maybe;
  std::optional<std::vector<double>> dropped;
  std::vector<Inner> rows;
  std::string a;
};
constexpr auto json_record(tl_support::json_read::tag<Outer>) {
  using namespace tl_support::json_read;
  // The order of these field calls sets the order of the keys. maybe and dropped are both
  // optionals, but omit_empty makes an empty dropped vanish where an empty maybe becomes None.
  return record("Outer", field("z", &Outer::z), field("count", &Outer::count), field("ok", &Outer::ok),
                field("xs", &Outer::xs), field("pair", &Outer::pair), field("maybe", &Outer::maybe),
                field("dropped", &Outer::dropped, omit_empty), field("rows", &Outer::rows), field("a", &Outer::a));
}

TEST(RecordDict, DeclaredOrderTypesAndAbsentFields) {
  Outer o;
  o.z = 0.5;
  // The largest unsigned 64-bit value has to stay an exact int; as a double it would round to
  // 2^64.
  o.count = 18446744073709551615ULL;
  o.ok = true;
  o.xs = {1.0, NAN};
  o.pair = {2.0, 3.0};
  o.rows = {{"first", 1.5}, {"second", -2.0}};
  o.a = "text";
  const py::dict d = tl_py::record_dict(o);
  py::dict scope;
  scope["d"] = d;
  // The text form is compared because dictionary equality ignores key order and NaN is not equal
  // to itself.
  const std::string repr = py::eval("repr(list(d.items()))", scope).cast<std::string>();
  EXPECT_EQ(repr,
            "[('z', 0.5), ('count', 18446744073709551615), ('ok', True), ('xs', [1.0, nan]), ('pair', [2.0, 3.0]), "
            "('maybe', None), ('rows', [{'name': 'first', 'value': 1.5}, {'name': 'second', 'value': -2.0}]), "
            "('a', 'text')]");
  EXPECT_TRUE(py::isinstance<py::float_>(d["z"]));
  EXPECT_TRUE(py::isinstance<py::int_>(d["count"]));

  // Once it has a value, dropped appears at its declared place between maybe and rows, not at the
  // end.
  o.dropped = std::vector<double>{4.0};
  o.maybe = 1.0;
  const py::dict with = tl_py::record_dict(o);
  scope["d"] = with;
  EXPECT_EQ(py::eval("repr(list(d))", scope).cast<std::string>(),
            "['z', 'count', 'ok', 'xs', 'pair', 'maybe', 'dropped', 'rows', 'a']");
  EXPECT_EQ(with["maybe"].cast<double>(), 1.0);
}

}  // namespace record_dict_test
