/*
 * Handles the registry's POSIX shared-memory object. Names become "/name". Every open goes through
 * OpenRegular, which refuses links, FIFOs and anything but a regular file, and SegmentDescriptor
 * owns the resulting descriptor for Boost.Interprocess to map. Creation is exclusive and sizes the
 * object before handing it out. Removal first compares the device and inode of whatever the name
 * opens now with the held descriptor, and unlinks only on a match.
 */
#include "registry/SegmentFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "registry/RegistryLayout.h"

namespace qb {
namespace {

// Given to shm_open and applied again with fchmod after creation, so the umask cannot narrow it.
constexpr mode_t kSegmentMode = 0644;

SegmentOpenResult ResultOf(int nativeError) {
  if (nativeError == EEXIST) return SegmentOpenResult::Exists;
  if (nativeError == ENOENT) return SegmentOpenResult::Missing;
  return SegmentOpenResult::Failed;
}

// "/name" as shm_open wants it; false when the name does not fit.
bool ObjectName(const char* name, char (&out)[256]) {
  const std::size_t len = std::strlen(name);
  // Room is needed for the leading slash and the terminating NUL: a 254-character name fills all
  // 256 bytes, a 255-character one is refused.
  if (len + 2 > sizeof out) return false;
  out[0] = '/';
  std::memcpy(out + 1, name, len + 1);
  return true;
}

// Opens with the given flags, never blocking (a FIFO) and never following a
// link, and keeps the descriptor only when it is a regular file.
SegmentOpenResult OpenRegular(const char* name, int flags, bip::mode_t mode, SegmentDescriptor& out) {
  char objectName[256];
  if (!ObjectName(name, objectName)) return SegmentOpenResult::Failed;
  const int fd = shm_open(objectName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kSegmentMode);
  if (fd < 0) return ResultOf(errno);
  // Wrapped at once so every later return, including a failed fstat, closes the descriptor.
  SegmentDescriptor opened(fd, mode);
  struct stat st {};
  // A FIFO or device under the name is refused here; O_NONBLOCK kept the open itself from waiting
  // on a FIFO.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SegmentOpenResult::Failed;
  // out changes only on success; whatever out held before is closed when opened goes out of scope.
  out.swap(opened);
  return SegmentOpenResult::Done;
}

}  // namespace

SegmentDescriptor::~SegmentDescriptor() {
  if (fd >= 0) close(fd);
}

void SegmentDescriptor::swap(SegmentDescriptor& other) noexcept {
  std::swap(fd, other.fd);
  std::swap(mode, other.mode);
}

bip::mapping_handle_t SegmentDescriptor::get_mapping_handle() const noexcept {
  bip::mapping_handle_t handle;
  handle.handle = fd;
  handle.is_xsi = false;
  return handle;
}

bool SizeSegment(int fd, std::int64_t size) noexcept {
  int rc;
  do {
    rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  // EOPNOTSUPP and ENODEV are tolerated so ftruncate alone sizes the object; any other allocation
  // error fails.
  if (rc != 0 && rc != EOPNOTSUPP && rc != ENODEV) return false;
  // Run in every case so the object ends at exactly size bytes, retrying on EINTR.
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

SegmentOpenResult CreateSegmentExclusive(const char* name, SegmentDescriptor& out) noexcept {
  SegmentDescriptor created;
  const SegmentOpenResult result = OpenRegular(name, O_CREAT | O_EXCL | O_RDWR, bip::read_write, created);
  if (result != SegmentOpenResult::Done) return result;
  if (fchmod(created.Fd(), kSegmentMode) != 0 ||
      !SizeSegment(created.Fd(), static_cast<std::int64_t>(kRegistrySize))) {
    // Unlinked only while the name still refers to this object, so a replacement made meanwhile
    // survives.
    RemoveSegmentIfSame(name, created);
    return SegmentOpenResult::Failed;
  }
  out.swap(created);
  return SegmentOpenResult::Done;
}

SegmentOpenResult OpenSegment(const char* name, bip::mode_t mode, SegmentDescriptor& out) noexcept {
  // Any mode other than read_write opens read-only.
  return OpenRegular(name, mode == bip::read_write ? O_RDWR : O_RDONLY, mode, out);
}

std::int64_t SegmentSize(const SegmentDescriptor& seg) noexcept {
  struct stat st {};
  if (seg.Fd() < 0 || fstat(seg.Fd(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t SegmentModifiedAt(const SegmentDescriptor& seg) noexcept {
  struct stat st {};
  // INT64_MIN cannot be confused with a readable modification time.
  if (seg.Fd() < 0 || fstat(seg.Fd(), &st) != 0) return INT64_MIN;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

SegmentIdentity IdentityOf(const SegmentDescriptor& seg) noexcept {
  struct stat st {};
  if (seg.Fd() < 0 || fstat(seg.Fd(), &st) != 0) return {};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool NameRefersTo(const char* name, const SegmentDescriptor& seg) noexcept {
  const SegmentIdentity own = IdentityOf(seg);
  if (own == SegmentIdentity{}) return false;
  SegmentDescriptor current;
  // A separate read-only open of the name; if the name was removed or replaced, or no longer names
  // a regular file, the result is false.
  if (OpenSegment(name, bip::read_only, current) != SegmentOpenResult::Done) return false;
  return IdentityOf(current) == own;
}

void RemoveSegmentIfSame(const char* name, const SegmentDescriptor& seg) noexcept {
  char objectName[256];
  if (!ObjectName(name, objectName)) return;
  if (NameRefersTo(name, seg)) shm_unlink(objectName);
}

}  // namespace qb
