// The engine over Qt: the view is a widget, frames are renders of the widget tree, and the app
// library is a shared library loaded from the program's own folder.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/app_abi.h"
#include "platform/engine/engine.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/messenger.h"

using zel::engine::Messenger;

namespace {

QByteArray& lastDiagnostic() {
  static QByteArray text;
  return text;
}

void diagnostic(const QString& line) {
  // The engine's own diagnostics are the only word the user gets when start-up fails, so
  // they go straight to stderr, unbuffered, whatever the Qt message handler does, and are kept
  // for the host's error window.
  std::fprintf(stderr, "[engine] %s\n", line.toLocal8Bit().constData());
  std::fflush(stderr);
  lastDiagnostic() = line.toUtf8();
}

class EngineView;

}  // namespace

struct ZelPluginRegistrarState {
  ZelEngineState* engine = nullptr;
  std::string name;
};

struct ZelEngineState {
  std::unique_ptr<Messenger> messenger;
  // Never unloaded: widgets, meta-objects and statics of the app may outlive any one engine.
  std::unique_ptr<QLibrary> library;
  ZelAppEntryFn entry = nullptr;
  QByteArray assetsPath;
  QByteArray icuDataPath;
  std::vector<std::string> args;
  std::vector<const char*> argv;
  ZelAppContext context{};
  std::map<std::string, std::unique_ptr<ZelPluginRegistrarState>> registrars;
  std::vector<std::shared_ptr<void>> plugins;  // registration order
  ZelViewControllerState* controller = nullptr;
  std::vector<std::pair<ZelVoidCallback, void*>> nextFrame;
  bool entryStarted = false;

  ~ZelEngineState() {
    // Newest plug-in first, all of them before the messenger they remove their handlers from.
    while (!plugins.empty()) plugins.pop_back();
    registrars.clear();
    messenger.reset();
  }
};

struct ZelViewState {
  QPointer<EngineView> widget;
  ZelViewControllerState* controller = nullptr;
};

struct ZelViewControllerState {
  std::unique_ptr<ZelEngineState> engine;
  ZelViewState view;
};

namespace {

void framePresented(ZelEngineState* engine) {
  auto callbacks = std::move(engine->nextFrame);
  engine->nextFrame.clear();
  for (auto& [callback, userData] : callbacks) callback(userData);
}

// A frame exists only once the app has given the view something to show, as with any engine
// that draws nothing before the app's first build: the host keeps its window hidden until then.
class EngineView : public QWidget {
 public:
  explicit EngineView(ZelEngineState* engine) : engine_(engine) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setFocusPolicy(Qt::StrongFocus);
  }

  void setRoot(QWidget* root) {
    if (root_ == root) return;
    delete root_.data();
    root_ = root;
    if (root) {
      layout()->addWidget(root);
      setFocusProxy(root);
    }
    scheduleFrame();
  }
  QWidget* root() const { return root_; }

  void scheduleFrame() {
    if (frameScheduled_) return;
    frameScheduled_ = true;
    QTimer::singleShot(0, this, [this] { produceFrame(); });
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    if (root_ && !engine_->nextFrame.empty()) {
      // Children paint after this; the frame is complete once the event is through.
      QTimer::singleShot(0, this, [this] { framePresented(engine_); });
    }
  }

 private:
  void produceFrame() {
    frameScheduled_ = false;
    if (!root_) return;  // setRoot schedules again
    // A shown view paints now. A hidden one is not rendered into a picture nobody sees: its
    // first frame is what makes the window appear, and the window paints it as it shows.
    if (isVisible()) repaint();
    framePresented(engine_);
  }

  ZelEngineState* engine_;
  QPointer<QWidget> root_;
  bool frameScheduled_ = false;
};

std::optional<QString> resolvePath(const char16_t* path, const char* what) {
  if (!path || !*path) {
    diagnostic(QStringLiteral("no %1 path in the engine project").arg(QLatin1String(what)));
    return std::nullopt;
  }
  QString text = QDir::fromNativeSeparators(QString::fromUtf16(path));
  if (QDir::isAbsolutePath(text)) return QDir::cleanPath(text);
  // Relative paths belong to the program's own folder. The working directory is whatever the
  // user (or an attacker) started us from, so it must never be where code is loaded from.
  const QString cleaned = QDir::cleanPath(text);
  if (cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../"))) {
    diagnostic(QStringLiteral("the %1 path \"%2\" leaves the program's folder").arg(QLatin1String(what), text));
    return std::nullopt;
  }
  if (!QCoreApplication::instance()) {
    diagnostic(QStringLiteral("no application object: cannot tell the program's folder"));
    return std::nullopt;
  }
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + cleaned);
}

std::optional<QString> findAppLibrary(const QString& path) {
  QFileInfo info(path);
  if (info.isFile()) return path;
#if !defined(_WIN32) && !defined(__APPLE__)
  // The platform's usual name for the same library.
  if (info.fileName() == QLatin1String("app.so")) {
    QFileInfo alt(info.dir().filePath(QStringLiteral("libapp.so")));
    if (alt.isFile()) return alt.filePath();
  }
#endif
  return std::nullopt;
}

