#include "app/screens/student/student_home.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.h"
#include "app/core/theme.h"
#include "app/providers/exam_watch.h"
#include "app/providers/providers.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/screens/student/list_pages.h"
#include "app/screens/student/student_routes.h"
#include "app/services/onboarding_service.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/dashboard_search.h"
#include <QLineEdit>
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/lazy_card_list.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/firestore.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/redraw_gate.h"
#include "platform/ui/refresh.h"

namespace zel::app {
namespace {

const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

QCoro::Task<> refreshHome() {
  auto& c = state::appContainer();
  c.read(examLookupProvider)->forget();
  c.invalidate(courseSeriesProvider);
  c.invalidate(myOpenAttemptsProvider);
  c.invalidate(myLatestAttemptsProvider);
  c.invalidate(courseCatalogueProvider);
  c.invalidate(myAttemptsProvider);
  co_return;
}

// The dashboard shows three completed attempts and offers "See all" from the fourth.
constexpr int kCompletedShown = 3;
// The first window of latest attempts: room for the completed ones the dashboard needs beside
// a few still in progress.
constexpr int kFirstWindow = 8;

int completedIn(const QList<AttemptModel>& attempts) {
  return int(std::count_if(attempts.begin(), attempts.end(), [](const AttemptModel& a) { return !a.inProgress(); }));
}

// A search waits for this pause in typing, so a word typed fast is searched once.
constexpr int kSearchPauseMs = 180;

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

struct AttemptRow {
  AttemptModel attempt;
  std::optional<ExamModel> exam;
  friend bool operator==(const AttemptRow&, const AttemptRow&) = default;
};

}  // namespace

// Everything the dashboard draws. Deliveries that leave it unchanged (an exam of another
// course, an attempt beyond the three latest) draw nothing.
struct StudentHome::Shown {
  QString firstName;
  std::optional<QString> course;
  bool wide = false;
  std::vector<SeriesEntry> series;
  bool courseHasExams = false;
  std::vector<std::pair<QString, int>> courseCounts;
  std::vector<AttemptRow> inProgress;
  std::vector<AttemptRow> recent;
  bool seeAll = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};

StudentHome::StudentHome(QWidget* parent) : StudentHome(true, parent) {}

StudentHome* StudentHome::detached(Inputs inputs) {
  auto* home = new StudentHome(false, nullptr);
  home->setInputs(std::move(inputs));
  return home;
}

StudentHome::StudentHome(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  // Providers that deliver in one turn (the profile, then the course it names) draw once;
  // hidden (another tab, or a page over the shell), it draws when shown again.
  redraw_ = new ui::RedrawGate(this, live_, [this] { render(); });
  // Live, it starts following its data when first shown.
  if (live_) redraw_->startOnFirstShow([this] { follow(); });
  setObjectName(QStringLiteral("studentHome"));
  ctrl_ = new SearchController(this);
  const ListPages p = buildListPages(this, {QStringLiteral("homeList"), QStringLiteral("Search tests, subjects…"), 16, 0},
                                     ctrl_, [this](const QString& text) {
                                       query_ = text;
                                       // Clearing shows the dashboard at once; a search waits
                                       // for a pause in typing.
                                       if (text.trimmed().isEmpty()) {
                                         searchPause_->stop();
                                         changed();
                                       } else {
                                         searchPause_->start();
                                       }
                                     });
  pages_ = p.pages;
  status_ = p.status;
  scroll_ = p.scroll;
  header_ = p.top;
  search_ = p.search;
  body_ = p.body;

  auto* bodyBox = new QWidget;
  auto* bodyCol = new QVBoxLayout(bodyBox);
  bodyCol->setContentsMargins(0, 0, 0, 0);
  bodyCol->setSpacing(0);
  dash_ = new Slot;
  bodyCol->addWidget(dash_);
  body_->set(bodyBox);

  searchPause_ = new QTimer(this);
  searchPause_->setSingleShot(true);
  searchPause_->setInterval(kSearchPauseMs);
  connect(searchPause_, &QTimer::timeout, this, [this] { changed(); });

  if (live_) refresh_ = new ui::RefreshController(this, [this] {
    if (watch_) watch_->restart();
    return refreshHome();
  });
  // A student who clicks into the search is about to search every course: their exams are
  // read while the first word is typed, not after it.
  onFocusIn(search_->field(), [this] {
    if (live_ && redraw_->started() && !searchSource_ && !searchLoading_) spawn(loadSearch());
  });
}

void StudentHome::follow() {
  auto& c = state::appContainer();
  // The cards' exams follow the store: a result released or an exam edited while the student
  // sits here shows at once.
  watch_ = new ExamWatch(cloud::Firestore::instance(), this);
  connect(watch_, &ExamWatch::changed, this, [this] { changed(); });
  c.listen(myOpenAttemptsProvider, this, [this](const auto&) { readProviders(); });
  c.listen(userProfileProvider, this, [this](const auto&) { readProviders(); });
  followLatest(kFirstWindow);
  readProviders();
}

void StudentHome::followLatest(int window) {
  latestWindow_ = window;
  latestSub_.cancel();
  latestSub_ = state::appContainer().listen(myLatestAttemptsProvider(QString::number(window)), this,
                                            [this](const auto&) { readProviders(); });
}

void StudentHome::readProviders() {
  auto& c = state::appContainer();
  inputs_.profile = c.read(userProfileProvider);
  {
    // What the dashboard reads of the full list, in its order: the latest attempts are its
    // head, and the open attempts beyond them come after it in the same order.
    const auto open = c.read(myOpenAttemptsProvider);
    const auto latest = c.read(myLatestAttemptsProvider(QString::number(latestWindow_)));
    if (open.hasError() || latest.hasError()) {
      inputs_.attempts = state::AsyncValue<QList<AttemptModel>>::error(open.hasError() ? open.error() : latest.error());
    } else if (open.isLoading() || latest.isLoading() || !open.hasValue() || !latest.hasValue()) {
      inputs_.attempts = state::AsyncValue<QList<AttemptModel>>::loading();
    } else if (latest.valueOrNull()->size() >= latestWindow_ && completedIn(*latest.valueOrNull()) <= kCompletedShown) {
      // The window is full of open attempts: a wider one, with room for every open attempt.
      inputs_.attempts = state::AsyncValue<QList<AttemptModel>>::loading();
      followLatest(std::max(latestWindow_ * 2, int(open.valueOrNull()->size()) + kCompletedShown + 1));
      return;
    } else {
      QList<AttemptModel> merged = *latest.valueOrNull();
      QSet<QString> inWindow;
      for (const AttemptModel& a : merged) inWindow.insert(a.id);
      for (const AttemptModel& a : *open.valueOrNull()) {
        if (!inWindow.contains(a.id)) merged << a;
      }
      // The cards' exams, followed by id from here (while the course's counts are still on
      // their way); exams of cards that went away are let go.
      QStringList cardExams;
      int completed = 0;
      for (const AttemptModel& a : merged) {
        if (a.inProgress() || completed++ < kCompletedShown) cardExams << a.examId;
      }
      watch_->follow(cardExams);
      inputs_.attempts = state::AsyncValue<QList<AttemptModel>>::data(std::move(merged));
    }
  }
  // The shown course decides what is followed: that course's exams, or (without a course) the
  // counts of the course picker. Nothing is asked before the profile has said which it is.
  std::optional<QString> course;
  if (!inputs_.profile.isLoading()) course = shownCourse();
  const QString wanted = course.value_or(QString());
  if (!inputs_.profile.isLoading() && (wanted != followedCourse_ || !courseFollowed_)) {
    courseSub_.cancel();
    followedCourse_ = wanted;
    courseFollowed_ = true;
    if (course) {
      courseSub_ = c.listen(courseSeriesProvider(*course), this, [this](const auto&) { readProviders(); });
    } else if (!counts_) {
      spawn(loadCounts());
    }
  }
  // The course's exams come with only what the series counts, so the cards' exams are read
  // by id (examOf), never from this list.
  state::AsyncValue<QList<ExamModel>> exams;
  if (course) exams = c.read(courseSeriesProvider(*course));
  inputs_.exams = std::move(exams);
  if (!course) {
    // The picker needs no exams, only the counts: the list counts as loaded once they are in.
    inputs_.exams = counts_ ? state::AsyncValue<QList<ExamModel>>::data({}) : state::AsyncValue<QList<ExamModel>>();
  }
  changed();
}

QCoro::Task<> StudentHome::loadCounts() {
  QPointer<StudentHome> self(this);
  std::vector<std::pair<QString, int>> counts;
  try {
    counts = co_await fetchCourseCounts();
  } catch (...) {
    // The tiles then read "No exams yet"; a refresh asks again.
  }
  if (!self) co_return;
  counts_ = std::move(counts);
  readProviders();
}

QCoro::Task<> StudentHome::loadSearch() {
  QPointer<StudentHome> self(this);
  searchLoading_ = true;
  std::optional<QList<ExamModel>> all;
  try {
    all = co_await fetchPublishedCatalogue();
  } catch (...) {
  }
  if (!self) co_return;
  searchLoading_ = false;
  // Failed: the search shows no match; the next search asks again.
  searchSource_ = all.value_or(QList<ExamModel>());
  searchFailed_ = !all;
  changed();
}

void StudentHome::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  byId_ = examsById(inputs_.exams.valueOrNull().value_or(QList<ExamModel>()));
  // Fed by the caller: the list given is every exam there is.
  searchSource_ = inputs_.exams.valueOrNull().value_or(QList<ExamModel>());
  counts_ = courseExamCounts(*searchSource_);
  render();
}

