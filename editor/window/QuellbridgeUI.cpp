#include "editor/window/QuellbridgeUI.h"

#include <cstring>
#include <ctime>
#include <string>

#include "editor/model/FrameClock.h"
#include "editor/model/ParentFollow.h"
#include "editor/window/CanvasDrawing.h"
#include "editor/window/GlResources.h"
#include "editor/window/Logo.h"
#include "editor/window/XErrorTrap.h"
#include "plinth/ui/NanoVG.h"
#include "registry/QuellbridgeSHM.h"

extern "C" {
#include <pugl/gl.h>
#include <pugl/pugl.h>
}

#include <X11/Xlib.h>

namespace qb {
namespace {

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Pugl calls this on the UI thread for every event of the view.
struct EditorEvents {
  static PuglStatus OnEvent(PuglView* view, const PuglEvent* event) noexcept {
    auto* ui = static_cast<QuellbridgeUI*>(puglGetHandle(view));
    if (!ui || !event || event->type > PUGL_DATA) return PUGL_SUCCESS;
    try {
      switch (event->type) {
        case PUGL_CREATE: ui->OnRealize(); break;
        case PUGL_DESTROY: ui->OnUnrealize(); break;
        case PUGL_CONFIGURE:
          ui->OnConfigure(event->configure.x, event->configure.y, event->configure.width, event->configure.height);
          break;
        case PUGL_EXPOSE: ui->OnExpose(); break;
        case PUGL_CLOSE: ui->running.exchange(false, std::memory_order_acq_rel); break;
        default: break;  // pointer and keyboard arrive with the gestures
      }
    } catch (...) {
      // Nothing a handler does may reach Pugl's C code.
    }
    return PUGL_SUCCESS;
  }
};

QuellbridgeUI::~QuellbridgeUI() { Close(); }

bool QuellbridgeUI::Open(unsigned long parent, int width, int height, EditorPort* editorPort) {
  if (uiThread.joinable()) return false;
  port = editorPort;
  parentWindow = parent;
  {
    std::lock_guard<std::mutex> lock(startupMutex);
    startup = Startup::Starting;
  }
  running.exchange(true, std::memory_order_acq_rel);
  try {
    uiThread = std::thread(&QuellbridgeUI::UIThreadFunc, this, InitData{parent, width, height});
  } catch (...) {
    running.exchange(false, std::memory_order_acq_rel);
    FinishStartup(Startup::Failed);
    return false;
  }
  return true;
}

bool QuellbridgeUI::Close() {
  const bool was = running.exchange(false, std::memory_order_acq_rel);
  if (uiThread.joinable()) uiThread.join();
  std::lock_guard<std::mutex> lock(uiMutex);
  interaction = Interaction{};
  return was;
}

void QuellbridgeUI::OnParentWindowResize(int width, int height) {
  if (port && width > 0 && height > 0) port->RememberEditorSize(width, height);
}

QuellbridgeUI::Startup QuellbridgeUI::WaitForStartup(int timeoutMs) {
  std::unique_lock<std::mutex> lock(startupMutex);
  startupChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return startup != Startup::Starting; });
  return startup;
}

void QuellbridgeUI::FinishStartup(Startup outcome) {
  {
    std::lock_guard<std::mutex> lock(startupMutex);
    startup = outcome;
  }
  startupChanged.notify_all();
}

Interaction QuellbridgeUI::PointerState() const {
  std::lock_guard<std::mutex> lock(uiMutex);
  return interaction;
}

Letterbox QuellbridgeUI::LastLetterbox() const {
  std::lock_guard<std::mutex> lock(uiMutex);
  return letterbox;
}

FrameMeters QuellbridgeUI::LastMeters() const {
  std::lock_guard<std::mutex> lock(uiMutex);
  return meters;
}

FrameCosts QuellbridgeUI::Costs() const {
  std::lock_guard<std::mutex> lock(uiMutex);
  return costs;
}

void QuellbridgeUI::BeginDrag(int zone) {
  std::lock_guard<std::mutex> lock(uiMutex);
  interaction.hoverZone = zone;
  interaction.dragZone = zone;
}

// ---- UI thread ---------------------------------------------------------------

