#pragma once
// Where the admin area leads. The dashboard and every admin screen open the other admin
// screens only through these functions, each a plain page pushed on the page stack that holds
// `from`; closing the page comes back to the screen it was opened from.
//
// A screen that is not built yet opens an AdminPlaceholderPage that names it; each function
// changes to its real screen when that screen lands, and no caller changes.
//
// installAdminArea() makes the authentication gate show AdminHome for administrators.
// Threads: UI thread.
#include <QString>
#include <QWidget>
#include <optional>

#include "app/models/exam_model.h"

namespace zel::app {

// The admin home as the gate's admin home (app start-up, and tests that route through the gate).
void installAdminArea();

// The list of every exam.
void openExamList(QWidget* from);
// The exam editor: a new exam without an id, else the exam with that id.
void openExamEditor(QWidget* from, const std::optional<QString>& examId = std::nullopt);
// Results: the exam chooser without an exam, else that exam's results.
void openResults(QWidget* from, const std::optional<ExamModel>& exam = std::nullopt);
// UPI payments to verify.
void openPayments(QWidget* from);
// Students (blocking, access grants).
void openStudents(QWidget* from);
// Every profile with its onboarding answers and sources.
void openUserDirectory(QWidget* from);
// One student's detail sheet: a bottom sheet over the caller's window (read by uid first; an
// unreadable profile gives an error toast).
void openStudentSheet(QWidget* from, const QString& uid);
// Payment settings and app updates.
void openSettings(QWidget* from);

// The page that stands in for an admin screen still to come: a back bar with the screen's
// title and a note that it is on its way. Its objectName is "adminPlaceholder" and its
// property "route" names the function that opened it ("examEditor", "results", …), with the
// argument in property "argument" (an exam id, a uid), so tests can see where a tap leads.
class AdminPlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  AdminPlaceholderPage(const QString& route, const QString& title, const QString& argument = {},
                       QWidget* parent = nullptr);
};

}  // namespace zel::app
