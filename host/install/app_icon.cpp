/*
 * Builds the application's QIcon from one bundled resource image per size listed in the build-time
 * KVR_ICON_SIZES list.
 */
#include "host/install/app_icon.h"

#include <QString>

namespace kvr::host {

QList<int> applicationIconSizes() { return {KVR_ICON_SIZES}; }

QIcon applicationIcon() {
  QIcon icon;
  for (int size : applicationIconSizes()) {
    icon.addFile(QStringLiteral(":/kelvora/kelvora-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace kvr::host
