// The one C entry point of a client app library, and what the engine hands it.
//
// The library exports kvr_app_main (declare it with KVR_APP_ENTRY). The engine
// calls it once on the event loop's thread; it builds the app's UI inside
// start->view, opens its channels on start->messenger and returns the running
// app, or nullptr when it cannot start. Deleting the returned AppInstance stops
// the app: when its destructor returns, none of the library's code may run
// again (no handler, timer, coroutine or object of it may be left), because the
// engine then unloads the library. Widgets left inside the view are deleted by
// the engine before that. An app ends its HTTPS exchanges in that destructor
// with the https::Cancellation it gave them, before anything else.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "platform/toolkit/binary_messenger.h"
#include "platform/toolkit/plugin_registry.h"

namespace kvr {
class Clock;
}  // namespace kvr

namespace kvr::toolkit {

// Version of this contract; an app refuses a start with another value.
inline constexpr int kAppAbiVersion = 2;  // 2: AppStart carries the clock
// Name of the exported entry point.
inline constexpr const char* kAppEntrySymbol = "kvr_app_main";

// What the engine passes to the entry point. The AppStart itself (and its
// arguments) lives only during the call: copy what the app keeps. The
// messenger, view and plugins it points to stay valid until the AppInstance is
// deleted.
struct AppStart {
  int abiVersion = kAppAbiVersion;
  std::vector<std::string> arguments;        // entry arguments (such as "--startup"); may be empty
  BinaryMessenger* messenger = nullptr;      // the app's end of the channels
  QWidget* view = nullptr;                   // parent of the app's UI; holds an empty QVBoxLayout
  const PluginRegistry* plugins = nullptr;   // the host's plugins, read-only
  Clock* clock = nullptr;                    // the app's time and timers; null: the system clock
};

// A running client app; its destructor stops it.
class AppInstance {
 public:
  virtual ~AppInstance() = default;
};

// Type of the entry point.
using AppMain = AppInstance* (*)(const AppStart* start);

}  // namespace kvr::toolkit

// Defines the entry point in a client app library: KVR_APP_ENTRY(start) { ... }
#define KVR_APP_ENTRY(start)                                                                               \
  extern "C" __attribute__((visibility("default"))) kvr::toolkit::AppInstance* kvr_app_main(              \
      const kvr::toolkit::AppStart* start)
