// SIGTERM (the session ending) as an event on the Qt event loop.
#pragma once

#include <functional>

namespace kvr::host {

// Runs onTerm on the event loop's thread for every SIGTERM; false when the
// handler could not be installed. Call once, from the GUI thread.
bool installTerminationHandler(std::function<void()> onTerm);

}  // namespace kvr::host
