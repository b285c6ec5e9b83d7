// Bridge from the engine's logging facade to Python's logging module. Records are queued
// (workers never take the interpreter lock) and emitted on the calling thread.
#pragma once

namespace tl_py {

void install_log_sink();
// Emits queued records through logging.getLogger(target); requires the interpreter lock.
void flush_logs();

// Flushes the queued records when the entry point returns (declare it before any lock
// release, so that it is destroyed with the lock held).
struct LogFlush {
  LogFlush() = default;
  LogFlush(const LogFlush&) = delete;
  LogFlush& operator=(const LogFlush&) = delete;
  ~LogFlush() { flush_logs(); }
};

}  // namespace tl_py
