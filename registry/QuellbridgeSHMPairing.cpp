// Pairing, bypass flags and the settings groups exchanged between partners.
#include <cmath>
#include <cstring>

#include "registry/QuellbridgeSHM.h"

namespace qb {

// Manages pairing between instances and the settings they share through the registry: slot
// lookups, the mutual peerId links, bypass flags, and the versioned band, HP/LP and control
// groups. Each member that touches a slot takes the registry mutex itself and gives up quietly
// when there is no registry or the lock cannot be taken. Writers validate their floats before
// locking and bump a per-group sequence counter under the lock, returning the new value or 0 on
// failure. Group reads go through ReadGroup, which maps the outcome to Absent, Busy, Read or
// Malformed.
int QuellbridgeSHM::FindSlot(uint64_t id) noexcept {
  QBRegistry* r = Current();
  if (!r || id == 0) return -1;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return -1;
  return FindAliveSlot(*r, id);
}

QBInstanceList QuellbridgeSHM::ListInstances() noexcept {
  QBInstanceList list;
  QBRegistry* r = Current();
  if (!r) return list;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  // When the lock cannot be taken the list comes back as default-constructed.
  if (lock) CollectOtherInstances(*r, instanceId, list);
  return list;
}

// Runs under the caller's lock (ListInstances holds it). The count restarts at zero, so the list
// holds only alive slots other than self, in slot order.
void CollectOtherInstances(const QBRegistry& registry, uint64_t self, QBInstanceList& out) noexcept {
  out.count = 0;
  for (const QBSlot& s : registry.slots) {
    if (!SlotIsAlive(s) || s.instanceId == self) continue;
    QBInstanceInfo& info = out.items[out.count++];
    info.instanceId = s.instanceId;
    CopyBoundedName(s.displayName, info.displayName);
  }
}

void QuellbridgeSHM::SetRemoteId(uint64_t id) noexcept {
  // Stored before locking so the handle switches at once even when the lock cannot be taken; the
  // registry slots then keep their old links.
  remoteId.store(id, std::memory_order_relaxed);
  QBRegistry* r = Current();
  if (!r || SlotIndex() < 0) return;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return;
  QBSlot* own = OwnSlotLocked(*r);
  if (!own) return;
  // Also under the lock, so a concurrent refresh from the old peerId cannot
  // leave the handle on the former partner.
  remoteId.store(id, std::memory_order_relaxed);
  const uint64_t self = instanceId;
  const uint64_t old = own->peerId;
  own->peerId = id;
  // Releases every alive slot of `partner` that still names `named`.
  auto release = [r](uint64_t partner, uint64_t named) {
    for (QBSlot& s : r->slots)
      if (SlotIsAlive(s) && s.instanceId == partner && s.peerId == named) s.peerId = 0;
  };
  // Pairing is kept mutual. Example: A paired with B is set to C, which was paired with D. B's
  // slot naming A is cleared, D's slot naming C is cleared, A names C and C names A.
  if (old != 0 && old != id) release(old, self);
  // An id of 0 only unpairs: the old partner is released and own peerId is 0.
  if (id == 0) return;
  const int j = FindAliveSlot(*r, id);
  // When the target is not alive, the own slot still names it, but no slot names this instance
  // back.
  if (j < 0) return;
  QBSlot& partner = r->slots[j];
  const uint64_t previous = partner.peerId;
  if (previous != 0 && previous != self) release(previous, id);
  partner.peerId = self;
}

void QuellbridgeSHM::SetBypassOf(uint64_t id, bool flag) noexcept {
  QBRegistry* r = Current();
  if (!r || id == 0) return;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return;
  const int j = FindAliveSlot(*r, id);
  if (j >= 0) r->slots[j].bypass = flag ? 1 : 0;
}

std::optional<bool> QuellbridgeSHM::ReadBypassOf(uint64_t id) noexcept {
  QBRegistry* r = Current();
  // Without a registry, or with id 0, the answer is a definite false; only a busy lock yields
  // nullopt.
  if (!r || id == 0) return false;
  RegistryLock lock(r->mutex, LockMode::SingleTry, &leaving);
  if (!lock) return std::nullopt;
  const int j = FindAliveSlot(*r, id);
  // An id with no alive slot reads as not bypassed.
  return j >= 0 && r->slots[j].bypass != 0;
}

std::optional<bool> QuellbridgeSHM::ToggleOwnBypass() noexcept {
  QBRegistry* r = Current();
  if (!r || SlotIndex() < 0) return std::nullopt;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return std::nullopt;
  QBSlot* own = OwnSlotLocked(*r);
  if (!own) return std::nullopt;
  const bool flag = own->bypass == 0;
  own->bypass = flag ? 1 : 0;
  // The cache is updated under the same lock, so CachedBypass matches the slot without another
  // lookup.
  cachedBypass.store(flag, std::memory_order_relaxed);
  return flag;
}

namespace {

// c defaults to 0 so the same check serves the two-value HP/LP case.
bool AllFinite(float a, float b, float c = 0.0f) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

void StoreControls(QBSlot& s, float attackMs, float releaseMs, float makeupDb) {
  s.attackMs = attackMs;
  s.releaseMs = releaseMs;
  s.makeupDb = makeupDb;
  // The counter is bumped after all three fields, inside the caller's lock, so a reader holding
  // the lock sees a sequence matching the values.
  ++s.controlsSeq;
}

}  // namespace

uint64_t QuellbridgeSHM::WriteControls(float attackMs, float releaseMs, float makeupDb, LockMode mode) noexcept {
  QBRegistry* r = Current();
  // One non-finite value rejects the whole write; 0 signals that nothing was stored.
  if (!r || SlotIndex() < 0 || !AllFinite(attackMs, releaseMs, makeupDb)) return 0;
  RegistryLock lock(r->mutex, mode, &leaving);
  if (!lock) return 0;
  QBSlot* own = OwnSlotLocked(*r);
  if (!own) return 0;
  StoreControls(*own, attackMs, releaseMs, makeupDb);
  return own->controlsSeq;
}

void QuellbridgeSHM::WriteRemoteControls(float attackMs, float releaseMs, float makeupDb) noexcept {
  QBRegistry* r = Current();
  if (!r || RemoteId() == 0 || !AllFinite(attackMs, releaseMs, makeupDb)) return;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return;
  // Writes into the peer's slot, so it is the peer's controlsSeq that advances.
  if (QBSlot* peer = TargetSlotLocked(*r, SlotTarget::Peer)) StoreControls(*peer, attackMs, releaseMs, makeupDb);
}

void QuellbridgeSHM::ReadRemoteControls(float& attackMs, float& releaseMs, float& makeupDb) noexcept {
  // Defaults first, so an early return or a non-finite field in the peer slot yields the default
  // for that field alone.
  attackMs = kDefaultAttackMs;
  releaseMs = kDefaultReleaseMs;
  makeupDb = kDefaultMakeupDb;
  QBRegistry* r = Current();
  if (!r || RemoteId() == 0) return;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return;
  const QBSlot* peer = TargetSlotLocked(*r, SlotTarget::Peer);
  if (!peer) return;
  if (std::isfinite(peer->attackMs)) attackMs = peer->attackMs;
  if (std::isfinite(peer->releaseMs)) releaseMs = peer->releaseMs;
  if (std::isfinite(peer->makeupDb)) makeupDb = peer->makeupDb;
}

uint64_t QuellbridgeSHM::WriteBands(SlotTarget target, int count, const QBBand* bands) noexcept {
  // Clamped to 0..kMaxBands; a non-null array is only required when at least one band is kept.
  const int n = count < 0 ? 0 : (count > kMaxBands ? kMaxBands : count);
  if (n > 0 && !bands) return 0;
  // Staged in a zeroed local copy and validated before locking, so one non-finite band rejects the
  // whole write and the lock covers only the copy.
  QBBand stored[kMaxBands] = {};
  for (int i = 0; i < n; ++i) {
    if (!IsFiniteBand(bands[i])) return 0;
    stored[i] = NormalisedBand(bands[i]);
  }
  QBRegistry* r = Current();
  if (!r) return 0;
  if (target == SlotTarget::Own ? SlotIndex() < 0 : RemoteId() == 0) return 0;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return 0;
  QBSlot* s = TargetSlotLocked(*r, target);
  if (!s) return 0;
  s->bandCount = n;
  // Only n bands are copied; entries past bandCount keep their earlier contents, and bandCount
  // marks how many count.
  std::memcpy(s->bands, stored, sizeof(QBBand) * static_cast<std::size_t>(n));
  return ++s->bandSeq;
}

uint64_t QuellbridgeSHM::WriteHpLp(SlotTarget target, float hpHz, float lpHz) noexcept {
  QBRegistry* r = Current();
  if (!r || !AllFinite(hpHz, lpHz)) return 0;
  if (target == SlotTarget::Own ? SlotIndex() < 0 : RemoteId() == 0) return 0;
  RegistryLock lock(r->mutex, LockMode::WithRetry, &leaving);
  if (!lock) return 0;
  QBSlot* s = TargetSlotLocked(*r, target);
  if (!s) return 0;
  s->hpHz = hpHz;
  s->lpHz = lpHz;
  return ++s->hpLpSeq;
}

template <class Fn>
GroupRead QuellbridgeSHM::ReadGroup(SlotTarget target, LockMode mode, Fn&& read) noexcept {
  QBRegistry* r = Current();
  if (!r) return GroupRead::Absent;
  // Absent covers a missing registry, slot or peer; Busy is reserved for a lock not obtained,
  // whether busy or failed.
  if (target == SlotTarget::Own ? SlotIndex() < 0 : RemoteId() == 0) return GroupRead::Absent;
  RegistryLock lock(r->mutex, mode, &leaving);
  if (!lock) return GroupRead::Busy;
  const QBSlot* s = TargetSlotLocked(*r, target);
  if (!s) return GroupRead::Absent;
  // The read callback alone decides whether the slot's group is well formed.
  return read(*s) ? GroupRead::Read : GroupRead::Malformed;
}

GroupRead QuellbridgeSHM::ReadBands(SlotTarget target, LockMode mode, QBBandGroup& out) noexcept {
  return ReadGroup(target, mode, [&out](const QBSlot& s) { return ReadBandGroup(s, out); });
}

GroupRead QuellbridgeSHM::ReadHpLp(SlotTarget target, LockMode mode, QBHpLpGroup& out) noexcept {
  return ReadGroup(target, mode, [&out](const QBSlot& s) { return ReadHpLpGroup(s, out); });
}

GroupRead QuellbridgeSHM::ReadControls(SlotTarget target, LockMode mode, QBControlsGroup& out) noexcept {
  return ReadGroup(target, mode, [&out](const QBSlot& s) { return ReadControlsGroup(s, out); });
}

QBGroupCounters QuellbridgeSHM::WriteDefaultGroups() noexcept {
  QBGroupCounters counters;
  // Three separate locked writes to the own slot; each counter is 0 if its own write failed, so
  // some groups can be written while others are not.
  counters.bandSeq = WriteBands(SlotTarget::Own, 1, &kDefaultBand);
  counters.hpLpSeq = WriteHpLp(SlotTarget::Own, kDefaultHpHz, kDefaultLpHz);
  counters.controlsSeq = WriteControls(kDefaultAttackMs, kDefaultReleaseMs, kDefaultMakeupDb);
  return counters;
}

}  // namespace qb
