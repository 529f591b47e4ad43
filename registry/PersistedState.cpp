// The persisted part of the state chunk, the push of a restored state into
// the own slot, the shadow peer, and re-pairing by name after a reload.
#include "registry/PersistedState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "registry/EditorSlotReads.h"
#include "registry/StateChunk.h"

namespace qb {
namespace {

// Copies at most 63 characters of a stored, possibly unterminated, name.
void CopyName(const char* src, char (&dst)[kNameSize]) { CopyBoundedName(src, dst); }

// Reads a float at pos into dst when present; a non-finite value keeps dst.
// Returns the next position, or -1 when the chunk ends before it.
int ReadFiniteFloat(const plinth::IByteChunk& chunk, int pos, float& dst) {
  float v = 0.0f;
  const int next = chunk.Get(&v, pos);
  if (next >= 0 && std::isfinite(v)) dst = v;
  return next;
}

std::atomic<PersistedState::SearchClock> sSearchClock{nullptr};

int64_t SearchNow() noexcept {
  const PersistedState::SearchClock clock = sSearchClock.load(std::memory_order_relaxed);
  return clock ? clock() : MonotonicMs();
}

}  // namespace

void PersistedState::SetSearchClock(SearchClock clock) noexcept { sSearchClock.store(clock); }

PersistedState::PersistedState(QuellbridgeSHM& registry) : registry(registry) {}

// ---- Saving -------------------------------------------------------------

void PersistedState::Write(plinth::IByteChunk& chunk) const {
  QBStateChunk c{};
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::memcpy(c.instanceName, instanceName, kNameSize);
    c.bandCount = bandCount.load(std::memory_order_relaxed);
    std::memcpy(c.bandFreqs, bandFreqs, sizeof c.bandFreqs);
    for (int i = 0; i < 3; ++i) c.bandEnabled[i] = bandEnabled[i] ? 1 : 0;
    std::memcpy(c.peerName, peerName, kNameSize);
    c.shadowBandCount = shadow.bandCount;
    std::memcpy(c.shadowFreqs, shadow.freqs, sizeof c.shadowFreqs);
    std::memcpy(c.shadowThresholds, shadow.thresholds, sizeof c.shadowThresholds);
    std::memcpy(c.shadowRatios, shadow.ratios, sizeof c.shadowRatios);
    for (int i = 0; i < 3; ++i) c.shadowEnabled[i] = shadow.enabled[i] ? 1 : 0;
    c.shadowHp = shadow.hp;
    c.shadowLp = shadow.lp;
    c.shadowAttack = shadow.attack;
    c.shadowRelease = shadow.release;
    c.shadowMakeup = shadow.makeup;
  }
  chunk.PutBytes(&c, kStatePersistedBytes);
}

// ---- Loading ------------------------------------------------------------

int PersistedState::Read(const plinth::IByteChunk& chunk, int startPos) {
  // A start outside the chunk holds nothing (and keeps the offsets below from
  // overflowing).
  const bool startInside = startPos >= 0 && startPos <= chunk.Size();
  const int p = startInside ? startPos : chunk.Size();
  int paramPos = -1;  // where the parameter block starts; -1 = unreadable
  std::lock_guard<std::mutex> lock(mutex);
  // Each stage returns false when the chunk ends before its field.
  auto readLayout = [&]() -> bool {
    char name[kNameSize];
    if (!startInside || chunk.GetBytes(name, kNameSize, p) < 0) {
      bandCount.store(1, std::memory_order_relaxed);
      return false;
    }
    // The own slot's display name follows with the push after the restore.
    if (name[0] != '\0') CopyName(name, instanceName);

    int32_t count = 0;
    if (chunk.Get(&count, p + offsetof(QBStateChunk, bandCount)) < 0) {
      bandCount.store(1, std::memory_order_relaxed);
      return false;
    }
    if (count >= 1 && count <= 3) bandCount.store(count, std::memory_order_relaxed);

    float freqs[6];
    uint8_t enabled[3];
    const bool haveFreqs = chunk.GetBytes(freqs, sizeof freqs, p + offsetof(QBStateChunk, bandFreqs)) >= 0;
    if (haveFreqs) {
      // A band with a non-finite edge is stored as 0..0, an invalid band:
      // its edges are rebuilt from the crossovers.
      for (int i = 0; i < 3; ++i) {
        const bool finite = std::isfinite(freqs[2 * i]) && std::isfinite(freqs[2 * i + 1]);
        bandFreqs[2 * i] = finite ? freqs[2 * i] : 0.0f;
        bandFreqs[2 * i + 1] = finite ? freqs[2 * i + 1] : 0.0f;
      }
    }
    const bool haveEnabled = chunk.GetBytes(enabled, sizeof enabled, p + offsetof(QBStateChunk, bandEnabled)) >= 0;
    if (haveEnabled)
      for (int i = 0; i < 3; ++i) bandEnabled[i] = enabled[i] != 0;
    return haveFreqs && haveEnabled;
  };
  auto readPeerAndShadow = [&]() -> bool {
    char peer[kNameSize];
    if (chunk.GetBytes(peer, kNameSize, p + offsetof(QBStateChunk, peerName)) < 0) return false;
    CopyName(peer, peerName);

    int32_t count = 0;
    int pos = chunk.Get(&count, p + offsetof(QBStateChunk, shadowBandCount));
    if (pos < 0) return false;
    if (count < 0 || count > 3) {
      // Unknown shadow: keep ours, and take the parameters from their own
      // place rather than misreading the shadow fields as parameter values.
      paramPos = p + offsetof(QBStateChunk, params);
      return true;
    }
    shadow.bandCount = count;
    shadow.applied = false;
    for (float& f : shadow.freqs)
      if ((pos = ReadFiniteFloat(chunk, pos, f)) < 0) return false;
    for (float& t : shadow.thresholds)
      if ((pos = ReadFiniteFloat(chunk, pos, t)) < 0) return false;
    for (float& r : shadow.ratios)
      if ((pos = ReadFiniteFloat(chunk, pos, r)) < 0) return false;
    for (bool& e : shadow.enabled) {
      uint8_t b = 0;
      if ((pos = chunk.Get(&b, pos)) < 0) return false;
      e = b != 0;
    }
    for (float* f : {&shadow.hp, &shadow.lp, &shadow.attack, &shadow.release, &shadow.makeup})
      if ((pos = ReadFiniteFloat(chunk, pos, *f)) < 0) return false;
    paramPos = pos;
    return true;
  };

  const bool layoutComplete = readLayout();
  for (int i = 0; i < 3; ++i) liveBandEnabled[i].store(bandEnabled[i], std::memory_order_relaxed);
  if (layoutComplete) readPeerAndShadow();
  // A restored pairing is searched for by name, for a bounded time only.
  if (peerName[0] != '\0')
    search.Arm(SearchNow());
  else
    search.Disarm();
  shadowGivenTo = 0;
  return paramPos;
}

