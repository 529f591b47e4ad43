// Per-block primitives of the audio path and the editor: single try, no
// allocation, at most one 4 KiB copy under the lock. Sanitising of what was
// read happens after the lock is released.
#include <cstring>
#include <ctime>

#include "registry/QuellbridgeSHM.h"

namespace qb {

// Moves per-block data between this instance's registry slot and its peer's slot, taking the
// registry mutex once per call and sanitising what was read only after releasing it. The
// audio-path calls (RefreshRemoteId, ReadBlockInputs, PublishBlockOutputs) make a single SingleTry
// attempt and report or skip when the lock is busy. The editor's writers go through WithOwnSlot
// with WithRetry. Each read of the own slot also refreshes the cached remoteId, and
// ReadBlockInputs the cached bypass, so later Peer lookups and CachedBypass follow the slot's
// peerId and bypass fields.
bool QuellbridgeSHM::RefreshRemoteId() noexcept {
  QBRegistry* r = Current();
  if (!r || SlotIndex() < 0) return false;
  RegistryLock lock(r->mutex, LockMode::SingleTry, &leaving);
  if (!lock) return false;
  const QBSlot* own = OwnSlotLocked(*r);
  if (!own) return false;
  remoteId.store(own->peerId, std::memory_order_relaxed);
  return true;
}

void QuellbridgeSHM::ReadBlockInputs(float (&peerSpectrum)[kSpectrumBins], int peerBins,
                                    QBBlockInputs& out) noexcept {
  // Reset first so every early return hands back a defaulted result, with bypass taken from the
  // cached flag rather than from the slot.
  out = QBBlockInputs{};
  out.bypassed = CachedBypass();
  QBRegistry* r = Current();
  if (!r) return;
  // Clamped to 0..kSpectrumBins: a negative count copies nothing, and a count above kSpectrumBins
  // copies only kSpectrumBins floats.
  const int n = peerBins < 0 ? 0 : (peerBins > kSpectrumBins ? kSpectrumBins : peerBins);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  {
    RegistryLock lock(r->mutex, LockMode::SingleTry, &leaving);
    if (!lock) {
      // A busy lock marks all three groups Busy, not Malformed, so the caller can tell a skipped
      // block from bad data; peerFound stays false.
      out.bands = out.hpLp = out.controls = GroupRead::Busy;
      return;
    }
    if (const QBSlot* own = SlotIndex() >= 0 ? OwnSlotLocked(*r) : nullptr) {
      out.ownSlotRead = true;
      remoteId.store(own->peerId, std::memory_order_relaxed);
      out.bypassed = own->bypass != 0;
      cachedBypass.store(out.bypassed, std::memory_order_relaxed);
      out.bands = ReadBandGroup(*own, out.bandGroup) ? GroupRead::Read : GroupRead::Malformed;
      out.hpLp = ReadHpLpGroup(*own, out.hpLpGroup) ? GroupRead::Read : GroupRead::Malformed;
      out.controls = ReadControlsGroup(*own, out.controlsGroup) ? GroupRead::Read : GroupRead::Malformed;
    }
    // RemoteId() now reflects the peerId just stored from the own slot, so the peer lookup follows
    // the latest pairing.
    if (RemoteId() != 0) {
      // A peer that stopped beating (its process died) keys nothing: every
      // bin recovers with the release time.
      const QBSlot* peer = TargetSlotLocked(*r, SlotTarget::Peer);
      if (peer && HeartbeatIsFresh(now, peer->heartbeat, kStaleAgeSeconds)) {
        out.peerFound = true;
        // Only n floats are copied; entries of peerSpectrum past n keep what the caller had there.
        std::memcpy(peerSpectrum, peer->spectrum, sizeof(float) * static_cast<std::size_t>(n));
      }
    }
  }
  // Skipped when no fresh peer was found, leaving the caller's buffer as it was.
  if (out.peerFound) SanitizeMagnitudes(peerSpectrum, n);
}

bool QuellbridgeSHM::ReadGainReduction(SlotTarget target, LockMode mode, float (&out)[3]) noexcept {
  QBRegistry* r = Current();
  if (!r) return false;
  // Own needs a slot of this handle and Peer a nonzero remoteId; otherwise fail before touching
  // the lock.
  if (target == SlotTarget::Own ? SlotIndex() < 0 : RemoteId() == 0) return false;
  {
    RegistryLock lock(r->mutex, mode, &leaving);
    if (!lock) return false;
    const QBSlot* s = TargetSlotLocked(*r, target);
    if (!s) return false;
    std::memcpy(out, s->gainReduction, sizeof out);
  }
  SanitizeLevels(out, 3);
  return true;
}

// Runs write only while the lock is held and does nothing when there is no registry, no slot or no
// lock, so a caller that must know sets a flag inside write.
template <class Fn>
void QuellbridgeSHM::WithOwnSlot(LockMode mode, Fn&& write) noexcept {
  QBRegistry* r = Current();
  if (!r || SlotIndex() < 0) return;
  RegistryLock lock(r->mutex, mode, &leaving);
  if (!lock) return;
  if (QBSlot* own = OwnSlotLocked(*r)) write(*own);
}

bool QuellbridgeSHM::PublishBlockOutputs(const float (&gainReductionDb)[3], const float* spectrum, int spectrumBins,
                                         const float (&bandLevels)[3]) noexcept {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A null spectrum or a non-positive count yields 0 bins; gain reduction, band levels and
  // heartbeat are still written.
  const std::size_t n = static_cast<std::size_t>(
      !spectrum || spectrumBins <= 0 ? 0 : (spectrumBins > kSpectrumBins ? kSpectrumBins : spectrumBins));
  bool written = false;
  WithOwnSlot(LockMode::SingleTry, [&](QBSlot& own) {
    std::memcpy(own.gainReduction, gainReductionDb, sizeof own.gainReduction);
    if (n > 0) std::memcpy(own.spectrum, spectrum, n * sizeof(float));
    std::memcpy(own.bandLevels, bandLevels, sizeof own.bandLevels);
    // Stamped on each successful publish; ReadBlockInputs on the peer side ignores this slot once
    // the stamp is older than kStaleAgeSeconds.
    own.heartbeat = now;
    written = true;
  });
  return written;
}

void QuellbridgeSHM::WriteFftSize(int32_t fftSize) noexcept {
  WithOwnSlot(LockMode::WithRetry, [&](QBSlot& own) { own.fftSize = fftSize; });
}

void QuellbridgeSHM::PublishEditorSpectrum(const float (&curveDb)[kEditorSpectrumPoints]) noexcept {
  WithOwnSlot(LockMode::WithRetry,
              [&](QBSlot& own) { std::memcpy(own.editorSpectrum, curveDb, sizeof own.editorSpectrum); });
}

}  // namespace qb
