#pragma once
// The Quellbridge plug-in: one object per insert, wrapped by the VST3 or the
// CLAP module. It owns the ducking engine, its registry handle and heartbeat,
// the persisted state, the analyser feed, and the open editor, which reaches
// it through the EditorPort it implements.
//
// Where things live:
//   core/Quellbridge.cpp         construction, reset, parameter changes, editor, destruction
//   core/BlockProcessing.cpp     the audio callback, adoption of groups edited into the own slot
//   core/PluginState.cpp         the state chunk, the save-time flush, pushes into the own slot
//   registry/PersistedState.cpp  names, band layout, shadow peer, the chunk's persisted part
//   registry/GroupMapping.cpp    registry groups <-> parameters
//   core/AnalyserFeed.cpp        the output ring the editor's analyser reads
//
// Threads: the host's main thread (construction, reset, state, editor,
// destruction), the audio thread (ProcessBlock, host automation), the
// heartbeat thread and the editor's UI thread. Members say who touches them.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/AlignedBypass.h"
#include "core/AnalyserFeed.h"
#include "core/EditorPort.h"
#include "core/EditorSeam.h"
#include "core/Parameters.h"
#include "core/engine/SpectralProcessor.h"
#include "plinth/Plugin.h"
#include "registry/GroupMapping.h"
#include "registry/Heartbeat.h"
#include "registry/PersistedState.h"
#include "registry/QuellbridgeSHM.h"

namespace qb {

class Quellbridge final : public plinth::Plugin, public EditorPort {
 public:
  explicit Quellbridge(const plinth::InstanceInfo& info);
  ~Quellbridge() override;

  /// Main thread, not processing: sizes the engine for the sample rate,
  /// clears it and reports the new latency (twice the transform length).
  void OnReset() override;
  /// Audio thread (CLAP reset): clears the engine, the peer's last spectrum
  /// and the smoothing as OnReset does, so nothing from before comes out.
  void OnClearAudio() override;
  /// Main or audio thread: processing stopped. The own slot shows a silent
  /// spectrum and no gain reduction, so a partner stops ducking against our
  /// last block; a busy lock leaves that to the heartbeat.
  void OnDeactivate() override;
  /// Any thread: stores the new value where the audio path reads it and
  /// publishes attack, release and make-up to the own registry slot.
  void OnParamChange(int paramIdx) override;
  /// Audio thread: exchanges with the registry, runs the engine, publishes.
  void ProcessBlock(double** inputs, double** outputs, int nFrames) override;
  /// Main thread: the 354-byte state chunk (after pulling the registry's
  /// current groups into the parameters).
  bool SerializeState(plinth::IByteChunk& chunk) const override;
  /// Main thread: restores a chunk, pushes it into the own slot; returns the
  /// position after the last field read, or -1 when the parameters were missing.
  int UnserializeState(const plinth::IByteChunk& chunk, int startPos) override;

  // ---- Editor hooks (main thread) ------------------------------------------

  bool HasEditor() const override { return EditorAvailable(); }
  /// The host's bypass passes the input delayed by the latency (ProcessBlock).
  bool HandlesHostBypass() const override { return true; }
  void* OpenWindow(void* parent) override;
  void CloseWindow() override;
  void OnParentWindowResize(int width, int height) override;

  // ---- EditorPort ----------------------------------------------------------

  double ParamValue(int paramIdx) const override;
  void SetParamFromUI(int paramIdx, double plain) override { SetParameterFromUI(paramIdx, plain); }
  void BeginParamGestureFromUI(int paramIdx) override { BeginInformHostOfParamChange(paramIdx); }
  void EndParamGestureFromUI(int paramIdx) override { EndInformHostOfParamChange(paramIdx); }
  void GetMeters(float (&own)[3], float (&peer)[3], float (&gainReductionDb)[3]) const override;
  AnalyserFeed& Analyser() override { return analyser; }
  QuellbridgeSHM& Registry() override { return registry; }
  PersistedState& Persisted() override { return persisted; }
  void GetInstanceName(char (&out)[kNameSize]) const override { persisted.GetInstanceName(out); }
  void SetInstanceName(const char* name) override { persisted.SetInstanceName(name); }
  int EditorWidth() const override { return GetEditorWidth(); }
  int EditorHeight() const override { return GetEditorHeight(); }
  bool RequestEditorResize(int width, int height) override { return EditorResizeFromUI(width, height); }
  void RememberEditorSize(int width, int height) override { SetEditorSize(width, height); }

  // ---- Other views and operations (tests, tools) ---------------------------

  const QuellbridgeSHM& Registry() const { return registry; }
  const PersistedState& Persisted() const { return persisted; }
  /// The value the audio path processes towards (LinkSlot as an integer).
  double ParamTarget(int paramIdx) const;
  int TransformLength() const { return processor.transformLength(); }
  void GetGainReduction(float& low, float& mid, float& high) const;
  /// Main thread: copies the own slot's groups into the parameters and the
  /// persisted band layout.
  /// mode: WithRetry at save time; SingleTry where the host's main thread
  /// must not wait (opening the editor), leaving a busy group to the audio path.
  void FlushSHMToParams(LockMode mode = LockMode::WithRetry);

