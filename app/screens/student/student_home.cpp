#include "app/screens/student/student_home.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/constants.h"
#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/list_pages.h"
#include "app/screens/student/student_routes.h"
#include "app/services/onboarding_service.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/firestore.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/refresh.h"

namespace zel::app {
namespace {

const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

QCoro::Task<> refreshHome() {
  auto& c = state::appContainer();
  c.invalidate(publishedExamsProvider);
  c.invalidate(myAttemptsProvider);
  co_return;
}

QWidget* padded(QWidget* w, int left, int top, int right, int bottom) {
  auto* box = new QWidget;
  auto* l = new QVBoxLayout(box);
  l->setContentsMargins(left, top, right, bottom);
  l->addWidget(w);
  return box;
}

// One course of the picker grid.
class CourseTile : public TapCard {
 public:
  CourseTile(const QString& course, int count, Action action) : TapCard(std::move(action)) {
    setObjectName(QStringLiteral("courseTile"));
    setAccessibleName(course);
    setProperty("course", course);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(14, 12, 14, 12);
    col->setSpacing(2);
    col->addWidget(new ui::IconView(QStringLiteral("school"), 20, colors().primary, this));
    col->addStretch(1);
    QFont bold = AppTheme::light().font(TextStyle::titleSmall);
    bold.setWeight(QFont::Bold);
    col->addWidget(new ElideLabel(course, bold, colors().onSurface, 1, this));
    const QString line = count == 0 ? QStringLiteral("No exams yet")
                                    : QString::number(count) + QStringLiteral(" exam") +
                                          (count == 1 ? QString() : QStringLiteral("s"));
    col->addWidget(new ElideLabel(line, AppTheme::light().font(TextStyle::bodySmall), colors().onSurfaceVariant, 1, this));
  }
};

bool pickerWide(int width) { return width > 600; }

}  // namespace

StudentHome::StudentHome(QWidget* parent) : StudentHome(true, parent) {}

StudentHome* StudentHome::detached(Inputs inputs) {
  auto* home = new StudentHome(false, nullptr);
  home->setInputs(std::move(inputs));
  return home;
}

StudentHome::StudentHome(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("studentHome"));
  ctrl_ = new SearchController(this);
  const ListPages p = buildListPages(this, {QStringLiteral("homeList"), QStringLiteral("Search tests, subjects…"), 16, 0},
                                     ctrl_, [this](const QString& text) {
                                       query_ = text;
                                       renderList();
                                     });
  pages_ = p.pages;
  status_ = p.status;
  scroll_ = p.scroll;
  header_ = p.top;
  search_ = p.search;
  body_ = p.body;

  if (live_) {
    refresh_ = new ui::RefreshController(this, [] { return refreshHome(); });
    auto& c = state::appContainer();
    c.listen(publishedExamsProvider, this, [this](const auto&) { readProviders(); });
    c.listen(myAttemptsProvider, this, [this](const auto&) { readProviders(); });
    c.listen(userProfileProvider, this, [this](const auto&) { readProviders(); });
    readProviders();
  }
}

void StudentHome::readProviders() {
  auto& c = state::appContainer();
  setInputs({c.read(publishedExamsProvider), c.read(myAttemptsProvider), c.read(userProfileProvider)});
}

void StudentHome::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  render();
}

QString StudentHome::firstName(const std::optional<UserModel>& profile) {
  if (!profile || profile->name.isEmpty()) return QStringLiteral("Student");
  const QString first = profile->name.section(QLatin1Char(' '), 0, 0);
  return first.isEmpty() ? QStringLiteral("Student") : first;
}

bool StudentHome::isWide() const {
  const QWidget* w = window();
  return (w ? w->width() : width()) > 1024;
}

void StudentHome::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (isWide() != lastWide_ && pages_->currentWidget() == scroll_) renderList();
}

void StudentHome::render() {
  const Inputs& in = inputs_;
  if (in.exams.isLoading() || in.attempts.isLoading() || in.profile.isLoading()) {
    auto* loading = new LoadingView();
    loading->setObjectName(QStringLiteral("homeLoading"));
    status_->set(loading);
    pages_->setCurrentWidget(status_);
    return;
  }
  if (in.exams.hasError() || in.attempts.hasError()) {
    auto* error = new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load your exams"),
                                 QStringLiteral("Check your internet connection and try again."), [this] { retry(); });
    error->setObjectName(QStringLiteral("homeError"));
    status_->set(error);
    pages_->setCurrentWidget(status_);
    return;
  }
  renderList();
  pages_->setCurrentWidget(scroll_);
}

