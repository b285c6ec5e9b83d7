// Memory for the interpreter's small-object arenas while a result of millions of objects is
// built. Each arena is a fresh anonymous mapping, and first touching its pages costs more
// than creating the objects in it; an ArenaReserve hands out arenas from one region, backed
// by huge pages where the system offers them and touched ahead of use on the pool.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tl_py {

class ArenaReserve {
 public:
  // `bytes`: about how many bytes of small objects (512 bytes or less) the caller is about to
  // create. Constructed and destroyed with the interpreter lock held; arenas are only ever
  // requested under that lock, so any thread holding it in between may take them. Does nothing
  // for small sizes or when the interpreter's arena allocator has been replaced.
  explicit ArenaReserve(std::size_t bytes);
  ~ArenaReserve();
  ArenaReserve(const ArenaReserve&) = delete;
  ArenaReserve& operator=(const ArenaReserve&) = delete;

  // Bytes of the region handed out as arenas so far.
  std::size_t used() const { return used_; }
  bool active() const { return installed_; }

 private:
  static void* alloc(void* ctx, std::size_t size);
  static void release(void* ctx, void* ptr, std::size_t size);
  bool claim_and_touch(std::size_t chunk);
  void wait_chunk(std::size_t chunk);

  PyObjectArenaAllocator previous_{};
  bool installed_ = false;
  char* base_ = nullptr;
  std::size_t size_ = 0, used_ = 0, n_chunks_ = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;  // 0 untouched, 1 being touched, 2 ready
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::size_t tasks_ = 0;
  std::atomic<std::size_t> finished_{0};
};

}  // namespace tl_py
