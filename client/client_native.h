// The client app's side of the channel "kelvora/vpn": every call the client
// app makes to the host (but the screen's update calls and the Windows
// installer hand-over), each answer checked before the rest of the app sees
// it, and the handler of the host's tray actions.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/client_settings.h"
#include "client/client_tunnel.h"
#include "client/desktop_settings.h"
#include "platform/toolkit/method_channel.h"

namespace kvr::client {

// The one channel between the client app and the host.
inline constexpr const char* kVpnChannel = "kelvora/vpn";

// A failed host call.
class ChannelError : public std::exception {
 public:
  enum class Kind {
    coded,           // the host (or this client, for "startup_unavailable") answered a coded error
    notImplemented,  // the host has no handler for the method
    invalidReply,    // the reply could not be decoded
    wrongType,       // the answer is not of the type the method answers
  };

  ChannelError(Kind kind, std::string code, std::optional<std::string> message = std::nullopt)
      : kind_(kind), code_(std::move(code)), message_(std::move(message)) {}

  Kind kind() const noexcept { return kind_; }
  // The host's code for a coded error; a fixed internal text otherwise.
  const std::string& code() const noexcept { return code_; }
  const std::optional<std::string>& message() const noexcept { return message_; }
  bool coded() const noexcept { return kind_ == Kind::coded; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  Kind kind_;
  std::string code_;
  std::optional<std::string> message_;
};

// Holds no state of its own. Use on the GUI thread; every operation may
// outlive the object (it keeps the channel alive itself).
class NativeVpn final : public DesktopActions, public DesktopStartupSettings, public WindowsDesktopSettings {
 public:
  explicit NativeVpn(toolkit::BinaryMessenger& messenger);
  ~NativeVpn() override;

  // "state": the tunnel state. Throws "invalid_state", a ChannelError.
  QCoro::Task<TunnelState> state();
  // "capabilities". Throws a ChannelError.
  QCoro::Task<Capabilities> capabilities();
  // "connect" with the connect request built from settings (server, user
  // name, password, China option, excluded application ids). Without an
  // account or a valid server it throws "invalid_connection" and calls nothing.
  QCoro::Task<void> connect(ClientSettings settings);
  // "disconnect".
  QCoro::Task<void> disconnect();
  // "installedApplications", in the host's order. Throws "invalid_apps".
  QCoro::Task<std::vector<ApplicationEntry>> applications();
  // "pickApplication": the entry, or none when the user cancelled.
  QCoro::Task<std::optional<ApplicationEntry>> pickApplication();

  void setDesktopActionHandler(DesktopActionHandler handler) override;
  QCoro::Task<void> updateDesktopState(bool canConnect, bool canDisconnect, bool modalActive,
                                       std::vector<std::pair<std::string, bool>> further) override;

  QCoro::Task<bool> startupLaunch() override;
  QCoro::Task<bool> startupEnabled() override;
  QCoro::Task<bool> startupAutoConnect() override;
  QCoro::Task<void> setStartupEnabled(bool enabled) override;
  QCoro::Task<void> setStartupAutoConnect(bool enabled) override;

  QCoro::Task<void> installWindowsUpdate(WindowsRelease release, QByteArray installer) override;

  // The channel, for the screen's own calls to the host.
  const std::shared_ptr<toolkit::MethodChannel>& channel() const { return channel_; }

  // The connect request for settings, keys in their fixed order. Throws
  // "invalid_connection" without an account or a valid server.
  static toolkit::EncodableMap connectRequest(const ClientSettings& settings);

 private:
  std::shared_ptr<toolkit::MethodChannel> channel_;
};

}  // namespace kvr::client
