// The bytes of one ROOT file: a read-only memory map or a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "root/error.hpp"

namespace tl_root::datasource {

// A read-only, shared map of a whole file, released on destruction.
class Mapped {
 public:
  static error::Result<Mapped> open(const std::filesystem::path& path);
  Mapped(Mapped&& o) noexcept;
  Mapped& operator=(Mapped&& o) noexcept;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();
  std::span<const std::uint8_t> bytes() const noexcept { return {static_cast<const std::uint8_t*>(addr_), len_}; }

 private:
  Mapped(void* addr, std::size_t len, std::size_t map_len) : addr_(addr), len_(len), map_len_(map_len) {}
  void* addr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t map_len_ = 0;
};

using Owned = std::vector<std::uint8_t>;

class DataSource {
 public:
  explicit DataSource(Mapped m) : v_(std::move(m)) {}
  explicit DataSource(Owned bytes) : v_(std::move(bytes)) {}
  // The file's bytes, valid as long as the source lives (moving keeps them in place).
  std::span<const std::uint8_t> bytes() const noexcept;
  bool is_mapped() const noexcept { return std::holds_alternative<Mapped>(v_); }

 private:
  std::variant<Mapped, Owned> v_;
};

// Asks for huge pages behind a large buffer not yet touched (from 4 MiB), as numpy does for its
// arrays: a column of millions of values then costs tens of page faults instead of tens of
// thousands. Only advice; nothing changes where the system does not follow it.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

}  // namespace tl_root::datasource

namespace tl_root {
using datasource::DataSource;
}  // namespace tl_root
