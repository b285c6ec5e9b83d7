/*
 * Maps a regular file read-only and ties the mapping to a single movable owner. A null address
 * marks an owner with nothing to unmap, the state a move leaves behind.
 */
#include "support/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tl_support::mapped_file {

namespace {

std::unexpected<columnar::ColumnarError> os_error(int err) {
  return std::unexpected(columnar::ColumnarError{
      columnar::ColumnarErrorKind::Io, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"});
}

}  // namespace

columnar::CResult<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  // Only a regular file has a size that can be relied on here; a directory reports EISDIR, a pipe
  // or device EINVAL.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The system refuses empty maps: an empty file gets a one-byte map and is seen as empty.
  const std::size_t map_len = size == 0 ? 1 : size;
  void* addr = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd, 0);
  // Meaningful only if mmap failed. The mapping outlives its descriptor, so both outcomes close
  // it.
  const int e = errno;
  ::close(fd);
  if (addr == MAP_FAILED) return os_error(e);
  return MappedFile(addr, map_len, size);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)),
      map_len_(std::exchange(o.map_len_, 0)),
      size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this test a self-move would unmap the region and then keep its stale address.
  if (this != &o) {
    if (addr_ != nullptr) ::munmap(addr_, map_len_);
    addr_ = std::exchange(o.addr_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  // Unmaps by map_len_, not size_: an empty file has 1 and 0, and munmap rejects a zero length.
  if (addr_ != nullptr) ::munmap(addr_, map_len_);
}

}  // namespace tl_support::mapped_file