void QuellbridgeUI::UIThreadFunc(InitData init) {
  if (!StartUp(init)) {
    running.exchange(false, std::memory_order_acq_rel);
    FinishStartup(Startup::Failed);
    return;
  }
  FinishStartup(Startup::Running);
  // The band model reads the registry, which another process may hold busy:
  // built after the host has been told the editor is open, never before.
  if (port) {
    model = std::make_unique<EditorModel>(*port, running);
    model->initBands();
  }
  RunFrames();
  ShutDown();
}

bool QuellbridgeUI::StartUp(const InitData& init) {
  world = puglNewWorld(PUGL_MODULE, PUGL_WORLD_THREADS);
  if (!world) return false;
  puglSetClassName(world, "Quellbridge");
  display = static_cast<Display*>(puglGetNativeWorld(world));
  // X errors on this connection (a parent the host destroyed early, say)
  // are recorded instead of ending the host process.
  XErrorTrap::Attach(display);
  // Pugl cannot survive a parent that does not exist (its screen query
  // returns nothing and is used anyway): check the parent first.
  XWindowAttributes parentAttributes;
  if (!XGetWindowAttributes(display, static_cast<Window>(init.parent), &parentAttributes) ||
      XErrorTrap::Sync(display)) {
    ShutDown();
    return false;
  }

  view = puglNewView(world);
  if (!view) {
    ShutDown();
    return false;
  }
  puglSetHandle(view, this);
  puglSetEventFunc(view, &EditorEvents::OnEvent);
  puglSetBackend(view, puglGlBackend());
  puglSetViewHint(view, PUGL_CONTEXT_VERSION_MAJOR, 2);
  puglSetViewHint(view, PUGL_CONTEXT_VERSION_MINOR, 1);
  puglSetViewHint(view, PUGL_USE_COMPAT_PROFILE, 1);
  puglSetViewHint(view, PUGL_DOUBLE_BUFFER, 1);
  puglSetViewHint(view, PUGL_STENCIL_BITS, 8);
  puglSetParentWindow(view, static_cast<PuglNativeView>(init.parent));
  puglSetSizeHint(view, PUGL_DEFAULT_SIZE, static_cast<PuglSpan>(init.width), static_cast<PuglSpan>(init.height));
  viewWidth = init.width;
  viewHeight = init.height;

  // A parent that does not exist (or GLX without a usable visual) fails
  // here; so does a view whose GL could not be set up for drawing.
  if (puglRealize(view) != PUGL_SUCCESS || XErrorTrap::Sync(display) || !vg) {
    ShutDown();
    return false;
  }
  puglShow(view);
  XErrorTrap::Sync(display);
  childWindow.store(static_cast<unsigned long>(puglGetNativeView(view)), std::memory_order_release);

  if (port) port->GetInstanceName(instanceName);
  return true;
}

void QuellbridgeUI::RunFrames() {
  FrameCosts local;
  int64_t next = monotonicNowNs();
  while (!Stopped()) {
    const int64_t pause = frameSleepNs(next, monotonicNowNs());
    if (pause > 0) {
      sleepNs(pause);
      continue;
    }
    const uint64_t t0 = ThreadCpuNs();
    pollAndSyncSHM();
    const uint64_t t1 = ThreadCpuNs();
    exposeStartCpuNs = 0;
    puglUpdate(world, 0.0);
    const uint64_t t2 = ThreadCpuNs();
    puglPostRedisplay(view);
    FollowParent();
    const uint64_t t3 = ThreadCpuNs();

    // The expose comes last in an update, and the buffer swap (where a
    // software renderer does its work) right after it: drawing is
    // everything from the expose to the end of the update.
    const uint64_t drawn = exposeStartCpuNs ? t2 - exposeStartCpuNs : 0;
    local.frames += 1;
    local.pollNs += t1 - t0;
    local.eventsNs += (t2 - t1) - drawn + (t3 - t2);
    local.drawNs += drawn;
    {
      std::lock_guard<std::mutex> lock(uiMutex);
      costs = local;
    }
    next = nextFrameDue(next, monotonicNowNs());
  }
}

void QuellbridgeUI::ShutDown() {
  model.reset();
  childWindow.store(0, std::memory_order_release);
  if (view) {
    puglFreeView(view);  // delivers the unrealize event
    view = nullptr;
  }
  if (world) {
    XErrorTrap::Sync(display);
    XErrorTrap::Detach(display);
    puglFreeWorld(world);
    world = nullptr;
  }
  display = nullptr;
}

