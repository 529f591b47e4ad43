#pragma once
// The editor: an X11 child window inside the host's window, drawn with
// OpenGL 2.1 and NanoVG on a UI thread of its own. The host's main thread
// only opens, resizes and closes it; the UI thread owns the Pugl world and
// view, the GL and NanoVG contexts, and everything it draws from. The plug-in
// is reached only through its EditorPort; the audio thread never touches the
// editor (the meters stay in the plug-in and are read each frame).
//
// Lifecycle: Open starts the UI thread (Starting); it realizes and shows the
// view (Running) or gives up and clears `running` (Failed: the parent stays
// empty). Close clears `running` and joins the thread; the loop sees the flag
// within about a millisecond plus one frame.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/EditorPort.h"
#include "core/EditorSeam.h"
#include "editor/model/Canvas.h"
#include "editor/model/EditorModel.h"
#include "editor/model/Interaction.h"

struct PuglWorldImpl;
struct PuglViewImpl;
struct NVGcontext;
struct _XDisplay;

namespace qb {

// Thread CPU time the UI thread spent per phase, summed over frames
// (benchmarks read these).
// The plug-in's meters as the last frame read them.
struct FrameMeters {
  float own[3] = {};
  float peer[3] = {};
  float gainReductionDb[3] = {};
};

struct FrameCosts {
  uint64_t frames = 0;
  uint64_t pollNs = 0;
  uint64_t eventsNs = 0;  // event handling without the drawing
  uint64_t drawNs = 0;    // the expose and the buffer swap after it
};

class QuellbridgeUI final : public OpenEditor {
 public:
  enum class Startup { Starting, Running, Failed };

  QuellbridgeUI() = default;
  ~QuellbridgeUI() override;  // Close
  QuellbridgeUI(const QuellbridgeUI&) = delete;
  QuellbridgeUI& operator=(const QuellbridgeUI&) = delete;

  /// Host main thread: starts the UI thread for a child of `parent` of
  /// width x height pixels. Must not be called while the thread runs.
  /// Returns false when the thread could not be started.
  bool Open(unsigned long parent, int width, int height, EditorPort* port);
  /// Host main thread: stops and joins the UI thread, then clears the
  /// pointer state. Returns whether it was running.
  bool Close();
  /// Host main thread: remembers the size; the UI thread follows the parent
  /// window on its own.
  void OnParentWindowResize(int width, int height) override;

  /// Host main thread: waits at most timeoutMs for the UI thread to finish
  /// starting; returns Running, Failed or (on time-out) Starting.
  Startup WaitForStartup(int timeoutMs);

  // ---- Observers (any thread) -------------------------------------------
  bool IsRunning() const { return running.load(std::memory_order_acquire); }
  /// The editor's own X11 window (0 until realized).
  unsigned long ChildWindow() const { return childWindow.load(std::memory_order_acquire); }
  uint64_t FramesDrawn() const { return framesDrawn.load(std::memory_order_acquire); }
  Interaction PointerState() const;
  Letterbox LastLetterbox() const;
  FrameCosts Costs() const;
  FrameMeters LastMeters() const;

  /// Marks a control as hovered and dragged, as a press on it would
  /// (pointer gestures build on this; tests use it to close mid-drag).
  void BeginDrag(int zone);

  // ---- UI thread ----------------------------------------------------------
  struct InitData {
    unsigned long parent = 0;
    int width = kDefaultEditorWidth;
    int height = kDefaultEditorHeight;
  };
  void UIThreadFunc(InitData init);

 private:
  friend struct EditorEvents;  // Pugl's event callback (QuellbridgeUI.cpp)

  bool StartUp(const InitData& init);
  void FinishStartup(Startup outcome);
  void RunFrames();
  void ShutDown();
  void FollowParent();
  void pollAndSyncSHM();
  void OnRealize();
  void OnUnrealize();
  void OnConfigure(int x, int y, int width, int height);
  void OnExpose();
  bool Stopped() const { return !running.load(std::memory_order_acquire); }

  // UI thread only (created and freed there).
  PuglWorldImpl* world = nullptr;
  PuglViewImpl* view = nullptr;
  NVGcontext* vg = nullptr;
  int fontId = -1;
  int logoImage = -1;
  _XDisplay* display = nullptr;  // the Pugl world's own connection
  int viewWidth = kDefaultEditorWidth;
  int viewHeight = kDefaultEditorHeight;
  int viewX = 0;  // the child's position in the parent at the last configure
  int viewY = 0;
  int lastParentWidth = 0;
  int lastParentHeight = 0;
  char instanceName[kNameSize] = "Quellbridge";
  uint64_t exposeStartCpuNs = 0;  // thread CPU time at this frame's expose, 0 = none

  // Set by Open before the thread starts, read-only afterwards.
  unsigned long parentWindow = 0;
  EditorPort* port = nullptr;
  // The band lists, registry sync and analyser; created and used by the UI
  // thread once the view is realised (null without a port).
  std::unique_ptr<EditorModel> model;

  // Cleared by Close, a close event or a start-up failure (exchanges).
  std::atomic<bool> running{false};
  std::atomic<unsigned long> childWindow{0};
  std::atomic<uint64_t> framesDrawn{0};

  // Start-up handshake with Open's caller.
  std::mutex startupMutex;
  std::condition_variable startupChanged;
  Startup startup = Startup::Starting;  // guarded by startupMutex

  // Guards what the event handlers, the poll and the observers share.
  mutable std::mutex uiMutex;
  Interaction interaction;  // uiMutex
  Letterbox letterbox;      // uiMutex; the last frame's transform
  FrameMeters meters;       // uiMutex; the last frame's meters
  FrameCosts costs;         // uiMutex

  std::thread uiThread;  // host main thread (Open, Close)
};

}  // namespace qb