void StudentHome::retry() {
  if (!live_) return;
  auto& c = state::appContainer();
  c.invalidate(publishedExamsProvider);
  c.invalidate(myAttemptsProvider);
}

void StudentHome::renderList() {
  const QList<ExamModel> exams = inputs_.exams.valueOrNull().value_or(QList<ExamModel>());
  const QList<AttemptModel> attempts = inputs_.attempts.valueOrNull().value_or(QList<AttemptModel>());
  std::optional<UserModel> profile;
  if (!inputs_.profile.hasError() && inputs_.profile.valueOrNull()) profile = *inputs_.profile.valueOrNull();
  header_->set(new StudentHeader(firstName(profile), shownCourse(), [this] { _showNotifications(); },
                                 [this] { openCourseSheet(); }));
  lastWide_ = isWide();
  body_->set(dashboard(exams, attempts));
}

QWidget* StudentHome::dashboard(const QList<ExamModel>& exams, const QList<AttemptModel>& attempts) {
  if (!query_.trimmed().isEmpty()) return padded(_searchSection(exams), 16, 20, 16, 24);
  const std::optional<QString> shown = shownCourse();

  QList<AttemptModel> inProgress, completed;
  for (const AttemptModel& a : attempts) (a.inProgress() ? inProgress : completed) << a;
  const QHash<QString, ExamModel> byId = examsById(exams);
  auto examOf = [&byId](const QString& id) -> std::optional<ExamModel> {
    const auto it = byId.constFind(id);
    if (it == byId.constEnd()) return std::nullopt;
    return *it;
  };

  QWidget* series = shown ? _testSeriesSection(exams, *shown) : _coursePickerSection(exams);

  QWidget* continueSection = nullptr;
  if (!inProgress.isEmpty()) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("continueSection"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    col->addWidget(new SectionHeader(QStringLiteral("CONTINUE EXAM")));
    for (const AttemptModel& a : inProgress) {
      const std::optional<ExamModel> exam = examOf(a.examId);
      Action open;
      if (exam) {
        open = [this, exam] { _openExam(exam); };
      } else {
        const QString examId = a.examId;
        open = [this, examId] { spawn(resumeById(examId)); };
      }
      col->addWidget(new ExamCard(exam, QStringLiteral("Exam"), a, open));
    }
    continueSection = box;
  }

  QWidget* recentSection = nullptr;
  if (!completed.isEmpty()) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("recentSection"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    std::optional<QString> seeAll;
    Action goTab;
    if (completed.size() >= 4) {
      seeAll = QStringLiteral("See all");
      goTab = [this] { _goTab(); };
    }
    col->addWidget(new SectionHeader(QStringLiteral("RECENTLY COMPLETED"), seeAll, goTab));
    for (qsizetype i = 0; i < std::min<qsizetype>(3, completed.size()); ++i) {
      const std::optional<ExamModel> exam = examOf(completed[i].examId);
      col->addWidget(new CompletedTestCard(completed[i], exam, [this, exam] { _openExam(exam); }));
    }
    recentSection = box;
  }

  auto* out = new QWidget;
  out->setObjectName(isWide() ? QStringLiteral("dashboardWide") : QStringLiteral("dashboardNarrow"));
  if (isWide()) {
    auto* v = new QVBoxLayout(out);
    v->setContentsMargins(16, 16, 16, 32);
    auto* row = new QHBoxLayout;
    row->setSpacing(24);
    row->addWidget(series, 3, Qt::AlignTop);
    auto* right = new QVBoxLayout;
    right->setSpacing(24);
    if (continueSection) right->addWidget(continueSection);
    if (recentSection) right->addWidget(recentSection);
    right->addStretch(1);
    row->addLayout(right, 2);
    v->addLayout(row);
  } else {
    auto* v = new QVBoxLayout(out);
    v->setContentsMargins(16, 16, 16, 32);
    v->setSpacing(24);
    v->addWidget(series);
    if (continueSection) v->addWidget(continueSection);
    if (recentSection) v->addWidget(recentSection);
  }
  return out;
}

