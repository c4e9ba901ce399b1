/*
 * Draws the Results tab from two inputs, the student's attempts and their course's exams, with
 * exams of other courses read by id through the exam lookup. A live tab starts following its
 * providers when first shown; each delivery goes through readProviders, which rebuilds the inputs
 * and the id map, then asks the redraw gate, which calls render. A detached tab is fed once
 * through setInputs and draws at once. render builds the scrolling list once, then updates the
 * figures, the section header and the lazily built cards in place.
 */
#include "app/screens/student/results_tab.h"

#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/student/list_pages.h"
#include "app/screens/student/student_routes.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/lazy_card_list.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/ui/redraw_gate.h"
#include "platform/ui/refresh.h"

namespace zel::app {
namespace {

// Forgets what the lookup read by id, so those exams are read again, then invalidates the attempts
// and the course catalogue, whose listeners redraw the tab.
QCoro::Task<> refreshResults() {
  auto& c = state::appContainer();
  c.read(examLookupProvider)->forget();
  c.invalidate(myAttemptsProvider);
  c.invalidate(courseCatalogueProvider);
  co_return;
}

// What one result card draws; a card is rebuilt only when this changes.
struct ResultRow {
  AttemptModel attempt;
  std::optional<ExamModel> exam;
  // Set when the lookup reports that the exam no longer exists; the card is drawn with that flag.
  bool gone = false;
  // The defaulted equality lets the card list tell an unchanged row from a changed one.
  friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

}  // namespace

StudentResultsScreen::StudentResultsScreen(QWidget* parent) : StudentResultsScreen(true, parent) {}

// Not live: no providers, lookup or refresh controller, and no parent, so the caller owns the
// widget.
StudentResultsScreen* StudentResultsScreen::detached(Inputs inputs) {
  auto* tab = new StudentResultsScreen(false, nullptr);
  tab->setInputs(std::move(inputs));
  return tab;
}

StudentResultsScreen::StudentResultsScreen(bool live, QWidget* parent) : QWidget(parent), live_(live) {
  // Deliveries of one turn (the attempts, the course's exams, the exams read by id) draw once;
  // hidden (another tab, or a page over the shell), it draws when shown again.
  redraw_ = new ui::RedrawGate(this, true, [this] { render(); });
  // Live, it starts following its data when first shown.
  if (live_) redraw_->startOnFirstShow([this] { follow(); });
  setObjectName(QStringLiteral("studentResults"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new Slot(this);
  outer->addWidget(body_);
  // Only a live tab can be pulled to refresh.
  if (live_) refresh_ = new ui::RefreshController(this, [] { return refreshResults(); });
}

void StudentResultsScreen::follow() {
  auto& c = state::appContainer();
  lookup_ = c.read(examLookupProvider);
  // An exam arriving by id only needs a redraw; the attempts and the catalogue are unchanged.
  connect(lookup_.get(), &ExamLookup::arrived, this, [this] { changed(); });
  c.listen(myAttemptsProvider, this, [this](const auto&) { readProviders(); });
  c.listen(userProfileProvider, this, [this](const auto&) { readProviders(); });
  readProviders();
}

void StudentResultsScreen::readProviders() {
  auto& c = state::appContainer();
  // Most attempts are of the student's own course, whose exams are followed (a result the
  // administrator publishes shows at once); any other exam is read by id.
  const std::optional<QString> course = classCourse(c.read(userProfileProvider));
  // courseFollowed_ makes the first call act even without a course. With no course, "" equals the
  // initial followedCourse_, yet the flag is false, so the flag is set and nothing is listened to.
  if (course.value_or(QString()) != followedCourse_ || !courseFollowed_) {
    courseSub_.cancel();
    followedCourse_ = course.value_or(QString());
    courseFollowed_ = true;
    if (course) courseSub_ = c.listen(courseCatalogueProvider(*course), this, [this](const auto&) { readProviders(); });
  }
  // Without a course the exams count as a loaded empty list, so render never waits on them.
  Inputs in{c.read(myAttemptsProvider), course ? c.read(courseCatalogueProvider(*course))
                                               : state::AsyncValue<QList<ExamModel>>::data({})};
  // The exams by id are worked out once per delivery of the catalogue, not per draw.
  const bool examsChanged = !inputs_.exams.valueOrNull().has_value() || !in.exams.valueOrNull().has_value() ||
                            inputs_.exams.valueOrNull()->constData() != in.exams.valueOrNull()->constData();
  inputs_ = std::move(in);
  if (examsChanged) catalogue_ = examsById(inputs_.exams.valueOrNull().value_or(QList<ExamModel>()));
  changed();
}

// Draws at once, without the gate; the id map is built only from a loaded, error-free list.
void StudentResultsScreen::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  catalogue_.clear();
  if (!inputs_.exams.isLoading() && !inputs_.exams.hasError() && inputs_.exams.valueOrNull())
    catalogue_ = examsById(*inputs_.exams.valueOrNull());
  render();
}

void StudentResultsScreen::changed() { redraw_->changed(); }

// A catalogue hit points into catalogue_ and is never gone; a detached tab has no lookup and gets
// an empty result.
KnownExam StudentResultsScreen::examOf(const QString& id) const {
  const auto it = catalogue_.constFind(id);
  if (it != catalogue_.constEnd()) return {&*it, false};
  if (lookup_) return {lookup_->find(id), lookup_->gone(id)};
  return {};
}

void StudentResultsScreen::render() {
  redraw_->drawn();
  if (inputs_.attempts.isLoading()) {
    // Still loading: the loading view already shown stays.
    if (list_ || !body_->child() || body_->child()->objectName() != QLatin1String("resultsLoading")) {
      auto* loading = new LoadingView(QStringLiteral("Loading results…"));
      loading->setObjectName(QStringLiteral("resultsLoading"));
      body_->set(loading);
    }
    list_ = nullptr;
    return;
  }
  if (inputs_.attempts.hasError()) {
    list_ = nullptr;
    body_->set(new EmptyState(QStringLiteral("wifi_off"), QStringLiteral("Couldn't load your results"),
                              QStringLiteral("Check your internet connection and try again."), [this] {
                                // Retry only re-reads in a live tab; in a detached one the button
                                // does nothing.
                                if (live_) state::appContainer().invalidate(myAttemptsProvider);
                              }));
    return;
  }
  QList<AttemptModel> completed;
  for (const AttemptModel& a : inputs_.attempts.valueOrNull().value_or(QList<AttemptModel>())) {
    // Attempts still in progress have no result to show here.
    if (!a.inProgress()) completed << a;
  }
  sortBySubmittedDesc(completed);

  // Exams no loaded list holds are read by id, once the catalogue has had its say (or failed).
  if (lookup_ && !inputs_.exams.isLoading()) {
    QStringList missing;
    for (const AttemptModel& a : completed) {
      if (!catalogue_.contains(a.examId) && !lookup_->settled(a.examId)) missing << a.examId;
    }
    lookup_->want(missing);
  }

  // The list is built once per stay on screen; resetting the shown figures and count makes the new
  // overview and header fill on this pass.
  if (!list_) {
    list_ = new QScrollArea;
    list_->setObjectName(QStringLiteral("resultsList"));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 16, 0, 24);
    col->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Results"));
    AppTheme::style(title, TextStyle::headlineSmall);
    title->setContentsMargins(16, 0, 16, 0);
    col->addWidget(title);
    col->addWidget(gap(16));
    overview_ = new Slot;
    col->addWidget(overview_);
    col->addWidget(gap(20));
    auto* list = new QWidget;
    auto* l = new QVBoxLayout(list);
    l->setContentsMargins(16, 0, 16, 0);
    l->setSpacing(8);
    section_ = new Slot;
    l->addWidget(section_);
    cards_ = new LazyCardList(8, 8);
    l->addWidget(cards_);
    col->addWidget(list);
    col->addStretch(1);
    list_->setWidget(content);
    body_->set(list_);
    shownStats_.reset();
    shownCount_ = -1;
  }

  const ExamOf examOfFn = [this](const QString& id) { return examOf(id); };
  const PerformanceStats stats = PerformanceStats::from(completed, examOfFn);
  if (!shownStats_ || !(*shownStats_ == stats)) {
    // New figures go into the same cards, so the list below does not move.
    if (auto* shown = qobject_cast<PerformanceOverview*>(overview_->child())) {
      shown->setStats(stats);
    } else {
      overview_->set(new PerformanceOverview(stats));
    }
    shownStats_ = stats;
  }
  // The header shows the count, so it is rebuilt only when the count changes: 5 results followed
  // by 5 keep the header; 0 shows the empty state instead.
  if (shownCount_ != completed.size()) {
    shownCount_ = int(completed.size());
    if (completed.isEmpty()) {
      section_->set(column({gap(16), new EmptyState(QStringLiteral("assessment"), QStringLiteral("No results yet"),
                                                    QStringLiteral("Take a test and your result will appear here "
                                                                   "with score and accuracy."))}));
    } else {
      section_->set(new SectionHeader(QStringLiteral("ALL RESULTS (%1)").arg(completed.size())));
    }
  }

  std::vector<LazyCardList::Item> items;
  items.reserve(size_t(completed.size()));
  // The cards can outlive this pass; the guard keeps a tap after the tab is gone from reaching it,
  // and a card whose exam is unknown does nothing on tap.
  QPointer<StudentResultsScreen> self(this);
  for (const AttemptModel& a : completed) {
    const KnownExam known = examOf(a.examId);
    ResultRow row{a, known.exam ? std::optional<ExamModel>(*known.exam) : std::nullopt, known.gone};
    items.push_back(LazyCardList::item<ResultRow>(a.id, std::move(row), [self](const ResultRow& r) -> QWidget* {
      const std::optional<ExamModel> exam = r.exam;
      return new CompletedTestCard(
          r.attempt, exam,
          [self, exam] {
            if (self && exam) openExamDetail(self, *exam);
          },
          nullptr, r.gone);
    }));
  }
  // Items are keyed by attempt id; a card is rebuilt only when its row differs from the one it was
  // built from.
  cards_->setItems(std::move(items));
}

}  // namespace zel::app
