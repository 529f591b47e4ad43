#pragma once
// Following the host's parent window: hosts may resize the parent without
// telling the plug-in, so every frame the UI thread compares the parent's
// size with what it saw last and resizes the child when they differ.

#include "editor/model/Canvas.h"

namespace qb {

struct ParentFollowStep {
  bool parentChanged = false;  // remember the parent's size as last seen
  bool queryChild = false;     // read the child's size and resize it if it differs
};

// Pure. parentWidth/Height: the parent's size as read this frame (0 when the
// read failed); lastWidth/Height: the last size seen (0 = none yet).
ParentFollowStep followParent(int parentWidth, int parentHeight, int lastWidth, int lastHeight) noexcept;

}  // namespace qb
