#include "app/screens/student/tests_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/course_exam_feed.h"
#include "app/providers/providers.h"
#include "app/screens/student/list_pages.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/dashboard_search.h"
#include <QLineEdit>
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/lazy_card_list.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/task.h"
#include "platform/cloud/firestore.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/redraw_gate.h"
#include "platform/ui/refresh.h"

namespace zel::app {
namespace {

QCoro::Task<> refreshTests() {
  auto& c = state::appContainer();
  c.invalidate(courseSeriesProvider);
  c.invalidate(courseCatalogueProvider);
  co_return;
}

// A search waits for this pause in typing, so a word typed fast is searched once.
constexpr int kSearchPauseMs = 180;

}  // namespace

StudentTestsScreen::StudentTestsScreen(QWidget* parent) : StudentTestsScreen(true, parent) {}

StudentTestsScreen* StudentTestsScreen::detached(Inputs inputs) {
  auto* tab = new StudentTestsScreen(false, nullptr);
  tab->setInputs(std::move(inputs));
  return tab;
}

StudentTestsScreen::StudentTestsScreen(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  // Deliveries of one turn draw once; hidden (another tab, or a page over the shell), it draws
  // when shown again.
  redraw_ = new ui::RedrawGate(this, live_, [this] { render(); });
  // Live, it starts following its data when first shown.
  if (live_) redraw_->startOnFirstShow([this] { follow(); });
  setObjectName(QStringLiteral("studentTests"));
  ctrl_ = new SearchController(this);
  const ListPages p = buildListPages(this, {QStringLiteral("testsList"), QStringLiteral("Search tests…"), 12, 20}, ctrl_,
                                     [this](const QString& text) {
                                       query_ = text;
                                       // Clearing redraws at once; a search waits for a pause.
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
  top_ = p.top;
  search_ = p.search;
  body_ = p.body;

  searchPause_ = new QTimer(this);
  searchPause_->setSingleShot(true);
  searchPause_->setInterval(kSearchPauseMs);
  connect(searchPause_, &QTimer::timeout, this, [this] { changed(); });
  // A search reads what it searches as the student clicks into the field, while the first word
  // is typed: the shown course's exams, or without a course every course's.
  onFocusIn(search_->field(), [this] {
    if (!live_ || !redraw_->started() || inputs_.profile.isLoading()) return;
    if (const std::optional<QString> course = shownCourse()) {
      searchIn(*course);
    } else if (!searchSource_ && !searchLoading_) {
      spawn(loadSearch());
    }
  });

  if (live_) refresh_ = new ui::RefreshController(this, [this] {
    if (feed_) feed_->restart();
    allCount_.reset();
    courseFollowed_ = false;
    return refreshTests();
  });
}

void StudentTestsScreen::follow() {
  state::appContainer().listen(userProfileProvider, this, [this](const auto&) { readProviders(); });
  readProviders();
}

void StudentTestsScreen::readProviders() {
  auto& c = state::appContainer();
  inputs_.profile = c.read(userProfileProvider);
  // A course's exams are followed; without a course the list is the feed of every course and
  // only the total is counted. Nothing is asked before the profile has said which it is.
  if (inputs_.profile.isLoading()) {
    changed();
    return;
  }
  const std::optional<QString> course = shownCourse();
  if (course.value_or(QString()) != followedCourse_ || !courseFollowed_) {
    courseSub_.cancel();
    followedCourse_ = course.value_or(QString());
    courseFollowed_ = true;
    if (course) {
      courseSub_ = c.listen(courseSeriesProvider(*course), this, [this](const auto&) { readProviders(); });
    } else if (!allCount_) {
      spawn(loadTotal());
    }
  }
  if (course) {
    inputs_.exams = c.read(courseSeriesProvider(*course));
  } else {
    inputs_.exams = allCount_ ? state::AsyncValue<QList<ExamModel>>::data({}) : state::AsyncValue<QList<ExamModel>>();
  }
  changed();
}

QCoro::Task<> StudentTestsScreen::loadTotal() {
  QPointer<StudentTestsScreen> self(this);
  int total = 0;
  try {
    const auto counts = co_await fetchCourseCounts(true);
    total = counts.back().second;
  } catch (...) {
    // The header then counts what the list holds.
  }
  if (!self) co_return;
  allCount_ = total;
  readProviders();
}

QCoro::Task<> StudentTestsScreen::loadSearch() {
  QPointer<StudentTestsScreen> self(this);
  searchLoading_ = true;
  QList<ExamModel> all;
  try {
    all = co_await fetchPublishedCatalogue();
  } catch (...) {
    // No match is shown; the next search asks again.
  }
  if (!self) co_return;
  searchLoading_ = false;
  searchSource_ = std::move(all);
  changed();
}

void StudentTestsScreen::searchIn(const QString& course) {
  if (searchCourseSub_.isActive() && searchCourse_ == course) return;
  searchCourse_ = course;
  searchCourseSub_.cancel();
  searchCourseSub_ = state::appContainer().listen(courseCatalogueProvider(course), this, [this](const auto&) { changed(); });
}

std::optional<QList<ExamModel>> StudentTestsScreen::courseSearchSource(const QString& course) {
  searchIn(course);
  const auto exams = state::appContainer().read(courseCatalogueProvider(course));
  if (exams.isLoading()) return std::nullopt;
  // Failed: nothing matches; a refresh reads it again.
  return exams.valueOrNull().value_or(QList<ExamModel>());
}

void StudentTestsScreen::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  render();
}

void StudentTestsScreen::changed() { redraw_->changed(); }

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
  if (live_ && redraw_->started()) {
    readProviders();
  } else {
    renderList();
  }
}

void StudentTestsScreen::render() {
  redraw_->drawn();
  if (inputs_.exams.isLoading()) {
    built_ = nullptr;
    // Still loading: the loading view already shown stays.
    if (!status_->child() || status_->child()->objectName() != QLatin1String("testsLoading")) {
      auto* loading = new LoadingView(QStringLiteral("Loading tests…"));
      loading->setObjectName(QStringLiteral("testsLoading"));
      status_->set(loading);
    }
    pages_->setCurrentWidget(status_);
    return;
  }
  if (inputs_.exams.hasError()) {
    built_ = nullptr;
    status_->set(new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load tests"),
                                QStringLiteral("Check your internet connection and try again."), [this] {
                                  if (!live_) return;
                                  courseFollowed_ = false;
                                  allCount_.reset();
                                  state::appContainer().invalidate(courseSeriesProvider);
                                  readProviders();
                                }));
    pages_->setCurrentWidget(status_);
    return;
  }
  // The list's first page comes from the feed: until it is in, the tab shows it is loading
  // (a list already shown for this course stays).
  useFeed(!query_.trimmed().isEmpty(), shownCourse());
  if (feed_ && !feed_->loaded()) {
    if (feed_->hasError()) {
      built_ = nullptr;
      status_->set(new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load tests"),
                                  QStringLiteral("Check your internet connection and try again."), [this] {
                                    if (feed_) feed_->restart();
                                  }));
      pages_->setCurrentWidget(status_);
      return;
    }
    if (!built_ || builtCourse_ != shownCourse()) {
      built_ = nullptr;
      if (!status_->child() || status_->child()->objectName() != QLatin1String("testsLoading")) {
        auto* loading = new LoadingView(QStringLiteral("Loading tests…"));
        loading->setObjectName(QStringLiteral("testsLoading"));
        status_->set(loading);
      }
      pages_->setCurrentWidget(status_);
      return;
    }
  }
  renderList();
  pages_->setCurrentWidget(scroll_);
}

