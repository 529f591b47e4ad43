/*
 * Exposes a plinth::Plugin as a clap_plugin. The constructor fills the clap_plugin_t with static
 * callbacks that find the wrapper again through plugin_data and contain exceptions. Activate sizes
 * the ProcessBuffers and runs OnReset. Process applies incoming parameter events, splits the host
 * block into chunks no longer than the buffer size for ProcessBlock, then emits the parameter
 * changes queued in mOutgoing. As the plug-in's HostSink, it queues parameter changes and asks the
 * host to flush only when no process or flush call will report them; a changed latency is
 * announced at activation or through a restart request. The atomic flags mActive, mProcessing and
 * mInActivate coordinate the main and audio threads.
 */
#include "plinth/clap/ClapPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "plinth/clap/Extensions.h"

namespace plinth::clap {

// The clap_plugin callbacks: find the wrapper, contain every exception.
struct PluginCallbacks {
  static ClapPlugin* W(const clap_plugin_t* p) { return ClapPlugin::FromClap(p); }

  static bool Init(const clap_plugin_t* p) noexcept {
    try {
      ClapPlugin* w = W(p);
      return w && w->Init();
    } catch (...) {
      return false;
    }
  }
  // Deleting the wrapper runs its destructor, which detaches the host and closes any open editor;
  // the owned Plugin is then destroyed through the unique_ptr.
  static void Destroy(const clap_plugin_t* p) noexcept {
    try {
      delete W(p);
    } catch (...) {
    }
  }
  static bool Activate(const clap_plugin_t* p, double sampleRate, uint32_t minFrames, uint32_t maxFrames) noexcept {
    try {
      ClapPlugin* w = W(p);
      return w && w->Activate(sampleRate, minFrames, maxFrames);
    } catch (...) {
      return false;
    }
  }
  static void Deactivate(const clap_plugin_t* p) noexcept {
    try {
      if (ClapPlugin* w = W(p)) w->Deactivate();
    } catch (...) {
    }
  }
  // Fails unless the instance is active.
  static bool StartProcessing(const clap_plugin_t* p) noexcept {
    ClapPlugin* w = W(p);
    return w && w->StartProcessing();
  }
  static void StopProcessing(const clap_plugin_t* p) noexcept {
    try {
      if (ClapPlugin* w = W(p)) w->StopProcessing();
    } catch (...) {
    }
  }
  // A transport jump: nothing heard before it may come out after it.
  static void Reset(const clap_plugin_t* p) noexcept {
    try {
      if (ClapPlugin* w = W(p)) w->Reset();
    } catch (...) {
    }
  }
  static clap_process_status Process(const clap_plugin_t* p, const clap_process_t* process) noexcept {
    ClapPlugin* w = W(p);
    if (!w || !process) return CLAP_PROCESS_ERROR;
    try {
      return w->Process(*process);
    } catch (...) {
      // On an exception, the outputs are silenced so the host does not play whatever the buffers
      // held.
      w->mBuffers.SilenceHostOutputs(*process);
      return CLAP_PROCESS_ERROR;
    }
  }
  static const void* GetExtension(const clap_plugin_t* p, const char* id) noexcept {
    try {
      ClapPlugin* w = W(p);
      return w && id ? w->GetExtension(id) : nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  static void OnMainThread(const clap_plugin_t*) noexcept {}
};

struct LatencyCallbacks {
  static uint32_t Get(const clap_plugin_t* p) noexcept {
    ClapPlugin* w = ClapPlugin::FromClap(p);
    if (!w) return 0;
    const int latency = w->mPlugin->GetLatency();
    // A negative latency is reported as 0.
    return latency > 0 ? static_cast<uint32_t>(latency) : 0u;
  }
};

const clap_plugin_latency_t kLatencyExtension = {LatencyCallbacks::Get};

// mPorts, mLatencyKnownToHost and mOutgoing all read mPlugin, which works only because mPlugin is
// declared and therefore initialized before them. The first Activate announces latency only if
// OnReset changed it from this value.
ClapPlugin::ClapPlugin(const clap_plugin_descriptor_t* desc, const clap_host_t* host, std::unique_ptr<Plugin> plugin)
    : mHost(host),
      mPlugin(std::move(plugin)),
      mPorts(PortLayoutFromConfig(mPlugin->GetConfig())),
      mLatencyKnownToHost(mPlugin->GetLatency()),
      mOutgoing(mPlugin->NParams()) {
  mClap.desc = desc;
  // FromClap reads this back-pointer to get from the host's clap_plugin_t to the wrapper.
  mClap.plugin_data = this;
  mClap.init = PluginCallbacks::Init;
  mClap.destroy = PluginCallbacks::Destroy;
  mClap.activate = PluginCallbacks::Activate;
  mClap.deactivate = PluginCallbacks::Deactivate;
  mClap.start_processing = PluginCallbacks::StartProcessing;
  mClap.stop_processing = PluginCallbacks::StopProcessing;
  mClap.reset = PluginCallbacks::Reset;
  mClap.process = PluginCallbacks::Process;
  mClap.get_extension = PluginCallbacks::GetExtension;
  mClap.on_main_thread = PluginCallbacks::OnMainThread;
  // Buffers exist before the first activation, so a host that processes too
  // early gets silence instead of a crash.
  mBuffers.Configure(mPorts, 1);
  // Attached last, so HostSink calls from the plug-in see a fully built wrapper.
  mPlugin->AttachHost(this);
}

ClapPlugin::~ClapPlugin() {
  // Detached first, so the plug-in cannot call back into a wrapper that is being torn down.
  mPlugin->AttachHost(nullptr);
  if (mWindowOpen) mPlugin->CloseWindow();
  mWindowOpen = false;
}

ClapPlugin* ClapPlugin::FromClap(const clap_plugin_t* plugin) {
  // Comparing the init pointer identifies clap_plugins made by this wrapper, so plugin_data is
  // cast only for them.
  if (!plugin || plugin->init != PluginCallbacks::Init) return nullptr;
  return static_cast<ClapPlugin*>(plugin->plugin_data);
}

bool ClapPlugin::Init() {
  // Extensions the host lacks stay null, and every later use checks for that.
  if (mHost && mHost->get_extension) {
    mHostParams.store(static_cast<const clap_host_params_t*>(mHost->get_extension(mHost, CLAP_EXT_PARAMS)));
    mHostLatency.store(static_cast<const clap_host_latency_t*>(mHost->get_extension(mHost, CLAP_EXT_LATENCY)));
    mHostGui.store(static_cast<const clap_host_gui_t*>(mHost->get_extension(mHost, CLAP_EXT_GUI)));
  }
  return true;
}

bool ClapPlugin::Activate(double sampleRate, uint32_t /*minFrames*/, uint32_t maxFrames) {
  // A second activate without a deactivate is refused.
  if (mActive.load()) return false;
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0) return false;
  // A maxFrames of 0 or above 8192 gives 8192 and 512 gives 512; longer host blocks are split in
  // Process.
  const int chunk = maxFrames == 0 || maxFrames > static_cast<uint32_t>(kMaxChunkFrames)
                        ? kMaxChunkFrames
                        : static_cast<int>(maxFrames);
  mBuffers.Configure(mPorts, chunk);
  mPlugin->SetSampleRateAndBlockSize(sampleRate, chunk);

  // While this flag is set, LatencyChanged called from OnReset does not request a restart. The
  // flag is cleared on an exception before it is rethrown, and the C callback then returns false.
  mInActivate.store(true);
  try {
    mPlugin->OnReset();
  } catch (...) {
    mInActivate.store(false);
    throw;
  }
  mInActivate.store(false);

  // The only place CLAP lets a plug-in announce a new latency.
  const int latency = mPlugin->GetLatency();
  if (latency != mLatencyKnownToHost) {
    mLatencyKnownToHost = latency;
    const clap_host_latency_t* hostLatency = mHostLatency.load();
    if (hostLatency && hostLatency->changed) hostLatency->changed(mHost);
  }
  // The release store publishes the newly configured buffers before the audio thread can see the
  // instance as active.
  mActive.store(true, std::memory_order_release);
  return true;
}

void ClapPlugin::Deactivate() {
  if (!mActive.load()) return;
  // Processing is cleared first, so the RequestFlushIfIdle below no longer defers to a process
  // call that will not come.
  mProcessing.store(false);
  mActive.store(false, std::memory_order_release);
  mPlugin->OnDeactivate();
  // Changes made while the audio thread stopped draining them go out by flush.
  if (mOutgoing.AnyPending()) RequestFlushIfIdle();
}

void ClapPlugin::Reset() {
  if (mActive.load(std::memory_order_acquire)) mPlugin->OnClearAudio();
}

bool ClapPlugin::StartProcessing() {
  if (!mActive.load(std::memory_order_acquire)) return false;
  mProcessing.store(true);
  return true;
}

void ClapPlugin::StopProcessing() {
  mProcessing.store(false);
  // Stopping also runs OnDeactivate, so the hook fires here and again at deactivate.
  mPlugin->OnDeactivate();
}

clap_process_status ClapPlugin::Process(const clap_process_t& p) {
  // When inactive, the host gets silence and an error instead of a ProcessBlock call on
  // unconfigured buffers.
  if (!mActive.load(std::memory_order_acquire)) {
    mBuffers.SilenceHostOutputs(p);
    return CLAP_PROCESS_ERROR;
  }
  // Marks this thread for the rest of the call, so HostSink calls made from ProcessBlock or
  // OnParamChange are left for EmitOutputEvents instead of triggering request_flush.
  CallbackScope scope(*this);
  ApplyInputEvents(p.in_events);

  mBuffers.Bind(p);
  mPlugin->SetChannelConnections(mBuffers.ConnectedInputs(), mBuffers.ConnectedOutputs());
  const uint32_t total = p.frames_count;
  const uint32_t chunk = static_cast<uint32_t>(mBuffers.MaxFrames());
  // With 20000 frames and a chunk of 8192, ProcessBlock sees 8192, 8192 and then 3616 frames.
  for (uint32_t offset = 0; offset < total;) {
    const int n = static_cast<int>(std::min(chunk, total - offset));
    mBuffers.PrepareChunk(offset, n);
    mPlugin->ProcessBlock(mBuffers.Inputs(), mBuffers.Outputs(), n);
    mBuffers.FinishChunk(offset, n);
    offset += static_cast<uint32_t>(n);
  }
  mBuffers.SilenceUndeclaredOutputs(p);

  // Runs after the audio, so changes the plug-in made during ProcessBlock go out in this same
  // call.
  EmitOutputEvents(p.out_events);
  return CLAP_PROCESS_CONTINUE;
}

const void* ClapPlugin::GetExtension(const char* id) const {
  if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParamsExtension;
  if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &kAudioPortsExtension;
  if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kLatencyExtension;
  if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kStateExtension;
  if (std::strcmp(id, CLAP_EXT_GUI) == 0 && mPlugin->HasEditor()) return &kGuiExtension;
  return nullptr;
}

// ---- HostSink ---------------------------------------------------------------

void ClapPlugin::ParamChangedByPlugin(int paramIdx) {
  // Queued first, so the change is pending by the time the host answers the flush request.
  mOutgoing.MarkValueChanged(paramIdx);
  RequestFlushIfIdle();
}

void ClapPlugin::BeginParamGesture(int paramIdx) {
  mOutgoing.MarkGestureBegin(paramIdx);
  RequestFlushIfIdle();
}

void ClapPlugin::EndParamGesture(int paramIdx) {
  mOutgoing.MarkGestureEnd(paramIdx);
  RequestFlushIfIdle();
}

void ClapPlugin::RequestFlushIfIdle() {
  // While processing, the next process call reports the changes; inside
  // process or flush they go out when that call returns.
  if (mProcessing.load(std::memory_order_acquire)) return;
  if (mCallbackThread.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
  const clap_host_params_t* params = mHostParams.load(std::memory_order_acquire);
  if (params && params->request_flush) params->request_flush(mHost);
}

void ClapPlugin::LatencyChanged(int /*samples*/) {
  // Inside activate the change is announced once OnReset returns. While
  // active the host must restart us; while inactive the next activation
  // announces it.
  if (mInActivate.load()) return;
  // A change made while inactive needs no action here, because the next Activate compares against
  // mLatencyKnownToHost.
  if (mActive.load() && mHost && mHost->request_restart) mHost->request_restart(mHost);
}

bool ClapPlugin::RequestEditorResize(int width, int height) {
  // Non-positive sizes are refused. The host must also provide gui request_resize; otherwise the
  // result is false.
  if (width <= 0 || height <= 0) return false;
  const clap_host_gui_t* gui = mHostGui.load(std::memory_order_acquire);
  if (!gui || !gui->request_resize) return false;
  return gui->request_resize(mHost, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

}  // namespace plinth::clap