void StudentHome::changed() { redraw_->changed(); }

std::optional<ExamModel> StudentHome::examOf(const QString& id) const {
  const auto it = byId_.constFind(id);
  if (it != byId_.constEnd()) return *it;
  if (watch_) {
    if (const ExamModel* found = watch_->find(id)) return *found;
  }
  return std::nullopt;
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
  redraw_->drawn();
  const Inputs& in = inputs_;
  if (in.exams.isLoading() || in.attempts.isLoading() || in.profile.isLoading()) {
    // Still loading: the loading view already shown stays.
    if (!status_->child() || status_->child()->objectName() != QLatin1String("homeLoading")) {
      auto* loading = new LoadingView();
      loading->setObjectName(QStringLiteral("homeLoading"));
      status_->set(loading);
    }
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
  if (renderList()) {
    pages_->setCurrentWidget(scroll_);
    return;
  }
  if (!status_->child() || status_->child()->objectName() != QLatin1String("homeLoading")) {
    auto* loading = new LoadingView();
    loading->setObjectName(QStringLiteral("homeLoading"));
    status_->set(loading);
  }
  pages_->setCurrentWidget(status_);
}

void StudentHome::retry() {
  if (!live_) return;
  auto& c = state::appContainer();
  counts_.reset();
  courseFollowed_ = false;
  if (watch_) watch_->restart();
  c.read(examLookupProvider)->forget();
  c.invalidate(courseSeriesProvider);
  c.invalidate(myOpenAttemptsProvider);
  c.invalidate(myLatestAttemptsProvider);
  c.invalidate(courseCatalogueProvider);
  c.invalidate(myAttemptsProvider);
  readProviders();
}

bool StudentHome::renderList() {
  // A changed query is searched once typing pauses; the dashboard stays until then.
  if (searchPause_->isActive()) return true;
  const QList<ExamModel> exams = inputs_.exams.valueOrNull().value_or(QList<ExamModel>());
  const QList<AttemptModel> attempts = inputs_.attempts.valueOrNull().value_or(QList<AttemptModel>());
  std::optional<UserModel> profile;
  if (!inputs_.profile.hasError() && inputs_.profile.valueOrNull()) profile = *inputs_.profile.valueOrNull();
  lastWide_ = isWide();

  if (!query_.trimmed().isEmpty()) {
    // A search covers every course: their exams are read once per search (a search already
    // under way keeps its list), and the dashboard stays until they are in.
    if (!searchSource_ || (live_ && searchFailed_ && !searchLoading_)) {
      if (live_ && !searchLoading_) spawn(loadSearch());
      if (!searchSource_) return true;
    }
    _searchSection(*searchSource_);
    return true;
  }
  if (searchBox_) searchBox_->hide();
  // The next search reads the exams afresh (unless the field still has the focus: the student
  // is about to type again).
  if (live_ && !search_->field()->hasFocus()) searchSource_.reset();

  auto next = std::make_shared<Shown>();
  next->firstName = firstName(profile);
  next->course = shownCourse();
  next->wide = lastWide_;
  if (next->course) {
    next->series = testSeries(exams, *next->course);
    next->courseHasExams = !next->series.empty() && next->series.back().testCount > 0;
  } else {
    next->courseCounts = counts_.value_or(std::vector<std::pair<QString, int>>());
  }
  int recentLeft = kCompletedShown;
  int completedCount = 0;
  for (const AttemptModel& a : attempts) {
    const bool recent = !a.inProgress() && recentLeft > 0;
    if (!a.inProgress()) ++completedCount;
    if (!a.inProgress() && !recent) continue;
    std::optional<ExamModel> exam = examOf(a.examId);
    if (a.inProgress()) {
      next->inProgress.push_back({a, exam});
    } else {
      next->recent.push_back({a, exam});
      --recentLeft;
    }
  }
  next->seeAll = completedCount > kCompletedShown;
  // A card drawn before its exam is in would show a pending result for a moment, so the
  // dashboard waits for the exams it follows (the one shown stays meanwhile); a listen that
  // fails lets it draw without that exam.
  if (watch_ && watch_->waiting()) return dash_->child() != nullptr;

  if (!shown_ || shown_->firstName != next->firstName || shown_->course != next->course) {
    header_->set(new StudentHeader(next->firstName, next->course, [this] { _showNotifications(); },
                                   [this] { openCourseSheet(); }));
  }
  if (!shown_ || !(*shown_ == *next) || !dash_->child()) {
    shown_ = next;
    ++dashboardBuilds_;
    dash_->set(dashboard(exams, attempts));
  }
  dash_->show();
  return true;
}

QWidget* StudentHome::dashboard(const QList<ExamModel>& exams, const QList<AttemptModel>& attempts) {
  (void)attempts;
  const Shown& view = *shown_;
  const std::optional<QString> shown = view.course;

  QWidget* series = shown ? _testSeriesSection(exams, *shown) : _coursePickerSection(exams);

  QWidget* continueSection = nullptr;
  if (!view.inProgress.empty()) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("continueSection"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    col->addWidget(new SectionHeader(QStringLiteral("CONTINUE EXAM")));
    for (const AttemptRow& row : view.inProgress) {
      const AttemptModel& a = row.attempt;
      const std::optional<ExamModel> exam = row.exam;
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
  if (!view.recent.empty()) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("recentSection"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    std::optional<QString> seeAll;
    Action goTab;
    if (view.seeAll) {
      seeAll = QStringLiteral("See all");
      goTab = [this] { _goTab(); };
    }
    col->addWidget(new SectionHeader(QStringLiteral("RECENTLY COMPLETED"), seeAll, goTab));
    for (const AttemptRow& row : view.recent) {
      const std::optional<ExamModel> exam = row.exam;
      const bool gone = !exam && watch_ && watch_->gone(row.attempt.examId);
      col->addWidget(new CompletedTestCard(row.attempt, exam, [this, exam] { _openExam(exam); }, nullptr, gone));
    }
    recentSection = box;
  }

  auto* out = new QWidget;
  out->setObjectName(view.wide ? QStringLiteral("dashboardWide") : QStringLiteral("dashboardNarrow"));
  if (view.wide) {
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

void StudentHome::_searchSection(const QList<ExamModel>& exams) {
  if (!searchBox_) {
    searchBox_ = new QWidget;
    searchBox_->setObjectName(QStringLiteral("searchSection"));
    auto* col = new QVBoxLayout(searchBox_);
    col->setContentsMargins(16, 20, 16, 24);
    col->setSpacing(8);
    searchHead_ = new Slot;
    col->addWidget(searchHead_);
    searchCards_ = new LazyCardList(8, 8);
    col->addWidget(searchCards_);
    body_->child()->layout()->addWidget(searchBox_);
  }
  dash_->hide();
  searchBox_->show();
  const QList<ExamModel> matches = searchExams(exams, query_);
  auto* head = new QWidget;
  auto* headCol = new QVBoxLayout(head);
  headCol->setContentsMargins(0, 0, 0, 0);
  headCol->setSpacing(8);
  headCol->addWidget(new SectionHeader(matches.isEmpty() ? QStringLiteral("NO RESULTS")
                                                         : QStringLiteral("RESULTS (%1)").arg(matches.size())));
  if (matches.isEmpty()) {
    headCol->addWidget(new EmptyState(QStringLiteral("search_off"), QStringLiteral("No exams matched."),
                                      QStringLiteral("Try a different keyword.")));
  }
  searchHead_->set(head);
  std::vector<LazyCardList::Item> items;
  items.reserve(size_t(matches.size()));
  QPointer<StudentHome> self(this);
  for (const ExamModel& e : matches) {
    items.push_back(LazyCardList::item<ExamModel>(e.id, e, [self](const ExamModel& exam) -> QWidget* {
      return new ExamCard(exam, QStringLiteral("Exam"), std::nullopt, [self, exam] {
        if (self) self->_openExam(exam);
      });
    }));
  }
  // A new search starts at its top; the same search redrawn keeps the cards built so far.
  const QString needle = query_.trimmed().toLower();
  if (needle != searchedNeedle_) {
    searchCards_->setItems({});
    searchedNeedle_ = needle;
  }
  searchCards_->setItems(std::move(items));
}

QWidget* StudentHome::_testSeriesSection(const QList<ExamModel>& exams, const QString& course) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("seriesSection"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->addWidget(new SectionHeader(QStringLiteral("YOUR TEST SERIES"), QStringLiteral("See all"),
                                   [this, course] { openTypeExams(this, course, std::nullopt); }));
  if (shown_ ? !shown_->courseHasExams : courseExams(exams, course).isEmpty()) {
    col->addWidget(new EmptyState(QStringLiteral("assignment"), QStringLiteral("No tests available"),
                                  QStringLiteral("No tests have been added for this course yet. Explore other "
                                                 "courses from the selector above.")));
    return box;
  }
  addTestSeriesCards(col, this, shown_ ? shown_->series : testSeries(exams, course), course);
  return box;
}

QWidget* StudentHome::_coursePickerSection(const QList<ExamModel>& exams) {
  (void)exams;
  const auto counts = shown_ ? shown_->courseCounts : counts_.value_or(std::vector<std::pair<QString, int>>());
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
  // Picking here only changes what the tab shows; the profile's class stays as it is.
  QPointer<StudentHome> self(this);
  app::openCourseSheet(this, live_, searchSource_, inputs_.exams.valueOrNull().value_or(QList<ExamModel>()),
                       shownCourse(), classCourse(inputs_.profile), [self](const QString& course) {
                         self->selectedCourse_ = course;
                         self->courseChanged();
                       });
}

void StudentHome::courseChanged() {
  // A live tab follows the new course's exams; a fed one only draws.
  if (live_) {
    readProviders();
  } else {
    renderList();
  }
}

void StudentHome::_pickCourse(const QString& course) {
  selectedCourse_ = course;
  courseChanged();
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
