#pragma once
// The test-series card, the course sheet, the notifications sheet and the performance figures
// of the student tabs.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/models/exam_model.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/widgets/student/student_blocks.h"

namespace zel::app {

class TestSeriesCard : public TapCard {
  Q_OBJECT
 public:
  TestSeriesCard(const QString& title, const QString& subtitle, int testCount, int64_t questionCount,
                 const QString& icon, Action action, QWidget* parent = nullptr);
  QString title() const { return title_; }
  // "1 Test · 25 Questions"; empty when the count is 0 (no line shown).
  QString countLine() const { return countLine_; }
  static QString countLineFor(int testCount, int64_t questionCount);

 private:
  QString title_;
  QString countLine_;
};

// "Choose your course": the courses of orderedCourses(exams, first), a check on the current
// one. A tapped row closes the sheet and then runs `pick`; any other dismissal picks nothing.
// Completes once the sheet has closed.
QCoro::Task<> showCourseSelectorSheet(QWidget* context, std::optional<QString> current, std::optional<QString> first,
                                      std::function<void(QString)> pick, QList<ExamModel> exams);
// The same with the courses listed as they stand.
QCoro::Task<> showCourseSelectorSheet(QWidget* context, std::optional<QString> current, QStringList courses,
                                      std::function<void(QString)> pick);
// The sheet's content on its own (rows named "courseRow").
QWidget* courseSheetContent(const std::optional<QString>& current, const QStringList& courses);

// The notifications sheet: there is no notification source, so it is always "all caught up".
void showNotificationsSheet(QWidget* context);

enum class CardTone { neutral, success };

// The four figures of the results tab.
class PerformanceOverview : public QWidget {
  Q_OBJECT
 public:
  explicit PerformanceOverview(const PerformanceStats& stats, QWidget* parent = nullptr);
  // Shows new figures in the same cards (a list below keeps its place).
  void setStats(const PerformanceStats& stats);
  // The shown value texts, in card order.
  QStringList values() const { return values_; }
  int columns() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QStringList values_;
};

}  // namespace zel::app
