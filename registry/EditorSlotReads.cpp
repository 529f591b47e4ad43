/*
 * The editor's reads and writes of registry slots. WithSlotOf does the shared part: it checks that
 * the registry is open and the id is nonzero, takes the registry mutex in the requested mode,
 * finds the alive slot carrying the id, and runs one lambda on it. Each caller copies raw values
 * inside that lambda and sanitises them only after the lock is released, which keeps the locked
 * section short. The three SlotRead outcomes let the editor tell a busy lock apart from a partner
 * that is gone.
 */
#include "registry/EditorSlotReads.h"

#include <cstring>
#include <ctime>

#include "registry/SlotGroups.h"

namespace qb {

namespace {

// Runs read(registry, slot) on the alive slot carrying id under one lock of mode.
template <class Fn>
SlotRead WithSlotOf(QuellbridgeSHM& registry, uint64_t id, LockMode mode, Fn&& read) noexcept {
  QBRegistry* r = registry.IsOpen() ? registry.Header() : nullptr;
  if (!r || id == 0) return SlotRead::Absent;
  RegistryLock lock(r->mutex, mode);
  if (!lock) return SlotRead::Busy;
  // The slot index is looked up again under this lock on every call, so a slot that was freed or
  // reused since the last frame reads as Absent.
  const int j = FindAliveSlot(*r, id);
  if (j < 0) return SlotRead::Absent;
  read(*r, r->slots[j]);
  return SlotRead::Read;
}

}  // namespace

SlotRead ReadPeerSpectrum(QuellbridgeSHM& registry, uint64_t id, float (&out)[kSpectrumBins],
                          int32_t& ownFftSize) noexcept {
  // The own slot's transform length is fetched in the same lock as the peer's spectrum, so both
  // come from one consistent moment of the registry.
  const SlotRead result = WithSlotOf(registry, id, LockMode::SingleTry, [&](const QBRegistry& r, const QBSlot& s) {
    std::memcpy(out, s.spectrum, sizeof out);
    const int own = FindAliveSlot(r, registry.InstanceId());
    ownFftSize = own >= 0 ? r.slots[own].fftSize : 0;
  });
  if (result == SlotRead::Read) SanitizeMagnitudes(out);
  return result;
}

SlotRead ReadPeerMirror(QuellbridgeSHM& registry, uint64_t id, LockMode mode, PeerMirror& out) noexcept {
  // Values are read into a local and copied to out only on Read, which is what leaves out
  // untouched on Busy or Absent.
  PeerMirror read;
  const SlotRead result = WithSlotOf(registry, id, mode, [&](const QBRegistry&, const QBSlot& s) {
    ReadBandGroup(s, read.bands);
    std::memcpy(read.gainReductionDb, s.gainReduction, sizeof read.gainReductionDb);
    ReadHpLpGroup(s, read.hpLp);
  });
  if (result != SlotRead::Read) return result;
  SanitizeLevels(read.gainReductionDb, 3);
  out = read;
  return result;
}

SlotRead ListOtherInstances(QuellbridgeSHM& registry, QBInstanceList& out) noexcept {
  QBRegistry* r = registry.IsOpen() ? registry.Header() : nullptr;
  if (!r) return SlotRead::Absent;
  // Unlike the per-id reads, this takes the lock with retry and passes the leaving flag, so the
  // wait shortens once the owner is shutting down.
  RegistryLock lock(r->mutex, LockMode::WithRetry, registry.LeavingFlag());
  if (!lock) return SlotRead::Busy;
  CollectOtherInstances(*r, registry.InstanceId(), out);
  return SlotRead::Read;
}

bool RefreshOwnHeartbeat(QuellbridgeSHM& registry) noexcept {
  // A handle with no own slot returns false without locking. The heartbeat is wall-clock seconds
  // from time().
  if (registry.SlotIndex() < 0) return false;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return WithSlotOf(registry, registry.InstanceId(), LockMode::SingleTry,
                    [&](QBRegistry&, QBSlot& s) { s.heartbeat = now; }) == SlotRead::Read;
}

}  // namespace qb
