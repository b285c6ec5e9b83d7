// Logging facade. Engine code reports warnings that do not stop a computation here, with
// its namespace as target ("tl_inference::mle"). Nothing is emitted unless a sink is
// installed: the Python module installs one that queues records and hands them to
// Python's logging on the calling thread; tests install a capturing sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tl_support::log {

enum class Level { Info, Warn };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(Record&&)>;

void warn(std::string_view target, std::string message);
void info(std::string_view target, std::string message);

// Replaces the process-wide sink (an empty sink discards). Returns the previous one.
Sink set_sink(Sink sink);

// A bounded, thread-safe queue usable as a sink; drain() returns records in arrival order.
class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity = 4096);
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;
  void push(Record&& r);
  std::vector<Record> drain();

 private:
  struct Impl;
  Impl* impl_;
};

// Captures every record for the lifetime of the object (restores the previous sink after).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records();

 private:
  RecordQueue queue_;
  Sink previous_;
};

}  // namespace tl_support::log
