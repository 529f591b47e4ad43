/*
 * Keeps a copy of the band, high/low-pass and control values this instance wrote for its peer, and
 * pushes that copy into the peer's registry slot. Each Record call arms the copy: it clears
 * applied and makes bandCount at least 1. ApplyShadowPeerToSHM then writes it once and sets
 * applied, so later calls do nothing until another Record call. FindRepairCandidate and
 * LookAtPartner read the shared registry only while holding its mutex. Both judge a slot alive
 * from its alive byte together with a heartbeat compared against the current wall-clock second.
 */
#include "registry/ShadowPeer.h"

#include <cstring>
#include <ctime>

#include "registry/QuellbridgeSHM.h"

namespace qb {

void ShadowPeer::Clear() noexcept {
  *this = ShadowPeer{};
  // The value-initialised ratios are zero, so they are overwritten with the default band's ratio.
  // bandCount is back to 0, which leaves the copy unarmed.
  for (float& r : ratios) r = kDefaultBand.ratio;
}

void ShadowPeer::RecordBands(const QBBand* bands, int count) noexcept {
  if (!bands || count < 1) {
    Clear();
    return;
  }
  // Counts above kMaxBands are cut off, so a longer array from the caller never overruns the fixed
  // arrays.
  const int n = count < kMaxBands ? count : kMaxBands;
  // All edges are zeroed, so a band at or beyond n has hi == lo. HasWellFormedBand then cannot
  // count it, even though its threshold, ratio and enable keep their old values.
  for (float& f : freqs) f = 0.0f;
  bandCount = n;
  for (int i = 0; i < n; ++i) {
    freqs[2 * i] = bands[i].freqLo;
    freqs[2 * i + 1] = bands[i].freqHi;
    thresholds[i] = bands[i].thresholdDb;
    ratios[i] = bands[i].ratio;
    // Any nonzero byte reads as enabled.
    enabled[i] = bands[i].enabled != 0;
  }
  applied = false;
}

void ShadowPeer::RecordHpLp(float hpHz, float lpHz) noexcept {
  hp = hpHz;
  lp = lpHz;
  // Raising bandCount from 0 arms the copy even when no bands were recorded. After Clear followed
  // by this call, every edge is still 0, so the push sends only high/low-pass and controls and
  // leaves the peer's bands alone.
  if (bandCount == 0) bandCount = 1;
  applied = false;
}

void ShadowPeer::RecordControls(float attackMs, float releaseMs, float makeupDb) noexcept {
  attack = attackMs;
  release = releaseMs;
  makeup = makeupDb;
  if (bandCount == 0) bandCount = 1;
  applied = false;
}

bool ShadowPeer::HasWellFormedBand() const noexcept {
  // A negative bandCount gives a negative n, so the loop is skipped and the result is false.
  const int n = bandCount < kMaxBands ? bandCount : kMaxBands;
  for (int i = 0; i < n; ++i)
    if (freqs[2 * i + 1] > freqs[2 * i]) return true;
  return false;
}

int ShadowPeer::BuildBands(QBBand (&out)[kMaxBands]) const noexcept {
  // Clamped at both ends, so a negative count builds nothing and returns 0.
  const int n = bandCount < 0 ? 0 : (bandCount < kMaxBands ? bandCount : kMaxBands);
  for (int i = 0; i < n; ++i) {
    // Starts each record from a value-initialised QBBand, so fields not copied below are zero
    // rather than stale.
    out[i] = QBBand{};
    out[i].freqLo = freqs[2 * i];
    out[i].freqHi = freqs[2 * i + 1];
    out[i].thresholdDb = thresholds[i];
    out[i].ratio = ratios[i];
    out[i].enabled = enabled[i] ? 1 : 0;
  }
  return n;
}

void ApplyShadowPeerToSHM(ShadowPeer& shadow, QuellbridgeSHM& registry) noexcept {
  // Returning here leaves applied false, so a later call can still push once the registry is open
  // and a remote id is known.
  if (!shadow.Armed() || !registry.IsOpen() || registry.RemoteId() == 0) return;
  registry.WriteHpLp(SlotTarget::Peer, shadow.hp, shadow.lp);
  registry.WriteRemoteControls(shadow.attack, shadow.release, shadow.makeup);
  // Without a band where hi > lo the band write is skipped, and the peer keeps the bands it
  // already has.
  if (shadow.HasWellFormedBand()) {
    QBBand bands[kMaxBands];
    const int n = shadow.BuildBands(bands);
    registry.WriteBands(SlotTarget::Peer, n, bands);
  }
  // Set once the writes have been issued. From here on, Armed() is false until a Record call
  // clears applied again.
  shadow.applied = true;
}

namespace {

// Alive means the alive byte is exactly 1 and the heartbeat lies within kStaleAgeSeconds of now,
// in either direction.
bool LooksAlive(const QBSlot& slot, int64_t now) noexcept {
  return SlotIsAlive(slot) && HeartbeatIsFresh(now, slot.heartbeat, QuellbridgeSHM::kStaleAgeSeconds);
}

int64_t Now() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

RepairCandidate FindRepairCandidate(QuellbridgeSHM& registry, const char (&name)[kNameSize]) noexcept {
  RepairCandidate found;
  QBRegistry* r = registry.Header();
  // An empty name never matches anything, so it returns no candidate without taking the lock.
  if (!registry.IsOpen() || !r || name[0] == '\0') return found;
  char wanted[kNameSize];
  CopyBoundedName(name, wanted);
  RegistryLock lock(r->mutex, LockMode::WithRetry, registry.LeavingFlag());
  if (!lock) return found;
  const int64_t now = Now();
  const uint64_t self = registry.InstanceId();
  for (const QBSlot& s : r->slots) {
    // Slots that are dead, carry id 0 or belong to this instance are never candidates.
    if (!LooksAlive(s, now) || s.instanceId == 0 || s.instanceId == self) continue;
    char slotName[kNameSize];
    CopyBoundedName(s.displayName, slotName);
    if (std::strncmp(slotName, wanted, kNameSize) != 0) continue;
    const uint64_t partner = s.peerId;
    // A slot whose partner is 0, this instance or itself counts as free. Otherwise it is skipped
    // only when the partner's slot is also alive. For example, a partner with id 7 whose heartbeat
    // is stale lets the slot be taken.
    if (partner != 0 && partner != self && partner != s.instanceId) {
      const int j = FindAliveSlot(*r, partner);
      if (j >= 0 && LooksAlive(r->slots[j], now)) continue;  // paired with a live instance
    }
    found.id = s.instanceId;
    found.heartbeat = s.heartbeat;
    // Stops at the first match, which gives the lowest slot index.
    break;
  }
  return found;
}

PartnerLook LookAtPartner(QuellbridgeSHM& registry, uint64_t id) noexcept {
  PartnerLook look;
  QBRegistry* r = registry.Header();
  if (!registry.IsOpen() || !r || id == 0) return look;
  RegistryLock lock(r->mutex, LockMode::WithRetry, registry.LeavingFlag());
  // Failing to get the lock is reported as Busy rather than Gone, so a caller can tell contention
  // apart from absence.
  if (!lock) {
    look.state = PartnerState::Busy;
    return look;
  }
  const int j = FindAliveSlot(*r, id);
  // No alive slot carries the id, so the default Gone state is returned.
  if (j < 0) return look;
  const QBSlot& s = r->slots[j];
  look.heartbeat = s.heartbeat;
  CopyBoundedName(s.displayName, look.name);
  look.state = LooksAlive(s, Now()) ? PartnerState::Alive : PartnerState::Stale;
  return look;
}

}  // namespace qb
