/*
 * Implements the default behaviour of the format-neutral plug-in base. Construction seeds the
 * latency and connected channel counts from the config. Parameters are stored and restored as a
 * flat run of doubles. Parameter, latency and editor-size changes reach whichever HostSink is
 * attached through an acquire load, and go nowhere while it is null. Setters clamp or ignore
 * non-finite, non-positive or negative input rather than failing.
 */
#include "plinth/Plugin.h"

#include <cmath>
#include <cstring>

#include "plinth/ChannelIO.h"

namespace plinth {

Plugin::Plugin(const InstanceInfo& info, const Config& config)
    : mInfo(info), mConfig(config), mParams(config.nParams > 0 ? static_cast<size_t>(config.nParams) : 0) {
  mLatency.store(config.latency, std::memory_order_relaxed);
  std::vector<BusLayout> layouts = ParseChannelIO(config.channelIOStr);
  if (!layouts.empty()) {
    // The first bus entries of the first parsed layout serve only as initial counts; the CLAP
    // wrapper overwrites them through SetChannelConnections before every ProcessBlock.
    mInChansConnected.store(layouts.front().inputBuses.front(), std::memory_order_relaxed);
    mOutChansConnected.store(layouts.front().outputBuses.front(), std::memory_order_relaxed);
  }
}

Plugin::~Plugin() = default;

void Plugin::ProcessBlock(double** inputs, double** outputs, int nFrames) {
  // Copies only as many channels as both sides have: with 2 inputs and 1 output, only channel 0 is
  // copied and input channel 1 is dropped. Channels whose input and output share one buffer are
  // skipped.
  int n = NOutChansConnected() < NInChansConnected() ? NOutChansConnected() : NInChansConnected();
  for (int c = 0; c < n; ++c)
    if (inputs[c] != outputs[c]) std::memcpy(outputs[c], inputs[c], sizeof(double) * static_cast<size_t>(nFrames));
}

// Writes no count or header, so a reader must already know NParams to know where the block ends;
// the result is always true.
bool Plugin::SerializeParams(IByteChunk& chunk) const {
  for (const IParam& p : mParams) {
    double v = p.Value();
    chunk.Put(&v);
  }
  return true;
}

int Plugin::UnserializeParams(const IByteChunk& chunk, int startPos) {
  int pos = startPos;
  // A negative position from Get ends the loop and is returned unchanged, so a startPos of -1
  // reads nothing. A non-finite value is skipped, and that parameter keeps its current value.
  for (int i = 0; i < NParams() && pos >= 0; ++i) {
    double v = 0.0;
    pos = chunk.Get(&v, pos);
    if (pos >= 0 && std::isfinite(v)) mParams[i].Set(v);
  }
  // Runs even after a failed read, so every parameter is reported as changed, including those left
  // untouched.
  OnParamReset();
  return pos;
}

void Plugin::OnParamReset() {
  for (int i = 0; i < NParams(); ++i) OnParamChange(i);
}

void Plugin::SetParameterFromUI(int idx, double plain) {
  // The host hears only about edits that were actually applied.
  if (ApplyParameter(idx, plain)) InformHostOfParamChange(idx);
}

void Plugin::InformHostOfParamChange(int idx) {
  // The acquire load pairs with the release store in AttachHost. Nothing is sent for an unknown
  // index or while no host is attached.
  if (HostSink* h = mHost.load(std::memory_order_acquire); h && GetParam(idx)) h->ParamChangedByPlugin(idx);
}

void Plugin::BeginInformHostOfParamChange(int idx) {
  if (HostSink* h = mHost.load(std::memory_order_acquire); h && GetParam(idx)) h->BeginParamGesture(idx);
}

void Plugin::EndInformHostOfParamChange(int idx) {
  if (HostSink* h = mHost.load(std::memory_order_acquire); h && GetParam(idx)) h->EndParamGesture(idx);
}

bool Plugin::EditorResizeFromUI(int width, int height) {
  // The size is stored even if the host then refuses or none is attached; in those cases the
  // result is false.
  if (width <= 0 || height <= 0) return false;
  SetEditorSize(width, height);
  HostSink* h = mHost.load(std::memory_order_acquire);
  return h ? h->RequestEditorResize(width, height) : false;
}

void Plugin::SetEditorSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  mEditorWidth.store(width, std::memory_order_relaxed);
  mEditorHeight.store(height, std::memory_order_relaxed);
}

void Plugin::SetLatency(int samples) {
  if (samples < 0) samples = 0;
  // Negative latencies clamp to 0, so SetLatency(-5) when the latency is already 0 changes nothing
  // and tells no one.
  int old = mLatency.exchange(samples, std::memory_order_relaxed);
  if (old == samples) return;
  if (HostSink* h = mHost.load(std::memory_order_acquire)) h->LatencyChanged(samples);
}

void Plugin::SetSampleRateAndBlockSize(double sampleRate, int maxBlockSize) {
  // Invalid values keep the previous setting, so the defaults of 44100 and 1024 stand until valid
  // numbers arrive.
  if (std::isfinite(sampleRate) && sampleRate > 0.0) mSampleRate.store(sampleRate, std::memory_order_relaxed);
  if (maxBlockSize > 0) mBlockSize.store(maxBlockSize, std::memory_order_relaxed);
}

void Plugin::SetChannelConnections(int nInputs, int nOutputs) {
  mInChansConnected.store(nInputs < 0 ? 0 : nInputs, std::memory_order_relaxed);
  mOutChansConnected.store(nOutputs < 0 ? 0 : nOutputs, std::memory_order_relaxed);
}

// The boolean result is dropped: a change that came from the host is not echoed back to it.
void Plugin::SetParameterFromHost(int idx, double plain) { ApplyParameter(idx, plain); }

bool Plugin::ApplyParameter(int idx, double plain) {
  IParam* p = GetParam(idx);
  if (!p || !std::isfinite(plain)) return false;
  p->Set(plain);
  OnParamChange(idx);
  return true;
}

}  // namespace plinth
