// Long engine calls that stop on Ctrl-C. The interpreter runs signal handlers only on its main
// thread, so a call made there runs the engine on a thread of its own, without the interpreter
// lock, while the calling thread checks for a pending signal every 50 ms. When a handler raises
// (KeyboardInterrupt for SIGINT), the engine is asked to stop through the process-wide
// cancellation flag, its partial result is dropped once it has returned, and the handler's
// exception is raised. A call from another thread runs the engine inline without the lock; it
// stops too, raising KeyboardInterrupt, when a call on the main thread is interrupted meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tl_py {

namespace py = pybind11;

namespace detail {
// Runs body(ctx) as described above; rethrows what body threw, or raises the signal handler's
// exception (py::error_already_set).
void run_interruptible(void (*body)(void*), void* ctx);
}  // namespace detail

// Runs f as described above and returns its result; f must not touch any Python object.
template <class F>
auto interruptible(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Ctx {
    std::remove_reference_t<F>* f;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
  } ctx{&f, std::nullopt, nullptr};
  detail::run_interruptible(
      [](void* p) {
        auto& c = *static_cast<Ctx*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            (*c.f)();
            c.value.emplace(true);
          } else {
            c.value.emplace((*c.f)());
          }
        } catch (...) {
          c.error = std::current_exception();
        }
      },
      &ctx);
  if (ctx.error) std::rethrow_exception(ctx.error);
  if constexpr (!std::is_void_v<R>) return std::move(*ctx.value);
}

}  // namespace tl_py
