/*
 * Decides each frame whether the parent's size is new: a failed read changes nothing, and before
 * any size is seen every readable size counts as new.
 */
#include "editor/model/ParentFollow.h"

namespace qb {

ParentFollowStep followParent(int parentWidth, int parentHeight, int lastWidth, int lastHeight) noexcept {
  ParentFollowStep step;
  if (parentWidth <= 0 || parentHeight <= 0) return step;
  if (lastWidth != 0 && lastHeight != 0 && parentWidth == lastWidth && parentHeight == lastHeight) return step;
  step.parentChanged = true;
  step.queryChild = true;
  return step;
}

}  // namespace qb
