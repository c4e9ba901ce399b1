#pragma once
// The published exams of one course, optionally of one exam type, as a pushed page. The exams
// come from a query on the course (and type), a page at a time as the list scrolls; a change
// redraws only the cards of the exams that changed, and only cards near the screen are built.
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/models/exam_model.h"
#include "platform/state/async_value.h"

namespace zel::app {

class CourseExamFeed;
class LazyCardList;
class Slot;

class TypeExamsScreen : public QWidget {
  Q_OBJECT
 public:
  TypeExamsScreen(const QString& folder, const std::optional<QString>& examType, QWidget* parent = nullptr);
  static TypeExamsScreen* detached(const QString& folder, const std::optional<QString>& examType,
                                   state::AsyncValue<QList<ExamModel>> exams);

  void setExams(state::AsyncValue<QList<ExamModel>> exams);
  QString title() const;
  // "New Class 10 exams will appear here." / "New Class 10 "PYQs" tests will appear here."
  static QString emptyMessage(const QString& folder, const std::optional<QString>& examType);
  // "25 questions · 90 min · 100 marks · closed now"
  static QString listFacts(const ExamModel& exam);

 signals:
  void shownAgain();

 protected:
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    emit shownAgain();
  }

 private:
  TypeExamsScreen(const QString& folder, const std::optional<QString>& examType, bool live, QWidget* parent);
  void render();
  void showList(const QList<ExamModel>& shown);

  QString folder_;
  std::optional<QString> type_;
  bool live_;
  bool loadedOnce_ = false;
  bool dirty_ = false;
  state::AsyncValue<QList<ExamModel>> exams_;
  Slot* body_;
  CourseExamFeed* feed_ = nullptr;
  LazyCardList* cards_ = nullptr;
};

}  // namespace zel::app
