// Binding helpers against an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/convert.hpp"
#include "helpers/fit_result.hpp"
#include "helpers/registry.hpp"
#include "helpers/report_documents.hpp"

namespace py = pybind11;
using namespace tl_py;

namespace {

// Each call evaluates in a fresh dictionary that binds np, so no expression can see names left by
// another. An error raised by Python leaves here as py::error_already_set, which error_of catches.
py::object eval(const char* expr) {
  py::dict scope;
  scope["np"] = py::module_::import("numpy");
  return py::eval(expr, scope);
}

// Runs f, expects a Python exception of the given type and returns its message.
template <class F>
std::string error_of(F&& f, PyObject* expected_type) {
  // Refusals arrive in two forms. An error_already_set already carries a Python exception, while a
  // builtin_exception such as py::value_error is a plain C++ exception that pybind11 would
  // translate at a binding boundary. There is no such boundary here, so the second handler does
  // that step itself.
  try {
    f();
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(expected_type)) << e.what();
    return py::str(e.value()).cast<std::string>();
  } catch (py::builtin_exception& e) {
    // set_error raises the matching Python error and the error_already_set constructor then
    // fetches it. The order matters, because that constructor needs a pending Python error.
    e.set_error();
    py::error_already_set err;
    EXPECT_TRUE(err.matches(expected_type)) << err.what();
    return py::str(err.value()).cast<std::string>();
  }
  // Reached when f returns normally. The failure is non-fatal, so the test goes on and a caller
  // comparing the message sees an empty string.
  ADD_FAILURE() << "no exception";
  return {};
}

}  // namespace

