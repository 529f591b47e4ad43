/*
 * Implements the host objects a VST3 plug-in calls back into: a run loop holding referenced timer
 * and event handlers, an application context, a component handler logging edits and restarts with
 * their calling thread, and an editor frame logging resizes and applying them to the view. Each
 * queryInterface goes through Answer, after the application and frame offer their run loop if
 * given one. Logs are read as copies taken under a mutex.
 */
#include "HostServices.h"

#include <algorithm>

namespace qbhost {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {
// Answers the FUnknown id or Interface's id with self cast to Interface, and nulls *obj for any
// other id. No reference is added here.
template <typename Interface, typename Object>
tresult Answer(const TUID iid, void** obj, Object* self) {
  if (!obj) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Interface::iid)) {
    *obj = static_cast<Interface*>(self);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}
}  // namespace

// ---- HostRunLoop --------------------------------------------------------------

tresult PLUGIN_API HostRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor) {
  if (!handler) return kInvalidArgument;
  // Held until unregistered or until the run loop is destroyed; the file descriptor is not stored.
  handler->addRef();
  mEventHandlers.push_back(handler);
  return kResultOk;
}

tresult PLUGIN_API HostRunLoop::unregisterEventHandler(Linux::IEventHandler* handler) {
  auto it = std::find(mEventHandlers.begin(), mEventHandlers.end(), handler);
  // An unknown handler gets kInvalidArgument and nothing is released; a handler registered twice
  // needs two unregisters.
  if (it == mEventHandlers.end()) return kInvalidArgument;
  mEventHandlers.erase(it);
  handler->release();
  return kResultOk;
}

tresult PLUGIN_API HostRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval) {
  if (!handler) return kInvalidArgument;
  handler->addRef();
  mTimers.push_back(handler);
  return kResultOk;
}

tresult PLUGIN_API HostRunLoop::unregisterTimer(Linux::ITimerHandler* handler) {
  auto it = std::find(mTimers.begin(), mTimers.end(), handler);
  if (it == mTimers.end()) return kInvalidArgument;
  mTimers.erase(it);
  handler->release();
  return kResultOk;
}

tresult PLUGIN_API HostRunLoop::queryInterface(const TUID iid, void** obj) {
  return Answer<Linux::IRunLoop>(iid, obj, this);
}

void HostRunLoop::RunTimers() {
  // A timer may unregister itself (or others) while it runs.
  std::vector<Linux::ITimerHandler*> due = mTimers;
  // The extra reference keeps a timer alive while it runs even if it unregisters itself.
  for (Linux::ITimerHandler* t : due) t->addRef();
  // Rechecked before each call: a timer removed earlier in this pass is skipped, and one added
  // during it waits for the next pass. Example: with A and B registered, A unregisters B, so only
  // A fires.
  for (Linux::ITimerHandler* t : due)
    if (std::find(mTimers.begin(), mTimers.end(), t) != mTimers.end()) t->onTimer();
  for (Linux::ITimerHandler* t : due) t->release();
}

HostRunLoop::~HostRunLoop() {
  for (Linux::ITimerHandler* t : mTimers) t->release();
  for (Linux::IEventHandler* h : mEventHandlers) h->release();
}

// ---- HostApplication ----------------------------------------------------------

tresult PLUGIN_API HostApplication::getName(String128 name) {
  // sizeof counts the NUL, so the seven code units written end the string.
  static const char kName[] = "qbhost";
  for (size_t i = 0; i < sizeof kName; ++i) name[i] = static_cast<char16>(kName[i]);
  return kResultOk;
}

tresult PLUGIN_API HostApplication::createInstance(TUID, TUID, void** obj) {
  if (obj) *obj = nullptr;
  return kResultFalse;
}

tresult PLUGIN_API HostApplication::queryInterface(const TUID iid, void** obj) {
  // Offered only when a run loop was passed in; otherwise the IRunLoop query falls through to
  // Answer.
  if (obj && mRunLoop && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
    *obj = static_cast<Linux::IRunLoop*>(mRunLoop);
    return kResultOk;
  }
  return Answer<IHostApplication>(iid, obj, this);
}

// ---- ComponentHandler ---------------------------------------------------------

tresult PLUGIN_API ComponentHandler::beginEdit(ParamID id) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEdits.push_back(EditRecord{EditRecord::Kind::Begin, id, 0.0, std::this_thread::get_id()});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEdits.push_back(EditRecord{EditRecord::Kind::Perform, id, valueNormalized, std::this_thread::get_id()});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::endEdit(ParamID id) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEdits.push_back(EditRecord{EditRecord::Kind::End, id, 0.0, std::this_thread::get_id()});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::restartComponent(int32 flags) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRestarts.push_back(RestartRecord{flags, std::this_thread::get_id()});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::queryInterface(const TUID iid, void** obj) {
  return Answer<IComponentHandler>(iid, obj, this);
}

std::vector<EditRecord> ComponentHandler::Edits() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mEdits;
}

std::vector<RestartRecord> ComponentHandler::Restarts() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRestarts;
}

std::vector<EditRecord> ComponentHandler::TakePerforms() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<EditRecord> out;
  // The cursor passes every record, not only performs, so the next call starts after the last
  // record seen. Example: Begin, Perform, End yields one Perform and leaves the cursor at 3.
  for (; mPerformsTaken < mEdits.size(); ++mPerformsTaken)
    if (mEdits[mPerformsTaken].kind == EditRecord::Kind::Perform) out.push_back(mEdits[mPerformsTaken]);
  return out;
}

int ComponentHandler::CountRestarts(int32 flag) const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Counts restarts whose flags share any bit with flag, so a restart with several flags counts
  // for each of them.
  return static_cast<int>(std::count_if(mRestarts.begin(), mRestarts.end(),
                                        [flag](const RestartRecord& r) { return (r.flags & flag) != 0; }));
}

// ---- PlugFrame ----------------------------------------------------------------

tresult PLUGIN_API PlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
  if (!view || !newSize) return kInvalidArgument;
  {
    // The lock covers only the record, so the resizer and onSize run without it.
    std::lock_guard<std::mutex> lock(mMutex);
    mResizes.push_back(ResizeRecord{newSize->getWidth(), newSize->getHeight(), std::this_thread::get_id()});
  }
  ViewRect rect = *newSize;
  if (mResizer) mResizer(rect.getWidth(), rect.getHeight());
  view->onSize(&rect);
  return kResultTrue;
}

tresult PLUGIN_API PlugFrame::queryInterface(const TUID iid, void** obj) {
  if (obj && mRunLoop && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
    *obj = static_cast<Linux::IRunLoop*>(mRunLoop);
    return kResultOk;
  }
  return Answer<IPlugFrame>(iid, obj, this);
}

std::vector<ResizeRecord> PlugFrame::Resizes() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mResizes;
}

}  // namespace qbhost
