#pragma once
// The body shared by the admin lists of payments, students and the user directory: four
// skeleton cards while loading, an error view with Retry, an empty view, or the rows with an
// optional notice above them and the paging footer under them. Beside it, the frame those
// three pages share above their body: the page column with its bar, and the row of tabs.
//
// The footer and the scroll area stay for the life of the body (the list's loader holds the
// footer and pages as the area scrolls); only the rows are built again on each change.
// Threads: UI thread.
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QScrollArea;
class QStackedLayout;
class QTabBar;
class QVBoxLayout;

namespace zel::app {

class CapBanner;
class PagedListFooter;

// Keeps the column of a scroll area lined up with the fields above the area while its scroll
// bar comes and goes: the bar takes its width from the viewport, which moved a centred column
// left by half of it (and took it off the right of a full-width one), a few pixels off the
// search field above. `apply` is called with the bar's width when it shows and 0 when it hides.
void followScrollBar(QScrollArea* area, std::function<void(int barWidth)> apply);

// Makes `page` an admin list page named `objectName`: the page background, and a column
// without margins or spacing whose first item is the bar with `title` (its back arrow runs
// the window's back action). The caller adds the rest to the column it returns.
QVBoxLayout* adminListColumn(QWidget* page, const QString& objectName, const QString& title);

// A tab bar named `objectName` with `labels`, as wide as its tabs and drawn without a base
// line, added to `column` in a row of its own (8 px in from the sides, left-aligned).
QTabBar* addAdminListTabs(QVBoxLayout* column, const QString& objectName, const QStringList& labels);

class AdminListBody : public QWidget {
  Q_OBJECT
 public:
  explicit AdminListBody(QWidget* parent = nullptr);

  PagedListFooter* footer() const { return footer_; }
  QScrollArea* scrollArea() const { return scroll_; }

  void showLoading();
  void showError(const QString& title, const QString& message, std::function<void()> onRetry);
  void showEmpty(const QString& icon, const QString& title, const std::optional<QString>& message);
  // The rows (the body takes them), under the notice when there is one.
  void showRows(const QList<QWidget*>& rows, const std::optional<QString>& notice);

  // Which of the four is shown: "loading", "error", "empty" or "rows".
  QString shown() const { return shown_; }

 private:
  void replaceState(QWidget* w);

  QStackedLayout* stack_;
  QWidget* state_ = nullptr;  // the loading, error or empty view
  QScrollArea* scroll_;
  CapBanner* banner_;
  QVBoxLayout* rowsHost_;
  QWidget* rows_ = nullptr;
  PagedListFooter* footer_;
  QString shown_;
};

}  // namespace zel::app
