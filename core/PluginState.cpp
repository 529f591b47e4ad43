// The plug-in's state chunk (persisted part, parameters, editor size), the
// pull of the registry's groups into the parameters before saving, and the
// pushes of the state into the own slot.
#include "core/Quellbridge.h"
#include "registry/StateChunk.h"

namespace qb {

// ---- The chunk ----------------------------------------------------------

bool Quellbridge::SerializeState(plinth::IByteChunk& chunk) const {
  // Saving first takes over what editors left in the own slot. The parameter
  // objects are the host-visible state, so this is done even from a const save.
  const_cast<Quellbridge*>(this)->FlushSHMToParams();

  persisted.Write(chunk);
  if (!SerializeParams(chunk)) return false;
  const int32_t width = GetEditorWidth() > 0 ? GetEditorWidth() : kDefaultEditorWidth;
  const int32_t height = GetEditorHeight() > 0 ? GetEditorHeight() : kDefaultEditorHeight;
  chunk.Put(&width);
  chunk.Put(&height);
  return true;
}

int Quellbridge::UnserializeState(const plinth::IByteChunk& chunk, int startPos) {
  int pos = UnserializeParams(chunk, persisted.Read(chunk, startPos));

  if (registry.IsOpen()) PushStateToOwnSlot();

  if (pos >= 0 && chunk.Has(pos, 8)) {
    int32_t width = 0, height = 0;
    chunk.Get(&width, pos);
    chunk.Get(&height, pos + 4);
    if (width > 0 && height > 0) {
      SetEditorSize(width, height);
      pos += 8;
    }
  }

  // A reloaded pair finds itself again by name without waiting for a beat.
  persisted.RepairAndReplayShadow();
  return pos;
}

// ---- The own slot ---------------------------------------------------------

// Takes over what editors left in the own slot.
// - Band layout (count, edges, enables): whenever the slot holds a band group
//   other than the one this instance pushed from its persisted members. The
//   layout lives only in the slot and the state, so nothing newer can be lost
//   by taking it, even when the audio path has adopted the group already.
// - Parameters: only from groups whose counter differs from the last one
//   applied or written. A group already applied is older than the
//   parameters, which the host may have changed since: taking it again would
//   undo those changes.
// While a restored state still waits to be pushed, the slot holds older
// contents and its layout is not taken.
void Quellbridge::FlushSHMToParams(LockMode mode) {
  if (!registry.IsOpen()) return;
  // A partner renamed since it was picked is found under its new name.
  persisted.FollowPartnerName();
  auto readable = [](GroupRead r, uint64_t seq) {
    return (r == GroupRead::Read || r == GroupRead::Malformed) && seq != 0;
  };

  QBBandGroup bands;
  const GroupRead rb = registry.ReadBands(SlotTarget::Own, mode, bands);
  const bool haveBands = readable(rb, bands.seq) && bands.count > 0;
  if (haveBands && bands.seq != persisted.LastPushedBandSeq() && !statePushPending.load(std::memory_order_relaxed))
    persisted.TakeBandLayout(bands);
  if (haveBands && bands.seq != lastBandSeq.load(std::memory_order_relaxed)) {
    ApplyGroupEdits(BandParamsFromGroup(bands, BandParamUse::Saving));
    lastBandSeq.store(bands.seq, std::memory_order_relaxed);
  }

  QBHpLpGroup hpLp;
  const GroupRead rh = registry.ReadHpLp(SlotTarget::Own, mode, hpLp);
  if (readable(rh, hpLp.seq) && hpLp.seq != lastHpLpSeq.load(std::memory_order_relaxed)) {
    ApplyGroupEdits(HpLpParamsFromGroup(hpLp));
    lastHpLpSeq.store(hpLp.seq, std::memory_order_relaxed);
  }

  QBControlsGroup controls;
  const GroupRead rc = registry.ReadControls(SlotTarget::Own, mode, controls);
  if (readable(rc, controls.seq) && controls.seq != lastControlsSeq.load(std::memory_order_relaxed)) {
    ApplyGroupEdits(ControlParamsFromGroup(controls));
    lastControlsSeq.store(controls.seq, std::memory_order_relaxed);
  }
}

// A group that could not be written keeps the last-seen counter, so the
// slot's older contents are not taken over the restored values; the
// heartbeat tries again.
void Quellbridge::PushStateToOwnSlot() {
  const PersistedState::Push push = persisted.PushToOwnSlot(CurrentParamValues());
  if (push.written.bandSeq) lastBandSeq.store(push.written.bandSeq);
  if (push.written.hpLpSeq) lastHpLpSeq.store(push.written.hpLpSeq);
  if (push.written.controlsSeq) lastControlsSeq.store(push.written.controlsSeq);
  statePushPending.store(!push.complete && registry.IsOpen(), std::memory_order_relaxed);
}

// Heartbeat thread, after every beat: finishes writes the audio path or a
// restore could not make, looks for the former peer, and keeps the peer's
// name as the partner now shows it.
void Quellbridge::OnHeartbeat() {
  if (!registry.IsOpen()) return;
  FlushPendingControls();
  PublishOwedSilence();
  if (statePushPending.load(std::memory_order_relaxed)) PushStateToOwnSlot();
  persisted.RepairAndReplayShadow();
  persisted.FollowPartnerName();
}

// Heartbeat thread: the own slot had been freed and taken by another
// instance, or the segment was replaced; the heartbeat claimed a new slot.
// Write name and groups again, and look for the peer by name for a while.
void Quellbridge::OnSlotRejoined() {
  ownSpectrumStale.store(true, std::memory_order_relaxed);
  PushStateToOwnSlot();
  controlsPending.store(false, std::memory_order_relaxed);
  persisted.ArmSearchAfterRejoin();
}

}  // namespace qb
