/*
 * Hands each report to one process-wide sink, kept in a slot that a mutex guards, and supplies a
 * bounded queue that can serve as one. A capture swaps in a sink feeding its own queue and puts
 * the earlier one back when destroyed.
 */
#include "support/log.hpp"

#include <deque>
#include <memory>
#include <mutex>

namespace tl_support::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s;
  return s;
}

void emit(Level level, std::string_view target, std::string message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    // Only the pointer is copied under the lock: a sink that itself logs or replaces the sink
    // would otherwise deadlock on this non-recursive mutex.
    sink = sink_slot();
  }
  if (sink && *sink) (*sink)(Record{level, std::string(target), std::move(message)});
}

}  // namespace

void warn(std::string_view target, std::string message) { emit(Level::Warn, target, std::move(message)); }
void info(std::string_view target, std::string message) { emit(Level::Info, target, std::move(message)); }

Sink set_sink(Sink sink) {
  // An empty sink is stored as a null pointer, which emit drops records on.
  auto next = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(sink_mutex());
  auto prev = std::move(sink_slot());
  sink_slot() = std::move(next);
  return prev ? std::move(*prev) : Sink{};
}

struct RecordQueue::Impl {
  std::mutex mutex;
  std::deque<Record> records;
  std::size_t capacity;
};

RecordQueue::RecordQueue(std::size_t capacity) : impl_(new Impl{{}, {}, capacity}) {}

RecordQueue::~RecordQueue() { delete impl_; }

void RecordQueue::push(Record&& r) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // When full, the oldest record gives way: at capacity 3, pushing d onto a, b, c leaves b, c, d.
  if (impl_->records.size() >= impl_->capacity) impl_->records.pop_front();
  impl_->records.push_back(std::move(r));
}

std::vector<Record> RecordQueue::drain() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Record> out(std::make_move_iterator(impl_->records.begin()),
                          std::make_move_iterator(impl_->records.end()));
  // Moved-from records still count towards the size until cleared.
  impl_->records.clear();
  return out;
}

Capture::Capture() : queue_(1u << 20) {
  previous_ = set_sink([this](Record&& r) { queue_.push(std::move(r)); });
}

// Runs before queue_ is destroyed, which the installed sink reaches through this.
Capture::~Capture() { set_sink(std::move(previous_)); }

std::vector<Record> Capture::records() { return queue_.drain(); }

}  // namespace tl_support::log
