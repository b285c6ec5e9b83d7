// A whole file mapped read-only into memory (an empty file maps as zero bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/columnar.hpp"

namespace tl_support::mapped_file {

class MappedFile {
 public:
  // Opens, sizes and maps `path` (taken as given); the descriptor is closed once mapped.
  // Failures are `Io` errors with the operating system's text.
  static columnar::CResult<MappedFile> open(const std::string& path);

  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(addr_), size_}; }

 private:
  MappedFile(void* addr, std::size_t map_len, std::size_t size) : addr_(addr), map_len_(map_len), size_(size) {}
  void* addr_ = nullptr;
  std::size_t map_len_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tl_support::mapped_file
