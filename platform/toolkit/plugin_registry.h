// Host-side plugins of the engine: native services that the client app reaches
// over channels on the host's end of the messenger. Each registers once, by name.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "platform/toolkit/binary_messenger.h"

namespace kvr::toolkit {

// A plugin object that the engine keeps alive while it runs.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// What one plugin gets from the engine.
class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
  // The host's end of the engine's messenger, for the plugin's channels.
  virtual BinaryMessenger& messenger() = 0;
  // The engine's widget (a parent for dialogs).
  virtual QWidget* view() = 0;
  // Keeps plugin alive until the engine is destroyed (after the client app has stopped).
  virtual void addPlugin(std::unique_ptr<Plugin> plugin) = 0;
};

// The engine's plugins by name. The client app gets it read-only.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  // The registrar for a new plugin called name, or nullptr when that name is taken.
  virtual PluginRegistrar* registrarForPlugin(const std::string& name) = 0;
  // True when a plugin called name has registered.
  virtual bool hasPlugin(const std::string& name) const = 0;
};

}  // namespace kvr::toolkit
