#pragma once
// The editor's fixed logical canvas and how it sits in a window of any size:
// scaled uniformly and centred, with equal margins on the longer side
// (letterboxed) when the window's aspect differs from the canvas's.

namespace qb {

inline constexpr float kCanvasWidth = 960.0f;
inline constexpr float kCanvasHeight = 600.0f;
inline constexpr float kMinUiScale = 0.5f;
inline constexpr float kMaxUiScale = 3.0f;

// The window size an editor opens with when none was remembered.
inline constexpr int kDefaultEditorWidth = 960;
inline constexpr int kDefaultEditorHeight = 600;

struct Letterbox {
  float scale = 1.0f;           // window pixels per canvas unit
  float logicalWidth = 960.0f;  // the window in canvas units
  float logicalHeight = 600.0f;
  float originX = 0.0f;  // canvas offset inside the window, in canvas units
  float originY = 0.0f;
};

// Pure. The transform for a window of width x height pixels; a zero (or
// negative, or non-finite) side counts as the canvas side times
// viewScaleFactor. The scale is min(w / 960, h / 600) clamped to [0.5, 3].
Letterbox computeLetterbox(double width, double height, double viewScaleFactor = 1.0) noexcept;

struct WindowSize {
  int width = kDefaultEditorWidth;
  int height = kDefaultEditorHeight;
};

// Pure. The size an editor opens with: the remembered one when both sides are
// positive, else 960 x 600.
WindowSize openingSize(int rememberedWidth, int rememberedHeight) noexcept;

}  // namespace qb
