#include "app/screens/student/tests_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/list_pages.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/task.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/refresh.h"

namespace zel::app {
namespace {

QCoro::Task<> refreshTests() {
  state::appContainer().invalidate(publishedExamsProvider);
  co_return;
}

}  // namespace

StudentTestsScreen::StudentTestsScreen(QWidget* parent) : StudentTestsScreen(true, parent) {}

StudentTestsScreen* StudentTestsScreen::detached(Inputs inputs) {
  auto* tab = new StudentTestsScreen(false, nullptr);
  tab->setInputs(std::move(inputs));
  return tab;
}

StudentTestsScreen::StudentTestsScreen(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("studentTests"));
  ctrl_ = new SearchController(this);
  const ListPages p = buildListPages(this, {QStringLiteral("testsList"), QStringLiteral("Search tests…"), 12, 20}, ctrl_,
                                     [this](const QString& text) {
                                       query_ = text;
                                       renderList();
                                     });
  pages_ = p.pages;
  status_ = p.status;
  scroll_ = p.scroll;
  top_ = p.top;
  search_ = p.search;
  body_ = p.body;

  if (live_) {
    refresh_ = new ui::RefreshController(this, [] { return refreshTests(); });
    auto& c = state::appContainer();
    c.listen(publishedExamsProvider, this, [this](const auto&) { readProviders(); });
    c.listen(userProfileProvider, this, [this](const auto&) { readProviders(); });
    readProviders();
  }
}

void StudentTestsScreen::readProviders() {
  auto& c = state::appContainer();
  setInputs({c.read(publishedExamsProvider), c.read(userProfileProvider)});
}

void StudentTestsScreen::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  render();
}

std::optional<QString> StudentTestsScreen::shownCourse() const {
  return selectedCourse_ ? selectedCourse_ : classCourse(inputs_.profile);
}

QList<ExamModel> StudentTestsScreen::listedExams(const QList<ExamModel>& exams, const std::optional<QString>& course,
                                                 const QString& query) {
  QList<ExamModel> out;
  for (const ExamModel& e : exams) {
    if (course && folderName(e) != *course) continue;
    if (examMatches(e, query)) out << e;
  }
  sortByCreatedDesc(out);
  return out;
}

void StudentTestsScreen::pickCourse(const QString& course) {
  if (selectedCourse_ && *selectedCourse_ == course) {
    selectedCourse_.reset();
  } else {
    selectedCourse_ = course;
  }
  renderList();
}

void StudentTestsScreen::render() {
  if (inputs_.exams.isLoading()) {
    status_->set(new LoadingView(QStringLiteral("Loading tests…")));
    pages_->setCurrentWidget(status_);
    return;
  }
  if (inputs_.exams.hasError()) {
    status_->set(new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load tests"),
                                QStringLiteral("Check your internet connection and try again."), [this] {
                                  if (live_) state::appContainer().invalidate(publishedExamsProvider);
                                }));
    pages_->setCurrentWidget(status_);
    return;
  }
  renderList();
  pages_->setCurrentWidget(scroll_);
}

void StudentTestsScreen::openSheet() {
  QPointer<StudentTestsScreen> self(this);
  spawn(showCourseSelectorSheet(
      this, shownCourse(), classCourse(inputs_.profile),
      [self](QString course) {
        if (ui::stillShown(self)) self->pickCourse(course);
      },
      inputs_.exams.valueOrNull().value_or(QList<ExamModel>())));
}

void StudentTestsScreen::renderList() {
  const QList<ExamModel> exams = inputs_.exams.valueOrNull().value_or(QList<ExamModel>());
  const std::optional<QString> course = shownCourse();

  auto* top = new QWidget;
  auto* row = new QHBoxLayout(top);
  row->setContentsMargins(16, 16, 16, 0);
  auto* title = new QLabel(QStringLiteral("Tests"));
  AppTheme::style(title, TextStyle::headlineSmall);
  row->addWidget(title, 1);
  row->addWidget(new CourseSelector(course.value_or(QStringLiteral("All courses")), [this] { openSheet(); }));
  top_->set(top);

  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(16, 0, 16, 24);
  col->setSpacing(0);
  if (course) {
    auto* series = new QWidget;
    series->setObjectName(QStringLiteral("seriesSection"));
    auto* s = new QVBoxLayout(series);
    s->setContentsMargins(0, 0, 0, 0);
    s->setSpacing(8);
    s->addWidget(new SectionHeader(QStringLiteral("YOUR TEST SERIES")));
    addTestSeriesCards(s, this, exams, *course);
    col->addWidget(series);
    col->addWidget(gap(20));
  }
  const QList<ExamModel> listed = listedExams(exams, course, query_);
  auto* listHeader = new SectionHeader(QStringLiteral("ALL TESTS (%1)").arg(listed.size()));
  listHeader->setObjectName(QStringLiteral("allTestsHeader"));
  col->addWidget(listHeader);
  col->addWidget(gap(8));
  if (listed.isEmpty()) {
    const bool searching = !query_.trimmed().isEmpty();
    col->addWidget(gap(20));
    col->addWidget(new EmptyState(QStringLiteral("search_off"),
                                  searching ? QStringLiteral("No tests matched.") : QStringLiteral("No tests here yet."),
                                  searching ? QStringLiteral("Try a different keyword.")
                                            : QStringLiteral("Pick another course from the selector above.")));
  }
  auto* cards = new QVBoxLayout;
  cards->setSpacing(8);
  for (const ExamModel& e : listed) {
    cards->addWidget(new ExamCard(e, QStringLiteral("Exam"), std::nullopt, [this, e] { openExamDetail(this, e); }));
  }
  col->addLayout(cards);
  body_->set(body);
}

}  // namespace zel::app
