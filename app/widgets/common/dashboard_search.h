#pragma once
// The search field of the student tabs and the admin lists.
//
// The owning screen creates the SearchController (with itself as parent, so it goes with the
// screen) and keeps the query; the field only mirrors the controller and reports edits.
#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>

class QAction;
class QLineEdit;
class QToolButton;

namespace zel::ui {
class IconView;
}

namespace zel::app {

class SearchController : public QObject {
  Q_OBJECT
 public:
  explicit SearchController(QObject* parent = nullptr) : QObject(parent) {}
  QString text() const { return text_; }
  // A change made by code: fields showing the controller redraw, no change callback runs.
  void setText(const QString& text);

 signals:
  void textChanged(const QString& text);

 private:
  QString text_;
};

class DashboardSearch : public QWidget {
  Q_OBJECT
 public:
  using OnChanged = std::function<void(const QString&)>;

  DashboardSearch(const QString& hint, OnChanged onChanged, SearchController* controller, QWidget* parent = nullptr);

  QLineEdit* field() const { return field_; }
  QAction* clearAction() const { return clear_; }
  // Empties the controller and reports "" to the change callback, as the Clear button does.
  void clear();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sync();
  OnChanged onChanged_;
  SearchController* ctrl_;
  QLineEdit* field_;
  QAction* clear_;
  QToolButton* clearButton_;
  ui::IconView* searchIcon_;
};

}  // namespace zel::app
