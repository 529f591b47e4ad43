#pragma once
// Drawing of the frame's fixed parts, as free functions over a NanoVG
// context whose transform maps the 960 x 600 canvas into the window.

struct NVGcontext;

namespace qb {

// The window's clear colour (RGB, 0..1).
inline constexpr float kBackgroundRgb[3] = {0.05f, 0.05f, 0.05f};

/// A one-unit outline around the canvas.
void drawCanvasOutline(NVGcontext* vg);

}  // namespace qb
