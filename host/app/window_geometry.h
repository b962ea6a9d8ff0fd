// The window's content size on a screen.
#pragma once

#include <QRect>
#include <QSizeF>
#include <optional>

namespace kvr::host {

inline constexpr double kContentWidth = 460;
inline constexpr double kContentHeight = 800;
inline constexpr double kMinimumWidth = 320;
inline constexpr double kMinimumHeight = 480;

// The content size that fits the window on a screen whose available area is
// available, with a frame (title bar) titleBar points high: 460 x 800 scaled
// by min((H - t - 32) / 800, (W - 32) / 460), at most 1 (no lower bound).
// Without a screen the scale is 1.
QSizeF fittedContentSize(const std::optional<QRect>& available, double titleBar);

}  // namespace kvr::host
