#include "helpers/object_arenas.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/pool.hpp"

namespace tl_py {
namespace {

// Huge-page size on x86-64 and aarch64 with 4 KiB pages; also the unit the pool touches.
constexpr std::size_t kChunk = std::size_t{2} << 20;
// Below this a result is built quickly enough from ordinary arenas.
constexpr std::size_t kMinBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxTouchTasks = 8;

// The interpreter's own allocator maps each arena anonymously and unmaps it with its size, so
// arenas cut from one larger mapping are released by it correctly. One that lives elsewhere
// (set by an embedding application or a tool) may not, and is left alone.
bool builtin_arenas(const PyObjectArenaAllocator& a) {
  if (a.ctx != nullptr || a.alloc == nullptr || a.free == nullptr) return false;
  Dl_info theirs{}, interpreter{};
  return ::dladdr(reinterpret_cast<void*>(a.alloc), &theirs) != 0 &&
         ::dladdr(reinterpret_cast<void*>(&PyObject_Malloc), &interpreter) != 0 &&
         theirs.dli_fbase == interpreter.dli_fbase;
}

// Pages are faulted in now rather than at their first use. A kernel that refuses the request
// for want of memory leaves them to be faulted in by their first use, as without the reserve.
void touch(char* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (::madvise(p, n, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) return;
#endif
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t o = 0; o < n; o += page) reinterpret_cast<volatile char*>(p)[o] = 0;
}

}  // namespace

ArenaReserve::ArenaReserve(std::size_t bytes) {
  // The estimate follows the input; what is reserved (and touched ahead) stays a bounded share
  // of the machine, beyond which the interpreter's own arenas take over.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
    bytes = std::min(bytes, static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page));
  if (bytes < kMinBytes) return;
  PyObject_GetArenaAllocator(&previous_);
  if (!builtin_arenas(previous_)) return;
  const std::size_t threads = tl_support::pool::num_threads();
  // Room for the pools' headers and for arenas left partly used by objects made before.
  const std::size_t want = (bytes + bytes / 32 + 2 * kChunk + kChunk - 1) / kChunk * kChunk;
  auto state = std::make_unique<std::atomic<std::uint8_t>[]>(want / kChunk);
  void* raw = ::mmap(nullptr, want + kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;
  // Aligned to the huge-page size, the ends trimmed.
  char* start = static_cast<char*>(raw);
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kChunk - 1) & ~(kChunk - 1));
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  char* end = start + want + kChunk;
  if (end > aligned + want) ::munmap(aligned + want, static_cast<std::size_t>(end - (aligned + want)));
#ifdef MADV_HUGEPAGE
  ::madvise(aligned, want, MADV_HUGEPAGE);  // advice only: without huge pages the pages are touched one by one
#endif
  base_ = aligned;
  size_ = want;
  n_chunks_ = want / kChunk;
  state_ = std::move(state);

  // Tasks that could not be queued leave their chunks to the caller; the constructor does not
  // throw once a task holds `this`.
  const std::size_t tasks = std::min({threads, n_chunks_, kMaxTouchTasks});
  TL_POOL_TSAN_RELEASE(this);
  for (; tasks_ < tasks; ++tasks_) {
    try {
      tl_support::pool::arena().enqueue([this] {
        TL_POOL_TSAN_ACQUIRE(this);
        // Chunks in order, ahead of the caller; one the caller took already is skipped.
        while (!stop_.load(std::memory_order_relaxed)) {
          const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
          if (c >= n_chunks_) break;
          claim_and_touch(c);
        }
        TL_POOL_TSAN_RELEASE(this);
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_all();
      });
    } catch (...) {
      break;
    }
  }
  PyObjectArenaAllocator mine{this, &ArenaReserve::alloc, &ArenaReserve::release};
  PyObject_SetArenaAllocator(&mine);
  installed_ = true;
}

ArenaReserve::~ArenaReserve() {
  if (base_ == nullptr) return;
  stop_.store(true, std::memory_order_relaxed);
  for (std::size_t done = finished_.load(std::memory_order_acquire); done < tasks_;
       done = finished_.load(std::memory_order_acquire))
    finished_.wait(done, std::memory_order_acquire);
  TL_POOL_TSAN_ACQUIRE(this);
  if (installed_) PyObject_SetArenaAllocator(&previous_);
  // Arenas handed out are released one by one by the interpreter; the rest goes now.
  if (used_ < size_) ::munmap(base_ + used_, size_ - used_);
}

bool ArenaReserve::claim_and_touch(std::size_t chunk) {
  std::uint8_t expected = 0;
  if (!state_[chunk].compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
  touch(base_ + chunk * kChunk, kChunk);
  state_[chunk].store(2, std::memory_order_release);
  state_[chunk].notify_all();
  return true;
}

void ArenaReserve::wait_chunk(std::size_t chunk) {
  if (state_[chunk].load(std::memory_order_acquire) == 2) return;
  if (claim_and_touch(chunk)) return;
  for (std::uint8_t s = state_[chunk].load(std::memory_order_acquire); s != 2;
       s = state_[chunk].load(std::memory_order_acquire))
    state_[chunk].wait(s, std::memory_order_acquire);
}

void* ArenaReserve::alloc(void* ctx, std::size_t size) {
  auto* self = static_cast<ArenaReserve*>(ctx);
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > 0 && size % page == 0 && size <= self->size_ - self->used_) {
    for (std::size_t c = self->used_ / kChunk; c * kChunk < self->used_ + size; ++c) self->wait_chunk(c);
    char* p = self->base_ + self->used_;
    self->used_ += size;
    return p;
  }
  return self->previous_.alloc(self->previous_.ctx, size);
}

void ArenaReserve::release(void* ctx, void* ptr, std::size_t size) {
  auto* self = static_cast<ArenaReserve*>(ctx);
  self->previous_.free(self->previous_.ctx, ptr, size);
}

}  // namespace tl_py
