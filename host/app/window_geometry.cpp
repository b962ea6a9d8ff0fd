/*
 * Scales 460x800 down to fit; a 1280x700 area with a 28 title bar gives min(640/800, 1248/460, 1)
 * = 0.8, so 368x640.
 */
#include "host/app/window_geometry.h"

#include <algorithm>

namespace kvr::host {

QSizeF fittedContentSize(const std::optional<QRect>& available, double titleBar) {
  double scale = 1;
  if (available) {
    const double byHeight = (available->height() - titleBar - 32) / kContentHeight;
    const double byWidth = (available->width() - 32) / kContentWidth;
    scale = std::min({byHeight, byWidth, 1.0});
  }
  return {kContentWidth * scale, kContentHeight * scale};
}

}  // namespace kvr::host
