#pragma once
// qb-peer commands that open instances' editors in host windows of this
// process, on the display named by DISPLAY (tests start the peer after
// starting their X server), as a second host process would.

#include "PeerCommands.h"

namespace qbpeer {

// Adds:
//   editor-open <i> [x y]  a host window at (x, y) sized as the plug-in asks,
//                          the editor opened into it; replies "window=<id>"
//   editor-close <i>       closes the editor and the host window
void AddEditorCommands(CommandTable& table);

}  // namespace qbpeer
