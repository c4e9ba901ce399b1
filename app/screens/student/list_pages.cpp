#include "app/screens/student/list_pages.h"

#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/providers/providers.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/task.h"
#include "platform/ui/page_stack.h"

namespace zel::app {
namespace {

QCoro::Task<> courseSheet(QPointer<QWidget> from, bool live, std::optional<QList<ExamModel>> everyCourse,
                          QList<ExamModel> fallback, std::optional<QString> current, std::optional<QString> first,
                          std::function<void(QString)> pick) {
  QStringList courses;
  if (live && !everyCourse) {
    // Counts, not the exams: the sheet lists courses, and a course's exams are read once it
    // is chosen. Reading every exam of every course first held the sheet back for as long.
    try {
      QCoro::Task<QStringList> counting = fetchCoursesInUse();
      courses = orderedCourses(co_await std::move(counting), first);
    } catch (...) {
      // The fixed courses are listed whatever happens.
    }
    if (!ui::stillShown(from)) co_return;
  }
  if (courses.isEmpty()) courses = orderedCourses(everyCourse.value_or(std::move(fallback)), first);
  std::function<void(QString)> onPick = [from, pick = std::move(pick)](QString course) {
    if (ui::stillShown(from) && pick) pick(course);
  };
  // Named first: the arguments of an awaited call are built outside the await, so none is a
  // temporary the compiler must keep across the suspension.
  QCoro::Task<> sheet = showCourseSelectorSheet(from, current, std::move(courses), std::move(onPick));
  co_await std::move(sheet);
}

}  // namespace

void openCourseSheet(QWidget* from, bool live, std::optional<QList<ExamModel>> everyCourse, QList<ExamModel> fallback,
                     std::optional<QString> current, std::optional<QString> first,
                     std::function<void(QString)> pick) {
  spawn(courseSheet(QPointer<QWidget>(from), live, std::move(everyCourse), std::move(fallback), std::move(current),
                    std::move(first), std::move(pick)));
}

ListPages buildListPages(QWidget* owner, const ListPagesLook& look, SearchController* controller,
                         std::function<void(const QString&)> onSearch) {
  ListPages p{};
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  p.pages = new QStackedWidget(owner);
  outer->addWidget(p.pages);

  p.status = new Slot;
  p.pages->addWidget(p.status);

  // The list goes into its place while empty and is filled there: a finished list handed to
  // the scroll area is measured whole, and every widget in it restyled at each move.
  p.scroll = new QScrollArea;
  p.scroll->setObjectName(look.listName);
  p.scroll->setWidgetResizable(true);
  p.scroll->setFrameShape(QFrame::NoFrame);
  p.pages->addWidget(p.scroll);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  p.scroll->setWidget(content);
  p.top = new Slot(content);
  col->addWidget(p.top);
  col->addWidget(gap(look.gapAboveSearch));
  p.search = new DashboardSearch(look.searchHint, std::move(onSearch), controller, content);
  col->addWidget(p.search);
  if (look.gapBelowSearch > 0) col->addWidget(gap(look.gapBelowSearch));
  p.body = new Slot(content);
  col->addWidget(p.body);
  col->addStretch(1);
  return p;
}

namespace {

class FocusWatch : public QObject {
 public:
  FocusWatch(QWidget* widget, std::function<void()> fn) : QObject(widget), fn_(std::move(fn)) {
    widget->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn && fn_) fn_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

void onFocusIn(QWidget* widget, std::function<void()> fn) { new FocusWatch(widget, std::move(fn)); }

std::optional<QString> classCourse(const state::AsyncValue<std::optional<UserModel>>& profile) {
  const auto& value = profile.valueOrNull();
  if (profile.hasError() || !value || !*value) return std::nullopt;
  return myClassFolder((*value)->currentClass);
}

void addTestSeriesCards(QVBoxLayout* col, QWidget* from, const QList<ExamModel>& exams, const QString& course) {
  addTestSeriesCards(col, from, testSeries(exams, course), course);
}

void addTestSeriesCards(QVBoxLayout* col, QWidget* from, const std::vector<SeriesEntry>& series, const QString& course) {
  for (const SeriesEntry& s : series) {
    const std::optional<QString> type = s.examType;
    col->addWidget(new TestSeriesCard(s.title, s.course, s.testCount, s.questionCount, s.icon,
                                      [from, course, type] { openTypeExams(from, course, type); }));
  }
}

}  // namespace zel::app