void StudentTestsScreen::openSheet() {
  QPointer<StudentTestsScreen> self(this);
  openCourseSheet(this, live_, searchSource_, inputs_.exams.valueOrNull().value_or(QList<ExamModel>()), shownCourse(),
                  classCourse(inputs_.profile), [self](const QString& course) { self->pickCourse(course); });
}

void StudentTestsScreen::useFeed(bool searching, const std::optional<QString>& course) {
  if (!live_ || searching) {
    if (feed_) feed_->deleteLater();
    feed_ = nullptr;
    return;
  }
  if (feed_ && feed_->course() == course) return;
  if (feed_) feed_->deleteLater();
  feed_ = new CourseExamFeed(cloud::Firestore::instance(), course, std::nullopt, 30, this);
  connect(feed_, &CourseExamFeed::changed, this, [this] { changed(); });
  connect(feed_, &CourseExamFeed::failed, this, [this] { changed(); });
  feed_->start();
}

void StudentTestsScreen::renderList() {
  // A changed query is searched once typing pauses; the list stays until then.
  if (searchPause_->isActive()) return;
  // Live, these are the course's exams with what the series counts only (the home's list):
  // they count and make the series, the cards come from the feed or the search's exams.
  const QList<ExamModel> exams = inputs_.exams.valueOrNull().value_or(QList<ExamModel>());
  const std::optional<QString> course = shownCourse();
  const bool searching = !query_.trimmed().isEmpty();

  if (!builtTop_ || builtCourse_ != course) {
    auto* top = new QWidget;
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(16, 16, 16, 0);
    auto* title = new QLabel(QStringLiteral("Tests"));
    AppTheme::style(title, TextStyle::headlineSmall);
    row->addWidget(title, 1);
    row->addWidget(new CourseSelector(course.value_or(QStringLiteral("All courses")), [this] { openSheet(); }));
    top_->set(top);
    builtTop_ = true;
  }

  if (!built_) {
    built_ = new QWidget;
    auto* col = new QVBoxLayout(built_);
    col->setContentsMargins(16, 0, 16, 24);
    col->setSpacing(0);
    seriesSlot_ = new Slot;
    col->addWidget(seriesSlot_);
    countSlot_ = new Slot;
    col->addWidget(countSlot_);
    col->addWidget(gap(8));
    cards_ = new LazyCardList(8, 8);
    connect(cards_, &LazyCardList::nearEnd, this, [this] {
      if (feed_) feed_->more();
    });
    col->addWidget(cards_);
    body_->set(built_);
    builtSeries_.reset();
    builtCount_.clear();
  }
  builtCourse_ = course;

  // The series: built again only when a count or a type changed.
  std::vector<SeriesEntry> series;
  if (course) series = testSeries(exams, *course);
  if (!builtSeries_ || *builtSeries_ != series || (course.has_value() != (seriesSlot_->child() != nullptr))) {
    if (course) {
      auto* box = new QWidget;
      auto* s = new QVBoxLayout(box);
      s->setContentsMargins(0, 0, 0, 20);
      s->setSpacing(8);
      auto* inner = new QWidget;
      inner->setObjectName(QStringLiteral("seriesSection"));
      auto* is = new QVBoxLayout(inner);
      is->setContentsMargins(0, 0, 0, 0);
      is->setSpacing(8);
      is->addWidget(new SectionHeader(QStringLiteral("YOUR TEST SERIES")));
      addTestSeriesCards(is, this, series, *course);
      s->addWidget(inner);
      seriesSlot_->set(box);
    } else {
      seriesSlot_->set(nullptr);
    }
    builtSeries_ = series;
  }

  // What is listed: a course's exams from the followed course; every course's from the feed,
  // or, for a search over every course, from the exams read for it.
  const bool everyCourse = live_ && !course;
  if (everyCourse && searching && !searchSource_) {
    if (!searchLoading_) spawn(loadSearch());
    return;
  }
  if (!searching && live_ && !search_->field()->hasFocus()) {
    searchSource_.reset();
    searchCourseSub_.cancel();
  }
  // A search of one course lists matches from the course's whole exams (the list stays until
  // they are in).
  std::optional<QList<ExamModel>> courseSearch;
  if (live_ && course && searching) {
    courseSearch = courseSearchSource(*course);
    if (!courseSearch) return;
  }
  const QList<ExamModel> listed =
      everyCourse ? (searching ? listedExams(*searchSource_, std::nullopt, query_) : QList<ExamModel>())
                  : listedExams(courseSearch ? *courseSearch : exams, course, query_);
  const qsizetype total = everyCourse && !searching ? qsizetype(allCount_.value_or(0)) : listed.size();
  const QString countKey = QStringLiteral("%1|%2").arg(total).arg(searching);
  if (countKey != builtCount_) {
    auto* head = new QWidget;
    auto* h = new QVBoxLayout(head);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    auto* listHeader = new SectionHeader(QStringLiteral("ALL TESTS (%1)").arg(total));
    listHeader->setObjectName(QStringLiteral("allTestsHeader"));
    h->addWidget(listHeader);
    if (total == 0) {
      h->addWidget(gap(28));
      h->addWidget(new EmptyState(QStringLiteral("search_off"),
                                  searching ? QStringLiteral("No tests matched.") : QStringLiteral("No tests here yet."),
                                  searching ? QStringLiteral("Try a different keyword.")
                                            : QStringLiteral("Pick another course from the selector above.")));
    }
    countSlot_->set(head);
    builtCount_ = countKey;
  }

  // A course without a search lists the course's query, page by page; otherwise the catalogue's
  // matches are listed (only the cards near the screen are built either way).
  useFeed(searching, course);
  // Live, the counted exams make no cards: the cards shown stay until the feed is in.
  if (live_ && !searching && !(feed_ && feed_->loaded())) return;
  const QList<ExamModel>& shown = feed_ && feed_->loaded() ? feed_->exams() : listed;
  std::vector<LazyCardList::Item> items;
  items.reserve(size_t(shown.size()));
  QPointer<StudentTestsScreen> self(this);
  for (const ExamModel& e : shown) {
    items.push_back(LazyCardList::item<ExamModel>(e.id, e, [self](const ExamModel& exam) -> QWidget* {
      return new ExamCard(exam, QStringLiteral("Exam"), std::nullopt, [self, exam] {
        if (self) openExamDetail(self, exam);
      });
    }));
  }
  // A new listing starts at its top; the same one redrawn keeps the cards built so far.
  const QString listing = course.value_or(QString()) + QLatin1Char('\n') + query_.trimmed().toLower();
  if (listing != listedNeedle_) {
    cards_->setItems({});
    listedNeedle_ = listing;
  }
  cards_->setItems(std::move(items));
}

}  // namespace zel::app
