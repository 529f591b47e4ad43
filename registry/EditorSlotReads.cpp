#include "registry/EditorSlotReads.h"

#include <cstring>
#include <ctime>

#include "registry/SlotGroups.h"

namespace qb {

namespace {

// Runs read(slot) on the alive slot carrying id under one lock of mode.
template <class Fn>
SlotRead WithSlotOf(QuellbridgeSHM& registry, uint64_t id, LockMode mode, Fn&& read) noexcept {
  QBRegistry* r = registry.IsOpen() ? registry.Header() : nullptr;
  if (!r || id == 0) return SlotRead::Absent;
  RegistryLock lock(r->mutex, mode);
  if (!lock) return SlotRead::Busy;
  const int j = FindAliveSlot(*r, id);
  if (j < 0) return SlotRead::Absent;
  read(r->slots[j]);
  return SlotRead::Read;
}

}  // namespace

SlotRead ReadPeerSpectrum(QuellbridgeSHM& registry, uint64_t id, float (&out)[kSpectrumBins]) noexcept {
  const SlotRead result = WithSlotOf(registry, id, LockMode::SingleTry,
                                     [&](const QBSlot& s) { std::memcpy(out, s.spectrum, sizeof out); });
  if (result == SlotRead::Read) SanitizeMagnitudes(out);
  return result;
}

SlotRead ReadPeerMirror(QuellbridgeSHM& registry, uint64_t id, LockMode mode, PeerMirror& out) noexcept {
  PeerMirror read;
  const SlotRead result = WithSlotOf(registry, id, mode, [&](const QBSlot& s) {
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
  RegistryLock lock(r->mutex, LockMode::WithRetry);
  if (!lock) return SlotRead::Busy;
  CollectOtherInstances(*r, registry.InstanceId(), out);
  return SlotRead::Read;
}

bool RefreshOwnHeartbeat(QuellbridgeSHM& registry) noexcept {
  if (registry.SlotIndex() < 0) return false;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return WithSlotOf(registry, registry.InstanceId(), LockMode::SingleTry,
                    [&](QBSlot& s) { s.heartbeat = now; }) == SlotRead::Read;
}

}  // namespace qb
