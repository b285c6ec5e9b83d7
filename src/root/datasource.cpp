/*
 * Exposes the contents of a file, or of a buffer handed in, as one read-only byte span. Opening
 * maps the whole file and turns a failing system call into an I/O error. The map has a single
 * owner at a time, passed on by move, and the last one unmaps it.
 */
#include "root/datasource.hpp"

#include "support/huge_pages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tl_root::datasource {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

error::Result<Mapped> Mapped::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error::fail(RootError::io(last_error()));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    auto e = last_error();
    ::close(fd);
    return error::fail(RootError::io(e));
  }
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return error::fail(RootError::io(std::make_error_code(std::errc::is_a_directory)));
  }
  const auto len = static_cast<std::size_t>(st.st_size);
  // An empty file is mapped with one byte; the exposed range stays empty.
  const std::size_t map_len = len == 0 ? 1 : len;
  void* addr = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    auto e = last_error();
    ::close(fd);
    return error::fail(RootError::io(e));
  }
  ::close(fd);
  // The mapping outlives its descriptor, so only the address and the lengths are kept.
  return Mapped(addr, len, map_len);
}

// The source is left with a null address, so its destructor unmaps nothing.
Mapped::Mapped(Mapped&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)), map_len_(std::exchange(o.map_len_, 0)) {}

Mapped& Mapped::operator=(Mapped&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, map_len_);
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
    map_len_ = std::exchange(o.map_len_, 0);
  }
  return *this;
}

Mapped::~Mapped() {
  // munmap needs the mapped length, which is 1 for an empty file while len_ is 0.
  if (addr_) ::munmap(addr_, map_len_);
}

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  tl_support::advise_huge_pages(data, bytes, std::size_t{4} << 20);
}

std::span<const std::uint8_t> DataSource::bytes() const noexcept {
  if (const auto* m = std::get_if<Mapped>(&v_)) return m->bytes();
  const auto& o = std::get<Owned>(v_);
  return {o.data(), o.size()};
}

}  // namespace tl_root::datasource
