#pragma once
// The app's page stack: pages pushed over each other, the top one shown, with the
// fade-upwards transition of desktop apps. The back action (Esc, Alt+Left, the Back key) first
// closes the topmost modal route, then asks the top page's back guard, then pops; a close
// request of the window asks the top page's guard too.
//
// Code that resumes after an await checks stillShown(QPointer) before touching its page:
// a popped page is marked closed at once, even while its exit transition still runs.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "platform/base/task.h"

class QVariantAnimation;

namespace zel::ui {

// True while `w` exists and neither it nor an ancestor has been popped or closed.
bool stillShown(const QWidget* w);
inline bool stillShown(const QPointer<QWidget>& w) { return stillShown(w.data()); }
template <typename T>
bool stillShown(const QPointer<T>& w) {
  return stillShown(static_cast<const QWidget*>(w.data()));
}
// Marks a page or overlay as gone for stillShown(); its widget may live a moment longer.
void markClosed(QWidget* w);

class PageStack : public QWidget {
  Q_OBJECT
 public:
  explicit PageStack(QWidget* parent = nullptr);
  ~PageStack() override;

  // The nearest page stack above `w`, or the one in w's window.
  static PageStack* of(const QWidget* w);

  // Pushes `page` (the stack takes ownership). The first page appears without transition.
  void push(QWidget* page);
  // Pushes and resolves with the value the page is popped with (invalid when none).
  QCoro::Task<QVariant> pushForResult(QWidget* page);
  // Pops the top page unless it is the only one; returns whether a page was popped.
  bool pop(const QVariant& result = {});
  // Replaces the top page by `page`; the old one's waiter gets `result`.
  void replace(QWidget* page, const QVariant& result = {});
  // Pops every page above the first one.
  void popToFirst();

  int count() const { return static_cast<int>(entries_.size()); }
  QWidget* top() const;
  QWidget* pageAt(int index) const;
  bool contains(const QWidget* page) const;
  // True while a transition runs.
  bool isAnimating() const;

  // A page's back guard is asked before the back action or a window close request removes
  // it: returning false keeps the page (the guard may open a dialog instead).
  static void setBackGuard(QWidget* page, std::function<bool()> guard);
  static void clearBackGuard(QWidget* page);

  // The back action. Returns true when something took it (a modal closed or refused, a
  // guard refused, or a page was popped).
  bool handleBack();
  // Whether the window may close now (the top page's guard decides).
  bool allowClose();

 signals:
  void pagesChanged();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  struct Entry {
    QPointer<QWidget> page;
    std::optional<Completer<QVariant>> result;
  };
  void pushEntry(QWidget* page, std::optional<Completer<QVariant>> result);
  void retire(Entry entry, const QVariant& result, bool animate);
  void animateIn(QWidget* page, QWidget* below);
  void animateOut(QWidget* page);
  void place(QWidget* page, double progress);

  std::vector<Entry> entries_;
  std::vector<QPointer<QVariantAnimation>> running_;
};

// Connects one window's back keys and close request to its page stack and modal routes.
// Created on demand by the stack and the modal routes.
class BackDispatcher : public QObject {
  Q_OBJECT
 public:
  static BackDispatcher* ensure(QWidget* window);
  // Runs the back action for the window; true when something took it.
  bool dispatchBack();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit BackDispatcher(QWidget* window);
  QWidget* window_;
};

}  // namespace zel::ui