QWidget* StudentHome::_searchSection(const QList<ExamModel>& exams) {
  const QList<ExamModel> matches = searchExams(exams, query_);
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("searchSection"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->addWidget(new SectionHeader(matches.isEmpty() ? QStringLiteral("NO RESULTS")
                                                     : QStringLiteral("RESULTS (%1)").arg(matches.size())));
  if (matches.isEmpty()) {
    col->addWidget(new EmptyState(QStringLiteral("search_off"), QStringLiteral("No exams matched."),
                                  QStringLiteral("Try a different keyword.")));
  }
  for (const ExamModel& e : matches) {
    col->addWidget(new ExamCard(e, QStringLiteral("Exam"), std::nullopt, [this, e] { _openExam(e); }));
  }
  return box;
}

QWidget* StudentHome::_testSeriesSection(const QList<ExamModel>& exams, const QString& course) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("seriesSection"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->addWidget(new SectionHeader(QStringLiteral("YOUR TEST SERIES"), QStringLiteral("See all"),
                                   [this, course] { openTypeExams(this, course, std::nullopt); }));
  if (courseExams(exams, course).isEmpty()) {
    col->addWidget(new EmptyState(QStringLiteral("assignment"), QStringLiteral("No tests available"),
                                  QStringLiteral("No tests have been added for this course yet. Explore other "
                                                 "courses from the selector above.")));
    return box;
  }
  addTestSeriesCards(col, this, exams, course);
  return box;
}

QWidget* StudentHome::_coursePickerSection(const QList<ExamModel>& exams) {
  const auto counts = courseExamCounts(exams);
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("coursePicker"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new SectionHeader(QStringLiteral("SELECT YOUR COURSE")));
  col->addWidget(gap(4));
  auto* hint = new QLabel(QStringLiteral("Pick your course to see its test series. You can change it any time from "
                                         "the selector above."));
  AppTheme::style(hint, TextStyle::bodySmall);
  hint->setProperty("tone", QStringLiteral("muted"));
  hint->setWordWrap(true);
  col->addWidget(hint);
  col->addWidget(gap(12));
  auto* gridBox = new QWidget;
  auto* grid = new AdaptiveGrid(pickerWide, {4, 1.5}, {2, 1.5}, 12, gridBox);
  for (const QString& course : C::courses()) {
    int n = 0;
    for (const auto& [folder, count] : counts) {
      if (folder == course) n = count;
    }
    grid->addWidget(new CourseTile(course, n, [this, course] { _pickCourse(course); }));
  }
  QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
  sp.setHeightForWidth(true);
  gridBox->setSizePolicy(sp);
  col->addWidget(gridBox);
  return box;
}

std::optional<QString> StudentHome::shownCourse() const {
  return selectedCourse_ ? selectedCourse_ : classCourse(inputs_.profile);
}

void StudentHome::openCourseSheet() {
  QPointer<StudentHome> self(this);
  // Picking here only changes what the tab shows; the profile's class stays as it is.
  spawn(showCourseSelectorSheet(
      this, shownCourse(), classCourse(inputs_.profile),
      [self](QString course) {
        if (!ui::stillShown(self)) return;
        self->selectedCourse_ = course;
        self->renderList();
      },
      inputs_.exams.valueOrNull().value_or(QList<ExamModel>())));
}

void StudentHome::_pickCourse(const QString& course) {
  selectedCourse_ = course;
  renderList();
  if (live_) spawn(saveClass(course));
}

QCoro::Task<> StudentHome::saveClass(QString course) {
  try {
    OnboardingService onboarding(cloud::Firestore::instance());
    co_await onboarding.saveClassPage(course);
  } catch (...) {
    // The tab already shows the chosen course; storing it is a convenience for next time.
  }
}

void StudentHome::_openExam(const std::optional<ExamModel>& exam) {
  if (exam) openExamDetail(this, *exam);
}

QCoro::Task<> StudentHome::resumeById(QString examId) {
  QPointer<StudentHome> self(this);
  std::optional<ExamModel> exam;
  bool missing = false;
  try {
    auto service = state::appContainer().read(examServiceProvider);
    const cloud::DocumentSnapshot snap = co_await service->getExamRaw(examId);
    if (snap.exists()) {
      exam = ExamModel::fromDoc(snap.id(), snap.data());
    } else {
      missing = true;
    }
  } catch (...) {
  }
  if (!ui::stillShown(self)) co_return;
  if (exam) {
    openExamDetail(this, *exam);
  } else {
    AppToast::show(this, missing ? QStringLiteral("This exam is no longer available.")
                                 : QStringLiteral("Could not open this exam — please try again."),
                   ToastType::error);
  }
}

void StudentHome::_goTab() {
  if (live_) state::appContainer().setState(studentTabProvider, 2);
}

void StudentHome::_showNotifications() { showNotificationsSheet(this); }

}  // namespace zel::app