void setRootWidget(const ZelAppContext* context, void* widget) {
  if (!context) return;
  auto* engine = static_cast<ZelEngineState*>(context->engine_private);
  if (!engine || !engine->controller || !engine->controller->view.widget) return;
  engine->controller->view.widget->setRoot(static_cast<QWidget*>(widget));
}

void runEntry(ZelEngineState* engine) {
  if (engine->entryStarted) return;
  engine->entryStarted = true;
  try {
    engine->entry(&engine->context);
  } catch (const std::exception& e) {
    diagnostic(QStringLiteral("the app's entry point failed: %1").arg(QString::fromLocal8Bit(e.what())));
  } catch (...) {
    diagnostic(QStringLiteral("the app's entry point failed"));
  }
}

}  // namespace

extern "C" {

ZelEngineRef ZelEngineCreate(const ZelEngineProperties* properties) {
  if (!properties) {
    diagnostic(QStringLiteral("no engine project"));
    return nullptr;
  }
  const auto libraryPath = resolvePath(properties->aot_library_path, "app library");
  const auto assetsPath = resolvePath(properties->assets_path, "asset folder");
  const auto icuPath = resolvePath(properties->icu_data_path, "ICU data");
  if (!libraryPath || !assetsPath || !icuPath) return nullptr;

  const auto found = findAppLibrary(*libraryPath);
  if (!found) {
    diagnostic(QStringLiteral("the app library %1 is missing").arg(QDir::toNativeSeparators(*libraryPath)));
    return nullptr;
  }
  auto library = std::make_unique<QLibrary>(*found);
  if (!library->load()) {
    diagnostic(QStringLiteral("cannot load the app library %1: %2")
                   .arg(QDir::toNativeSeparators(*found), library->errorString()));
    return nullptr;
  }
  auto buildId = reinterpret_cast<ZelAppBuildIdFn>(library->resolve(kZelAppBuildIdSymbol));
  if (!buildId) {
    diagnostic(QStringLiteral("the app library %1 has no build id").arg(QDir::toNativeSeparators(*found)));
    return nullptr;
  }
  const char* id = buildId();
  if (!id || qstrcmp(id, kZelEngineBuildId) != 0) {
    diagnostic(QStringLiteral("the app library %1 was built for \"%2\", this engine is \"%3\"")
                   .arg(QDir::toNativeSeparators(*found), QString::fromUtf8(id ? id : ""),
                        QString::fromUtf8(kZelEngineBuildId)));
    return nullptr;
  }
  const char* entryName = properties->entrypoint && *properties->entrypoint ? properties->entrypoint
                                                                            : kZelAppDefaultEntrypoint;
  auto entry = reinterpret_cast<ZelAppEntryFn>(library->resolve(entryName));
  if (!entry) {
    diagnostic(QStringLiteral("the app library %1 has no entry point \"%2\"")
                   .arg(QDir::toNativeSeparators(*found), QString::fromUtf8(entryName)));
    return nullptr;
  }

  auto engine = std::make_unique<ZelEngineState>();
  engine->messenger = std::make_unique<Messenger>();
  engine->library = std::move(library);
  engine->entry = entry;
  engine->assetsPath = assetsPath->toUtf8();
  engine->icuDataPath = icuPath->toUtf8();
  for (int i = 0; i < properties->entrypoint_argc && properties->entrypoint_argv; ++i) {
    const char* arg = properties->entrypoint_argv[i];
    engine->args.emplace_back(arg ? arg : "");
  }
  for (const auto& arg : engine->args) engine->argv.push_back(arg.c_str());

  ZelAppContext& ctx = engine->context;
  ctx.struct_size = sizeof(ZelAppContext);
  ctx.messenger = engine->messenger.get();
  ctx.root_view = nullptr;
  ctx.set_root_widget = &setRootWidget;
  ctx.assets_path = engine->assetsPath.constData();
  ctx.icu_data_path = engine->icuDataPath.constData();
  ctx.argc = int(engine->argv.size());
  ctx.argv = engine->argv.empty() ? nullptr : engine->argv.data();
  ctx.engine_private = engine.get();
  return engine.release();
}

bool ZelEngineDestroy(ZelEngineRef engine) {
  if (!engine) return false;
  if (engine->controller) return false;  // the controller owns it
  delete engine;
  return true;
}

ZelMessengerRef ZelEngineGetMessenger(ZelEngineRef engine) {
  return engine ? reinterpret_cast<ZelMessengerRef>(engine->messenger.get()) : nullptr;
}

ZelPluginRegistrarRef ZelEngineGetPluginRegistrar(ZelEngineRef engine, const char* plugin_name) {
  if (!engine || !plugin_name) return nullptr;
  auto& slot = engine->registrars[plugin_name];
  if (!slot) {
    slot = std::make_unique<ZelPluginRegistrarState>();
    slot->engine = engine;
    slot->name = plugin_name;
  }
  return slot.get();
}

void ZelEngineSetNextFrameCallback(ZelEngineRef engine, ZelVoidCallback callback, void* user_data) {
  if (!engine || !callback) return;
  engine->nextFrame.emplace_back(callback, user_data);
}

void ZelEngineReloadSystemFonts(ZelEngineRef engine) {
  if (!engine || !engine->controller || !engine->controller->view.widget) return;
  QWidget* view = engine->controller->view.widget;
  // Qt keeps no font list of its own to reload; what goes stale is every widget's metrics.
  QList<QWidget*> widgets = view->findChildren<QWidget*>();
  widgets.prepend(view);
  for (QWidget* w : widgets) {
    QEvent change(QEvent::FontChange);
    QCoreApplication::sendEvent(w, &change);
    w->updateGeometry();
  }
  static_cast<EngineView*>(view)->scheduleFrame();
}

ZelMessengerRef ZelPluginRegistrarGetMessenger(ZelPluginRegistrarRef registrar) {
  return registrar ? ZelEngineGetMessenger(registrar->engine) : nullptr;
}

ZelViewRef ZelPluginRegistrarGetView(ZelPluginRegistrarRef registrar) {
  if (!registrar || !registrar->engine->controller) return nullptr;
  return &registrar->engine->controller->view;
}

ZelViewControllerRef ZelViewControllerCreate(int width, int height, ZelEngineRef engine) {
  if (!engine) return nullptr;
  if (engine->controller || width < 0 || height < 0 || !QCoreApplication::instance() ||
      !qobject_cast<QApplication*>(QCoreApplication::instance())) {
    diagnostic(QStringLiteral("cannot create the engine's view"));
    if (!engine->controller) delete engine;
    return nullptr;
  }
  auto controller = std::make_unique<ZelViewControllerState>();
  controller->engine.reset(engine);
  controller->view.controller = controller.get();
  auto* view = new EngineView(engine);
  controller->view.widget = view;
  QScreen* screen = QGuiApplication::primaryScreen();
  const double ratio = screen ? screen->devicePixelRatio() : 1.0;
  view->resize(int(width / ratio), int(height / ratio));
  engine->controller = controller.get();
  engine->context.root_view = view;
  // The entry point runs from the event queue, after the host has registered its plug-ins and
  // embedded the view, so the app's first channel call always finds its handler.
  QTimer::singleShot(0, view, [engine] { runEntry(engine); });
  return controller.release();
}

void ZelViewControllerDestroy(ZelViewControllerRef controller) {
  if (!controller) return;
  controller->engine->nextFrame.clear();
  // The view goes first (it may be embedded in a window that outlives it), then the engine.
  delete controller->view.widget.data();
  controller->engine->controller = nullptr;
  controller->engine->context.root_view = nullptr;
  delete controller;
}

ZelEngineRef ZelViewControllerGetEngine(ZelViewControllerRef controller) {
  return controller ? controller->engine.get() : nullptr;
}

ZelViewRef ZelViewControllerGetView(ZelViewControllerRef controller) {
  if (!controller || !controller->view.widget) return nullptr;
  return &controller->view;
}

void ZelViewControllerForceRedraw(ZelViewControllerRef controller) {
  if (controller && controller->view.widget) controller->view.widget->scheduleFrame();
}

bool ZelViewControllerHandleTopLevelWindowProc(ZelViewControllerRef, ZelNativeWindow, unsigned int, uintptr_t,
                                               intptr_t, intptr_t* result) {
  // Qt already routes input and window state to the view; nothing at the top level is the
  // engine's to take.
  if (result) *result = 0;
  return false;
}

ZelNativeWindow ZelViewGetNativeWindow(ZelViewRef view) {
  return view ? static_cast<QWidget*>(view->widget.data()) : nullptr;
}

unsigned int ZelGetDpiForMonitor(ZelNativeMonitor monitor) {
  auto* screen = static_cast<QScreen*>(monitor);
  if (!screen && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) screen = QGuiApplication::primaryScreen();
  if (!screen) return 96;
  return unsigned(std::lround(96.0 * screen->devicePixelRatio()));
}

const char* ZelEngineLastDiagnostic(void) { return lastDiagnostic().constData(); }

void ZelEngineResyncOutputStreams(void) {
  std::ios_base::sync_with_stdio(true);
  std::cout.clear();
  std::cerr.clear();
}

}  // extern "C"

namespace zel::engine {

Messenger* messengerOf(ZelMessengerRef messenger) { return reinterpret_cast<Messenger*>(messenger); }

Messenger* engineMessenger(ZelEngineRef engine) { return messengerOf(ZelEngineGetMessenger(engine)); }

Messenger* registrarMessenger(ZelPluginRegistrarRef registrar) {
  return messengerOf(ZelPluginRegistrarGetMessenger(registrar));
}

QWidget* registrarView(ZelPluginRegistrarRef registrar) { return viewWidget(ZelPluginRegistrarGetView(registrar)); }

QWidget* viewWidget(ZelViewRef view) { return view ? view->widget.data() : nullptr; }

void registrarKeep(ZelPluginRegistrarRef registrar, std::shared_ptr<void> plugin) {
  if (registrar && plugin) registrar->engine->plugins.push_back(std::move(plugin));
}

}  // namespace zel::engine
