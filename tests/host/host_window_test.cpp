/*
 * These tests drive HostWindow against a fake engine API whose callbacks record what the window
 * asked for. FakeEngine registers itself as the single current instance, and every callback in its
 * api() table reaches it only through that pointer. Each test therefore builds the fake before any
 * HostWindow and lets it be destroyed after them, so that the window's teardown callbacks still
 * find it. Handles are plain integers: one id names an engine, its controller and its view. The
 * tests check creation order, geometry, visibility after the first frame, message claiming,
 * teardown, and the class-registration count.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QWidget>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host_window.h"
#include "host_test_support.h"
#include "support/test_support.h"

namespace zel::host {
namespace {

// An engine that does only what the window asks of it and writes down what that was.
struct FakeEngine {
  // Only one fake can be current at a time. The callbacks capture nothing, so this is the only way
  // they reach the fake.
  static inline FakeEngine* current = nullptr;

  // Failure switches for the three creation steps, read by the create-engine, create-controller
  // and view lookups.
  bool engineFails = false;
  bool controllerFails = false;
  bool noView = false;
  unsigned dpi = 96;
  // Message numbers that the message callback claims. For these it sets *result to 1 and returns
  // true; every other number returns false. The tests use QEvent type values as the message
  // numbers.
  std::set<unsigned> handledMessages;
  std::vector<std::string> log;
  // Goes up when an engine is created. It goes down on destroy engine, on destroy controller, and
  // on a failed controller creation, so a clean teardown ends at 0.
  int liveEngines = 0;
  int registrations = 0;
  std::vector<ZelEngineRef> registeredEngines;
  // A one-shot frame callback, stored by the frame-request entry and fired by drawFrame.
  ZelVoidCallback frameCallback = nullptr;
  void* frameData = nullptr;
  // The views are created without a parent. The window is expected to adopt them, which the first
  // test checks through parentWidget.
  std::map<intptr_t, QPointer<QWidget>> views;  // by controller
  QPointer<QWidget> lastView;
  // Ids start at 1, so a created engine never has the null handle that signals failure.
  int nextId = 1;

  FakeEngine() { current = this; }
  ~FakeEngine() {
    // data() is null for a view its parent window has already deleted, and deleting null does
    // nothing.
    for (auto& [id, view] : views) delete view.data();
    current = nullptr;
  }

  void drawFrame() {
    auto cb = frameCallback;
    // The callback is cleared before it is called, so a callback that asks for another frame keeps
    // the new request.
    frameCallback = nullptr;
    if (cb) cb(frameData);
  }

  static FakeEngine& f() { return *current; }
  static ZelEngineRef id(int n) { return reinterpret_cast<ZelEngineRef>(intptr_t(n)); }

  static const EngineApi& api() {
    static const EngineApi api{
        [](const ZelEngineProperties*) -> ZelEngineRef {
          f().log.push_back("create engine");
          if (f().engineFails) return nullptr;
          ++f().liveEngines;
          return id(f().nextId++);
        },
        [](ZelEngineRef) {
          f().log.push_back("destroy engine");
          --f().liveEngines;
          return true;
        },
        [](ZelEngineRef, ZelVoidCallback cb, void* data) {
          f().frameCallback = cb;
          f().frameData = data;
        },
        [](ZelEngineRef) { f().log.push_back("reload fonts"); },
        [](int, int, ZelEngineRef engine) -> ZelViewControllerRef {
          if (f().controllerFails) {
            --f().liveEngines;  // the engine goes with the failed controller
            return nullptr;
          }
          f().log.push_back("create controller");
          // The new view gets the engine's id, and the controller handle returned is that same id.
          f().lastView = new QWidget;
          f().views[reinterpret_cast<intptr_t>(engine)] = f().lastView;
          return reinterpret_cast<ZelViewControllerRef>(engine);
        },
        [](ZelViewControllerRef c) {
          // Destroying a controller also counts its engine as gone, matching the failed-creation
          // path above.
          delete f().views[reinterpret_cast<intptr_t>(c)].data();
          f().log.push_back("destroy controller");
          --f().liveEngines;
        },
        [](ZelViewControllerRef c) { return reinterpret_cast<ZelEngineRef>(c); },
        [](ZelViewControllerRef c) -> ZelViewRef { return f().noView ? nullptr : reinterpret_cast<ZelViewRef>(c); },
        [](ZelViewControllerRef) { f().log.push_back("redraw"); },
        [](ZelViewControllerRef, ZelNativeWindow, unsigned message, uintptr_t, intptr_t, intptr_t* result) {
          if (!f().handledMessages.count(message)) return false;
          *result = 1;
          return true;
        },
        [](ZelViewRef v) -> ZelNativeWindow { return f().views[reinterpret_cast<intptr_t>(v)].data(); },
        [](ZelNativeMonitor) { return f().dpi; },
        [](ZelEngineRef engine) {
          f().log.push_back("register plug-ins");
          ++f().registrations;
          f().registeredEngines.push_back(engine);
        },
    };
    return api;
  }
};

EngineProject project() { return test::testProject(); }

bool create(HostWindow& w) { return w.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720}); }

TEST(HostWindow, IsCreatedHiddenAtTheScaledGeometryAndShownAfterTheFirstFrame) {
  for (unsigned dpi : {96u, 120u, 144u}) {
    FakeEngine fake;
    fake.dpi = dpi;
    HostWindow window(project(), FakeEngine::api());
    ASSERT_TRUE(create(window));
    QWidget* w = window.window();
    ASSERT_NE(w, nullptr);
    // The expected geometry comes from the same scaleToDpi, so this checks that the window applies
    // it at each DPI, not the formula itself.
    const Geometry expected = scaleToDpi(Point{10, 10}, Size{1280, 720}, dpi);
    EXPECT_EQ(w->geometry(), QRect(expected.x, expected.y, expected.width, expected.height)) << dpi;
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Zelvano"));
    EXPECT_FALSE(w->isVisible());
    // The engine view is the only child and fills the client area.
    ASSERT_EQ(w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_EQ(fake.lastView->parentWidget(), w);
    EXPECT_EQ(fake.lastView->geometry(), w->rect());
    // Plug-ins are registered after the controller exists and before the first redraw is
    // requested.
    EXPECT_EQ(fake.log, (std::vector<std::string>{"create engine", "create controller", "register plug-ins", "redraw"}));

    // The window stays hidden until the engine delivers its first frame.
    fake.drawFrame();
    EXPECT_TRUE(w->isVisible());
  }
}

TEST(HostWindow, RegistersThePluginsOnceForEachWindow) {
  FakeEngine fake;
  auto first = std::make_unique<HostWindow>(project(), FakeEngine::api());
  HostWindow second(project(), FakeEngine::api());
  ASSERT_TRUE(create(*first));
  ASSERT_TRUE(create(second));
  // Ids trace as follows: the first window gets engine 1 and the second gets engine 2.
  EXPECT_EQ(fake.registrations, 2);
  EXPECT_NE(fake.registeredEngines[0], fake.registeredEngines[1]);
  // A second creation replaces the window, and with it the engine.
  ASSERT_TRUE(create(*first));
  EXPECT_EQ(fake.registrations, 3);
  EXPECT_EQ(fake.liveEngines, 2);
  first.reset();
  EXPECT_EQ(fake.liveEngines, 1);
  EXPECT_EQ(fake.registrations, 3);
}

TEST(HostWindow, FailsCreationWhenTheEngineOrItsViewCannotBeMade) {
  struct Case {
    const char* name;
    bool engineFails, controllerFails, noView;
  };
  for (const Case& c : {Case{"engine", true, false, false}, Case{"controller", false, true, false},
                        Case{"view", false, false, true}}) {
    // A new fake for each case resets every counter and makes this fake the current one.
    FakeEngine fake;
    fake.engineFails = c.engineFails;
    fake.controllerFails = c.controllerFails;
    fake.noView = c.noView;
    {
      HostWindow window(project(), FakeEngine::api());
      EXPECT_FALSE(create(window)) << c.name;
      EXPECT_EQ(fake.registrations, 0) << c.name;
      // On failure there may be no window at all, or only a hidden one.
      EXPECT_TRUE(!window.window() || !window.window()->isVisible()) << c.name;
    }
    EXPECT_EQ(fake.liveEngines, 0) << c.name;  // nothing of the engine is left behind
  }
}

TEST(HostWindow, MessagesTheEngineHandlesNeverReachTheBase) {
  FakeEngine fake;
  HostWindow window(project(), FakeEngine::api());
  ASSERT_TRUE(create(window));
  fake.drawFrame();
  QWidget* w = window.window();
  QWidget* view = fake.lastView;

  // Unhandled, a resize keeps the view filling the window.
  w->resize(900, 500);
  QApplication::processEvents();
  EXPECT_EQ(view->size(), QSize(900, 500));

  // Claimed resize, close and font-change events are kept from the base. The view keeps its old
  // size, close is refused, and fonts are not reloaded.
  fake.handledMessages = {QEvent::Resize, QEvent::Close, QEvent::ApplicationFontChange};
  w->resize(700, 400);
  QApplication::processEvents();
  EXPECT_EQ(view->size(), QSize(900, 500));
  EXPECT_FALSE(w->close());  // the engine kept the close for itself
  EXPECT_EQ(window.window(), w);
  QEvent fontChange(QEvent::ApplicationFontChange);
  QApplication::sendEvent(w, &fontChange);
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "reload fonts"), 0);

  // Once nothing is claimed, the same font-change event makes the window ask the engine to reload
  // fonts.
  fake.handledMessages.clear();
  QApplication::sendEvent(w, &fontChange);
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "reload fonts"), 1);
}

TEST(HostWindow, DestructionReachesTheBaseEvenWhenTheEngineClaimsIt) {
  FakeEngine fake;
  HostWindow window(project(), FakeEngine::api());
  ASSERT_TRUE(create(window));
  fake.drawFrame();
  // Every message number below 0x10000 is claimed except Close. Teardown must still release the
  // controller and engine.
  for (unsigned m = 0; m < 0x10000; ++m) fake.handledMessages.insert(m);
  fake.handledMessages.erase(QEvent::Close);  // let the close through, claim the rest
  QPointer<QWidget> w = window.window();
  EXPECT_TRUE(w->close());
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_EQ(window.viewController(), nullptr);
  EXPECT_EQ(fake.liveEngines, 0);
  // The widget is not gone at the moment close returns, so the event loop is run until the
  // QPointer clears.
  ASSERT_TRUE(zel::test::runUntil([&] { return w.isNull(); }));
}

TEST(HostWindow, ClassRegistrationFollowsTheWindowObjects) {
  FakeEngine fake;
  // Counts window objects, not native windows. Constructing a HostWindow counts even before
  // creation.
  const int before = QtWindow::liveWindowCount();
  ASSERT_EQ(before, 0);
  auto first = std::make_unique<HostWindow>(project(), FakeEngine::api());
  auto second = std::make_unique<HostWindow>(project(), FakeEngine::api());
  EXPECT_EQ(QtWindow::liveWindowCount(), 2);
  // Registration waits for the first native window.
  EXPECT_FALSE(QtWindow::classRegistered());
  ASSERT_TRUE(create(*first));
  ASSERT_TRUE(create(*second));
  EXPECT_TRUE(QtWindow::classRegistered());

  // A closed window leaves the class to the objects that still exist.
  first->window()->close();
  // Closing a native window leaves the class registered while its HostWindow and the other still
  // exist. Only the last object's destruction unregisters it.
  EXPECT_TRUE(QtWindow::classRegistered());
  first.reset();
  EXPECT_EQ(QtWindow::liveWindowCount(), 1);
  EXPECT_TRUE(QtWindow::classRegistered());
  second.reset();
  EXPECT_EQ(QtWindow::liveWindowCount(), 0);
  EXPECT_FALSE(QtWindow::classRegistered());
}

}  // namespace
}  // namespace zel::host
