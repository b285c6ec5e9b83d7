#include "helpers/interrupt.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/cancel.hpp"

namespace tl_py::detail {
namespace {

// How often the calling thread looks for a pending signal while the engine works.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

bool on_main_thread() {
  py::object threading = py::module_::import("threading");
  return threading.attr("main_thread")().is(threading.attr("current_thread")());
}

}  // namespace

void run_interruptible(void (*body)(void*), void* ctx) {
  if (!on_main_thread()) {
    {
      const py::gil_scoped_release release;
      body(ctx);
    }
    // The run may have been cut short by an interrupt of a call on the main thread.
    if (tl_support::cancel::requested()) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw py::error_already_set();
    }
    return;
  }
  // A request left from an earlier interrupted call must not stop this one.
  tl_support::cancel::clear();
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool interrupted = false;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyThreadState* saved = PyEval_SaveThread();
  std::thread worker;
  try {
    worker = std::thread([&] {
      body(ctx);
      {
        const std::lock_guard lock(mutex);
        done = true;
      }
      done_cv.notify_one();
    });
  } catch (const std::system_error&) {
    // No thread to be had (address space or thread limits): the run goes on here, unwatched.
    body(ctx);
    PyEval_RestoreThread(saved);
    return;
  }
  {
    std::unique_lock lock(mutex);
    while (!done) {
      if (done_cv.wait_for(lock, kPollInterval, [&] { return done; })) break;
      if (interrupted) {
        // Another thread's call may have cleared the request at its start; keep it up.
        tl_support::cancel::request();
        continue;
      }
      lock.unlock();
      PyEval_RestoreThread(saved);
      if (PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&type, &value, &trace);
        interrupted = true;
        tl_support::cancel::request();
      }
      saved = PyEval_SaveThread();
      lock.lock();
    }
  }
  worker.join();
  PyEval_RestoreThread(saved);
  if (interrupted) {
    tl_support::cancel::clear();
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
}

}  // namespace tl_py::detail
