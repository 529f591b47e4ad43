#pragma once
// The registry's shared-memory object on its own: exclusive creation with
// fixed permissions and reserved storage, opening, size, identity, and a
// removal that only ever removes the object it examined.
//
// /dev/shm is writable by everybody, so whatever sits under the name is
// untrusted: it is opened without following links and without blocking, and
// only a regular file is accepted (a FIFO, a directory or a device there is
// refused at once; a FIFO would otherwise block the open forever).
// None of these throw.

#include <boost/interprocess/interprocess_fwd.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <cstdint>

namespace qb {

namespace bip = boost::interprocess;

// An open descriptor of the segment, closed on destruction. Mappable with
// bip::mapped_region.
class SegmentDescriptor {
 public:
  SegmentDescriptor() = default;
  SegmentDescriptor(int fd, bip::mode_t mode) noexcept : fd(fd), mode(mode) {}
  ~SegmentDescriptor();
  SegmentDescriptor(const SegmentDescriptor&) = delete;
  SegmentDescriptor& operator=(const SegmentDescriptor&) = delete;
  void swap(SegmentDescriptor& other) noexcept;

  int Fd() const noexcept { return fd; }
  // What bip::mapped_region asks of a mappable object.
  bip::mapping_handle_t get_mapping_handle() const noexcept;
  bip::mode_t get_mode() const noexcept { return mode; }

 private:
  int fd = -1;
  bip::mode_t mode = bip::read_only;
};

enum class SegmentOpenResult {
  Done,     // out holds the object
  Exists,   // creation: something of that name exists already
  Missing,  // opening: nothing of that name
  Failed,   // anything else (permissions, resources, not a regular file, a link)
};

// Identity of an object: device and inode.
struct SegmentIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SegmentIdentity& o) const noexcept { return device == o.device && inode == o.inode; }
  bool operator!=(const SegmentIdentity& o) const noexcept { return !(*this == o); }
};

// Creates the object exclusively (O_CREAT | O_EXCL, read-write), sets mode
// 0644 with fchmod so the umask cannot narrow it, and sizes it to
// kRegistrySize with reserved storage (SizeSegment). An object it created
// but could not size is removed again.
SegmentOpenResult CreateSegmentExclusive(const char* name, SegmentDescriptor& out) noexcept;

// Opens an existing regular object read-write or read-only, never blocking
// and never following a link.
SegmentOpenResult OpenSegment(const char* name, bip::mode_t mode, SegmentDescriptor& out) noexcept;

// Sizes a freshly created object: posix_fallocate (retried on EINTR) so that
// the pages exist and a full /dev/shm cannot fault later, then ftruncate
// (retried on EINTR) where allocation is unsupported or as a final step.
bool SizeSegment(int fd, std::int64_t size) noexcept;

// Size of the open object, -1 when it cannot be read.
std::int64_t SegmentSize(const SegmentDescriptor& seg) noexcept;

// Last modification time of the open object (creation and sizing set it;
// writes through a mapping do not), in seconds; INT64_MIN when unreadable.
std::int64_t SegmentModifiedAt(const SegmentDescriptor& seg) noexcept;

// Identity of the open object; all zero when unreadable.
SegmentIdentity IdentityOf(const SegmentDescriptor& seg) noexcept;

// Whether the name refers to the object seg holds right now. False when
// nothing usable is under the name (removed, replaced, or not a regular
// file). Never blocks.
bool NameRefersTo(const char* name, const SegmentDescriptor& seg) noexcept;

// Removes the name only while it still refers to the object seg holds, so a
// segment another process has just created in its place is never removed.
void RemoveSegmentIfSame(const char* name, const SegmentDescriptor& seg) noexcept;

}  // namespace qb
