/*
 * Gives each pass error a fixed text name, which PassFailure also returns from what(); a value
 * outside the enumerators yields unknown.
 */
#include "host/vpn/pass_error.h"

namespace kvr::host {

const char* toString(PassError error) {
  switch (error) {
    case PassError::configuration: return "configuration";
    case PassError::unavailable: return "unavailable";
    case PassError::busy: return "busy";
    case PassError::timeout: return "timeout";
    case PassError::approval: return "approval";
    case PassError::otherUser: return "otherUser";
  }
  return "unknown";
}

const char* PassFailure::what() const noexcept { return toString(error_); }

}  // namespace kvr::host
