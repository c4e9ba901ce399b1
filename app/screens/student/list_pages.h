#pragma once
// What the home and the Tests tab share: the two pages they switch between, the course of the
// student's class, and the cards of a course's test series.
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "app/models/exam_model.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/models/user_model.h"
#include "platform/state/async_value.h"

class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace zel::app {

class DashboardSearch;
class SearchController;
class Slot;

// A status page (loading, error) and a scrolling list made of a top slot, the search and a
// body slot, stacked in the owner with no margins.
struct ListPages {
  QStackedWidget* pages;
  Slot* status;
  QScrollArea* scroll;
  Slot* top;
  DashboardSearch* search;
  Slot* body;
};

struct ListPagesLook {
  QString listName;     // the scroll area's object name
  QString searchHint;
  int gapAboveSearch;
  int gapBelowSearch;   // 0: none
};

ListPages buildListPages(QWidget* owner, const ListPagesLook& look, SearchController* controller,
                         std::function<void(const QString&)> onSearch);

// Runs fn whenever the widget gains the keyboard focus (for as long as the widget lives).
void onFocusIn(QWidget* widget, std::function<void()> fn);

// The course folder of the student's class; none while the profile is missing or failed.
std::optional<QString> classCourse(const state::AsyncValue<std::optional<UserModel>>& profile);

// "Choose your course" over the tab `from`, for the course selector of either tab. The sheet
// lists every course in use: a live tab asks the store for the folders in use by counts
// (fetchCoursesInUse), unless `everyCourse` already holds the exams (a search's list); a tab
// fed by a caller (or a count that fails) lists the courses of `fallback`, and the fixed
// courses always. `pick` runs with the course tapped, only while `from` is still shown.
// Returns at once; the sheet opens when the counts are in.
void openCourseSheet(QWidget* from, bool live, std::optional<QList<ExamModel>> everyCourse, QList<ExamModel> fallback,
                     std::optional<QString> current, std::optional<QString> first,
                     std::function<void(QString)> pick);

// One card per test series of the course, each opening the exams of its type.
void addTestSeriesCards(QVBoxLayout* col, QWidget* from, const QList<ExamModel>& exams, const QString& course);
void addTestSeriesCards(QVBoxLayout* col, QWidget* from, const std::vector<SeriesEntry>& series, const QString& course);

}  // namespace zel::app
