// The state: the component state holds everything (the plug-in's chunk and
// the bypass state); the controller state is empty.
#include "plinth/vst3/Vst3Plugin.h"

#include <vector>

#include "plinth/vst3/StateStream.h"

namespace plinth::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

tresult Vst3Plugin::ApplyComponentState(IBStream* state) noexcept {
  if (!state) return kInvalidArgument;
  try {
    std::vector<uint8_t> bytes;
    if (!ReadWholeStream(*state, bytes)) return kResultFalse;
    IByteChunk chunk;
    chunk.Assign(bytes.data(), static_cast<int>(bytes.size()));
    const int pos = mPlugin->UnserializeState(chunk, 0);
    if (pos >= 0) {
      int32 bypass = 0;
      if (chunk.Get(&bypass, pos) >= 0 && (bypass == 0 || bypass == 1))
        mBypass.store(bypass == 1, std::memory_order_relaxed);
    }
    // Even a failed load may have set some parameters: let the host re-read them all.
    RequestRestart(kParamValuesChanged);
    DeliverToHost();
    return pos >= 0 ? kResultOk : kResultFalse;
  } catch (...) {
    return kInternalError;
  }
}

tresult Vst3Plugin::WriteComponentState(IBStream* state) noexcept {
  if (!state) return kInvalidArgument;
  try {
    IByteChunk chunk;
    if (!mPlugin->SerializeState(chunk)) return kResultFalse;
    const int32 bypass = mBypass.load(std::memory_order_relaxed) ? 1 : 0;
    chunk.Put(&bypass);
    const bool ok = WriteWholeStream(*state, chunk.GetData(), static_cast<size_t>(chunk.Size()));
    DeliverToHost();
    return ok ? kResultOk : kResultFalse;
  } catch (...) {
    return kInternalError;
  }
}

tresult Vst3Plugin::ApplyControllerState(IBStream*) noexcept { return kResultOk; }
tresult Vst3Plugin::WriteControllerState(IBStream*) noexcept { return kResultOk; }

tresult PLUGIN_API Vst3Plugin::setComponentState(IBStream*) noexcept {
  // The host hands the controller the state it just gave the component; this
  // object is both, and loading it again would repeat the plug-in's side
  // effects of the load.
  DeliverToHost();
  return kResultOk;
}

}  // namespace plinth::vst3
