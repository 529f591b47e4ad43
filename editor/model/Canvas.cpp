/*
 * Works out how the fixed 960 x 600 canvas is scaled and centred in a window, and which window
 * size an editor opens with.
 */
#include "editor/model/Canvas.h"

#include <algorithm>
#include <cmath>

namespace qb {

Letterbox computeLetterbox(double width, double height, double viewScaleFactor) noexcept {
  const double factor = std::isfinite(viewScaleFactor) && viewScaleFactor > 0.0 ? viewScaleFactor : 1.0;
  // A missing side falls back to the canvas side at the view scale, e.g. 1200 at factor 2.
  if (!(std::isfinite(width) && width > 0.0)) width = kCanvasWidth * factor;
  if (!(std::isfinite(height) && height > 0.0)) height = kCanvasHeight * factor;

  Letterbox box;
  // Example: a 1920 x 1000 window gives fit min(2, 1.667) = 1.667, logical size 1152 x 600,
  // originX (1152 - 960) / 2 = 96, originY 0.
  const double fit = std::min(width / kCanvasWidth, height / kCanvasHeight);
  box.scale = static_cast<float>(std::clamp(fit, double{kMinUiScale}, double{kMaxUiScale}));
  box.logicalWidth = static_cast<float>(width / box.scale);
  box.logicalHeight = static_cast<float>(height / box.scale);
  box.originX = (box.logicalWidth - kCanvasWidth) * 0.5f;
  box.originY = (box.logicalHeight - kCanvasHeight) * 0.5f;
  return box;
}

WindowSize openingSize(int rememberedWidth, int rememberedHeight) noexcept {
  // If either side is zero or negative, both fall back to the defaults.
  if (rememberedWidth >= 1 && rememberedHeight >= 1) return {rememberedWidth, rememberedHeight};
  return {};
}

}  // namespace qb
