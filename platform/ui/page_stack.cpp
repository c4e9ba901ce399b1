/*
 * Keeps a vector of entries, each a guarded page pointer with an optional completer, and the last
 * entry is the page on show. push, pop, replace and popToFirst change that vector first and only
 * then deal with the pages that leave. Most leaving pages go through retire, which marks them
 * closed, finishes the modal routes they opened, completes their waiters, and then either animates
 * them out or deletes them. Transitions are QVariantAnimations that drive place(), and running_
 * tracks them so the destructor can stop them. A back guard is a named child object of its page.
 * BackDispatcher turns each window's back keys and close requests into handleBack and allowClose.
 */
#include "platform/ui/page_stack.h"

#include <QCloseEvent>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QVariantAnimation>

#include "platform/ui/modal.h"
#include "platform/ui/motion.h"

namespace zel::ui {

namespace {
// The dynamic property that stillShown looks for on a widget and its ancestors. markClosed sets it
// as soon as a page leaves, before the widget itself is deleted.
constexpr const char* kClosedProperty = "zel_closed";
// Used by the enter animation, the exit animation, and replace's delayed delete, so in replace the
// old page goes only after the new one has finished covering it.
constexpr int kTransitionMs = 300;

// Holds a page's back guard; a child of the page, so it dies with it.
class BackGuard : public QObject {
 public:
  // guardOf finds the guard by this object name among the page's direct children. setBackGuard
  // deletes any earlier guard first, so a page holds at most one.
  BackGuard(QObject* parent, std::function<bool()> fn) : QObject(parent), fn(std::move(fn)) {
    setObjectName(QStringLiteral("zel_back_guard"));
  }
  std::function<bool()> fn;
};

// Dialogs and sheets opened from a page go with it.
void closeRoutesOpenedFrom(QWidget* page) {
  if (!page) return;
  // A route counts as opened from the page when the page is its opener or one of the opener's
  // ancestors. Such routes are finished with an invalid result.
  for (ModalRoute* route : ModalRoute::openRoutes(page->window())) {
    for (QObject* o = route->opener(); o; o = o->parent()) {
      if (o == page) {
        route->finish(QVariant());
        break;
      }
    }
  }
}

BackGuard* guardOf(const QWidget* page) {
  if (!page) return nullptr;
  // Only direct children are searched, so a guard set on a widget nested inside the page is not
  // asked for the page.
  return page->findChild<BackGuard*>(QStringLiteral("zel_back_guard"), Qt::FindDirectChildrenOnly);
}
}  // namespace

// A button inside a popped page returns false here even though the button itself was never marked,
// because its ancestor was.
bool stillShown(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (p->property(kClosedProperty).toBool()) return false;
  }
  // Reached with a null w only when the loop never ran, so a null widget counts as not shown.
  return w != nullptr;
}

void markClosed(QWidget* w) {
  if (w) w->setProperty(kClosedProperty, true);
}

PageStack::PageStack(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("zel_page_stack"));
}

PageStack::~PageStack() {
  // running_ holds QPointers, so animations that have already deleted themselves are null and
  // skipped.
  for (auto& a : running_) {
    if (a) a->stop();
  }
  // Waiters of pages that never got popped learn that no answer will come.
  for (auto& e : entries_) {
    if (e.result) e.result->complete(QVariant());
  }
}

// w itself counts as an ancestor. When no ancestor is a stack, the first PageStack that findChild
// returns in w's window is used. A null w yields null.
PageStack* PageStack::of(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* s = qobject_cast<const PageStack*>(p)) return const_cast<PageStack*>(s);
  }
  if (!w) return nullptr;
  return w->window()->findChild<PageStack*>();
}

// QPointer turns the page null when it was deleted outside the stack, so callers may get null even
// with entries present.
QWidget* PageStack::top() const { return entries_.empty() ? nullptr : entries_.back().page.data(); }

QWidget* PageStack::pageAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return entries_[static_cast<size_t>(index)].page.data();
}

bool PageStack::contains(const QWidget* page) const {
  for (const auto& e : entries_) {
    if (e.page == page) return true;
  }
  return false;
}

bool PageStack::isAnimating() const {
  for (const auto& a : running_) {
    if (a && a->state() == QAbstractAnimation::Running) return true;
  }
  return false;
}

void PageStack::push(QWidget* page) { pushEntry(page, std::nullopt); }

QCoro::Task<QVariant> PageStack::pushForResult(QWidget* page) {
  // The completer is copied into the entry. The coroutine resumes when retire, replace or the
  // destructor completes it, with the popped result or an invalid QVariant.
  Completer<QVariant> done;
  pushEntry(page, done);
  co_return co_await done;
}

