#pragma once
// Floating messages at the bottom of a window. Snack bars queue: each shows for its
// duration, then the next one. A toast clears the queue and whatever is shown first, so a
// new toast replaces the old one at once.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

namespace zel::ui {

struct SnackBarSpec {
  QString text;                  // used when no content is given
  QWidget* content = nullptr;    // a custom row (the host takes ownership)
  QColor background;             // invalid: inverseSurface
  QColor foreground;             // invalid: onInverseSurface
  QString actionLabel;           // empty: no action button
  std::function<void()> action;  // run before the bar closes
  int durationMs = 4000;
};

class SnackBarHost : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDefaultDurationMs = 4000;
  static constexpr int kMargin = 16;

  // The host of the context's window (created on first use).
  static SnackBarHost* of(QWidget* context);

  // Queues a snack bar behind the one shown.
  void show(SnackBarSpec spec);
  // Clears the queue and the shown bar, then shows this one.
  void showToast(SnackBarSpec spec);
  // Closes the shown bar; the next queued one follows.
  void removeCurrent();
  // Closes the shown bar and drops the queue.
  void clear();

  QWidget* current() const { return current_; }
  // The fill of the shown bar (invalid when none is shown).
  QColor currentBackground() const;
  int queued() const { return static_cast<int>(queue_.size()); }

 signals:
  void currentChanged(QWidget* bar);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBarHost(QWidget* window);
  void showNext();
  void place();
  QWidget* build(SnackBarSpec& spec);

  QWidget* window_;
  QPointer<QWidget> current_;
  std::deque<SnackBarSpec> queue_;
  QTimer timer_;
};

// The usual one-liners.
void showSnackBar(QWidget* context, const QString& text, int durationMs = SnackBarHost::kDefaultDurationMs);
void showToast(QWidget* context, SnackBarSpec spec);

}  // namespace zel::ui
