#pragma once
// Fixed names shared by services and screens: document ids, courses and their exam types.
#include <QString>
#include <QStringList>

namespace zel::app {

class C {
 public:
  C() = delete;

  // The id of a student's attempt at an exam, and of that student's order for it: examId + "_" +
  // uid, joined as they are (stored documents are keyed by exactly this form).
  static QString attemptId(const QString& examId, const QString& uid);

  // The exam types of a course, matched exactly; any other text gets the two generic types.
  static QStringList typesForCourse(const QString& course);

  // The nine courses in display order; every course picker and ordering follows it.
  static const QStringList& courses();
};

}  // namespace zel::app