void QuellbridgeUI::FollowParent() {
  int dragZone = kNoZone;
  {
    std::lock_guard<std::mutex> lock(uiMutex);
    dragZone = interaction.dragZone;
  }
  if (dragZone == kResizeDragZone || parentWindow == 0 || !display || !view) return;

  auto sizeOf = [&](Window window, int& width, int& height) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    const bool ok = XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth) != 0;
    width = ok ? static_cast<int>(w) : 0;
    height = ok ? static_cast<int>(h) : 0;
    return ok;
  };
  int parentWidth = 0, parentHeight = 0;
  sizeOf(static_cast<Window>(parentWindow), parentWidth, parentHeight);
  const ParentFollowStep step = followParent(parentWidth, parentHeight, lastParentWidth, lastParentHeight);
  if (step.queryChild) {
    int childWidth = 0, childHeight = 0;
    const Window child = static_cast<Window>(puglGetNativeView(view));
    if (sizeOf(child, childWidth, childHeight) && (childWidth != parentWidth || childHeight != parentHeight)) {
      viewWidth = parentWidth;
      viewHeight = parentHeight;
      XResizeWindow(display, child, static_cast<unsigned>(parentWidth), static_cast<unsigned>(parentHeight));
      XFlush(display);
    }
  }
  if (step.parentChanged) {
    lastParentWidth = parentWidth;
    lastParentHeight = parentHeight;
  }
}

void QuellbridgeUI::pollAndSyncSHM() {
  if (model) model->pollAndSyncSHM();
}

void QuellbridgeUI::OnRealize() {
  if (!loadGlOnce()) return;
  vg = nvgCreateGL2(NVG_ANTIALIAS | NVG_STENCIL_STROKES);
  if (!vg) return;
  const std::string fontFile = findSansFontFile();
  fontId = fontFile.empty() ? 0 : nvgCreateFont(vg, "sans", fontFile.c_str());
  logoImage = nvgCreateImageMem(vg, 0, const_cast<unsigned char*>(kLogoPng), kLogoPngSize);
}

void QuellbridgeUI::OnUnrealize() {
  if (!vg) return;
  if (logoImage >= 0) nvgDeleteImage(vg, logoImage);
  logoImage = -1;
  nvgDeleteGL2(vg);
  vg = nullptr;
  fontId = -1;
}

void QuellbridgeUI::OnConfigure(int x, int y, int width, int height) {
  if (width == 0 || height == 0) {
    // Pugl has already taken the empty size as the view's frame, which would
    // stop the redraws: give it back the last real one.
    puglSetFrame(view, PuglRect{static_cast<PuglCoord>(viewX), static_cast<PuglCoord>(viewY),
                                static_cast<PuglSpan>(viewWidth), static_cast<PuglSpan>(viewHeight)});
    return;
  }
  viewX = x;
  viewY = y;
  viewWidth = width;
  viewHeight = height;
  if (vg) glViewport(0, 0, width, height);
  int dragZone = kNoZone;
  {
    std::lock_guard<std::mutex> lock(uiMutex);
    dragZone = interaction.dragZone;
  }
  if (port && dragZone != kResizeDragZone) port->RememberEditorSize(width, height);
}

void QuellbridgeUI::OnExpose() {
  if (!vg || fontId < 0 || Stopped()) return;
  exposeStartCpuNs = ThreadCpuNs();
  // The meters the drawing shows: lock-free reads of what the audio thread
  // stored in the plug-in.
  FrameMeters frameMeters;
  if (port) port->GetMeters(frameMeters.own, frameMeters.peer, frameMeters.gainReductionDb);
  const PuglRect frame = puglGetFrame(view);
  const Letterbox box = computeLetterbox(frame.width, frame.height, puglGetScaleFactor(view));
  const int width = static_cast<int>(box.logicalWidth * box.scale);
  const int height = static_cast<int>(box.logicalHeight * box.scale);

  glViewport(0, 0, width, height);
  glClearColor(kBackgroundRgb[0], kBackgroundRgb[1], kBackgroundRgb[2], 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  nvgBeginFrame(vg, box.logicalWidth, box.logicalHeight, box.scale);
  nvgSave(vg);
  nvgTranslate(vg, box.originX, box.originY);
  drawCanvasOutline(vg);
  nvgRestore(vg);
  nvgEndFrame(vg);

  {
    std::lock_guard<std::mutex> lock(uiMutex);
    letterbox = box;
    meters = frameMeters;
  }
  framesDrawn.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qb