 private:
  // Block-processing steps (core/BlockProcessing.cpp).
  void AdoptOwnBands(const QBBandGroup& group);
  void AdoptOwnHpLp(const QBHpLpGroup& group);
  void AdoptOwnControls(const QBControlsGroup& group);
  float MakeupGain(double makeupDb);
  void SmoothParameters(int nFrames);
  void RunEngine(double** inputs, double** outputs, int nFrames, bool stereo, const FrameArguments& args,
                 bool bypassed);
  void MeasureBandLevels(const float* spectrum, float scale, float (&levels)[3]) const;

  // Sets the parameters a registry group gives and their processing
  // targets; tells the host about values that changed.
  void ApplyGroupEdits(const ParamEdits& edits);
  // The smoothed copies jump to the targets.
  void ResetSmoothing();
  // Audio-path state that outlives a block, back to its start (the engine
  // itself is cleared by the caller).
  void ClearAudioHistory();
  ParamValues CurrentParamValues() const;

  // Registry pushes (core/PluginState.cpp, core/Quellbridge.cpp).
  void WriteControlsToOwnSlot();
  void FlushPendingControls();
  void PushStateToOwnSlot();
  void OnHeartbeat();
  // Own slot: silent spectrum, zero band levels and gain reduction (single
  // try); the next processed block publishes ours again. Whether written.
  bool PublishSilence();
  // Publishes the silence a stopped instance still owes its slot.
  void PublishOwedSilence();
  void OnSlotRejoined();

  // ---- Members ----------------------------------------------------------

  // Main thread (reset); read by the audio thread.
  double sampleRate = 44100.0;
  SpectralProcessor processor;
  // Audio thread (configured by reset): the dry path a bypass switches to.
  AlignedBypass bypass;

  // Processing targets, one per parameter (LinkSlot as an int). Written by
  // OnParamChange (any thread) and by the audio thread's adoption of registry
  // groups; read by the audio thread.
  std::atomic<double> paramTargets[kNumParams];
  // Audio thread (and reset while not processing): block-rate smoothed copies.
  struct Smoothed {
    double thresh[3];
    double ratio[3];
    double freqLow;
    double freqHigh;
    double hp;
    double lp;
    double makeup;
  } paramSmoothed;

  // Written by the audio thread, read by the editor and the host's threads.
  std::atomic<float> gainReductionDb[3];
  std::atomic<float> meterOwnLevels[3];
  std::atomic<float> meterPeerLevels[3];

  // Fed by the audio thread, read by the editor.
  AnalyserFeed analyser;

  QuellbridgeSHM registry;
  // Names, band layout, shadow peer; pushes into the own slot of registry.
  PersistedState persisted{registry};

  // Audio thread only: the paired instance's last spectrum, and what the
  // audio path keeps from block to block to skip work that would give the
  // same result (band levels, the make-up gain, the smoothing step).
  float peerSpectrum[kSpectrumBins] = {};
  float ownLevels[3] = {0.0f, 0.0f, 0.0f};
  float peerLevels[3] = {0.0f, 0.0f, 0.0f};
  double levelsFreqLow = -1.0;
  double levelsFreqHigh = -1.0;
  // The slot may not hold our latest spectrum (after a bypass, a reset or a
  // re-claimed slot); also set by the heartbeat thread.
  std::atomic<bool> ownSpectrumStale{true};
  double makeupGainDb = 0.0;
  float makeupGainLinear = 1.0f;
  int smoothingFrames = -1;  // block length smoothingStep was computed for
  double smoothingStep = 0.0;

  // Change counters last applied or written, per group. Audio thread
  // (adoption), any thread (WriteControls), main thread (state), heartbeat
  // (rejoin).
  std::atomic<uint64_t> lastBandSeq{0};
  std::atomic<uint64_t> lastHpLpSeq{0};
  std::atomic<uint64_t> lastControlsSeq{0};
  // Set when attack, release or make-up changed but the own slot could not be
  // written at once (lock busy); the next block or heartbeat writes them.
  std::atomic<bool> controlsPending{false};
  // Set when a restored state could not be written into the own slot at
  // once; the heartbeat retries.
  std::atomic<bool> statePushPending{false};
  // Set when processing stopped but the own slot could not be silenced at
  // once; the heartbeat retries, the next processed block drops it.
  std::atomic<bool> silenceOwed{false};

  // Main thread: the open editor, if any. Closed before the heartbeat stops.
  std::unique_ptr<OpenEditor> editor;

  // Last: started at the end of construction, stopped first in destruction.
  Heartbeat heartbeat;
};

}  // namespace qb
