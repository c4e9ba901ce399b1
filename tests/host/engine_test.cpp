/*
 * Drives the engine's C interface from the host side: creating an engine from a test project,
 * wrapping its view controller, and watching the test app's root label inside the view. Tests
 * cover when the app's entry runs, which library paths are refused and with what diagnostic, the
 * one-shot next-frame callback, that a hidden view's first frame is not painted, and teardown
 * order of registrars, kept plug-ins, the messenger and the view.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <memory>

#include "host_test_support.h"
#include "platform/engine/engine.h"
#include "platform/engine/engine_access.h"
#include "support/test_support.h"

namespace zel::host {
namespace {

using test::testAppEntryRuns;
using test::testAppPath;
using test::testProject;

// Destroying the controller is the teardown path; tests reset it to shut the engine down.
struct ControllerDeleter {
  void operator()(ZelViewControllerState* c) const { ZelViewControllerDestroy(c); }
};
using Controller = std::unique_ptr<ZelViewControllerState, ControllerDeleter>;

// Null when engine creation fails, so callers can ASSERT on the controller alone.
Controller startEngine(const EngineProject& project) {
  const EngineProperties properties(project);
  ZelEngineRef engine = ZelEngineCreate(properties.get());
  if (!engine) return nullptr;
  return Controller(ZelViewControllerCreate(800, 600, engine));
}

// The label the test app creates; null until its entry has run.
QLabel* rootLabel(ZelViewControllerRef controller) {
  QWidget* view = engine::viewWidget(ZelViewControllerGetView(controller));
  return view ? view->findChild<QLabel*>(QStringLiteral("testAppRoot")) : nullptr;
}

TEST(Engine, LoadsTheAppLibraryAndRunsItsEntryOnceTheViewExists) {
  // The run count is shared across tests, so it is compared with the value before.
  const int runsBefore = testAppEntryRuns();
  Controller controller = startEngine(testProject("good", {"a", "\xc3\xbc", ""}));
  ASSERT_TRUE(controller);
  ASSERT_NE(ZelViewControllerGetView(controller.get()), nullptr);
  // Not from inside creation: the host registers its plug-ins first.
  EXPECT_EQ(testAppEntryRuns(), runsBefore);
  EXPECT_EQ(rootLabel(controller.get()), nullptr);

  // runUntil pumps events until the entry has built its label.
  ASSERT_TRUE(zel::test::runUntil([&] { return rootLabel(controller.get()) != nullptr; }));
  EXPECT_EQ(testAppEntryRuns(), runsBefore + 1);
  // The arguments arrive as they were given, as hex: "a", "ü" (two bytes) and "".
  EXPECT_EQ(rootLabel(controller.get())->text(), QStringLiteral("test app|61|c3bc|"));
  zel::test::pump(50);
  // More pumping does not run the entry a second time.
  EXPECT_EQ(testAppEntryRuns(), runsBefore + 1);
}

TEST(Engine, RefusesMissingMismatchedAndMisplacedAppLibraries) {
  QTemporaryDir planted;
  ASSERT_TRUE(planted.isValid());
  // A library planted in the working directory must not be what a relative path finds.
  ASSERT_TRUE(QDir(planted.path()).mkpath(QStringLiteral("zel-planted")));
  ASSERT_TRUE(QFile::copy(testAppPath(), planted.filePath(QStringLiteral("zel-planted/app.so"))));
  const QString oldCwd = QDir::currentPath();
  // With the working directory moved, a relative path would find the planted copy; it is restored
  // after the cases.
  ASSERT_TRUE(QDir::setCurrent(planted.path()));

  struct Case {
    const char* name;
    std::u16string library;
    const char* diagnostic;
  };
  // The relative path names a file that exists in the working directory yet must read as missing;
  // a path with .. is refused for leaving the program folder.
  const std::vector<Case> cases = {
      {"missing", (planted.path() + QStringLiteral("/nothing/app.so")).toStdU16String(), "is missing"},
      {"wrong build id", testAppPath("wrong_build_id").toStdU16String(), "was built for"},
      {"no entry point", testAppPath("no_entry").toStdU16String(), "has no entry point"},
      {"planted in the working directory", u"zel-planted/app.so", "is missing"},
      {"leaving the program folder", u"../zel-planted/app.so", "leaves the program's folder"},
      {"empty", u"", "no app library path"},
  };
  for (const auto& c : cases) {
    EngineProject project = testProject();
    project.aotLibraryPath = c.library;
    const EngineProperties properties(project);
    ::testing::internal::CaptureStderr();
    ZelEngineRef engine = ZelEngineCreate(properties.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine, nullptr) << c.name;
    // A wrongly accepted case leaves no engine behind for later cases.
    if (engine) ZelEngineDestroy(engine);
    EXPECT_NE(err.find(c.diagnostic), std::string::npos) << c.name << ": " << err;
    // The same words are kept for the host's error window.
    EXPECT_NE(std::string(ZelEngineLastDiagnostic()).find(c.diagnostic), std::string::npos) << c.name;
  }
  QDir::setCurrent(oldCwd);
}

TEST(Engine, AcceptsThePlatformsUsualLibraryName) {
  QTemporaryDir dir;
  ASSERT_TRUE(QFile::copy(testAppPath(), dir.filePath(QStringLiteral("libapp.so"))));
  EngineProject project = testProject();
  // The project asks for app.so while only libapp.so exists, and creation still succeeds.
  project.aotLibraryPath = dir.filePath(QStringLiteral("app.so")).toStdU16String();
  const EngineProperties properties(project);
  ZelEngineRef engine = ZelEngineCreate(properties.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(ZelEngineDestroy(engine));
}

TEST(Engine, NextFrameCallbackRunsOnceAfterTheAppsFirstFrame) {
  Controller controller = startEngine(testProject());
  ASSERT_TRUE(controller);
  ZelEngineRef engine = ZelViewControllerGetEngine(controller.get());
  int calls = 0;
  bool rootWasThere = false;
  // The callback takes a plain function and a data pointer, so the captureless lambda gets its
  // state through this struct.
  struct Probe {
    int* calls;
    bool* rootWasThere;
    ZelViewControllerRef controller;
  } probe{&calls, &rootWasThere, controller.get()};
  ZelEngineSetNextFrameCallback(
      engine,
      [](void* data) {
        auto* p = static_cast<Probe*>(data);
        ++*p->calls;
        *p->rootWasThere = rootLabel(p->controller) != nullptr;
      },
      &probe);
  // Forcing a redraw asks for the frame that triggers the callback.
  ZelViewControllerForceRedraw(controller.get());
  ASSERT_TRUE(zel::test::runUntil([&] { return calls > 0; }));
  EXPECT_TRUE(rootWasThere);  // a frame is only a frame once the app has something to show
  ZelViewControllerForceRedraw(controller.get());
  zel::test::pump(50);
  // A second redraw and more pumping leave the count at one: the callback fires once per setting.
  EXPECT_EQ(calls, 1);
}

// The first frame of a view whose window is still hidden is what shows the window; painting
// it into a picture nobody sees first would only delay that.
TEST(Engine, AHiddenViewsFirstFrameIsNotPainted) {
  // Counts every paint event in the application; returning false lets each event through.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  qApp->installEventFilter(&counter);
  Controller controller = startEngine(testProject());
  ASSERT_TRUE(controller);
  int calls = 0;
  ZelEngineSetNextFrameCallback(
      ZelViewControllerGetEngine(controller.get()), [](void* data) { ++*static_cast<int*>(data); }, &calls);
  ZelViewControllerForceRedraw(controller.get());
  const bool framed = zel::test::runUntil([&] { return calls > 0; });
  // Removed before the asserts, so an early return leaves no filter on the application.
  qApp->removeEventFilter(&counter);
  ASSERT_TRUE(framed);
  ASSERT_NE(rootLabel(controller.get()), nullptr);
  // The frame happened and the root exists, yet nothing was painted.
  EXPECT_EQ(counter.paints, 0);
}

TEST(Engine, RegistrarsAreStableAndPluginsEndBeforeTheMessenger) {
  Controller controller = startEngine(testProject());
  ASSERT_TRUE(controller);
  ZelEngineRef engine = ZelViewControllerGetEngine(controller.get());
  ZelPluginRegistrarRef a = ZelEngineGetPluginRegistrar(engine, "a");
  // The same name gives the same registrar, a new name a different one.
  EXPECT_EQ(ZelEngineGetPluginRegistrar(engine, "a"), a);
  EXPECT_NE(ZelEngineGetPluginRegistrar(engine, "b"), a);
  EXPECT_EQ(engine::registrarMessenger(a), engine::engineMessenger(engine));
  EXPECT_EQ(engine::registrarView(a), engine::viewWidget(ZelViewControllerGetView(controller.get())));

  struct Plugin {
    std::vector<std::string>* log;
    std::string name;
    // QPointer turns null if the messenger is gone, so the destructor's log shows whether plug-ins
    // ended before it.
    QPointer<engine::Messenger> messenger;
    ~Plugin() { log->push_back(name + (messenger ? " with messenger" : " without messenger")); }
  };
  std::vector<std::string> log;
  engine::Messenger* messenger = engine::registrarMessenger(a);
  engine::registrarKeep(a, std::shared_ptr<Plugin>(new Plugin{&log, "first", messenger}));
  engine::registrarKeep(ZelEngineGetPluginRegistrar(engine, "b"), std::shared_ptr<Plugin>(new Plugin{&log, "second", messenger}));
  controller.reset();
  // Kept objects end in reverse order of keeping, both while the messenger still exists.
  EXPECT_EQ(log, (std::vector<std::string>{"second with messenger", "first with messenger"}));
}

TEST(Engine, DestroyingTheControllerTakesTheViewOutOfItsWindow) {
  QWidget window;
  Controller controller = startEngine(testProject());
  ASSERT_TRUE(controller);
  QPointer<QWidget> view = static_cast<QWidget*>(ZelViewGetNativeWindow(ZelViewControllerGetView(controller.get())));
  // Reparenting makes the window's child list show whether the view is removed.
  view->setParent(&window);
  controller.reset();
  // Destroying the controller deletes the view, leaving the window with no child widgets.
  EXPECT_TRUE(view.isNull());
  EXPECT_TRUE(window.findChildren<QWidget*>().isEmpty());
}

}  // namespace
}  // namespace zel::host
