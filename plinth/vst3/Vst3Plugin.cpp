// The object's lifecycle (IPluginBase) and everything it hands to the host on
// the main thread: plug-in edits, restarts and resize requests.
#include "plinth/vst3/Vst3Plugin.h"

#include "plinth/vst3/EditorView.h"

namespace plinth::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {
// How often a run-loop timer hands pending reports to the host.
constexpr uint64 kDeliveryIntervalMs = 16;
}  // namespace

// mMainThread starts as the constructing thread until initialize records the host's thread. mSetup
// is given realtime mode, 64-bit samples, and the plug-in's own rate and block size, so buffers
// exist before any setupProcessing call.
Vst3Plugin::Vst3Plugin(std::unique_ptr<Plugin> plugin)
    : mPlugin(std::move(plugin)), mBuses(mPlugin->GetConfig().channelIOStr), mEdits(mPlugin->NParams()) {
  mMainThread.store(std::this_thread::get_id());
  mSetup.processMode = kRealtime;
  mSetup.symbolicSampleSize = kSample64;
  mSetup.maxSamplesPerBlock = mPlugin->GetBlockSize();
  mSetup.sampleRate = mPlugin->GetSampleRate();
  AllocateBuffers();
  UpdateConnections();
  // The host sink is attached last, once buffers and the edit queue are ready for whatever the
  // plug-in reports.
  mPlugin->AttachHost(this);
}

Vst3Plugin::~Vst3Plugin() {
  // terminate can run twice, once from the host and again here. Every pointer it releases is
  // nulled, so the second pass releases nothing again.
  terminate();
  mPlugin->AttachHost(nullptr);
}

// ---- FUnknown ---------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::queryInterface(const TUID iid, void** obj) noexcept {
  void* found = nullptr;
  // FUnknown and IPluginBase both answer with the IComponent pointer, so every query for the base
  // interfaces returns the same identity.
  if (IsOneOf(iid, FUnknown::iid, IPluginBase::iid, IComponent::iid))
    found = static_cast<IComponent*>(this);
  else if (IsOneOf(iid, IAudioProcessor::iid))
    found = static_cast<IAudioProcessor*>(this);
  else if (IsOneOf(iid, IEditController::iid))
    found = static_cast<IEditController*>(this);
  return Answer(found, obj);
}

// ---- IPluginBase ------------------------------------------------------------

tresult PLUGIN_API Vst3Plugin::initialize(FUnknown* context) noexcept {
  // A second call leaves the first context, main thread and timer in place.
  if (mInitialized) return kResultOk;  // one object, initialised as component and as controller
  mMainThread.store(std::this_thread::get_id());
  if (context) {
    context->addRef();
    mHostContext = context;
    Linux::IRunLoop* runLoop = nullptr;
    // The host's run loop is optional. Without it, reports go out only at other main-thread
    // entries. The reference obtained here is released in terminate.
    if (context->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&runLoop)) == kResultOk && runLoop) {
      mContextRunLoop = runLoop;
      mContextTimer = StartDeliveryTimer(runLoop);
    }
  }
  mInitialized = true;
  return kResultOk;
}

tresult PLUGIN_API Vst3Plugin::terminate() noexcept {
  try {
    // The editor is closed first, while the handler and context it may use are still held.
    if (mView && mView->IsAttached()) mView->removed();
  } catch (...) {
  }
  // The timer is stopped before the run loop it is registered with is released.
  RunLoopTimer::StopAndRelease(mContextTimer);
  if (mContextRunLoop) {
    mContextRunLoop->release();
    mContextRunLoop = nullptr;
  }
  if (mHandler) {
    mHandler->release();
    mHandler = nullptr;
  }
  // Clearing the queue keeps stale reports from reaching a handler set after a later initialize.
  mEdits.Reset();
  if (mHostContext) {
    mHostContext->release();
    mHostContext = nullptr;
  }
  mInitialized = false;
  return kResultOk;
}

// ---- HostSink -----------------------------------------------------------------

void Vst3Plugin::ParamChangedByPlugin(int paramIdx) noexcept { mEdits.MarkChanged(paramIdx); }
void Vst3Plugin::BeginParamGesture(int paramIdx) noexcept { mEdits.MarkBegin(paramIdx); }
void Vst3Plugin::EndParamGesture(int paramIdx) noexcept { mEdits.MarkEnd(paramIdx); }

void Vst3Plugin::LatencyChanged(int) noexcept { RequestRestart(kLatencyChanged); }

bool Vst3Plugin::RequestEditorResize(int width, int height) noexcept {
  if (width <= 0 || height <= 0) return false;
  // On the main thread outside a delivery, the resize is requested at once, and any deferred
  // request is discarded so that it cannot override this newer one later.
  if (IsMainThread() && !mDelivering) {
    mPendingResize.store(0, std::memory_order_relaxed);
    return mView && mView->RequestResize(width, height);
  }
  // The size is packed as, for example, 800x600 → (800 << 32) | 600. Both sides are positive, so
  // the packed value is never 0, the value meaning none. A deferred request reports true before
  // its outcome is known.
  const uint64 packed = (static_cast<uint64>(static_cast<uint32>(width)) << 32) | static_cast<uint32>(height);
  mPendingResize.store(packed, std::memory_order_release);
  return true;
}

// ---- Main-thread helpers -----------------------------------------------------

bool Vst3Plugin::IsMainThread() const { return mMainThread.load() == std::this_thread::get_id(); }

bool Vst3Plugin::AttachView(EditorView* view) {
  // Only one view holds the editor. Attaching the same view again succeeds.
  if (mView && mView != view) return false;
  mView = view;
  return true;
}

void Vst3Plugin::DetachView(EditorView* view) {
  if (mView == view) mView = nullptr;
}

// fetch_or merges flags from any thread until the next delivery sends them as one restart.
void Vst3Plugin::RequestRestart(int32 flags) { mPendingRestart.fetch_or(flags, std::memory_order_acq_rel); }

RunLoopTimer* Vst3Plugin::StartDeliveryTimer(Linux::IRunLoop* runLoop) {
  // The timer passes this as void*, and fires every kDeliveryIntervalMs (16 ms).
  return RunLoopTimer::Start(
      runLoop, kDeliveryIntervalMs, [](void* self) { static_cast<Vst3Plugin*>(self)->DeliverToHost(); }, this);
}

void Vst3Plugin::DeliverToHost() {
  // The mDelivering guard stops calls back into the plug-in from the host during delivery, such as
  // RequestEditorResize, from delivering recursively.
  if (mDelivering || !IsMainThread()) return;
  mDelivering = true;
  try {
    if (mHandler) {
      // The exchange to 0 makes each flag reach the host once. With no handler, restarts and edits
      // stay pending.
      if (const int32 restart = mPendingRestart.exchange(0, std::memory_order_acq_rel)) mHandler->restartComponent(restart);
      mEdits.Deliver(*mHandler, [this](int idx) { return mPlugin->GetParam(idx)->GetNormalized(); });
    }
    // Resizes go to the view even without a handler.
    if (const uint64 resize = mPendingResize.exchange(0, std::memory_order_acq_rel); resize && mView)
      mView->RequestResize(static_cast<int>(resize >> 32), static_cast<int>(resize & 0xFFFFFFFFu));
  } catch (...) {
  }
  // The guard is cleared after the catch, so a throwing host call does not block later deliveries.
  mDelivering = false;
}

}  // namespace plinth::vst3
