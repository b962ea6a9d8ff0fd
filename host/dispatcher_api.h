// The VPN dispatcher as the window sees it.
//
// The dispatcher answers every VPN method of the channel "kelvora/vpn" that the
// window's call handler does not answer itself ("openDownloads",
// "capabilities", "connect", "state", "disconnect", "installedApplications",
// "pickApplication", and hands every other name to the system engine, which
// answers "ping" and gives the not-implemented answer to the rest). It owns the
// system engine and the pass engine for the life of the process.
#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/toolkit/method_channel.h"
#include "platform/toolkit/standard_codec.h"

class QWidget;

namespace kvr::host {

// The channel's VPN methods. Everything runs on the GUI thread.
class VpnDispatcher {
 public:
  virtual ~VpnDispatcher() = default;

  // Answers call through result exactly once, at once or after suspensions,
  // also when an engine fails or throws; never throws itself. The window starts
  // one task per incoming call and does not await it (several are in flight at
  // once); its quit path calls it with a made-up "disconnect" call without an
  // argument. The task must not outlive the dispatcher's own state: it holds
  // what it needs across suspensions.
  virtual QCoro::Task<> handle(toolkit::MethodCall call, toolkit::MethodResult result) = 0;
};

// Creates the process's one dispatcher (`AppleClientVpn`) with a new system
// engine and a new pass engine; the system engine starts observing its profile
// at once. window is the parent of the dispatcher's dialogs (the application
// picker) and outlives the dispatcher. Defined by the dispatcher's component
// (CMake target kvr_host_dispatcher).
std::unique_ptr<VpnDispatcher> makeAppleClientVpn(QWidget* window);

}  // namespace kvr::host