// ---- The own slot ---------------------------------------------------------

PersistedState::Push PersistedState::PushToOwnSlot(const ParamValues& params) {
  QBBand bands[kMaxBands];
  int n = 1;
  char name[kNameSize];
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::memcpy(name, instanceName, kNameSize);
    BandLayout layout;
    layout.count = bandCount.load(std::memory_order_relaxed);
    std::memcpy(layout.freqs, bandFreqs, sizeof layout.freqs);
    for (int i = 0; i < 3; ++i) layout.enabled[i] = bandEnabled[i];
    n = BandsFromParams(layout, params, bands);
  }
  // A write that could not be made reports 0, so the caller keeps its
  // last-seen counter and the slot's older contents are not taken over the
  // restored values; the heartbeat tries again.
  Push push;
  registry.SetDisplayName(name);
  const PartnerLook own = LookAtPartner(registry, registry.InstanceId());
  bool complete = own.state != PartnerState::Busy && std::strncmp(own.name, name, kNameSize) == 0;
  push.written.bandSeq = registry.WriteBands(SlotTarget::Own, n, bands);
  if (push.written.bandSeq) lastPushedBandSeq.store(push.written.bandSeq);
  push.written.hpLpSeq =
      registry.WriteHpLp(SlotTarget::Own, static_cast<float>(params[kHP]), static_cast<float>(params[kLP]));
  push.written.controlsSeq =
      registry.WriteControls(static_cast<float>(params[kAttack]), static_cast<float>(params[kRelease]),
                             static_cast<float>(params[kMakeup]));
  push.complete = complete && push.written.bandSeq && push.written.hpLpSeq && push.written.controlsSeq;
  return push;
}

// ---- Names and layout -------------------------------------------------------

void PersistedState::SetInstanceName(const char* name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(mutex);
  CopyName(name, instanceName);
  registry.SetDisplayName(instanceName);
}

void PersistedState::GetInstanceName(char (&out)[kNameSize]) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::memcpy(out, instanceName, kNameSize);
}

void PersistedState::SetPeerName(const char* name) {
  std::lock_guard<std::mutex> lock(mutex);
  CopyName(name ? name : "", peerName);
}

void PersistedState::GetPeerName(char (&out)[kNameSize]) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::memcpy(out, peerName, kNameSize);
}

void PersistedState::SetBandFreqs(const float (&freqs)[6]) {
  std::lock_guard<std::mutex> lock(mutex);
  std::memcpy(bandFreqs, freqs, sizeof bandFreqs);
}

void PersistedState::SetBandEnabled(int index, bool on) {
  if (index < 0 || index > 2) return;
  std::lock_guard<std::mutex> lock(mutex);
  liveBandEnabled[index].store(on, std::memory_order_relaxed);
  bandEnabled[index] = on;
}

