// IAudioProcessor: bus arrangements, processing set-up, and the audio path.
#include "plinth/vst3/Vst3Plugin.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace plinth::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Upper bound on the queues of one block a host may claim to pass.
constexpr int32 kMaxParamQueues = 1 << 16;

}  // namespace

tresult PLUGIN_API Vst3Plugin::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                                  int32 numOuts) noexcept {
  // Arrangements change only while inactive; a successful change updates channel connections at
  // once.
  if (mActive) return kResultFalse;
  if (!mBuses.SetArrangements(inputs, numIns, outputs, numOuts)) return kResultFalse;
  UpdateConnections();
  return kResultTrue;
}

tresult PLUGIN_API Vst3Plugin::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) noexcept {
  if (!ValidDirection(dir) || index < 0 || index >= mBuses.NumBuses(dir)) return kInvalidArgument;
  arr = mBuses.Arrangement(dir, index);
  return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::canProcessSampleSize(int32 symbolicSampleSize) noexcept {
  return symbolicSampleSize == kSample32 || symbolicSampleSize == kSample64 ? kResultTrue : kResultFalse;
}

uint32 PLUGIN_API Vst3Plugin::getLatencySamples() noexcept {
  // A negative latency from the plug-in is reported as 0.
  return static_cast<uint32>(std::max(0, mPlugin->GetLatency()));
}

uint32 PLUGIN_API Vst3Plugin::getTailSamples() noexcept { return kNoTail; }

tresult PLUGIN_API Vst3Plugin::setupProcessing(ProcessSetup& setup) noexcept {
  // Rejects NaN, infinite or non-positive rates, empty blocks, and sample sizes other than 32 or
  // 64 bits.
  if (!std::isfinite(setup.sampleRate) || setup.sampleRate <= 0.0 || setup.maxSamplesPerBlock <= 0) return kInvalidArgument;
  if (canProcessSampleSize(setup.symbolicSampleSize) != kResultTrue) return kInvalidArgument;
  try {
    {
      // The whole reconfiguration runs inside this hold on mGate, the gate process must enter
      // before touching buffers or the plug-in.
      AudioGate::Reconfigure hold(mGate);
      mSetup = setup;
      // Blocks are capped at kMaxPieceFrames; process splits longer host blocks into pieces.
      mSetup.maxSamplesPerBlock = std::min(setup.maxSamplesPerBlock, kMaxPieceFrames);
      AllocateBuffers();
      if (mActive) {
        ResetPlugin();
        mReady.store(true, std::memory_order_release);
      } else {
        // Reset with the new rate at the next activation, before any block.
        mReady.store(false, std::memory_order_release);
        mPlugin->SetSampleRateAndBlockSize(mSetup.sampleRate, mSetup.maxSamplesPerBlock);
      }
    }
    DeliverToHost();
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API Vst3Plugin::setProcessing(TBool state) noexcept {
  try {
    // Only a stop is passed on, as OnDeactivate; a start needs nothing here.
    if (!state) mPlugin->OnDeactivate();
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

void Vst3Plugin::ApplyInputParameterChanges(IParameterChanges* changes) {
  if (!changes) return;
  const int32 count = std::min(changes->getParameterCount(), kMaxParamQueues);
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue* queue = changes->getParameterData(i);
    if (!queue) continue;
    const int32 points = queue->getPointCount();
    if (points <= 0) continue;
    int32 offset = 0;
    ParamValue value = 0.0;
    // Only each queue's last point is applied, so in-block automation lands as one value for the
    // whole block; a failed read or non-finite value skips the queue.
    if (queue->getPoint(points - 1, offset, value) != kResultOk || !std::isfinite(value)) continue;
    value = Clamp01(value);
    const ParamID id = queue->getParameterId();
    // Bypass stays out of the plug-in's parameters and turns on at 0.5 or above. Example: 0.49 is
    // off, 0.5 is on.
    if (id == kBypassParamId) {
      mBypass.store(value >= 0.5, std::memory_order_relaxed);
    } else if (const IParam* p = ParamForId(id)) {
      mPlugin->SetParameterFromHost(static_cast<int>(id), p->FromNormalized(value));
    }
  }
}

tresult PLUGIN_API Vst3Plugin::process(ProcessData& data) noexcept {
  try {
    ApplyInputParameterChanges(data.inputParameterChanges);
    if (data.numSamples <= 0) return kResultOk;  // a parameter flush
    if (data.symbolicSampleSize != kSample32 && data.symbolicSampleSize != kSample64) return kInvalidArgument;
    const bool is64 = data.symbolicSampleSize == kSample64;

    const bool bypass = mBypass.load(std::memory_order_relaxed);
    // A plug-in that doesn't handle host bypass itself is skipped and input copied to output.
    if (bypass && !mPlugin->HandlesHostBypass()) {
      CopyThrough(data, is64);
      return kResultOk;
    }
    mPlugin->SetHostBypass(bypass);
    // If the gate can't be entered the block is passed through rather than waited on.
    if (!mGate.TryEnterAudio()) {
      CopyThrough(data, is64);
      return kResultOk;
    }
    // Not yet reset or without buffers: the gate is left first, since every path after
    // TryEnterAudio must leave it.
    if (!mReady.load(std::memory_order_acquire) || !mBuffers.IsAllocated()) {
      mGate.LeaveAudio();
      CopyThrough(data, is64);
      return kResultOk;
    }
    const int total = data.numSamples;
    const int piece = mBuffers.MaxFrames();
    // Example: 1000 samples with 256-frame buffers run as pieces of 256, 256, 256 and 232.
    for (int offset = 0; offset < total; offset += piece) {
      const int frames = std::min(piece, total - offset);
      mBuffers.Gather(data, is64, offset, frames);
      mPlugin->ProcessBlock(mBuffers.Inputs(), mBuffers.Outputs(), frames);
      mBuffers.Scatter(data, is64, offset, frames);
    }
    mGate.LeaveAudio();
    return kResultOk;
  } catch (...) {
    // Nothing in the audio path throws; should the plug-in do so, the block is silent.
    mGate.LeaveAudio();
    SilenceOutputs(data, data.symbolicSampleSize == kSample64);
    return kInternalError;
  }
}

void Vst3Plugin::AllocateBuffers() {
  std::vector<int> ins, outs;
  for (int b = 0; b < mBuses.NumBuses(kInput); ++b) ins.push_back(mBuses.MaxChannels(kInput, b));
  for (int b = 0; b < mBuses.NumBuses(kOutput); ++b) outs.push_back(mBuses.MaxChannels(kOutput, b));
  // The frame count stays within 1 and kMaxPieceFrames even when maxSamplesPerBlock is zero or
  // negative.
  mBuffers.Allocate(ins, outs, std::clamp<int32>(mSetup.maxSamplesPerBlock, 1, kMaxPieceFrames));
  // Runs after allocation so the new buffers receive the buses' in-use channel counts.
  UpdateConnections();
}

void Vst3Plugin::ResetPlugin() {
  // The plug-in is given the piece size process will use, not the host's maximum.
  mPlugin->SetSampleRateAndBlockSize(mSetup.sampleRate, mBuffers.MaxFrames());
  mPlugin->OnReset();
}

}  // namespace plinth::vst3
