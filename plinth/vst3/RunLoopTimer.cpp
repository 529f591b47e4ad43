/*
 * Wraps a plain callback as a Linux::ITimerHandler on the host's run loop: Start registers the
 * timer and keeps a run-loop reference, onTimer forwards each tick to the callback, and Stop
 * clears the callback and unregisters.
 */
#include "plinth/vst3/RunLoopTimer.h"

#include <new>

namespace plinth::vst3 {

using namespace Steinberg;

RunLoopTimer* RunLoopTimer::Start(Linux::IRunLoop* runLoop, uint64 intervalMs, Callback callback,
                                  void* context) noexcept {
  if (!runLoop || !callback) return nullptr;
  auto* timer = new (std::nothrow) RunLoopTimer(callback, context);
  if (!timer) return nullptr;
  // A refused registration drops the only reference, deleting the timer.
  if (runLoop->registerTimer(timer, intervalMs) != kResultOk) {
    timer->release();
    return nullptr;
  }
  runLoop->addRef();
  timer->mRunLoop = runLoop;
  return timer;
}

void RunLoopTimer::Stop() noexcept {
  // Cleared first, so a tick reaching a timer the host still references does nothing.
  mCallback = nullptr;
  if (Linux::IRunLoop* loop = mRunLoop) {
    mRunLoop = nullptr;
    loop->unregisterTimer(this);
    loop->release();
  }
}

void RunLoopTimer::StopAndRelease(RunLoopTimer*& timer) noexcept {
  if (!timer) return;
  timer->Stop();
  timer->release();
  timer = nullptr;
}

void PLUGIN_API RunLoopTimer::onTimer() noexcept {
  if (mCallback) mCallback(mContext);
}

tresult PLUGIN_API RunLoopTimer::queryInterface(const TUID iid, void** obj) noexcept {
  const bool known = IsOneOf(iid, FUnknown::iid, Linux::ITimerHandler::iid);
  return Answer(known ? static_cast<Linux::ITimerHandler*>(this) : nullptr, obj);
}

}  // namespace plinth::vst3
