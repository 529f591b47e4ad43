#pragma once
// What an open editor reads of the registry each frame, with the outcome
// told apart: a busy lock (keep showing the last values) from a partner that
// is really gone (show the fallbacks). Every read bounds and sanitises what
// it copies, like the handle's own readers.
//
// Editor thread. Copies under the lock are small (at most one spectrum,
// 4 KB); everything else happens after the lock is released.

#include <cstdint>

#include "registry/QuellbridgeSHM.h"

namespace qb {

enum class SlotRead {
  Read,    // out holds the slot's values
  Busy,    // the lock was not had: out is untouched
  Absent,  // no registry, no such alive slot, or id 0: out is untouched
};

// What an editor mirrors of its partner's slot besides the spectrum.
struct PeerMirror {
  QBBandGroup bands;
  float gainReductionDb[3] = {0.0f, 0.0f, 0.0f};
  QBHpLpGroup hpLp;
};

// The magnitude spectrum of the alive slot carrying id (entries that are not
// finite and >= 0 read as 0), and the own slot's transform length (0 when
// unknown), which says how to read it. Single try.
SlotRead ReadPeerSpectrum(QuellbridgeSHM& registry, uint64_t id, float (&out)[kSpectrumBins],
                          int32_t& ownFftSize) noexcept;

// Bands, gain reduction and high/low-pass of the alive slot carrying id,
// under one lock of the given mode.
SlotRead ReadPeerMirror(QuellbridgeSHM& registry, uint64_t id, LockMode mode, PeerMirror& out) noexcept;

// Every alive slot other than the own, in slot order (with retry; brief once
// the owner is leaving).
SlotRead ListOtherInstances(QuellbridgeSHM& registry, QBInstanceList& out) noexcept;

// The own slot's heartbeat = time(), single try. Returns whether it was written.
bool RefreshOwnHeartbeat(QuellbridgeSHM& registry) noexcept;

}  // namespace qb
