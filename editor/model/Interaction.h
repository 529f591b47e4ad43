#pragma once
// Which control the pointer is over and which one it drags. Owned by the UI
// thread under the editor's uiMutex; "no zone" is -1.

namespace qb {

inline constexpr int kNoZone = -1;
// The drag of the window-resize corner: the window follows the drag's own
// requests, so host-side size following pauses meanwhile.
inline constexpr int kResizeDragZone = 999;

struct Interaction {
  int hoverZone = kNoZone;
  int dragZone = kNoZone;
};

}  // namespace qb
