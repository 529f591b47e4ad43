/*
 * The half-unit inset centres a one-unit stroke on the canvas's outermost unit, so it is neither
 * clipped nor split across two.
 */
#include "editor/window/CanvasDrawing.h"

#include "editor/model/Canvas.h"
#include "plinth/ui/NanoVG.h"

namespace qb {
namespace {
constexpr unsigned char kOutlineGrey = 70;
}

void drawCanvasOutline(NVGcontext* vg) {
  nvgBeginPath(vg);
  nvgRect(vg, 0.5f, 0.5f, kCanvasWidth - 1.0f, kCanvasHeight - 1.0f);
  nvgStrokeColor(vg, nvgRGB(kOutlineGrey, kOutlineGrey, kOutlineGrey));
  nvgStrokeWidth(vg, 1.0f);
  nvgStroke(vg);
}

}  // namespace qb
