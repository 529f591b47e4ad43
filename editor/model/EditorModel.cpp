/*
 * Runs the editor model's band edits and its per-frame poll. initBands() builds the own list once
 * and hands it to syncBandsToDSP(). That call writes the list to the parameters, the persisted
 * layout and the own slot. pollAndSyncSHM() then runs a fixed chain of steps that exchange
 * spectra, bands, high/low-pass and pairing with the registry. Several steps read the registry
 * first and take uiMutex only to copy the results into `state`. knownParams and gestureParams
 * record which parameter values the list already reflects, and lastBandSeq / lastRemoteBandSeq
 * tell a group this model wrote from a newer one.
 */
#include "editor/model/EditorModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/AnalyserFeed.h"
#include "editor/model/BandLayout.h"
#include "editor/model/SpectrumMath.h"
#include "registry/EditorSlotReads.h"
#include "registry/GroupMapping.h"
#include "registry/PersistedState.h"

namespace qb {

namespace {

// NaN compares unequal to every value, so the first PublishHpLp always writes.
constexpr double kNotYet = std::numeric_limits<double>::quiet_NaN();

// Engine band k takes the settings of list band min(k, count - 1).
int ListBandOfEngineBand(int engineBand, int count) noexcept { return std::min(engineBand, count - 1); }

// The band parameters the list asks for, as the audio path would apply the
// same bands from the own slot.
ParamEdits ListParamEdits(const BandList& list) noexcept {
  QBBandGroup group;
  // A count outside 0..kMaxBands is clamped before it indexes group.bands.
  group.count = std::clamp(list.count, 0, kMaxBands);
  for (int i = 0; i < group.count; ++i) group.bands[i] = ToRegistryBand(list[i]);
  // Nonzero, since this file treats a group with seq 0 as holding no bands (AdoptOwnBands,
  // MirrorPeer).
  group.seq = 1;
  return BandParamsFromGroup(group, BandParamUse::Processing);
}

}  // namespace

// The two display curves have no member initialiser, so they are cleared here, and every band slot
// of both lists is reset.
EditorModelState::EditorModelState() noexcept {
  ClearCurve(localSpectrum);
  ClearCurve(remoteSpectrum);
  for (SpectralBand& b : localBands.bands) b = SpectralBand{};
  for (SpectralBand& b : remoteBands.bands) b = SpectralBand{};
}

EditorModel::EditorModel(EditorPort& p, const std::atomic<bool>& r)
    : port(p), running(r), publishedHp(kNotYet), publishedLp(kNotYet) {}

ParamSnapshot EditorModel::ReadParams() const {
  ParamSnapshot s;
  for (int i = 0; i < kNumParams; ++i) s.v[i] = port.ParamValue(i);
  return s;
}

// ---- Band model -----------------------------------------------------------

void EditorModel::initBands() {
  RetryWhileRunning retries(running);
  std::lock_guard<std::mutex> lock(uiMutex);
  const ParamSnapshot params = ReadParams();
  const BandLayout layout = port.Persisted().GetBandLayout();
  ParamValues values;
  std::copy(std::begin(params.v), std::end(params.v), values.v);
  QBBand bands[kMaxBands];
  const int n = BandsFromParams(layout, values, bands);
  state.localBands.count = n;
  // Slots past n are reset, so a later count increase exposes default bands, not stale ones.
  for (int i = 0; i < kMaxBands; ++i) state.localBands[i] = i < n ? FromRegistryBand(bands[i]) : SpectralBand{};
  // Each band shows the engine band that covers it (one band: the mid band).
  constexpr uint32_t kThresholdsAndRatios = ParamBit(kThreshLow) | ParamBit(kThreshMid) | ParamBit(kThreshHigh) |
                                            ParamBit(kRatioLow) | ParamBit(kRatioMid) | ParamBit(kRatioHigh);
  FollowParameters(state.localBands, params, kThresholdsAndRatios);
  port.GetInstanceName(state.instanceName);
  // Only changes made after this snapshot will count as outside changes in CatchUpWithParams.
  knownParams = params;

  QuellbridgeSHM& registry = port.Registry();
  char peerName[kNameSize];
  port.Persisted().GetPeerName(peerName);
  if (registry.IsOpen()) {
    registry.RefreshRemoteId();
    state.remoteId = registry.RemoteId();
    // The search is armed only when a peer name is remembered but no partner is paired yet;
    // RefreshInstances steps it.
    if (peerName[0] != '\0' && state.remoteId == 0) nameSearch.Arm(MonotonicMs());
  }
  syncBandsToDSP();
}

void EditorModel::sortBands() { SortBands(state.localBands, port.ParamValue(kHP), port.ParamValue(kLP)); }

void EditorModel::sortRemoteBands() { SortBands(state.remoteBands, state.remoteHpHz, state.remoteLpHz); }

void EditorModel::SetBandEnabled(int index, bool on) {
  if (index >= 0 && index < state.localBands.count) state.localBands[index].enabled = on;
}

void EditorModel::syncBandsToDSP() {
  const int n = state.localBands.count;
  // With an empty list nothing is written, and the parameters, layout and slot keep their previous
  // values.
  if (n < 1) return;
  RetryWhileRunning retries(running);
  // Catching up first keeps stale list values from overwriting a parameter changed elsewhere since
  // the last poll.
  CatchUpWithParams();
  ApplyListToParams();
  PersistedState& persisted = port.Persisted();
  // Example: with two list bands, engine band 0 takes list band 0's flag, and every later engine
  // band takes list band 1's.
  for (int k = 0; k < kMaxBands; ++k)
    persisted.SetBandEnabled(k, state.localBands[ListBandOfEngineBand(k, n)].enabled);
  // Zeroed so that the edge pairs past n are stored as 0.
  float freqs[2 * kMaxBands] = {};
  for (int i = 0; i < n; ++i) {
    freqs[2 * i] = state.localBands[i].freqLo;
    freqs[2 * i + 1] = state.localBands[i].freqHi;
  }
  persisted.SetBandFreqs(freqs);
  persisted.SetBandCount(n);
  // Last, so the own slot gets the list after parameters and layout agree with it; the returned
  // seq marks this write as our own.
  WriteOwnBands();
}

uint32_t EditorModel::CatchUpWithParams() {
  const ParamSnapshot now = ReadParams();
  // Only band-list parameters count, and those being dragged are masked out.
  const uint32_t changed = ChangedParams(knownParams, now, kBandListParams & ~gestureParams);
  if (changed == 0) return 0;
  // Only changed bits are updated. A dragged parameter stays different from knownParams, so after
  // EndParamGesture the next catch-up takes its final value.
  for (int p = 0; p < kNumParams; ++p)
    if (changed & ParamBit(p)) knownParams.v[p] = now[p];
  FollowParameters(state.localBands, now, changed);
  return changed;
}

void EditorModel::ApplyListToParams() {
  for (const ParamEdits::Edit& e : ListParamEdits(state.localBands)) {
    // Only values that differ are sent to the host.
    if (port.ParamValue(e.param) != e.value) port.SetParamFromUI(e.param, e.value);
    // As the parameter holds it (it may round): the list accounts for it.
    knownParams.v[e.param] = port.ParamValue(e.param);
  }
}

void EditorModel::WriteOwnBands() {
  QuellbridgeSHM& registry = port.Registry();
  if (!registry.IsOpen()) return;
  QBBand bands[kMaxBands];
  const int n = ToRegistryBands(state.localBands, bands);
  // 0 when there is no own slot or the lock was not had.
  state.lastBandSeq = registry.WriteBands(SlotTarget::Own, n, bands);
}

void EditorModel::pushRemoteBandsToSHM() {
  QuellbridgeSHM& registry = port.Registry();
  if (!registry.IsOpen()) return;
  RetryWhileRunning retries(running);
  QBBand bands[kMaxBands];
  const int n = ToRegistryBands(state.remoteBands, bands);
  // The peer slot is written only while the model's partner is still the registry's remote id;
  // otherwise the seq is 0.
  state.lastRemoteBandSeq =
      state.remoteId != 0 && registry.RemoteId() == state.remoteId ? registry.WriteBands(SlotTarget::Peer, n, bands) : 0;
  // The shadow copy is recorded even when the slot write was skipped, so ReplayShadow can write it
  // later.
  port.Persisted().RecordShadowPeerBands(bands, n);
}

void EditorModel::BeginParamGesture(int paramIdx) {
  if (paramIdx < 0 || paramIdx >= kNumParams) return;
  // The set bit excludes this parameter from CatchUpWithParams until EndParamGesture clears it.
  gestureParams |= ParamBit(paramIdx);
  port.BeginParamGestureFromUI(paramIdx);
}

void EditorModel::EndParamGesture(int paramIdx) {
  if (paramIdx < 0 || paramIdx >= kNumParams) return;
  gestureParams &= ~ParamBit(paramIdx);
  port.EndParamGestureFromUI(paramIdx);
}

// ---- The poll -------------------------------------------------------------

void EditorModel::pollAndSyncSHM() {
  RetryWhileRunning retries(running);
  // Runs before the open check, so the own curve keeps updating without a registry.
  AnalyseLocal();
  QuellbridgeSHM& registry = port.Registry();
  if (!registry.IsOpen()) return;
  RefreshOwnHeartbeat(registry);
  {
    float curve[kDisplayBands];
    {
      std::lock_guard<std::mutex> lock(uiMutex);
      // Copied out so uiMutex is not held during the registry write below.
      std::memcpy(curve, state.localSpectrum, sizeof curve);
    }
    registry.PublishEditorSpectrum(curve);
  }
  MirrorPeerSpectrum();
  registry.RefreshRemoteId();
  AdoptOwnBands();
  FollowParamChanges();
  MirrorPeer();
  PublishHpLp();
  RefreshInstances();
  ReplayShadow();
  Sweep();
}

void EditorModel::AnalyseLocal() {
  float curve[kDisplayBands];
  analyser.Tick(port.Analyser(), curve);
  std::lock_guard<std::mutex> lock(uiMutex);
  std::memcpy(state.localSpectrum, curve, sizeof curve);
}

void EditorModel::MirrorPeerSpectrum() {
  QuellbridgeSHM& registry = port.Registry();
  const uint64_t peer = registry.RemoteId();
  int32_t fftSize = 0;
  // With no partner, the read counts as Absent and the curve is cleared below.
  const SlotRead read = peer != 0 ? ReadPeerSpectrum(registry, peer, peerSpectrum, fftSize) : SlotRead::Absent;
  if (read == SlotRead::Busy) return;  // keep the curve as it is
  float curve[kDisplayBands];
  {
    std::lock_guard<std::mutex> lock(uiMutex);
    // Starts from the curve currently shown, which UpdateRemoteCurve updates in place.
    std::memcpy(curve, state.remoteSpectrum, sizeof curve);
  }
  if (read == SlotRead::Read)
    UpdateRemoteCurve(peerSpectrum, port.Analyser().SampleRate(), fftSize, fftSize / 2, curve);
  else
    ClearCurve(curve);
  std::lock_guard<std::mutex> lock(uiMutex);
  std::memcpy(state.remoteSpectrum, curve, sizeof curve);
}

void EditorModel::AdoptOwnBands() {
  QuellbridgeSHM& registry = port.Registry();
  QBBandGroup group;
  const GroupRead read = registry.ReadBands(SlotTarget::Own, LockMode::WithRetry, group);
  // A malformed group is still adopted; its non-finite fields are skipped below.
  if (read != GroupRead::Read && read != GroupRead::Malformed) return;
  std::lock_guard<std::mutex> lock(uiMutex);
  // Seq 0 means no group, and a seq equal to lastBandSeq is this model's own last write or one
  // already adopted.
  if (group.seq == 0 || group.seq == state.lastBandSeq) return;
  state.lastBandSeq = group.seq;
  // An emptied group (a partner clearing its list of our bands) leaves the
  // list as it is; the write-back below restores the slot.
  if (group.count > 0) {
    state.localBands.count = group.count;
    for (int i = 0; i < group.count; ++i) {
      SpectralBand& b = state.localBands[i];
      const QBBand& stored = group.bands[i];
      // Fields that were not finite in the slot keep the list's values.
      if (group.Finite(i, 0)) b.freqLo = stored.freqLo;
      if (group.Finite(i, 1)) b.freqHi = stored.freqHi;
      if (group.Finite(i, 2)) b.thresholdDb = stored.thresholdDb;
      if (group.Finite(i, 3)) b.ratio = stored.ratio;
      b.enabled = stored.enabled != 0;
    }
  }
  // Runs even for an emptied group, writing the list back into the slot under a new seq.
  syncBandsToDSP();
}

void EditorModel::FollowParamChanges() {
  std::lock_guard<std::mutex> lock(uiMutex);
  // The own slot shows the partner's editor this instance's bands: republish.
  if (CatchUpWithParams() != 0) syncBandsToDSP();
}

void EditorModel::MirrorPeer() {
  QuellbridgeSHM& registry = port.Registry();
  const uint64_t peer = registry.RemoteId();
  PeerMirror mirror;
  const SlotRead read = peer != 0 ? ReadPeerMirror(registry, peer, LockMode::WithRetry, mirror) : SlotRead::Absent;
  if (read == SlotRead::Busy) return;  // keep showing the last values
  std::lock_guard<std::mutex> lock(uiMutex);
  // Without a partner, the partner's bands, gain reduction and high/low-pass fall back to their
  // defaults.
  if (read == SlotRead::Absent) {
    state.remoteBands.count = 0;
    state.lastRemoteBandSeq = 0;
    std::fill(std::begin(state.remoteGainReduction), std::end(state.remoteGainReduction), 0.0f);
    state.remoteHpHz = kDefaultHpHz;
    state.remoteLpHz = kDefaultLpHz;
    state.remoteHpLpSeq = 0;
    return;
  }
  // A group with seq 0 holds no bands, whatever its count field says.
  state.remoteBands.count = mirror.bands.seq != 0 ? mirror.bands.count : 0;
  for (int i = 0; i < state.remoteBands.count; ++i) state.remoteBands[i] = FromRegistryBand(mirror.bands.bands[i]);
  state.lastRemoteBandSeq = mirror.bands.seq;
  std::copy(std::begin(mirror.gainReductionDb), std::end(mirror.gainReductionDb), state.remoteGainReduction);
  state.remoteHpHz = mirror.hpLp.hpHz;
  state.remoteLpHz = mirror.hpLp.lpHz;
  state.remoteHpLpSeq = mirror.hpLp.seq;
}

void EditorModel::PublishHpLp() {
  const double hp = port.ParamValue(kHP);
  const double lp = port.ParamValue(kLP);
  // Only a change: a partner's edit just written into the own slot must not
  // be overwritten before the audio path adopts it.
  if (hp == publishedHp && lp == publishedLp) return;
  // The published values are recorded only after a successful write, so a failed one is retried on
  // the next poll.
  if (port.Registry().WriteHpLp(SlotTarget::Own, static_cast<float>(hp), static_cast<float>(lp)) != 0) {
    publishedHp = hp;
    publishedLp = lp;
  }
}

void EditorModel::RefreshInstances() {
  QuellbridgeSHM& registry = port.Registry();
  QBInstanceList list;
  const SlotRead read = ListOtherInstances(registry, list);
  // A Busy read keeps lastInstances and state.instances as they were.
  instancesFresh = read != SlotRead::Busy;
  if (instancesFresh) lastInstances = list;
  char peerName[kNameSize];
  port.Persisted().GetPeerName(peerName);
  std::lock_guard<std::mutex> lock(uiMutex);
  if (instancesFresh) state.instances = ToRemoteInstances(list);
  // The search for the remembered peer acts on a fresh list only.
  const uint64_t paired = instancesFresh ? nameSearch.Step(registry, peerName, list, MonotonicMs()) : 0;
  // A match from the name search takes precedence over the registry's current remote id.
  state.remoteId = paired != 0 ? paired : registry.RemoteId();
}

void EditorModel::ReplayShadow() {
  PersistedState& persisted = port.Persisted();
  uint64_t peer;
  {
    std::lock_guard<std::mutex> lock(uiMutex);
    peer = state.remoteId;
  }
  // Nothing is replayed without a partner or an armed shadow copy.
  if (peer == 0 || !persisted.GetShadowPeer().Armed()) return;
  // Only into the remembered peer, once its name has settled (its own
  // restore would otherwise overwrite what the replay writes).
  char wanted[kNameSize], name[kNameSize];
  persisted.GetPeerName(wanted);
  const NameWatch& watch = nameSearch.Watch();
  if (!watch.NameOf(peer, name) || std::strncmp(name, wanted, kNameSize) != 0) return;
  if (!watch.Settled(peer, MonotonicMs())) return;
  persisted.ApplyShadowPeerToSHM();
}

void EditorModel::Sweep() {
  // At about 60 polls per second, stale slots are reaped roughly once a second.
  if (++sweepCounter < kPollsPerSweep) return;
  sweepCounter = 0;
  port.Registry().ReapStaleSlots();
}

}  // namespace qb
