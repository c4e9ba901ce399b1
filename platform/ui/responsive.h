#pragma once
// Layout by window width. Two breakpoints: below 600 a window is compact (bottom navigation),
// from 600 to 1024 medium (narrow rail), above 1024 expanded (extended rail).
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace zel::ui {

enum class WidthClass { compact, medium, expanded };

constexpr int kMediumMinWidth = 600;
constexpr int kExpandedAboveWidth = 1024;

constexpr WidthClass widthClassFor(int width) {
  if (width < kMediumMinWidth) return WidthClass::compact;
  if (width <= kExpandedAboveWidth) return WidthClass::medium;
  return WidthClass::expanded;
}

// Reports the width class of a window whenever a resize moves it across a breakpoint.
class BreakpointObserver : public QObject {
  Q_OBJECT
 public:
  explicit BreakpointObserver(QWidget* window);
  WidthClass current() const { return current_; }
  int width() const;

 signals:
  void changed(zel::ui::WidthClass widthClass);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  WidthClass current_;
};

// Holds one child centred horizontally and at most `maxWidth` wide; the child gets the
// full height. A change of the child's size hints (a card built while the box was hidden, say)
// is passed on to whatever holds the box, as a layout would: a scroll area then gives the box
// the height its content needs instead of squeezing it into the old one.
class MaxWidthBox : public QWidget {
  Q_OBJECT
 public:
  MaxWidthBox(QWidget* child, int maxWidth, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  int maxWidth() const { return maxWidth_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int w) const override;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget* child_;
  int maxWidth_;
};

}  // namespace zel::ui
