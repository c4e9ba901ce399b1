/*
 * Pushes student pages onto the page stack that holds a given widget. An exam's detail page comes
 * from a function-static factory that setExamDetailFactory swaps, handing back the one it
 * replaced; an empty factory means ExamDetailScreen is built.
 */
#include "app/screens/student/student_routes.h"

#include <QDebug>

#include "app/screens/student/exam_detail_screen.h"
#include "app/screens/student/type_exams_screen.h"
#include "platform/ui/page_stack.h"

namespace zel::app {
namespace {

ExamDetailFactory& factory() {
  static ExamDetailFactory f;
  return f;
}

}  // namespace

ExamDetailFactory setExamDetailFactory(ExamDetailFactory f) {
  ExamDetailFactory previous = std::move(factory());
  factory() = std::move(f);
  return previous;
}

void openExamDetail(QWidget* from, const ExamModel& exam) {
  auto* stack = ui::PageStack::of(from);
  if (!stack) {
    qDebug().noquote() << "[student] no page stack to open exam" << exam.id;
    return;
  }
  // A factory may return null, and then nothing is pushed.
  QWidget* page = factory() ? factory()(exam) : new ExamDetailScreen(exam);
  if (page) stack->push(page);
}

void openTypeExams(QWidget* from, const QString& folder, const std::optional<QString>& examType) {
  if (auto* stack = ui::PageStack::of(from)) stack->push(new TypeExamsScreen(folder, examType));
}

}  // namespace zel::app
