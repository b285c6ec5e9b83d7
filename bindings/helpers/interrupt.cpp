#include "helpers/interrupt.hpp"

#include <unistd.h>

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

// The thread that runs the engine for calls made on the main thread. It lives as long as the
// process, so a call neither starts a thread nor meets the cold caches, allocator arena and
// scheduler state of a new one. One run at a time; a run asked for while one is going on (a
// signal handler that calls a long function) gets a thread of its own.
class Runner {
 public:
  // The process's runner, made on first use (again in a child after fork: threads do not
  // survive it). Never destroyed: its thread waits for work until the process ends.
  static Runner* get() {
    static Runner* runner = nullptr;
    static pid_t owner = 0;
    if (runner == nullptr || owner != getpid()) {
      runner = new Runner();
      owner = getpid();
      try {
        std::thread([r = runner] { r->serve(); }).detach();
      } catch (const std::system_error&) {
        runner->broken_ = true;
      }
    }
    return runner;
  }

  // Starts body(ctx); false when the runner is busy or has no thread.
  bool start(void (*body)(void*), void* ctx) {
    {
      const std::lock_guard lock(mutex_);
      if (broken_ || body_ != nullptr) return false;
      body_ = body;
      ctx_ = ctx;
      done_ = false;
    }
    work_cv_.notify_one();
    return true;
  }

  // Waits up to `interval` for the run to end; true once it has.
  bool wait_for(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, interval, [&] { return done_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return body_ != nullptr && !done_; });
      lock.unlock();
      body_(ctx_);
      lock.lock();
      body_ = nullptr;
      done_ = true;
      done_cv_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  void (*body_)(void*) = nullptr;  // the run going on, null when idle
  void* ctx_ = nullptr;
  bool done_ = true;
  bool broken_ = false;
};

// A run on a thread of its own, for when the runner is busy.
class OwnThread {
 public:
  bool start(void (*body)(void*), void* ctx) {
    try {
      thread_ = std::thread([this, body, ctx] {
        body(ctx);
        {
          const std::lock_guard lock(mutex_);
          done_ = true;
        }
        done_cv_.notify_one();
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  bool wait_for(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, interval, [&] { return done_; });
  }
  ~OwnThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Waits for the run to end while the calling thread, the interpreter's main thread, runs the
// signal handlers every interval. Returns with the lock released; *interrupted tells whether
// a handler raised, its exception fetched into the three objects.
template <class Run>
void watch(Run& run, bool& interrupted, PyObject*& type, PyObject*& value, PyObject*& trace, PyThreadState*& saved) {
  while (!run.wait_for(kPollInterval)) {
    if (interrupted) {
      // Another thread's call may have cleared the request at its start; keep it up.
      tl_support::cancel::request();
      continue;
    }
    PyEval_RestoreThread(saved);
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&type, &value, &trace);
      interrupted = true;
      tl_support::cancel::request();
    }
    saved = PyEval_SaveThread();
  }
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
  bool interrupted = false;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  Runner* runner = Runner::get();
  PyThreadState* saved = PyEval_SaveThread();
  if (runner->start(body, ctx)) {
    watch(*runner, interrupted, type, value, trace, saved);
  } else {
    OwnThread own;
    if (own.start(body, ctx)) {
      watch(own, interrupted, type, value, trace, saved);
    } else {
      // No thread to be had (address space or thread limits): the run goes on here, unwatched.
      body(ctx);
    }
  }
  PyEval_RestoreThread(saved);
  if (interrupted) {
    tl_support::cancel::clear();
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
  }
}

}  // namespace tl_py::detail
