#pragma once
// Where the student lists lead. The exam detail page is `ExamDetailScreen` unless a factory is
// installed (tests install one to see where a card leads).
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/models/exam_model.h"

namespace zel::app {

using ExamDetailFactory = std::function<QWidget*(const ExamModel&)>;

// Replaces the factory that builds an exam's detail page (empty: the real page); returns the
// previous one.
ExamDetailFactory setExamDetailFactory(ExamDetailFactory factory);

// Pushes the exam's detail page on the page stack holding `from`.
void openExamDetail(QWidget* from, const ExamModel& exam);

// Pushes the list of one course's exams, optionally of one exam type.
void openTypeExams(QWidget* from, const QString& folder, const std::optional<QString>& examType);

}  // namespace zel::app
