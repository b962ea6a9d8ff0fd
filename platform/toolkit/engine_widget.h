// The host-side engine: a widget that loads a client app library, starts it
// with the client's end of a messenger, a view to build its UI in and the
// plugin registry, and stops and unloads it again.
#pragma once

#include <QLibrary>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolkit/app_entry.h"
#include "platform/toolkit/binary_messenger.h"
#include "platform/toolkit/plugin_registry.h"

namespace kvr::toolkit {

class EngineWidget : public QWidget {
  Q_OBJECT

 public:
  // Why load() failed.
  enum class LoadError {
    None,                // loaded and started
    AlreadyLoaded,       // an app is running; unload it first
    LibraryNotLoadable,  // the file is missing or is no loadable library
    NoEntryPoint,        // the library does not export kvr_app_main
    EntryFailed,         // the entry point refused to start
  };

  explicit EngineWidget(QWidget* parent = nullptr);
  // Stops the app (the library stays mapped until the process ends), then drops the plugins.
  ~EngineWidget() override;

  // The client app library shipped beside the host's executable ("libApp.so").
  static QString defaultLibraryPath();

  // Loads the library at path and runs its entry point with arguments.
  LoadError load(const QString& path, std::vector<std::string> arguments = {});
  // Stops the app; the library is unloaded on a later turn (signal unloaded()).
  void unload();
  // True while an app is running.
  bool isLoaded() const { return app_ != nullptr; }
  // The loader's text for the last LibraryNotLoadable or NoEntryPoint failure.
  QString errorString() const { return errorString_; }
  // The host's end of the channels (lives as long as the engine).
  BinaryMessenger& messenger();
  // The host's plugin registry (lives as long as the engine).
  PluginRegistry& pluginRegistry();
  // The clock handed to apps loaded from now on (it must outlive them);
  // null, the default: the app runs on the system clock.
  void setClock(Clock* clock) { clock_ = clock; }

 signals:
  // The library of a stopped app has been unloaded.
  void unloaded();

 private:
  class Registry;
  void stop();

  LocalMessenger* host_;
  std::unique_ptr<Registry> registry_;
  LocalMessenger* client_ = nullptr;
  QWidget* view_ = nullptr;
  std::unique_ptr<QLibrary> library_;
  std::unique_ptr<AppInstance> app_;
  Clock* clock_ = nullptr;
  QString errorString_;
};

}  // namespace kvr::toolkit
