// The D-Bus client connections of the network service (logind, polkit,
// resolved).
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace kvr::platform {

// A client of the system bus, or, when address is given, of the bus there
// (tests run private buses); null when it cannot be made. The caller closes
// it (sd_bus_flush_close_unref).
sd_bus* openBus(const std::string& address);

}  // namespace kvr::platform
