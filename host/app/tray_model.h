// The status-bar menu's items and the rules that enable them and act on a
// pick, without any icon or widget.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::host {

struct TrayItem {
  const char* title;  // as shown (UTF-8)
  const char* id;     // the id sent as "trayAction"
  bool enabledAtStart;
};

// The menu's items, in menu order.
inline constexpr std::array<TrayItem, 7> kTrayItems{{
    {"Kelvora 열기", "show", true},
    {"연결", "connect", false},
    {"연결 해제", "disconnect", false},
    {"서버 목록", "servers", false},
    {"VPN 패스", "pass", false},
    {"계정 설정", "account", false},
    {"연결 해제 후 종료", "quit", true},
}};

// The three keys of the client's desktop state that decide the items (a
// missing key counts as false).
struct DesktopFlags {
  bool canConnect = false;
  bool canDisconnect = false;
  bool initialized = false;
};

// Whether the item id is enabled after a desktop state with flags.
bool trayItemEnabled(std::string_view id, bool quitting, bool modalActive, const DesktopFlags& flags);

// What picking an item does.
enum class TrayOutcome {
  nothing,     // ignored
  showWindow,  // bring the window to the front
  terminate,   // ask the application to terminate
  sendAction,  // bring the window to the front and send "trayAction" with the id
};

// The outcome of picking the item whose id is id (none when the item carries
// no text id) while enabled tells whether it is enabled.
TrayOutcome trayOutcome(const std::optional<std::string>& id, bool enabled, bool quitting, bool modalActive);

}  // namespace kvr::host
