/*
 * Bridges the host's IPlugView calls to the plug-in's window through the owning Vst3Plugin.
 * attached and removed open and close the window and register the view with the owner. A run-loop
 * timer delivering pending reports runs only while the view is attached and its frame offers
 * Linux::IRunLoop, so attached and setFrame try to start it and removed, setFrame and the
 * destructor stop it.
 */
#include "plinth/vst3/EditorView.h"

#include <algorithm>
#include <cstring>

#include "plinth/vst3/RunLoopTimer.h"
#include "plinth/vst3/Vst3Plugin.h"

namespace plinth::vst3 {

using namespace Steinberg;

namespace {

// The size the editor has or will open with.
void CurrentSize(const Plugin& plugin, int& width, int& height) {
  width = plugin.GetEditorWidth();
  height = plugin.GetEditorHeight();
  // A non-positive stored size means none has been remembered yet, so the configuration's
  // plugWidth and plugHeight are used.
  if (width <= 0 || height <= 0) {
    width = plugin.GetConfig().plugWidth;
    height = plugin.GetConfig().plugHeight;
  }
}
}  // namespace

EditorView::EditorView(Vst3Plugin& owner) : mOwner(owner) { mOwner.addRef(); }

// A still-open window is closed first because removed needs the owner; the owner reference is
// dropped last.
EditorView::~EditorView() {
  if (mAttached) removed();
  StopTimer();
  if (mFrame) mFrame->release();
  mOwner.DetachView(this);
  mOwner.release();
}

tresult PLUGIN_API EditorView::isPlatformTypeSupported(FIDString type) noexcept {
  return type && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
}

tresult PLUGIN_API EditorView::attached(void* parent, FIDString type) noexcept {
  try {
    if (!parent || isPlatformTypeSupported(type) != kResultTrue) return kInvalidArgument;
    if (mAttached || !mOwner.AttachView(this)) return kResultFalse;
    if (!mOwner.GetPlugin().OpenWindow(parent)) {
      mOwner.DetachView(this);
      return kResultFalse;
    }
    // Delivery starts, and anything already pending goes to the host at once rather than at the
    // first tick.
    mAttached = true;
    StartTimer();
    mOwner.DeliverToHost();
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API EditorView::removed() noexcept {
  try {
    if (!mAttached) return kResultFalse;
    // Cleared first so a repeated call, including the one from the destructor, returns
    // kResultFalse and does nothing.
    mAttached = false;
    StopTimer();
    mOwner.GetPlugin().CloseWindow();
    mOwner.DetachView(this);
    mOwner.DeliverToHost();
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API EditorView::onWheel(float) noexcept { return kResultFalse; }
tresult PLUGIN_API EditorView::onKeyDown(char16, int16, int16) noexcept { return kResultFalse; }
tresult PLUGIN_API EditorView::onKeyUp(char16, int16, int16) noexcept { return kResultFalse; }
tresult PLUGIN_API EditorView::onFocus(TBool) noexcept { return kResultOk; }

tresult PLUGIN_API EditorView::getSize(ViewRect* size) noexcept {
  if (!size) return kInvalidArgument;
  int w = 0, h = 0;
  CurrentSize(mOwner.GetPlugin(), w, h);
  *size = ViewRect(0, 0, w, h);
  return kResultOk;
}

tresult PLUGIN_API EditorView::onSize(ViewRect* newSize) noexcept {
  try {
    if (!newSize) return kInvalidArgument;
    const int w = newSize->getWidth();
    const int h = newSize->getHeight();
    // The size is stored even while detached; only an open window is told its parent changed.
    if (w <= 0 || h <= 0) return kInvalidArgument;
    mOwner.GetPlugin().SetEditorSize(w, h);
    if (mAttached) mOwner.GetPlugin().OnParentWindowResize(w, h);
    mOwner.DeliverToHost();
    return kResultOk;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API EditorView::setFrame(IPlugFrame* frame) noexcept {
  // For a different frame the timer is stopped, since it belongs to the old frame's run loop, and
  // restarted on the new one only while attached.
  if (frame == mFrame) return kResultOk;
  StopTimer();
  if (frame) frame->addRef();
  if (mFrame) mFrame->release();
  mFrame = frame;
  if (mAttached) StartTimer();
  return kResultOk;
}

tresult PLUGIN_API EditorView::canResize() noexcept {
  return mOwner.GetPlugin().GetConfig().plugHostResize ? kResultTrue : kResultFalse;
}

tresult PLUGIN_API EditorView::checkSizeConstraint(ViewRect* rect) noexcept {
  if (!rect) return kInvalidArgument;
  const Config& c = mOwner.GetPlugin().GetConfig();
  // A side is raised to a positive minimum and lowered to a positive maximum, a maximum below the
  // minimum is ignored, and the result is at least 1. Example: width 50 with min 200 and max 100
  // becomes 200.
  auto clampSide = [](int value, int lo, int hi) {
    if (lo > 0) value = std::max(value, lo);
    if (hi > 0 && hi >= lo) value = std::min(value, hi);
    return std::max(value, 1);
  };
  const int w = clampSide(rect->getWidth(), c.plugMinWidth, c.plugMaxWidth);
  const int h = clampSide(rect->getHeight(), c.plugMinHeight, c.plugMaxHeight);
  rect->right = rect->left + w;
  rect->bottom = rect->top + h;
  return kResultTrue;
}

bool EditorView::RequestResize(int width, int height) {
  // Without a frame or an open window there is nothing to resize.
  if (!mFrame || !mAttached || width <= 0 || height <= 0) return false;
  ViewRect rect(0, 0, width, height);
  return mFrame->resizeView(this, &rect) == kResultTrue;
}

void EditorView::StartTimer() {
  if (mTimer || !mFrame) return;
  Linux::IRunLoop* runLoop = nullptr;
  // queryInterface adds a reference to the run loop, which is released after StartDeliveryTimer
  // whether or not a timer was made.
  if (mFrame->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&runLoop)) != kResultOk || !runLoop) return;
  mTimer = mOwner.StartDeliveryTimer(runLoop);
  runLoop->release();
}

void EditorView::StopTimer() { RunLoopTimer::StopAndRelease(mTimer); }

tresult PLUGIN_API EditorView::queryInterface(const TUID iid, void** obj) noexcept {
  return Answer(IsOneOf(iid, FUnknown::iid, IPlugView::iid) ? static_cast<IPlugView*>(this) : nullptr, obj);
}

}  // namespace plinth::vst3
