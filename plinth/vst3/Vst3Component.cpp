// IComponent: the audio buses, their activation, and the plug-in's activation.
#include "plinth/vst3/Vst3Plugin.h"

#include <cstring>

namespace plinth::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

tresult PLUGIN_API Vst3Plugin::getControllerClassId(TUID classId) noexcept {
  // No separate controller class is named: the id is zeroed and kResultFalse returned.
  if (classId) std::memset(classId, 0, sizeof(TUID));
  return kResultFalse;
}

tresult PLUGIN_API Vst3Plugin::setIoMode(IoMode) noexcept { return kResultOk; }

int32 PLUGIN_API Vst3Plugin::getBusCount(MediaType type, BusDirection dir) noexcept {
  // Only audio buses exist; other media types count as zero.
  if (type != kAudio || !ValidDirection(dir)) return 0;
  return mBuses.NumBuses(dir);
}

tresult PLUGIN_API Vst3Plugin::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) noexcept {
  if (type != kAudio || !ValidDirection(dir)) return kInvalidArgument;
  return mBuses.GetInfo(dir, index, bus) ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API Vst3Plugin::getRoutingInfo(RoutingInfo&, RoutingInfo&) noexcept { return kNotImplemented; }

tresult PLUGIN_API Vst3Plugin::activateBus(MediaType type, BusDirection dir, int32 index, TBool state) noexcept {
  if (type != kAudio || !ValidDirection(dir)) return kInvalidArgument;
  // An activation change reaches the plug-in's channel connections and the input buffers' in-use
  // counts at once.
  if (!mBuses.Activate(dir, index, state != 0)) return kInvalidArgument;
  UpdateConnections();
  DeliverToHost();
  return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::setActive(TBool state) noexcept {
  try {
    if (state) {
      {
        // Buffers are made here if setupProcessing never allocated them, and the plug-in is reset
        // before mReady lets process run it.
        AudioGate::Reconfigure hold(mGate);
        if (!mBuffers.IsAllocated()) AllocateBuffers();
        ResetPlugin();
        mReady.store(true, std::memory_order_release);
      }
      mActive = true;
    } else {
      // Cleared before OnDeactivate, so bus arrangements may change again afterwards.
      mActive = false;
      mPlugin->OnDeactivate();
    }
    DeliverToHost();
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

void Vst3Plugin::UpdateConnections() {
  mPlugin->SetChannelConnections(mBuses.ConnectedInputChannels(), mBuses.ConnectedOutputChannels());
  for (int b = 0; b < mBuses.NumBuses(kInput); ++b)
    mBuffers.SetInputInUse(b, mBuses.IsActive(kInput, b) ? mBuses.Channels(kInput, b) : 0);
}

}  // namespace plinth::vst3
