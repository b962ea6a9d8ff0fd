// The service's D-Bus client connections (logind, polkit).
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace kvr::service {

// A client of the system bus, or, when address is given, of the bus there
// (tests run private buses); null when it cannot be made. The caller closes
// it (sd_bus_flush_close_unref).
sd_bus* openBus(const std::string& address);

}  // namespace kvr::service
