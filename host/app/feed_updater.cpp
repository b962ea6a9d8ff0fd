#include "host/app/feed_updater.h"

namespace kvr::host {

std::unique_ptr<UpdaterController> makeFeedUpdater(const UpdaterSetup&) { return nullptr; }

}  // namespace kvr::host
