#pragma once
// What an instance keeps in its saved state besides the parameter values:
// its name, its band layout, the name of its peer, and the shadow copy of
// that peer; the part of the state chunk before the parameter block; the
// push of a restored layout into the own slot; and the search for the former
// peer by name after a reload.
//
// Threads: the host's main thread (chunk, push), the editor (names, layout,
// shadow), the heartbeat (push retry, re-pairing, the peer's name), and the
// audio thread (band count and enables, lock-free). Everything else is
// guarded by one mutex, taken before the registry lock and never on the
// audio thread.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "plinth/ByteChunk.h"
#include "registry/GroupMapping.h"
#include "registry/ParameterTable.h"
#include "registry/QuellbridgeSHM.h"
#include "registry/SettledNames.h"
#include "registry/ShadowPeer.h"

namespace qb {

class PersistedState {
 public:
  // The handle of the instance's own registry slot; outlives this object.
  explicit PersistedState(QuellbridgeSHM& registry);
  PersistedState(const PersistedState&) = delete;
  PersistedState& operator=(const PersistedState&) = delete;

  // ---- The state chunk (main thread) -------------------------------------

  /// Appends everything before the parameter block (kStatePersistedBytes).
  void Write(plinth::IByteChunk& chunk) const;
  /// Restores from startPos what is present and sound, and restarts the
  /// search for the peer by name. Returns where the parameter block starts,
  /// or -1 when the chunk ends before it.
  int Read(const plinth::IByteChunk& chunk, int startPos);

  // ---- Names ------------------------------------------------------------

  /// Null is ignored; at most 63 characters; also renames the own slot.
  void SetInstanceName(const char* name);
  void GetInstanceName(char (&out)[kNameSize]) const;
  /// Null empties it; at most 63 characters.
  void SetPeerName(const char* name);
  void GetPeerName(char (&out)[kNameSize]) const;

  // ---- Band layout ------------------------------------------------------

  /// Any thread, lock-free.
  int BandCount() const { return bandCount.load(std::memory_order_relaxed); }
  /// Editor: the count of the layout its band edits made.
  void SetBandCount(int count) { bandCount.store(count, std::memory_order_relaxed); }
  void SetBandFreqs(const float (&freqs)[6]);
  /// Bands 0..2; other indices are ignored.
  void SetBandEnabled(int index, bool on);
  /// Audio thread, lock-free: whether band index ducks.
  bool BandEnabled(int index) const { return liveBandEnabled[index].load(std::memory_order_relaxed); }
  /// Audio thread, lock-free: whether engine band b (0 low, 1 mid, 2 high)
  /// ducks, from the enable of the band that feeds it.
  bool EngineBandEnabled(int b) const { return BandEnabled(BandOfEngineBand(b, BandCount())); }
  /// Audio thread, lock-free: count and enables of a band group it adopted;
  /// the saved layout takes them at the next save.
  void AdoptBandGroup(const QBBandGroup& group);
  BandLayout GetBandLayout() const;
  /// Takes over the layout of a band group an editor left in the own slot.
  void TakeBandLayout(const QBBandGroup& group);

  // ---- The own slot -------------------------------------------------------

  struct Push {
    QBGroupCounters written;  // 0 for a group that could not be written
    bool complete = false;    // name and all three groups are in the slot
  };
  /// Main thread and heartbeat: name, bands (layout with the given band
  /// parameters), high/low-pass and controls into the own slot.
  Push PushToOwnSlot(const ParamValues& params);
  /// The counter of the band group the last push wrote.
  uint64_t LastPushedBandSeq() const { return lastPushedBandSeq.load(std::memory_order_relaxed); }

  // ---- Shadow copy of the peer (see ShadowPeer.h) -----------------------

  void ClearShadowPeer();
  void RecordShadowPeerBands(const QBBand* bands, int count);
  void RecordShadowPeerHpLp(float hp, float lp);
  void RecordShadowPeerControls(float attack, float release, float makeup);
  void ApplyShadowPeerToSHM();
  ShadowPeer GetShadowPeer() const;

  // ---- Re-pairing by name ---------------------------------------------------

  /// Heartbeat and restore: one step of the search for the persisted peer by
  /// its settled name (armed by a restore for a bounded time, see
  /// SettledNames.h), then the replay of an armed shadow into the peer once
  /// that peer carries the persisted name and its name has settled.
  void RepairAndReplayShadow();
  /// Heartbeat, after the own slot was claimed anew (in the same segment or
  /// in one that replaced it): searches again for a while, so the pairing
  /// comes back by name if the partner's slot does not name us any more.
  void ArmSearchAfterRejoin();
  /// Whether the search by name is armed.
  bool Searching() const;
  /// Main thread (save) and heartbeat: while paired, and no search is
  /// running, the persisted peer name follows the partner's current name.
  void FollowPartnerName();

  /// The clock of the search in milliseconds (MonotonicMs unless a test
  /// lets time pass without waiting); null restores MonotonicMs.
  using SearchClock = int64_t (*)() noexcept;
  static void SetSearchClock(SearchClock clock) noexcept;

 private:
  QuellbridgeSHM& registry;

  mutable std::mutex mutex;
  char instanceName[kNameSize] = "Quellbridge";
  // Also written by the audio thread (adoption), hence atomic.
  std::atomic<int32_t> bandCount{1};
  float bandFreqs[6] = {kBandFloorHz, kBandCeilingHz, 0.0f, 0.0f, 0.0f, 0.0f};
  bool bandEnabled[3] = {true, true, true};
  char peerName[kNameSize] = {};
  ShadowPeer shadow;
  // The search for the persisted peer by name that a restore arms.
  NameSearch search;
  // The peer the shadow was last replayed into (0 = none since the restore).
  uint64_t shadowGivenTo = 0;

  // Copies of bandEnabled the audio thread reads.
  std::atomic<bool> liveBandEnabled[3] = {true, true, true};
  // Main thread and heartbeat (pushes); read by the save-time flush.
  std::atomic<uint64_t> lastPushedBandSeq{0};
};

}  // namespace qb
