#pragma once
// The link seam between the plug-in and its editor. The modules link the
// editor library, which defines these functions; a build without the editor
// (core tests, tools) links the headless definitions in core/NoEditor.cpp.

#include <memory>

namespace qb {

class EditorPort;

// An open editor. Created and destroyed on the host's main thread.
class OpenEditor {
 public:
  virtual ~OpenEditor() = default;  // stops and joins the UI thread
  /// Main thread: the host resized the parent window.
  virtual void OnParentWindowResize(int width, int height) = 0;
};

/// Whether this build can open editors at all.
bool EditorAvailable();

/// Main thread: opens the editor as a child of the X11 window `parentWindow`.
/// Returns null when it cannot (no display, no GL): the parent stays empty.
std::unique_ptr<OpenEditor> CreateEditor(EditorPort& port, unsigned long parentWindow);

}  // namespace qb