void PageStack::pushEntry(QWidget* page, std::optional<Completer<QVariant>> result) {
  if (!page) return;
  // Read before appending, so the new page can animate over the old top. The first page has
  // nothing below it, so it appears with no transition and nothing is hidden.
  QWidget* below = top();
  page->setParent(this);
  page->setGeometry(rect());
  entries_.push_back(Entry{page, std::move(result)});
  page->show();
  page->raise();
  if (below) {
    animateIn(page, below);
  }
  emit pagesChanged();
}

bool PageStack::pop(const QVariant& result) {
  // With one entry or none, nothing is popped, so pop never empties the stack. The entry is
  // removed before retire runs, so top() and pagesChanged already show the new top.
  if (entries_.size() <= 1) return false;
  Entry leaving = std::move(entries_.back());
  entries_.pop_back();
  // The page below may have been hidden when the leaving page finished animating in, so it is
  // shown again. animateOut raises the leaving page above it.
  if (QWidget* below = top()) {
    below->setGeometry(rect());
    below->show();
  }
  retire(std::move(leaving), result, true);
  emit pagesChanged();
  return true;
}

void PageStack::replace(QWidget* page, const QVariant& result) {
  // On an empty stack this is a plain push and `result` goes to nobody.
  if (entries_.empty()) {
    push(page);
    return;
  }
  Entry old = std::move(entries_.back());
  entries_.pop_back();
  QWidget* oldPage = old.page.data();
  // The old page is marked and its routes are finished before its waiter gets `result`, so code
  // that resumes already sees stillShown false. The new entry carries no completer.
  markClosed(oldPage);
  closeRoutesOpenedFrom(oldPage);
  if (old.result) old.result->complete(result);
  page->setParent(this);
  page->setGeometry(rect());
  entries_.push_back(Entry{page, std::nullopt});
  page->show();
  page->raise();
  if (oldPage) {
    // The old page stays underneath until the new one covers it, then goes.
    QPointer<QWidget> gone = oldPage;
    // A null `below` means animateIn hides nothing. The old page is instead deleted at once when
    // there is no transition, or after kTransitionMs. The `gone` guard covers a page that was
    // deleted sooner.
    animateIn(page, nullptr);
    if (Motion::reduced() || !isVisible()) {
      oldPage->hide();
      oldPage->deleteLater();
    } else {
      QTimer::singleShot(kTransitionMs, this, [gone] {
        if (gone) gone->deleteLater();
      });
    }
  }
  emit pagesChanged();
}

void PageStack::popToFirst() {
  if (entries_.size() <= 1) return;
  // Only the top page animates. The pages between are retired at once, with invalid results and in
  // order from the top down. The first page is shown before the top page starts its exit over it.
  Entry topEntry = std::move(entries_.back());
  entries_.pop_back();
  while (entries_.size() > 1) {
    Entry e = std::move(entries_.back());
    entries_.pop_back();
    retire(std::move(e), QVariant(), false);
  }
  if (QWidget* first = top()) {
    first->setGeometry(rect());
    first->show();
  }
  retire(std::move(topEntry), QVariant(), true);
  emit pagesChanged();
}

// The waiter is completed last, after the page is marked and its routes are closed. A page that
// was already deleted still has its waiter completed.
void PageStack::retire(Entry entry, const QVariant& result, bool animate) {
  QWidget* page = entry.page.data();
  if (page) {
    markClosed(page);
    closeRoutesOpenedFrom(page);
    if (animate && isVisible() && !Motion::reduced()) {
      animateOut(page);
    } else {
      page->hide();
      page->deleteLater();
    }
  }
  if (entry.result) entry.result->complete(result);
}

void PageStack::place(QWidget* page, double progress) {
  // Fade upwards: the page rises from a quarter of the height below while it fades in.
  const double rise = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(progress);
  const double fade = QEasingCurve(QEasingCurve::InQuad).valueForProgress(progress);
  // Example at progress 0.5: OutCubic gives 0.875 and InQuad gives 0.25, so on an 800 px stack the
  // page sits 25 px low at 25% opacity. Exit animations run progress from 1 to 0, so a leaving
  // page sinks as it fades.
  const int dy = static_cast<int>((1.0 - rise) * height() * 0.25);
  page->setGeometry(rect().translated(0, dy));
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect())) effect->setOpacity(fade);
}