TEST(ExtractF64Vec, BuffersAndSequencesAgree) {
  const std::vector<double> expected{0.0, 1.5, 2.0, 3.0};
  EXPECT_EQ(extract_f64_vec(eval("np.array([0.0, 1.5, 2.0, 3.0])")), expected);
  // The 2 is a Python int among floats, so items are converted one by one and need not be floats
  // already.
  EXPECT_EQ(extract_f64_vec(eval("[0.0, 1.5, 2, 3]")), expected);
  EXPECT_EQ(extract_f64_vec(eval("(0.0, 1.5, 2.0, 3.0)")), expected);
  // Strided views share the memory of the full array. Reading this one as if it were contiguous
  // would give 0, 1, 2 instead of 0, 2, 4, and the reversed view below has a negative stride.
  EXPECT_EQ(extract_f64_vec(eval("np.arange(6.0)[::2]")), (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(extract_f64_vec(eval("np.arange(6.0)[::-1]")), (std::vector<double>{5, 4, 3, 2, 1, 0}));
  // A zero-dimensional array counts as one value, whereas the bare Python float in Refusals is a
  // TypeError.
  EXPECT_EQ(extract_f64_vec(eval("np.array(7.25)")), (std::vector<double>{7.25}));
  EXPECT_EQ(extract_f64_vec(eval("np.array([], dtype=float)")), std::vector<double>{});
  // Other item types or byte orders take the sequence path, element by element.
  EXPECT_EQ(extract_f64_vec(eval("np.array([0.5, 2.0], dtype=np.float32)")), (std::vector<double>{0.5, 2.0}));
  // These items are 8 bytes wide like a native double, so item size alone cannot tell that their
  // bytes need swapping on a little-endian host.
  EXPECT_EQ(extract_f64_vec(eval("np.array([0.5, 2.0], dtype='>f8')")), (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(extract_f64_vec(eval("np.array([1, 2], dtype=np.int64)")), (std::vector<double>{1, 2}));
}

TEST(ExtractF64Vec, Refusals) {
  EXPECT_EQ(error_of([] { extract_f64_vec(eval("np.zeros((2, 2))")); }, PyExc_ValueError),
            "params buffer must be 1D (or scalar), got ndim > 1");
  // A Python str is itself a sequence, so it has to be turned away as a TypeError and not walked
  // character by character.
  error_of([] { extract_f64_vec(eval("'abc'")); }, PyExc_TypeError);
  error_of([] { extract_f64_vec(eval("3.0")); }, PyExc_TypeError);
  error_of([] { extract_f64_vec(eval("[1.0, 'x']")); }, PyExc_TypeError);
}

TEST(Validators, Messages) {
  // The label passed as first argument opens the message, which is how a Python caller learns
  // which input was refused.
  EXPECT_EQ(error_of([] { validate_f64_vec("init", {1.0, 2.0}, 3); }, PyExc_ValueError),
            "expected init length = model.dim() = 3, got 2");
  EXPECT_EQ(error_of([] { validate_f64_vec("init", {1.0, NAN}, 2); }, PyExc_ValueError),
            "init must contain only finite values");
  EXPECT_EQ(error_of([] { dvector_from_vec("y", {}); }, PyExc_ValueError), "y must be non-empty");
  EXPECT_EQ(error_of([] { dvector_from_vec("y", {1.0, INFINITY}); }, PyExc_ValueError),
            "y must contain only finite values");
  EXPECT_EQ(error_of([] { dvector_from_opt_vec("w", {1.0, NAN}); }, PyExc_ValueError),
            "w must contain only finite values or None");
  // None becomes NaN at its own index and the neighbours keep their places. That is why a NaN
  // given as a value is refused above: afterwards it could not be told from a missing entry.
  auto v = dvector_from_opt_vec("w", {1.0, std::nullopt, 3.0});
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 3.0);

  // Row 0 sets the width, here 2, and the reported row index counts from zero, so the third row is
  // row 2.
  EXPECT_EQ(error_of([] { dmatrix_from_nested("X", {{1, 2}, {3, 4}, {5, 6, 7}}); }, PyExc_ValueError),
            "X must be rectangular: row 2 has len 3, expected 2");
  EXPECT_EQ(error_of([] { dmatrix_from_nested("X", {}); }, PyExc_ValueError), "X must be non-empty");
  EXPECT_EQ(error_of([] { dmatrix_from_nested("X", {{}}); }, PyExc_ValueError), "X rows must be non-empty");
  // Length is checked before finiteness, rows in order.
  EXPECT_EQ(error_of([] { dmatrix_from_nested("X", {{1, NAN}, {1}}); }, PyExc_ValueError),
            "X must contain only finite values");
  // Row 1 is both short and non-finite, and the length message wins. In the case before, the NaN
  // sits in row 0 and is reported before the short row 1 is reached.
  EXPECT_EQ(error_of([] { dmatrix_from_nested("X", {{1, 2}, {NAN}}); }, PyExc_ValueError),
            "X must be rectangular: row 1 has len 1, expected 2");
  Eigen::MatrixXd m = dmatrix_from_nested("X", {{1, 2}, {3, 4}});
  // The outer index is the matrix row: a transposed fill would put 2 here instead of 3.
  EXPECT_EQ(m(1, 0), 3.0);
  EXPECT_EQ(dmatrix_to_nested(m), (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
  // Three rows without columns stay three empty lists, so the row count survives the conversion.
  EXPECT_EQ(dmatrix_to_nested(Eigen::MatrixXd(3, 0)).size(), 3u);

  // This validator hands its message back as an optional instead of raising, so error_of is not
  // used; nullopt means the matrix passed.
  EXPECT_EQ(validate_mat_finite("f", {{1, 2}}, 2, 2), "f returned 1 rows, expected 2");
  EXPECT_EQ(validate_mat_finite("f", {{1, 2}, {1}}, 2, 2), "f row 1 has length 1, expected 2");
  EXPECT_EQ(validate_mat_finite("f", {{1, 2}, {1, INFINITY}}, 2, 2), "f row 1 contains non-finite values");
  EXPECT_EQ(validate_mat_finite("f", {{1, 2}, {1, 2}}, 2, 2), std::nullopt);
}

TEST(StrictArguments, Conversions) {
  EXPECT_EQ(arg_str(py::str("abc"), "s"), "abc");
  error_of([] { arg_str(py::bytes("abc"), "s"); }, PyExc_TypeError);
  // A lone surrogate has no UTF-8 form: a failed conversion, not a Unicode error.
  EXPECT_EQ(error_of([] { arg_str(eval("'a\\ud800'"), "s"); }, PyExc_TypeError),
            "argument 's': 'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed");
  EXPECT_TRUE(arg_bool(py::bool_(true), "b"));
  // numpy's bool is not a subclass of Python's bool, so it needs its own acceptance. The int 1
  // below is refused although it compares equal to True.
  EXPECT_TRUE(arg_bool(eval("np.bool_(True)"), "b"));
  error_of([] { arg_bool(py::int_(1), "b"); }, PyExc_TypeError);
  EXPECT_EQ(arg_u64(py::int_(7), "n"), 7u);
  EXPECT_EQ(arg_u64(eval("np.int64(7)"), "n"), 7u);
  // An integer outside the target range is an OverflowError, while a value that is not an integer
  // at all is a TypeError. 2**64 is one more than the largest unsigned 64-bit value.
  error_of([] { arg_u64(py::int_(-1), "n"); }, PyExc_OverflowError);
  error_of([] { arg_u64(eval("2**64"), "n"); }, PyExc_OverflowError);
  // A float holding an integer exactly is that integer; any other float is refused.
  EXPECT_EQ(arg_u64(py::float_(3.0), "n"), 3u);
  EXPECT_EQ(arg_i64(eval("np.float64(-2.0)"), "n"), -2);
  error_of([] { arg_u64(py::float_(1.5), "n"); }, PyExc_TypeError);
  error_of([] { arg_u64(eval("float('nan')"), "n"); }, PyExc_TypeError);
  // Data flags: booleans and the numbers 0 and 1.
  EXPECT_TRUE(arg_flag(py::int_(1), "e"));
  EXPECT_FALSE(arg_flag(eval("np.int64(0)"), "e"));
  EXPECT_TRUE(arg_flag(py::float_(1.0), "e"));
  // A number that is neither 0 nor 1 has an acceptable type but a bad value, hence ValueError; the
  // string "1" below has the wrong type, hence TypeError. arg_tuple makes the same split between a
  // wrong length and a list.
  EXPECT_EQ(error_of([] { arg_flag(py::int_(2), "e"); }, PyExc_ValueError),
            "argument 'e': 2 is not a flag (True/False or 0/1)");
  error_of([] { arg_flag(py::str("1"), "e"); }, PyExc_TypeError);
  EXPECT_EQ(error_of([] { arg_tuple(eval("(1, 2, 3)"), "t", 2); }, PyExc_ValueError),
            "expected tuple of length 2, but got tuple of length 3");
  error_of([] { arg_tuple(eval("[1, 2]"), "t", 2); }, PyExc_TypeError);
}

TEST(JsonValueToPy, KindsAndOrder) {
  // The text names "b" first, but nlohmann::json keeps object keys sorted, so "a" comes first in
  // the dictionary.
  auto v = nlohmann::json::parse(R"({"b": [1, -1, 2.5, null, true, "s"], "a": 18446744073709551615})");
  py::object o = json_value_to_py(v);
  py::dict d = o.cast<py::dict>();
  py::list keys = py::list(d.attr("keys")());
  EXPECT_EQ(keys[0].cast<std::string>(), "a");
  // 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range, and becomes a float.
  // INT64_MAX, checked last, still becomes an int.
  EXPECT_TRUE(py::isinstance<py::float_>(d["a"]));
  py::list b = d["b"].cast<py::list>();
  EXPECT_TRUE(py::isinstance<py::int_>(b[0]));
  EXPECT_EQ(b[1].cast<long>(), -1);
  EXPECT_TRUE(py::isinstance<py::float_>(b[2]));
  EXPECT_TRUE(b[3].is_none());
  // Compared by identity, because the int 1 would also be equal to True.
  EXPECT_TRUE(b[4].ptr() == Py_True);
  EXPECT_EQ(b[5].cast<std::string>(), "s");
  EXPECT_TRUE(py::isinstance<py::int_>(json_value_to_py(nlohmann::json(INT64_MAX))));
}

TEST(CallbackErrorSlot, FirstErrorWins) {
  auto slot = std::make_shared<CallbackErrorSlot>();
  set_callback_error(slot, "first");
  // The slot is still full, so this message is discarded and the earlier one kept.
  set_callback_error(slot, "second");
  EXPECT_EQ(take_callback_error(slot), "first");
  // Taking a message empties the slot, so a second take finds nothing.
  EXPECT_EQ(take_callback_error(slot), std::nullopt);
  // The slot is empty at this point, yet after poisoning a take reports the internal error instead
  // of nullopt.
  slot->poison();
  EXPECT_EQ(take_callback_error(slot), "callback adapter internal error: mutex poisoned");
}

TEST(ErrorToPython, ValueErrorCarriesDisplayText) {
  EXPECT_EQ(error_of([] { throw to_value_error(tl_core::Error::validation("bad x")); }, PyExc_ValueError),
            "Validation error: bad x");
  // This helper throws by itself, while to_value_error above returns an exception for the caller
  // to throw. The prefix goes in front of the error's own display text.
  EXPECT_EQ(error_of([] { raise_value_error(tl_core::Error::computation("nan"), "fit failed: "); }, PyExc_ValueError),
            "fit failed: Computation error: nan");
}

// This binary registers only the two fit result classes: their chain runs from the class
// before them, and a chain from the module's start misses them.
TEST(Registry, OrderFollowsThePlacements) {
  const auto from_estimator = registration_order("MaximumLikelihoodEstimator");
  ASSERT_TRUE(from_estimator) << from_estimator.error();
  // The starting name is not part of the result. Entries are compared as function pointers, so
  // both their identity and their order are checked.
  EXPECT_EQ(*from_estimator,
            (std::vector<RegisterFn>{find_registration("FitResult"), find_registration("FitMinimumResult")}));
  const auto from_start = registration_order("__version__");
  // Nothing registered here can be reached from "__version__". The outcome is an error naming the
  // stranded entry, not an empty order that would silently leave classes out.
  ASSERT_FALSE(from_start);
  EXPECT_EQ(from_start.error(),
            "module entry 'FitResult' is placed after 'MaximumLikelihoodEstimator', which the registration order does "
            "not reach");
}

TEST(FitResultClasses, ComputedProperties) {
  // Static because the module object keeps a pointer to its definition, which therefore has to
  // outlive this function.
  static PyModuleDef def{
      PyModuleDef_HEAD_INIT, "fit_result_test", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
  // PyModule_Create returns a new reference, so it is stolen; borrowing it would leak one count.
  py::module_ m = py::reinterpret_steal<py::module_>(PyModule_Create(&def));
  // pybind11 can turn a C++ object into a Python one only once its type is bound, so both
  // registrations come before the make calls.
  find_registration("FitResult")(m);
  find_registration("FitMinimumResult")(m);
  tl_core::FitResult r;
  r.parameters = {1.0, 2.0};
  r.nll = 1.25;
  r.converged = true;
  r.n_iter = 7;
  py::object o = make_fit_result(r);
  // Computed from nll: 2 * 1.25 = 2.5. Likewise success mirrors converged and n_evaluations gives
  // the 7 set in n_iter.
  EXPECT_EQ(o.attr("twice_nll").cast<double>(), 2.5);
  EXPECT_TRUE(o.attr("success").cast<bool>());
  EXPECT_EQ(o.attr("n_evaluations").cast<int>(), 7);
  py::object a = o.attr("bestfit"), b = o.attr("parameters");
  EXPECT_TRUE(a.equal(b));
  // Equal content but separate lists: each access builds its own. The append below changes b
  // alone, and a new read still has two entries.
  EXPECT_FALSE(a.is(b));
  b.cast<py::list>().append(3.0);
  EXPECT_EQ(py::len(o.attr("parameters")), 2u);
  // No covariance was set, and the attribute is absent rather than None, since hasattr would be
  // true for None. The minimum result differs: its unset final_gradient reads as None.
  EXPECT_FALSE(py::hasattr(o, "covariance"));

  tl_inference::optimizer::OptimizationResult opt;
  opt.x = {0.5};
  opt.fval = 3.0;
  py::object mo = make_fit_minimum_result(opt);
  EXPECT_TRUE(mo.attr("final_gradient").is_none());
  EXPECT_TRUE(std::isnan(mo.attr("edm").cast<double>()));
  EXPECT_EQ(mo.attr("twice_nll").cast<double>(), 6.0);
}

// Labelled texts are read one after another on the calling thread, also many short ones that
// are large together; reading stops at the first refusal, which raises naming its label.
TEST(LabeledDocuments, ReadInOrderOnTheCallingThread) {
  std::vector<std::string> texts;
  // Text i is 16384 + i spaces long, so the length alone identifies it and the reader needs no
  // other input. The 32 texts add up to 524784 bytes.
  for (std::size_t i = 0; i < 32; ++i) texts.emplace_back((std::size_t{16} << 10) + i, ' ');
  std::vector<std::pair<std::string, std::string_view>> pairs;
  // The views point into texts, which is complete by now and must not grow or move while pairs is
  // in use.
  for (std::size_t i = 0; i < texts.size(); ++i) pairs.emplace_back("doc-" + std::to_string(i), texts[i]);
  const auto me = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::size_t> order;
  bool elsewhere = false;
  // Equal to the number of texts, so the first run refuses nothing. The reader captures it by
  // reference, and the second run lowers it to 5 without a new reader.
  std::size_t refuse_from = texts.size();
  const auto reader = [&](std::string_view t) -> tl_core::Result<std::size_t> {
    const std::size_t i = t.size() - (std::size_t{16} << 10);
    {
      // The lock keeps the records sound even if the reader were called from several threads, so
      // such a change would show up as a failed check and not as a data race.
      const std::lock_guard lock(mutex);
      order.push_back(i);
      elsewhere = elsewhere || std::this_thread::get_id() != me;
    }
    // The index is recorded before this refusal, which is why the refused 5 appears in the
    // expected order of the second run.
    if (i >= refuse_from) return tl_core::fail(tl_core::Error::json("bad " + std::to_string(i)));
    return i;
  };
  const auto docs = read_labeled_documents_or_raise(pairs, reader, "Invalid thing");
  ASSERT_EQ(docs.size(), texts.size());
  std::vector<std::size_t> all(texts.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = i;
    EXPECT_EQ(docs[i].first, "doc-" + std::to_string(i));
    EXPECT_EQ(docs[i].second, i);
  }
  EXPECT_EQ(order, all);
  EXPECT_FALSE(elsewhere);

  order.clear();
  refuse_from = 5;
  EXPECT_EQ(error_of([&] { read_labeled_documents_or_raise(pairs, reader, "Invalid thing"); }, PyExc_ValueError),
            "Invalid thing for 'doc-5': bad 5");
  // Indices 6 to 31 are missing: nothing is read after the refusal.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(elsewhere);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Created before any test runs and destroyed after RUN_ALL_TESTS has returned, so Python objects
  // local to a test are released while the interpreter is still alive.
  py::scoped_interpreter interpreter;
  return RUN_ALL_TESTS();
}
