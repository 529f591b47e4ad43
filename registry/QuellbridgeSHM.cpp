// Registry membership: stale check, joining, slot claim, heartbeat, sweep,
// leaving.
#include "registry/QuellbridgeSHM.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "registry/SegmentFile.h"

namespace qb {
namespace {

namespace bip = boost::interprocess;

// Serialises Open (and its stale check) among the instances of one process.
std::mutex sInitMutex;

// How often Open goes round create / join / replace before it gives up;
// more than one round only when other processes create or remove the
// segment at the same moment.
constexpr int kJoinRounds = 3;

int64_t Now() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

// Low halves of the ids handed out in this process, never reused.
std::atomic<uint32_t> sIdSequence{0};

// A new id: the process id in the high half, the next value of this
// process's sequence in the low half, skipping any value a slot carries or
// names (a freed slot keeps its id, and a partner may still name a departed
// instance, perhaps of an earlier process with the same process id). Lock held.
uint64_t FreshInstanceId(const QBRegistry& r) noexcept {
  const uint64_t high = static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32;
  for (;;) {
    const uint64_t id = high | sIdSequence.fetch_add(1, std::memory_order_relaxed);
    if (id == 0) continue;
    bool inUse = false;
    for (const QBSlot& s : r.slots) inUse = inUse || s.instanceId == id || s.peerId == id;
    if (!inUse) return id;
  }
}

uint32_t LoadMagic(const QBRegistry& r) noexcept { return __atomic_load_n(&r.magic, __ATOMIC_ACQUIRE); }
int32_t LoadVersion(const QBRegistry& r) noexcept { return __atomic_load_n(&r.version, __ATOMIC_RELAXED); }

int HighWater(const QBRegistry& r) noexcept {
  int high = 0;
  for (int i = 0; i < kSlotCount; ++i)
    if (SlotIsAlive(r.slots[i])) high = i + 1;
  return high;
}

// Frees alive slots of others whose heartbeat is not fresh. Lock held.
void FreeStaleSlots(QBRegistry& r, uint64_t ownId, int64_t now) noexcept {
  for (QBSlot& s : r.slots)
    if (SlotIsAlive(s) && s.instanceId != ownId && !HeartbeatIsFresh(now, s.heartbeat, QuellbridgeSHM::kStaleAgeSeconds))
      s.alive = 0;
}

// A segment smaller than the registry whose size changed this recently may
// be one another process has just created and not yet sized.
constexpr int kCreationGraceSeconds = 2;

enum class Validity {
  Valid,
  Invalid,   // wrong size or version: replace it
  NotReady,  // not (yet) sized or published within the checks made
};

// Waits (up to checks - 1 pauses of 10 ms) for a segment another process may
// still be creating: first for its size, then for its magic. A creator only
// ever grows a segment from 0 to the registry size, and writes the version
// before the magic, so a larger segment or a wrong version is invalid at
// once. On success map holds a read-write mapping of it.
Validity WaitUntilValid(const SegmentDescriptor& seg, bip::mapped_region& map, int checks) {
  for (int check = 0; check < checks; ++check) {
    if (check > 0) SleepResumingNs(QuellbridgeSHM::kValidationPauseNs);
    if (!map.get_address()) {
      const int64_t size = SegmentSize(seg);
      if (size > static_cast<int64_t>(kRegistrySize) || size < 0) return Validity::Invalid;
      if (size < static_cast<int64_t>(kRegistrySize)) continue;
      bip::mapped_region mapped(seg, bip::read_write, 0, kRegistrySize);
      map.swap(mapped);
    }
    const auto& r = *static_cast<const QBRegistry*>(map.get_address());
    if (LoadMagic(r) == kRegistryMagic) return LoadVersion(r) == kRegistryVersion ? Validity::Valid : Validity::Invalid;
  }
  return Validity::NotReady;
}

// Everything but the magic, which the creator publishes once it holds a slot.
bool InitialiseSegment(QBRegistry& r) noexcept {
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.version = kRegistryVersion;
  if (!InitRobustMutex(r.mutex)) return false;
  r.slotHighWater = 0;
  return true;
}

// Joiners wait for the magic, and the stale check of other processes leaves a
// segment without it alone. Published only after the creator claimed its
// slot, so the segment is never valid without a live slot: a stale check
// racing with the creation would otherwise remove it, leaving the creator
// alone in a segment nobody else can find.
void PublishMagic(QBRegistry& r) noexcept { __atomic_store_n(&r.magic, kRegistryMagic, __ATOMIC_RELEASE); }

}  // namespace

void QuellbridgeSHM::ForceCleanIfStale(int maxAgeSeconds) noexcept {
  try {
    SegmentDescriptor seg;
    if (OpenSegment(kRegistryName, bip::read_only, seg) != SegmentOpenResult::Done) return;
    const int64_t size = SegmentSize(seg);
    if (size < static_cast<int64_t>(kRegistrySize)) {
      // Unless its creator may still be sizing it.
      if (size < 0 || !WithinSeconds(Now(), SegmentModifiedAt(seg), kCreationGraceSeconds))
        RemoveSegmentIfSame(kRegistryName, seg);
      return;
    }
    bip::mapped_region view(seg, bip::read_only, 0, kRegistrySize);
    const auto& r = *static_cast<const QBRegistry*>(view.get_address());
    // Still being initialised by its creator: leave it alone.
    if (LoadMagic(r) != kRegistryMagic) return;
    const int64_t now = Now();
    for (const QBSlot& s : r.slots) {
      const uint8_t alive = __atomic_load_n(&s.alive, __ATOMIC_RELAXED);
      const int64_t beat = __atomic_load_n(&s.heartbeat, __ATOMIC_RELAXED);
      if (alive == 1 && HeartbeatIsFresh(now, beat, maxAgeSeconds)) return;
    }
    RemoveSegmentIfSame(kRegistryName, seg);
  } catch (...) {
  }
}

struct QuellbridgeSHM::Joined {
  SegmentDescriptor seg;
  bip::mapped_region map;
  QBRegistry* registry = nullptr;
  int slot = -1;
};

void QuellbridgeSHM::ResetMembers() noexcept {
  header.store(nullptr, std::memory_order_release);
  leaving.store(false, std::memory_order_relaxed);
  open.store(false, std::memory_order_release);
  slotIndex.store(-1, std::memory_order_relaxed);
  instanceId = 0;
  remoteId.store(0, std::memory_order_relaxed);
}

bool QuellbridgeSHM::Open() noexcept {
  Close();
  ResetMembers();
  try {
    std::lock_guard<std::mutex> init(sInitMutex);
    ForceCleanIfStale(kStaleAgeSeconds);
    Joined joined;
    if (!JoinSegment(Patience::Waits, true, joined)) return false;
    shm.swap(joined.seg);
    region.swap(joined.map);
    header.store(joined.registry, std::memory_order_release);
    slotIndex.store(joined.slot, std::memory_order_relaxed);
    lockMissedSince = 0;
    open.store(true, std::memory_order_release);
    return true;
  } catch (...) {
    header.store(nullptr, std::memory_order_release);
    open.store(false, std::memory_order_release);
    return false;
  }
}

bool QuellbridgeSHM::JoinSegment(Patience patience, bool newId, Joined& out) noexcept {
  const bool waits = patience == Patience::Waits;
  SegmentDescriptor& seg = out.seg;
  bip::mapped_region& map = out.map;
  bool created = false;
  bool joined = false;
  for (int round = 0; round < kJoinRounds && !joined; ++round) {
    const SegmentOpenResult made = CreateSegmentExclusive(kRegistryName, seg);
    if (made == SegmentOpenResult::Done) {
      created = joined = true;
      break;
    }
    // Creation failed for whatever reason: join the existing segment.
    const SegmentOpenResult opened = OpenSegment(kRegistryName, bip::read_write, seg);
    if (opened == SegmentOpenResult::Missing && made == SegmentOpenResult::Exists) continue;  // removed meanwhile
    if (opened != SegmentOpenResult::Done) return false;  // e.g. not ours to write, or not a segment
    Validity validity;
    try {
      validity = WaitUntilValid(seg, map, waits ? kValidationChecks : 1);
    } catch (...) {
      return false;
    }
    if (validity == Validity::Valid) {
      joined = true;
      break;
    }
    // Perhaps still being created: only a patient joiner waits long enough
    // to tell.
    if (validity == Validity::NotReady && !waits) return false;
    // Wrong size, or never became valid: replace it.
    bip::mapped_region unmapped;
    map.swap(unmapped);
    RemoveSegmentIfSame(kRegistryName, seg);
    SegmentDescriptor none;
    seg.swap(none);
  }
  if (!joined) return false;

  if (created) {
    try {
      bip::mapped_region fresh(seg, bip::read_write, 0, kRegistrySize);
      map.swap(fresh);
    } catch (...) {
      RemoveSegmentIfSame(kRegistryName, seg);
      return false;
    }
  }
  auto* r = static_cast<QBRegistry*>(map.get_address());
  if (created && !InitialiseSegment(*r)) {
    // Never published: take it away rather than let others wait for it.
    RemoveSegmentIfSame(kRegistryName, seg);
    return false;
  }

  RegistryLock lock(r->mutex, waits ? LockMode::WithRetry : LockMode::SingleTry, &leaving);
  if (!lock) {
    if (created) PublishMagic(*r);
    return false;
  }
  if (newId) instanceId = FreshInstanceId(*r);
  const int index = ClaimSlot(*r);
  if (created) PublishMagic(*r);
  if (index < 0) return false;
  // Keeps the pairing this instance works with (none for a new instance).
  r->slots[index].peerId = remoteId.load(std::memory_order_relaxed);
  out.registry = r;
  out.slot = index;
  return true;
}

int QuellbridgeSHM::ClaimSlot(QBRegistry& r) noexcept {
  const int64_t now = Now();
  auto lowestFree = [&r] {
    for (int i = 0; i < kSlotCount; ++i)
      if (!SlotIsAlive(r.slots[i])) return i;
    return -1;
  };
  int index = lowestFree();
  if (index < 0) {
    // All taken: slots whose owners stopped beating do not count.
    FreeStaleSlots(r, instanceId, now);
    index = lowestFree();
    if (index < 0) return -1;
  }
  QBSlot& s = r.slots[index];
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  s.instanceId = instanceId;
  s.alive = 1;
  s.heartbeat = now;
  {
    std::lock_guard<std::mutex> names(nameMutex);
    CopyBoundedName(ownName, s.displayName);
  }
  if (r.slotHighWater <= index) r.slotHighWater = index + 1;
  return index;
}

QBSlot* QuellbridgeSHM::OwnSlotLocked(QBRegistry& r) const noexcept {
  const int32_t index = slotIndex.load(std::memory_order_relaxed);
  if (index < 0 || index >= kSlotCount) return nullptr;
  QBSlot& s = r.slots[index];
  return SlotIsAlive(s) && s.instanceId == instanceId ? &s : nullptr;
}

QBSlot* QuellbridgeSHM::TargetSlotLocked(QBRegistry& r, SlotTarget target) const noexcept {
  if (target == SlotTarget::Own) return OwnSlotLocked(r);
  const int index = FindAliveSlot(r, remoteId.load(std::memory_order_relaxed));
  return index >= 0 ? &r.slots[index] : nullptr;
}

void QuellbridgeSHM::FreeOwnSlot() noexcept {
  QBRegistry* r = Current();
  if (!r) return;
  open.store(false, std::memory_order_release);
  if (SlotIndex() < 0) return;
  // The host's main thread waits a few milliseconds at most; without the
  // lock the slot goes stale and is swept by the others.
  RegistryLock lock(r->mutex, LockMode::Brief, &leaving);
  if (lock) {
    if (QBSlot* own = OwnSlotLocked(*r)) own->alive = 0;
  }
}

void QuellbridgeSHM::Close() noexcept {
  FreeOwnSlot();
  ResetMembers();
  try {
    bip::mapped_region noRegion, noRetired;
    region.swap(noRegion);
    retiredRegion.swap(noRetired);
    retiredAt = 0;
    SegmentDescriptor noSegment;
    shm.swap(noSegment);
  } catch (...) {
  }
}

BeatResult QuellbridgeSHM::Beat() noexcept {
  QBRegistry* r = Current();
  if (!r) return BeatResult::Unavailable;
  // One beat at a time: it may switch the segment.
  std::unique_lock<std::mutex> beating(beatMutex, std::try_to_lock);
  if (!beating.owns_lock()) return BeatResult::Busy;
  // Replaced by a newcomer (or removed): the instances that matter are in
  // the segment under the name now.
  if (!NameRefersTo(kRegistryName, shm)) {
    const BeatResult rejoined = Rejoin();
    if (rejoined == BeatResult::Rejoined) return rejoined;
  }
  const int64_t now = Now();
  RegistryLock lock(r->mutex, LockMode::SingleTry, &leaving);
  if (!lock) {
    if (LockPresumedDead(now)) {
      const BeatResult rejoined = Rejoin();
      if (rejoined == BeatResult::Rejoined) return rejoined;
    }
    return BeatResult::Busy;
  }
  lockMissedSince = 0;
  // Re-checked under the lock: a handle that has left never comes back.
  if (!IsOpen()) return BeatResult::Unavailable;
  // Slots of instances whose process died are freed with or without an
  // editor open, so their frozen spectra duck nobody.
  FreeStaleSlots(*r, instanceId, now);
  BeatResult result = BeatResult::Refreshed;
  const int32_t index = SlotIndex();
  if (index >= 0 && index < kSlotCount && r->slots[index].instanceId == instanceId) {
    // Also revives a slot a sweep freed while nobody claimed it.
    r->slots[index].alive = 1;
    r->slots[index].heartbeat = now;
  } else {
    const int claimed = ClaimSlot(*r);
    slotIndex.store(claimed, std::memory_order_relaxed);
    // Keep the pairing this instance works with.
    if (claimed >= 0) r->slots[claimed].peerId = remoteId.load(std::memory_order_relaxed);
    result = claimed >= 0 ? BeatResult::Rejoined : BeatResult::NoSlot;
  }
  r->slotHighWater = HighWater(*r);
  return result;
}

bool QuellbridgeSHM::LockPresumedDead(int64_t now) noexcept {
  if (lockMissedSince == 0) {
    lockMissedSince = now;
    return false;
  }
  if (WithinSeconds(now, lockMissedSince, kStaleAgeSeconds)) return false;
  // Nobody has been able to beat either: the segment is stale now, and the
  // stale check removes it exactly as it would for a newcomer. A lock that
  // some live instance still gets keeps the segment.
  ForceCleanIfStale(kStaleAgeSeconds);
  return !NameRefersTo(kRegistryName, shm);
}

BeatResult QuellbridgeSHM::Rejoin() noexcept {
  try {
    // Never waits: an Open in progress in this process, or a mapping left
    // too recently, defers the rejoin to a later beat.
    std::unique_lock<std::mutex> init(sInitMutex, std::try_to_lock);
    if (!init.owns_lock()) return BeatResult::Busy;
    const int64_t now = Now();
    if (retiredRegion.get_address() && WithinSeconds(now, retiredAt, kRetiredMappingSeconds)) return BeatResult::Busy;
    Joined joined;
    if (!JoinSegment(Patience::NeverWaits, false, joined)) return BeatResult::Busy;
    // The mapping left behind stays for operations still working on it.
    retiredRegion.swap(region);
    retiredAt = now;
    region.swap(joined.map);
    shm.swap(joined.seg);
    slotIndex.store(joined.slot, std::memory_order_relaxed);
    header.store(joined.registry, std::memory_order_release);
    lockMissedSince = 0;
    return BeatResult::Rejoined;
  } catch (...) {
    return BeatResult::Busy;
  }
}

void QuellbridgeSHM::ReapStaleSlots() noexcept {
  QBRegistry* r = Current();
  if (!r) return;
  const int64_t now = Now();
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return;
  FreeStaleSlots(*r, instanceId, now);
  r->slotHighWater = HighWater(*r);
}

void QuellbridgeSHM::SetDisplayName(const char* name) noexcept {
  char bounded[kNameSize];
  CopyBoundedName(name, bounded);
  {
    std::lock_guard<std::mutex> names(nameMutex);
    std::memcpy(ownName, bounded, sizeof ownName);
  }
  QBRegistry* r = Current();
  if (!r || SlotIndex() < 0) return;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return;
  if (QBSlot* own = OwnSlotLocked(*r)) std::memcpy(own->displayName, bounded, sizeof bounded);
}

}  // namespace qb
