#include "platform/toolkit/engine_widget.h"

#include <QCoreApplication>
#include <QDir>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace kvr::toolkit {

namespace {

// Unloads a library when the event loop deletes it: deleteLater() queues it
// behind the deferred deletions the stopped app asked for, so none of the
// app's objects outlives its code.
class LibraryRelease final : public QObject {
 public:
  LibraryRelease(std::unique_ptr<QLibrary> library, QPointer<EngineWidget> engine, std::function<void()> done)
      : library_(std::move(library)), engine_(std::move(engine)), done_(std::move(done)) {}
  ~LibraryRelease() override {
    library_->unload();
    if (engine_) done_();
  }

 private:
  std::unique_ptr<QLibrary> library_;
  QPointer<EngineWidget> engine_;
  std::function<void()> done_;
};

}  // namespace

class EngineWidget::Registry final : public PluginRegistry {
 public:
  explicit Registry(EngineWidget& engine) : engine_(engine) {}
  ~Registry() override {
    // Later plugins may use earlier ones: drop them in reverse order.
    while (!entries_.empty()) entries_.pop_back();
  }

  PluginRegistrar* registrarForPlugin(const std::string& name) override {
    if (hasPlugin(name)) return nullptr;
    entries_.emplace_back(name, std::make_unique<Registrar>(engine_));
    return entries_.back().second.get();
  }

  bool hasPlugin(const std::string& name) const override {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == name; });
  }

 private:
  class Registrar final : public PluginRegistrar {
   public:
    explicit Registrar(EngineWidget& engine) : engine_(engine) {}
    ~Registrar() override {
      while (!plugins_.empty()) plugins_.pop_back();
    }
    BinaryMessenger& messenger() override { return engine_.messenger(); }
    QWidget* view() override { return &engine_; }
    void addPlugin(std::unique_ptr<Plugin> plugin) override {
      if (plugin) plugins_.push_back(std::move(plugin));
    }

   private:
    EngineWidget& engine_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
  };

  EngineWidget& engine_;
  std::vector<std::pair<std::string, std::unique_ptr<Registrar>>> entries_;
};

EngineWidget::EngineWidget(QWidget* parent)
    : QWidget(parent), host_(new LocalMessenger(this)), registry_(std::make_unique<Registry>(*this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

EngineWidget::~EngineWidget() {
  stop();
  // Plugins go while the host's end of the messenger still exists. The
  // library itself stays mapped: the app may have left deferred deletions.
  registry_.reset();
}

QString EngineWidget::defaultLibraryPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("libApp.so"));
}

BinaryMessenger& EngineWidget::messenger() { return *host_; }

PluginRegistry& EngineWidget::pluginRegistry() { return *registry_; }

EngineWidget::LoadError EngineWidget::load(const QString& path, std::vector<std::string> arguments) {
  if (library_) return LoadError::AlreadyLoaded;
  errorString_.clear();
  auto library = std::make_unique<QLibrary>(path);
  if (!library->load()) {
    errorString_ = library->errorString();
    return LoadError::LibraryNotLoadable;
  }
  auto entry = reinterpret_cast<AppMain>(library->resolve(kAppEntrySymbol));
  if (!entry) {
    errorString_ = library->errorString();
    library->unload();  // none of its code has run
    return LoadError::NoEntryPoint;
  }
  library_ = std::move(library);

  client_ = new LocalMessenger(this);
  LocalMessenger::link(*host_, *client_);
  view_ = new QWidget(this);
  auto* viewLayout = new QVBoxLayout(view_);
  viewLayout->setContentsMargins(0, 0, 0, 0);
  layout()->addWidget(view_);

  AppStart start;
  start.arguments = std::move(arguments);
  start.messenger = client_;
  start.view = view_;
  start.plugins = registry_.get();
  start.clock = clock_;
  app_.reset(entry(&start));
  if (!app_) {
    unload();
    return LoadError::EntryFailed;
  }
  return LoadError::None;
}

void EngineWidget::stop() {
  // The app first, then what may still hold its code: widgets it left in the
  // view, then its end of the messenger with its handlers and awaited replies.
  app_.reset();
  delete view_;
  view_ = nullptr;
  delete client_;
  client_ = nullptr;
}

void EngineWidget::unload() {
  if (!library_) return;
  stop();
  QPointer<EngineWidget> self = this;
  auto* release = new LibraryRelease(std::move(library_), self, [self] { emit self->unloaded(); });
  release->deleteLater();
}

}  // namespace kvr::toolkit
