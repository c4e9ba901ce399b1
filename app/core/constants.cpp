/*
 * Maps course names to their exam types and joins attempt ids, from fixed string tables.
 */
#include "app/core/constants.h"

namespace zel::app {

// For exam "e1" and user "u9" this gives "e1_u9"; neither part is checked for an underscore of its
// own.
QString C::attemptId(const QString& examId, const QString& uid) { return examId + u'_' + uid; }

// Comparison is exact and case-sensitive, so "jee main" falls through to the generic pair.
QStringList C::typesForCourse(const QString& course) {
  if (course == u"JEE Main") return {"Chapter Test", "Part Test", "Full Test", "PYQs"};
  if (course == u"JEE Advance") return {"Chapter Test", "Unit Test", "Full Test", "PYQs"};
  if (course == u"NEET - UG") return {"Chapter Test", "Full Subject Test", "NCERT Based Test", "PYQs"};
  if (course == u"Class 9" || course == u"Class 10" || course == u"Class 11" || course == u"Class 12")
    return {"Unit Test", "Half Yearly", "Final Exam", "Sample Paper"};
  if (course == u"NDA") return {"Mathematics", "GAT", "Full Mock Test", "PYQs"};
  if (course == u"CUET UG") return {"Language Test", "Domain Subject", "General Test", "Full Mock"};
  return {"Full Test", "Practice Test"};
}

const QStringList& C::courses() {
  // Built once on first call; every caller gets a reference to this one list.
  static const QStringList list{"Class 9", "Class 10",    "Class 11", "Class 12", "NEET - UG",
                                "JEE Main", "JEE Advance", "NDA",      "CUET UG"};
  return list;
}

}  // namespace zel::app