void PageStack::animateIn(QWidget* page, QWidget* below) {
  QPointer<QWidget> belowGuard = below;
  // Without a transition the page below is hidden at once, and the new page keeps the full
  // geometry its caller set.
  if (Motion::reduced() || !isVisible()) {
    if (below) below->hide();
    return;
  }
  auto* effect = new QGraphicsOpacityEffect(page);
  effect->setOpacity(0.0);
  page->setGraphicsEffect(effect);
  auto* anim = new QVariantAnimation(this);
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  anim->setDuration(kTransitionMs);
  QPointer<QWidget> p = page;
  connect(anim, &QVariantAnimation::valueChanged, this, [this, p](const QVariant& v) {
    if (p) place(p, v.toDouble());
  });
  // Removing the effect and resetting the geometry catches up with any resize that resizeEvent
  // skipped during the transition.
  connect(anim, &QVariantAnimation::finished, this, [this, p, belowGuard] {
    if (p) {
      p->setGraphicsEffect(nullptr);
      p->setGeometry(rect());
    }
    // The page below is hidden only if it is still covered by something.
    if (belowGuard && top() != belowGuard) belowGuard->hide();
  });
  // Entries stay in running_. Each one becomes null once its animation deletes itself on stop.
  running_.push_back(anim);
  // Places the page at its starting offset before the first frame, so it never shows at its final
  // place first.
  place(page, 0.0);
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void PageStack::animateOut(QWidget* page) {
  auto* effect = new QGraphicsOpacityEffect(page);
  page->setGraphicsEffect(effect);
  // The leaving page is raised above the new top so it fades over it. A new opacity effect starts
  // fully opaque.
  page->raise();
  auto* anim = new QVariantAnimation(this);
  anim->setStartValue(1.0);
  anim->setEndValue(0.0);
  anim->setDuration(kTransitionMs);
  QPointer<QWidget> p = page;
  connect(anim, &QVariantAnimation::valueChanged, this, [this, p](const QVariant& v) {
    if (p) place(p, v.toDouble());
  });
  connect(anim, &QVariantAnimation::finished, this, [p] {
    if (p) {
      p->hide();
      p->deleteLater();
    }
  });
  running_.push_back(anim);
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void PageStack::setBackGuard(QWidget* page, std::function<bool()> guard) {
  clearBackGuard(page);
  // A null page or an empty function leaves the page with no guard.
  if (page && guard) new BackGuard(page, std::move(guard));
}

void PageStack::clearBackGuard(QWidget* page) { delete guardOf(page); }

bool PageStack::handleBack() {
  // The order is the topmost modal route first, then the guard, then pop.
  if (ModalRoute* route = ModalRoute::topmost(window())) {
    route->dismissByBack();
    return true;
  }
  QWidget* page = top();
  if (!page) return false;
  if (BackGuard* g = guardOf(page)) {
    // Copied: the guard may replace or pop the page, which deletes the guard.
    auto fn = g->fn;
    if (!fn()) return true;
  }
  // If the guard itself popped or replaced the page, the back action counts as taken and no second
  // pop follows.
  if (top() != page) return true;
  // On the only page, pop returns false, so back on the root page is left unhandled.
  return pop();
}

bool PageStack::allowClose() {
  // With no pages, guardOf(null) is null and the close is allowed. fn is copied for the same
  // reason as in handleBack.
  QWidget* page = top();
  if (BackGuard* g = guardOf(page)) {
    auto fn = g->fn;
    return fn();
  }
  return true;
}

void PageStack::resizeEvent(QResizeEvent*) {
  for (auto& e : entries_) {
    // Pages with an effect are mid-transition and place() owns their geometry.
    if (e.page && !e.page->graphicsEffect()) e.page->setGeometry(rect());
  }
}

// Runs on each show. ensure returns the existing dispatcher, so shortcuts are not duplicated.
void PageStack::showEvent(QShowEvent*) { BackDispatcher::ensure(window()); }

// --- BackDispatcher -------------------------------------------------------------------

BackDispatcher* BackDispatcher::ensure(QWidget* window) {
  if (!window) return nullptr;
  // At most one dispatcher per window, found among the window's direct children.
  if (auto* d = window->findChild<BackDispatcher*>(QString(), Qt::FindDirectChildrenOnly)) return d;
  return new BackDispatcher(window);
}

BackDispatcher::BackDispatcher(QWidget* window) : QObject(window), window_(window) {
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left),
                                   QKeySequence(Qt::Key_Back)}) {
    auto* sc = new QShortcut(keys, window);
    // WindowShortcut fires while focus is anywhere in the window.
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, [this] { dispatchBack(); });
  }
  window->installEventFilter(this);
}

bool BackDispatcher::dispatchBack() {
  // A window without a stack still lets back close its topmost modal route.
  if (PageStack* stack = PageStack::of(window_)) return stack->handleBack();
  if (ModalRoute* route = ModalRoute::topmost(window_)) {
    route->dismissByBack();
    return true;
  }
  return false;
}

bool BackDispatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    // Ignoring the Close event and consuming it keeps the window open when the top page's guard
    // refuses. Other events pass through.
    if (PageStack* stack = PageStack::of(window_); stack && !stack->allowClose()) {
      event->ignore();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace zel::ui
