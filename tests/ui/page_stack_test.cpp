/*
 * Checks PageStack, the stack of full-window pages: push, pop, replace and popToFirst, results
 * handed back to pushForResult, back guards, back handling that closes dialogs before pages,
 * keyboard back shortcuts, window-close requests and animated transitions. The fixture puts a
 * stack in a heap-allocated 800×600 window with one "root" page already pushed and reduced motion
 * on, so most changes finish at once; TearDown deletes the window before resetting motion. Pages
 * are labels whose object name is their text, so names() reads the stack's order from bottom to
 * top. Only the last test turns motion on to check transitions that are cut short.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "platform/ui/modal.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "tests/support/test_support.h"

using namespace zel;
using namespace zel::ui;

namespace {

// The object name is what names() reads back.
QWidget* page(const QString& name) {
  auto* w = new QLabel(name);
  w->setObjectName(name);
  return w;
}

QStringList names(const PageStack& stack) {
  QStringList out;
  for (int i = 0; i < stack.count(); ++i) out << stack.pageAt(i)->objectName();
  return out;
}

class PageStackTest : public ::testing::Test {
 protected:
  // Every test starts with "root" as the first page, which never pops.
  void SetUp() override {
    Motion::setReduced(true);
    window = new QWidget;
    window->resize(800, 600);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    stack = new PageStack;
    layout->addWidget(stack);
    stack->push(page("root"));
    window->show();
  }
  void TearDown() override {
    delete window;
    Motion::resetReduced();
  }
  QWidget* window = nullptr;
  PageStack* stack = nullptr;
};

TEST_F(PageStackTest, PushPopReplaceAndPopToFirstKeepOrder) {
  stack->push(page("a"));
  stack->push(page("b"));
  EXPECT_EQ(names(*stack), (QStringList{"root", "a", "b"}));
  QPointer<QWidget> b = stack->top();

  ASSERT_TRUE(stack->pop());
  EXPECT_EQ(names(*stack), (QStringList{"root", "a"}));
  // Right after pop, the page must already count as no longer shown, before any deletion.
  EXPECT_FALSE(stillShown(b)) << "a popped page is gone for code resuming after an await";
  EXPECT_TRUE(stillShown(QPointer<QWidget>(stack->top())));
  EXPECT_TRUE(stack->top()->isVisible());

  stack->replace(page("c"));
  EXPECT_EQ(names(*stack), (QStringList{"root", "c"}));

  stack->push(page("d"));
  stack->push(page("e"));
  // The stack is root, c, d, e here, so index 2 is d.
  QPointer<QWidget> d = stack->pageAt(2);
  stack->popToFirst();
  EXPECT_EQ(names(*stack), (QStringList{"root"}));
  EXPECT_FALSE(stillShown(d));
  EXPECT_TRUE(test::runUntil([&] {
    // Popped pages are deleted later, through posted DeferredDelete events; sending them each
    // round makes that deletion visible here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return d.isNull();
  })) << "popped pages are deleted";

  EXPECT_FALSE(stack->pop()) << "the first page never pops";
  EXPECT_EQ(stack->count(), 1);
}

TEST_F(PageStackTest, PushForResultResolvesWithThePopValueOrNothing) {
  auto first = stack->pushForResult(page("a"));
  // The value given to pop resolves the future from pushForResult; a page removed by popToFirst
  // resolves with an invalid value, and one removed by replace with the value passed to replace.
  stack->pop(QStringLiteral("picked"));
  EXPECT_EQ(test::await(std::move(first)).toString(), QStringLiteral("picked"));

  auto second = stack->pushForResult(page("b"));
  stack->push(page("c"));
  stack->popToFirst();
  EXPECT_FALSE(test::await(std::move(second)).isValid());

  auto third = stack->pushForResult(page("d"));
  stack->replace(page("e"), 7);
  EXPECT_EQ(test::await(std::move(third)).toInt(), 7);
}

TEST_F(PageStackTest, BackGuardDecidesWhetherTheTopPageLeaves) {
  struct Case {
    const char* name;
    bool hasGuard;
    bool allow;
    int countAfter;
  };
  const Case cases[] = {
      {"no guard pops", false, false, 1},
      {"guard refusing keeps the page", true, false, 2},
      {"guard allowing pops", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* p = page("guarded");
    int asked = 0;
    if (c.hasGuard) {
      const bool allow = c.allow;
      // allow is copied per case and asked is captured by reference, counting how often the guard
      // is consulted.
      PageStack::setBackGuard(p, [&asked, allow] {
        ++asked;
        return allow;
      });
    }
    stack->push(p);
    // handleBack reports the back action as taken whenever a page sits above root, even when the
    // guard refuses and the page stays.
    EXPECT_TRUE(stack->handleBack());
    EXPECT_EQ(stack->count(), c.countAfter);
    EXPECT_EQ(asked, c.hasGuard ? 1 : 0);
    // popToFirst brings the stack back to root before the next case.
    stack->popToFirst();
  }
  EXPECT_FALSE(stack->handleBack()) << "back on the first page is not taken";
}

TEST_F(PageStackTest, BackClosesTheTopmostDialogBeforeAnyPage) {
  stack->push(page("a"));
  ModalRoute* lower = openDialog(stack->top(), new QLabel("lower"));
  // The upper dialog uses DismissPolicy{true, false}: a scrim tap would close it, a back action
  // does not.
  ModalRoute* upper = openDialog(stack->top(), new QLabel("upper"), DismissPolicy{true, false});
  QPointer<ModalRoute> lowerGuard = lower;

  // The upper dialog refuses the back action: it stays, and nothing under it moves.
  EXPECT_TRUE(stack->handleBack());
  EXPECT_FALSE(upper->isFinished());
  EXPECT_EQ(stack->count(), 2);

  // With upper finished by hand, lower is now the topmost dialog, so the next back closes it, and
  // only the third back pops the page.
  upper->finish(QVariant());
  EXPECT_TRUE(stack->handleBack());
  EXPECT_TRUE(lowerGuard.isNull() || lowerGuard->isFinished());
  EXPECT_EQ(stack->count(), 2) << "closing the dialog took the back action";

  EXPECT_TRUE(stack->handleBack());
  EXPECT_EQ(stack->count(), 1);
}

TEST_F(PageStackTest, EscapeAndAltLeftRunTheBackAction) {
  window->activateWindow();
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // Each key gets a fresh page above root, and the back it triggers must bring the stack back to
  // one page.
  for (auto key : {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Left, Qt::AltModifier}}) {
    stack->push(page("a"));
    QTest::keyClick(window, key.first, key.second);
    EXPECT_TRUE(test::runUntil([&] { return stack->count() == 1; })) << "key " << key.first;
  }
}

TEST_F(PageStackTest, WindowCloseRequestAsksTheTopPageGuard) {
  QWidget* p = page("exam");
  bool allow = false;
  PageStack::setBackGuard(p, [&allow] { return allow; });
  stack->push(p);
  // close() returns false when the close event is refused; here the refusal comes from the top
  // page's guard.
  EXPECT_FALSE(window->close()) << "the guard refused, the window stays";
  EXPECT_TRUE(window->isVisible());
  allow = true;
  EXPECT_TRUE(window->close());
}

TEST_F(PageStackTest, PoppingAPageClosesTheDialogsItOpened) {
  stack->push(page("a"));
  // The page's own dialog must resolve with no value when its page is popped, and no dialog may
  // stay on the window.
  auto answer = showDialog(stack->top(), new QLabel("question"));
  stack->pop();
  EXPECT_FALSE(test::await(std::move(answer)).isValid());
  EXPECT_EQ(ModalRoute::topmost(window), nullptr);
}

TEST(PageStackMotion, TransitionsEndWithTheRightPageOnTopAndTheLeavingOneDeleted) {
  // Real motion, so push starts an animation, and the pop comes about 100 ms into it, while the
  // entrance is still running.
  Motion::setReduced(false);
  QWidget window;
  window.resize(400, 300);
  auto* layout = new QVBoxLayout(&window);
  auto* stack = new PageStack;
  layout->addWidget(stack);
  stack->push(page("root"));
  window.show();
  stack->push(page("a"));
  EXPECT_TRUE(stack->isAnimating());
  QPointer<QWidget> a = stack->top();
  // Popped halfway through its entrance: still ends cleanly.
  test::pump(100);
  stack->pop();
  EXPECT_FALSE(stillShown(a));
  EXPECT_TRUE(test::runUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return a.isNull();
  }));
  EXPECT_TRUE(test::runUntil([&] { return !stack->isAnimating(); }));
  EXPECT_EQ(stack->top()->objectName(), QStringLiteral("root"));
  EXPECT_TRUE(stack->top()->isVisible());
  // After the transitions the root page must fill the whole stack.
  EXPECT_EQ(stack->top()->geometry(), stack->rect());
  Motion::resetReduced();
}

}  // namespace
