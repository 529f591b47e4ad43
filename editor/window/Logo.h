#pragma once
// The product mark (100 x 118 pixels, 8-bit RGBA PNG), decoded by NanoVG when
// the view is realized.

namespace qb {

inline constexpr int kLogoWidth = 100;
inline constexpr int kLogoHeight = 118;
extern const unsigned char kLogoPng[];
extern const int kLogoPngSize;

}  // namespace qb
