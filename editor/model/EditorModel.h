#pragma once
// The editor's model: its own band list and the paired instance's, kept in
// step with the plug-in, the own registry slot and the partner's slot; both
// display spectra; the list of other instances for pairing; re-pairing by
// name, the shadow replay and the sweep of dead slots.
//
// Plain code without a window: the editor's UI thread owns one object while
// the editor is open and calls, in this order,
//   initBands()        once, when the window has been realised;
//   pollAndSyncSHM()   once per frame (about 60 Hz), before it handles
//                      events and draws;
// and from its event handlers, holding Mutex():
//   sortBands(), syncBandsToDSP()                after local band edits;
//   sortRemoteBands(), pushRemoteBandsToSHM()    after edits of the partner's;
//   BeginParamGesture() / EndParamGesture()      around drags of a control.
// Drawing reads State() under Mutex().
//
// Locks: Mutex() (uiMutex) is always taken before the registry lock, never
// while holding it. Every retry of the registry lock made through this
// object ends as soon as the `running` flag it was given reads false, so an
// editor closes promptly even while another process holds the registry.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/DisplayBands.h"
#include "core/EditorPort.h"
#include "editor/model/LocalAnalyser.h"
#include "editor/model/ParamFollow.h"
#include "editor/model/RemoteInstanceInfo.h"
#include "editor/model/SpectralBand.h"
#include "registry/SettledNames.h"

namespace qb {

// What the editor shows. Guarded by the model's Mutex().
struct EditorModelState {
  BandList localBands;            // 1..3 bands once initBands has run
  uint64_t lastBandSeq = 0;       // own slot's bandSeq last written or adopted
  BandList remoteBands;           // 0 = no partner bands known
  uint64_t lastRemoteBandSeq = 0;
  float remoteHpHz = 20.0f;
  float remoteLpHz = 20000.0f;
  uint64_t remoteHpLpSeq = 0;
  float remoteGainReduction[3] = {0.0f, 0.0f, 0.0f};
  RemoteInstanceList instances;   // the other live instances, slot order
  uint64_t remoteId = 0;          // the partner, 0 = none
  float localSpectrum[kDisplayBands];
  float remoteSpectrum[kDisplayBands];
  char instanceName[kNameSize] = {};

  EditorModelState() noexcept;
};

class EditorModel {
 public:
  static constexpr int kPollsPerSweep = 60;

  // running: the UI thread's flag; cleared when the editor closes.
  EditorModel(EditorPort& port, const std::atomic<bool>& running);
  EditorModel(const EditorModel&) = delete;
  EditorModel& operator=(const EditorModel&) = delete;

  /// UI thread, once: builds the own list from the persisted layout and the
  /// parameters, copies the name, starts the search for the remembered peer,
  /// and applies the list.
  void initBands();
  /// UI thread, once per frame. Takes Mutex() itself (not to be held).
  void pollAndSyncSHM();

  // ---- Band edits (UI thread, Mutex() held) ---------------------------------

  /// Orders the own list, closes gaps, outer edges from HP and LP.
  void sortBands();
  /// The same for the partner's list, outer edges from its high/low-pass.
  void sortRemoteBands();
  /// The own list into the parameters, the enabled flags, the persisted
  /// layout and the own slot. Parameters changed elsewhere since the last
  /// poll are taken into the list first, so an edit never undoes them.
  void syncBandsToDSP();
  /// The partner's list into its slot, and into the shadow copy of the peer.
  void pushRemoteBandsToSHM();
  /// Sets list band index's enabled flag (it reaches the engine through syncBandsToDSP).
  void SetBandEnabled(int index, bool on);

  /// Brackets a drag of a parameter's control: tells the host, and keeps
  /// the list from following that parameter meanwhile.
  void BeginParamGesture(int paramIdx);
  void EndParamGesture(int paramIdx);

  std::mutex& Mutex() noexcept { return uiMutex; }
  EditorModelState& State() noexcept { return state; }
  const EditorModelState& State() const noexcept { return state; }
  /// Polls since the last sweep (0..59).
  int SweepCounter() const noexcept { return sweepCounter; }

 private:
  ParamSnapshot ReadParams() const;
  // Mutex() held: takes parameters changed elsewhere since the list last
  // accounted for them into the list (not those being dragged). Returns
  // their bits.
  uint32_t CatchUpWithParams();
  // Mutex() held: sets every band parameter whose value differs from what
  // the list implies.
  void ApplyListToParams();
  void WriteOwnBands();

  // Poll steps.
  void AnalyseLocal();
  void MirrorPeerSpectrum();
  void AdoptOwnBands();
  void FollowParamChanges();
  void MirrorPeer();
  void PublishHpLp();
  void RefreshInstances();
  void ReplayShadow();
  void Sweep();

  EditorPort& port;
  const std::atomic<bool>& running;

  // UI thread; the fields of `state` are also read by drawing under uiMutex.
  std::mutex uiMutex;
  EditorModelState state;

  // UI thread only.
  LocalAnalyser analyser;
  float peerSpectrum[kSpectrumBins] = {};
  NameSearch nameSearch;
  bool instancesFresh = false;     // the last poll read the instance list
  QBInstanceList lastInstances;    // as read by the last successful poll
  int sweepCounter = 0;
  // Parameter values the list accounts for; a difference is a change made elsewhere.
  ParamSnapshot knownParams;
  uint32_t gestureParams = 0;      // bits of parameters being dragged
  // HP and LP last published into the own slot (NaN: not yet).
  double publishedHp;
  double publishedLp;
};

}  // namespace qb
