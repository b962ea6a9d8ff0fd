/*
 * Pure rules for the status-bar menu, with no widget state: quitting disables and ignores every
 * item, and "show" stays usable during a modal.
 */
#include "host/app/tray_model.h"

namespace kvr::host {

bool trayItemEnabled(std::string_view id, bool quitting, bool modalActive, const DesktopFlags& flags) {
  if (quitting) return false;
  if (id == "show") return true;
  if (modalActive) return false;
  if (id == "connect") return flags.canConnect;
  if (id == "disconnect") return flags.canDisconnect;
  return flags.initialized;  // "servers", "pass", "account", "quit"
}

TrayOutcome trayOutcome(const std::optional<std::string>& id, bool enabled, bool quitting, bool modalActive) {
  if (quitting || !id) return TrayOutcome::nothing;
  if (*id == "show") return TrayOutcome::showWindow;
  // A pick of "quit" terminates whatever enabled and modalActive say, even though trayItemEnabled
  // reports it disabled during a modal.
  if (*id == "quit") return TrayOutcome::terminate;
  if (modalActive || !enabled) return TrayOutcome::nothing;
  return TrayOutcome::sendAction;
}

}  // namespace kvr::host
