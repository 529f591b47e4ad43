#pragma once
// Opening a module's editor exactly as Linux hosts do, into a host window of
// the rig.
//   CLAP: create("x11", not floating), set_scale (hosts try; refusing is
//         fine), get_size, the parent sized to it, set_parent, show;
//         closing: hide, destroy.
//   VST3: createView("editor"), getSize, the parent sized to it, setFrame
//         with a frame whose resizeView resizes the parent, attached
//         ("X11EmbedWindowID"); closing: removed, release.

#include "X11HostWindow.h"

namespace qbhost {
class ClapInstance;
class Vst3Instance;
}  // namespace qbhost

namespace qbtest {

// Returns whether the plug-in accepted every step (set_parent and show).
bool OpenClapEditor(qbhost::ClapInstance& instance, X11HostWindow& window);
void CloseClapEditor(qbhost::ClapInstance& instance);
/// A host-side resize: the parent first, then set_size.
bool ResizeClapEditor(qbhost::ClapInstance& instance, X11HostWindow& window, int width, int height);

// Returns whether attached succeeded.
bool OpenVst3Editor(qbhost::Vst3Instance& instance, X11HostWindow& window);
void CloseVst3Editor(qbhost::Vst3Instance& instance);
/// A host-side resize: the parent first, then onSize.
bool ResizeVst3Editor(qbhost::Vst3Instance& instance, X11HostWindow& window, int width, int height);

}  // namespace qbtest