BandLayout PersistedState::GetBandLayout() const {
  std::lock_guard<std::mutex> lock(mutex);
  BandLayout layout;
  layout.count = bandCount.load(std::memory_order_relaxed);
  std::memcpy(layout.freqs, bandFreqs, sizeof layout.freqs);
  for (int i = 0; i < 3; ++i) layout.enabled[i] = bandEnabled[i];
  return layout;
}

void PersistedState::AdoptBandGroup(const QBBandGroup& group) {
  const int n = std::clamp<int>(group.count, 1, kMaxBands);
  bandCount.store(n, std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) liveBandEnabled[i].store(group.bands[i].enabled != 0, std::memory_order_relaxed);
}

void PersistedState::TakeBandLayout(const QBBandGroup& group) {
  const BandLayout layout = BandLayoutFromGroup(group);
  std::lock_guard<std::mutex> lock(mutex);
  bandCount.store(layout.count, std::memory_order_relaxed);
  std::memcpy(bandFreqs, layout.freqs, sizeof bandFreqs);
  for (int i = 0; i < 3; ++i) {
    bandEnabled[i] = layout.enabled[i];
    liveBandEnabled[i].store(layout.enabled[i], std::memory_order_relaxed);
  }
}

// ---- Shadow peer and re-pairing -------------------------------------------

void PersistedState::ClearShadowPeer() {
  std::lock_guard<std::mutex> lock(mutex);
  shadow.Clear();
}

void PersistedState::RecordShadowPeerBands(const QBBand* bands, int count) {
  std::lock_guard<std::mutex> lock(mutex);
  shadow.RecordBands(bands, count);
}

void PersistedState::RecordShadowPeerHpLp(float hp, float lp) {
  std::lock_guard<std::mutex> lock(mutex);
  shadow.RecordHpLp(hp, lp);
}

void PersistedState::RecordShadowPeerControls(float attack, float release, float makeup) {
  std::lock_guard<std::mutex> lock(mutex);
  shadow.RecordControls(attack, release, makeup);
}

void PersistedState::ApplyShadowPeerToSHM() {
  std::lock_guard<std::mutex> lock(mutex);
  qb::ApplyShadowPeerToSHM(shadow, registry);
}

ShadowPeer PersistedState::GetShadowPeer() const {
  std::lock_guard<std::mutex> lock(mutex);
  return shadow;
}

// Heartbeat and restore. The search pairs only with an instance whose name
// has stayed the persisted peer name for the settling time, undoes a pairing
// it made when that partner is renamed (its own restore arrived) or goes
// away, and ends after a while, so an instance added later is never taken.
// The shadow goes, once, only into a peer that carries the persisted name and
// whose name has settled, so the peer's own restore comes before it and the
// shadow wins.
void PersistedState::RepairAndReplayShadow() {
  if (!registry.IsOpen()) return;
  std::lock_guard<std::mutex> lock(mutex);
  const int64_t now = SearchNow();
  if (peerName[0] == '\0') {
    search.Disarm();
    return;
  }
  if (!search.Armed(now) && !shadow.Armed()) return;
  QBInstanceList others;
  // A busy lock tells nothing about the names: try on the next beat.
  if (ListOtherInstances(registry, others) != SlotRead::Read) return;
  registry.RefreshRemoteId();
  const uint64_t before = registry.RemoteId();
  search.Step(registry, peerName, others, now);
  const uint64_t peer = registry.RemoteId();
  if (shadowGivenTo != 0 && peer != shadowGivenTo) {
    // The search let go of the partner the shadow went to (renamed by its
    // own restore, or left behind by an ended process): not the real peer.
    if (before == shadowGivenTo) shadow.applied = false;
    shadowGivenTo = 0;
  }

  if (!shadow.Armed() || peer == 0) return;
  const NameWatch& watch = search.Watch();
  char name[kNameSize];
  if (!watch.NameOf(peer, name) || std::strncmp(name, peerName, kNameSize) != 0) return;
  if (!watch.Settled(peer, now)) return;
  qb::ApplyShadowPeerToSHM(shadow, registry);
  shadowGivenTo = peer;
}

bool PersistedState::Searching() const {
  std::lock_guard<std::mutex> lock(mutex);
  return search.Armed(SearchNow());
}

void PersistedState::ArmSearchAfterRejoin() {
  std::lock_guard<std::mutex> lock(mutex);
  if (peerName[0] != '\0') search.Arm(SearchNow());
}

// While a search runs, the persisted name is what it looks for, and a
// partner it paired with may still be renamed by its own restore.
void PersistedState::FollowPartnerName() {
  if (!registry.IsOpen()) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (search.Armed(SearchNow())) return;
  registry.RefreshRemoteId();
  const uint64_t peer = registry.RemoteId();
  if (peer == 0) return;
  const PartnerLook look = LookAtPartner(registry, peer);
  if (look.state == PartnerState::Alive && look.name[0] != '\0') CopyName(look.name, peerName);
}

}  // namespace qb
