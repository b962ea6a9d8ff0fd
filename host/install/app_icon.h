#pragma once

#include <QIcon>

namespace kvr::host {

// The application's icon in every size the icon theme gets (the window,
// the tray and the desktop entry show the same images).
QIcon applicationIcon();

// The sizes (square, in pixels) that applicationIcon() holds.
QList<int> applicationIconSizes();

}  // namespace kvr::host
