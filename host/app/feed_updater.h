// The self-updater behind the update gate: reads the signed release feed over
// HTTPS, verifies the feed's and the package's Ed25519 signatures and hands a
// verified package to the system's package installer once the user agrees.
#pragma once

#include <memory>

#include "host/app/update_gate.h"

namespace kvr::host {

// The updater for a passed gate.
std::unique_ptr<UpdaterController> makeFeedUpdater(const UpdaterSetup& setup);

}  // namespace kvr::host
