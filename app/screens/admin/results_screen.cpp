/*
 * Shows a chooser of exams and, once an exam is chosen, a view of that exam's attempts with a
 * summary header and its actions. In live mode the chooser follows allExamsProvider and
 * orphanSubmissionsProvider, and the exam view follows a live window of attempts (listenWindow)
 * that LivePagedRows merges with a paged walk over older ones; loadSummary separately reads every
 * attempt's status, percentage and passed into a ResultsSummary. Window and summary generation
 * counters drop answers from a listener or load that has been replaced, and QPointer guards every
 * coroutine that resumes after a dialog or a service call. Cards are rebuilt by id and value, so
 * unchanged cards and the reader's scroll position survive updates.
 */
#include "app/screens/admin/results_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QCoreApplication>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/core/csv_share_io.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/export_service.h"
#include "app/screens/admin/live_paged_rows.h"
#include "app/services/admin_service.h"
#include "app/services/paged_query.h"
#include "app/widgets/admin/cap_banner.h"
#include "app/widgets/admin/paged_list.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/status_chip.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/firestore.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"

namespace zel::app {

namespace {

// Literals hold non-ASCII text (middle dots, dashes, the warning sign), hence UTF-8.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Colors always come from the light theme.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

// Both the walk's page size and the step by which the live window grows, as in renderRows.
constexpr int kListPageSize = 50;
// How soon the summary over every attempt is read again after the live window moved, when
// the exam has more attempts than the window holds: a busy exam changes every few seconds.
constexpr int kSummaryDelayMs = 5000;

// The exam's attempts ordered by startedAt; both the live walk and the paged query start from this
// query.
cloud::Query attemptsOf(const QString& examId) {
  return cloud::Firestore().collection(QStringLiteral("attempts")).where(QStringLiteral("examId"), examId).orderBy(QStringLiteral("startedAt"), true);
}

// A missing count shows as an em dash, as in the detail dialog's Correct/Wrong/Skipped line.
QString orDash(const std::optional<int64_t>& v) { return v ? QString::number(*v) : s("—"); }

// A pale circle with the student's initial.
class Initial : public QLabel {
 public:
  // A blank name shows "?"; otherwise the first character is shown upper-cased, so " anu" becomes
  // "A". The radius is half the 40-pixel side, which makes the label a circle.
  explicit Initial(const QString& name) {
    const QString t = name.trimmed();
    setText(t.isEmpty() ? s("?") : t.left(1).toUpper());
    setAlignment(Qt::AlignCenter);
    setFixedSize(40, 40);
    setStyleSheet(s("QLabel { background: %1; color: %2; border-radius: 20px; font-weight: 700; }")
                      .arg(colors().primaryContainer.name(), colors().primary.name()));
  }
};

QPushButton* actionButton(const QString& text, const QString& icon, const QString& variant, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(s(name));
  b->setProperty("variant", variant);
  // Outlined buttons get a primary-colored icon; every other variant gets white, for a filled
  // background.
  b->setIcon(ui::Icons::icon(icon, variant == QLatin1String("outlined") ? colors().primary : QColor(Qt::white), 18));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QString subtitleOf(const AttemptModel& a) {
  // For example, roll "12", submitted, two violations, graded by something other than admin gives
  // "Roll 12 · <date> · ⚠ 2 violations · unverified". In-progress attempts are never marked
  // unverified, and a missing gradedBy counts as not admin.
  QString out;
  if (a.rollNo && !a.rollNo->isEmpty()) out += s("Roll ") + *a.rollNo + s(" · ");
  out += a.inProgress() ? s("in progress") : fmtDateTime(a.submittedAt);
  if (a.violationCount >= 1) out += s(" · ⚠ ") + counted(a.violationCount, s("violation"), s("violations"));
  if (a.autoSubmitted) out += s(" · auto");
  if (!a.inProgress() && a.gradedBy.value_or(QString()) != QLatin1String(GradedBy::admin)) out += s(" · unverified");
  return out;
}

}  // namespace

// ---- summary ------------------------------------------------------------------------------

ResultsSummary ResultsSummary::of(const QList<AttemptModel>& attempts) {
  // attempts counts every attempt; the rest skips in-progress ones. Graded means a percentage
  // exists, and only those feed percentSum. For example, 5 attempts, 1 in progress, 3 with 60, 70
  // and 80: submitted 4, graded 3, percentSum 210; passed counts only an explicit true.
  ResultsSummary r;
  r.attempts = attempts.size();
  for (const AttemptModel& a : attempts) {
    if (a.inProgress()) continue;
    ++r.submitted;
    if (a.percentage) {
      ++r.graded;
      r.percentSum += *a.percentage;
    }
    if (a.passed.value_or(false)) ++r.passed;
  }
  return r;
}

QString ResultsSummary::text() const {
  // No attempts gives an empty text, which renderHeader uses to hide the summary line.
  if (attempts == 0) return {};
  if (submitted == 0) return QString::number(attempts) + s(" attempt(s), none submitted yet");
  const QString ungraded =
      graded < submitted ? s(" · ") + QString::number(submitted - graded) + s(" ungraded") : QString();
  QString out = counted(attempts, s("attempt"), s("attempts")) + s(" · ") + QString::number(submitted) + s(" submitted · avg ");
  // The average divides by graded, not submitted (210 / 3 = 70 above); with nothing graded it
  // shows a dash, which also avoids dividing by zero.
  out += graded > 0 ? pct(percentSum / double(graded)) : s("—");
  return out + ungraded + s(" · ") + QString::number(passed) + s(" passed");
}

// ---- screen -------------------------------------------------------------------------------

ResultsScreen::ResultsScreen(std::optional<ExamModel> exam, QWidget* parent)
    : ResultsScreen(std::move(exam), Options{}, parent) {}

ResultsScreen::ResultsScreen(std::optional<ExamModel> exam, Options options, QWidget* parent)
    : QWidget(parent), live_(options.live), exam_(std::move(exam)) {
  setObjectName(s("resultsScreen"));
  setProperty("role", s("page"));
  setAttribute(Qt::WA_StyledBackground);
  search_ = new SearchController(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = new Slot(this);
  outer->addWidget(body_);
  // Single shot: a burst of window updates within five seconds leads to one summary read, started
  // when the timer fires.
  summaryTimer_ = new QTimer(this);
  summaryTimer_->setSingleShot(true);
  summaryTimer_->setInterval(kSummaryDelayMs);
  connect(summaryTimer_, &QTimer::timeout, this, [this] {
    // The timer can still fire after the exam view has gone; without a view or exam it does
    // nothing.
    if (view_ && exam_) spawn(loadSummary(), "results: summary");
  });
  // Without live, nothing feeds exams or orphans here; callers supply them through setExams and
  // setOrphans.
  if (live_) {
    auto& c = state::appContainer();
    c.listen(allExamsProvider, this, [this](const auto& st) { setExams(st); }, true);
    c.listen(orphanSubmissionsProvider, this, [this](const auto& st) {
      const auto& v = st.valueOrNull();
      setOrphans(v ? *v : 0);
    }, true);
  }
  // The first render shows either the chooser (loading until exams arrive) or, when an exam was
  // passed in, its view.
  render();
}

// The window listener is stopped with the screen, so no snapshot arrives for a screen being
// destroyed.
ResultsScreen::~ResultsScreen() { windowSub_.cancel(); }

void ResultsScreen::_msg(const QString& text, ToastType type) {
  // A toast is only shown while the screen is still on view; otherwise the message is dropped.
  if (ui::stillShown(this)) AppToast::show(this, text, type);
}

QString ResultsScreen::exportBaseName(const QString& title) {
  // Every UTF-16 unit outside ASCII letters, digits, '_' and '-' becomes '_', so "Mock Test 1/2"
  // gives "results_Mock_Test_1_2" and each non-ASCII letter also becomes '_'.
  QString out = s("results_");
  for (const QChar c : title) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    out += keep ? c : QChar(u'_');
  }
  return out;
}

void ResultsScreen::chooseExam(const std::optional<ExamModel>& exam) {
  exam_ = exam;
  // The page pointers are cleared first, so render builds a fresh page and nothing writes to the
  // page being replaced.
  view_ = nullptr;
  scroll_ = nullptr;
  // The list of the exam left behind ends with its view.
  windowSub_.cancel();
  // Bumping the generation makes any late snapshot of the previous exam's window fail its check
  // and be dropped.
  ++windowGeneration_;
  // The rows and the card cache belong to one exam; the next examView creates new rows in live
  // mode.
  rows_.reset();
  cards_.clear();
  cardModels_.clear();
  windowLimit_ = 0;
  windowArrived_ = false;
  windowFailed_ = false;
  // A pending summary read for the previous exam is cancelled; loadSummary also checks the exam id
  // in case one is already running.
  summaryTimer_->stop();
  render();
}

void ResultsScreen::setExams(const state::AsyncValue<QList<ExamModel>>& exams) {
  exams_ = exams;
  if (exam_) {
    // The chosen exam follows the store; one that left the list keeps its last known values.
    if (const auto& list = exams_.valueOrNull()) {
      for (const ExamModel& e : *list) {
        // The chosen exam is matched by id and replaced with the store's copy, so its status,
        // title and publish state stay current.
        if (e.id == exam_->id) exam_ = e;
      }
    }
    // With an exam view shown, only the header depends on the exam list, so the page is not
    // rebuilt.
    if (view_) {
      renderHeader();
      return;
    }
  }
  render();
}

void ResultsScreen::setOrphans(int64_t orphans) {
  // Repeated emissions of the same count are ignored; only the chooser shows orphans, so an exam
  // view is left alone.
  if (orphans == orphans_) return;
  orphans_ = orphans;
  if (!exam_) render();
}

void ResultsScreen::render() {
  if (!exam_) {
    view_ = nullptr;
    scroll_ = nullptr;
    const QList<ExamModel> exams = exams_.valueOrNull().value_or(QList<ExamModel>());
    // Two hundred cards with wrapped texts cost a second or more to build and lay out: the
    // exams and the orphan count arrive separately and a provider re-emits the same list, so
    // the page is kept unless what it shows changed.
    if (chooser_ && chooserShown_ == chooserShows() && (chooserShown_ != ChooserShows::list || chooserExams_ == exams)) {
      // Only the orphan card changes in place: 3 to 5 orphans renames it, 3 to 0 deletes it, and 0
      // to 2 inserts it at the top of the list.
      if (chooserList_ && chooserOrphans_ != orphans_) {
        chooserOrphans_ = orphans_;
        if (orphanCard_ && orphans_ > 0) {
          orphanTitle_->setText(orphanTitleText());
        } else if (orphanCard_) {
          // Called from the providers, never from the card's own button.
          delete orphanCard_;
          orphanCard_ = nullptr;
        } else {
          orphanCard_ = orphanCard();
          chooserList_->insertWidget(0, orphanCard_);
        }
      }
      return;
    }
    // These pointers are cleared before chooser() runs, because chooser() sets them again for the
    // page it builds.
    chooserList_ = nullptr;
    orphanCard_ = nullptr;
    chooserShown_ = chooserShows();
    chooserExams_ = exams;
    chooserOrphans_ = orphans_;
    chooser_ = chooser();
    body_->set(chooser_);
    return;
  }
  // In the exam view none of the chooser's widgets are reachable, so their pointers are cleared.
  chooser_ = nullptr;
  chooserList_ = nullptr;
  orphanCard_ = nullptr;
  // The view is built once per chosen exam; later calls find view_ set and leave the page as it
  // is.
  if (!view_) {
    view_ = examView();
    body_->set(view_);
    renderHeader();
    // rows_ is created inside examView in live mode, so the window listener starts at one page and
    // the rows render once they are scheduled.
    if (rows_) {
      listenWindow(kListPageSize);
      scheduleRows();
    }
    // reload starts the list walk and, in live mode, the summary read.
    reload();
  }
}

// ---- chooser ------------------------------------------------------------------------------

QWidget* ResultsScreen::chooser() {
  auto* page = new QWidget;
  page->setObjectName(s("examChooser"));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* bar = new PageBar(s("Results"));
  bar->setBackAction([this] {
    // Back goes to whatever page stack holds this screen; outside a stack the button does nothing.
    if (ui::PageStack* stack = ui::PageStack::of(this)) stack->handleBack();
  });
  col->addWidget(bar);
  // Only the list state goes on to build cards; the other three states each return a page with a
  // single widget.
  switch (chooserShows()) {
    case ChooserShows::loading:
      col->addWidget(new LoadingView(std::nullopt), 1);
      return page;
    case ChooserShows::error:
      col->addWidget(new EmptyState(s("wifi_off"), s("Couldn't load data"), s("Check your internet connection and try again."),
                                    [live = live_] {
                                      // Retry only invalidates the provider in live mode;
                                      // otherwise nothing reloads the exams.
                                      if (live) state::appContainer().invalidate(allExamsProvider);
                                    }),
                     1);
      return page;
    case ChooserShows::empty:
      col->addWidget(new EmptyState(s("assignment"), s("No exams yet."), s("Create an exam first — its submissions show here.")), 1);
      return page;
    case ChooserShows::list:
      break;
  }
  const QList<ExamModel> exams = exams_.valueOrNull().value_or(QList<ExamModel>());
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(16, 12, 16, 24);
  list->setSpacing(8);
  chooserList_ = list;
  orphanCard_ = orphanCard();
  if (orphanCard_) list->addWidget(orphanCard_);
  for (const ExamModel& e : exams) {
    // The choice is deferred with runSoon, so chooseExam, which replaces this page, does not run
    // inside the card's own click handler.
    auto* card = new TapCard([this, e] { runSoon(this, [this, e] { chooseExam(e); }); });
    card->setObjectName(s("examChoice"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 12, 12, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(styledLabel(e.title, TextStyle::titleSmall));
    texts->addWidget(styledLabel(e.status, TextStyle::bodySmall, true));
    row->addLayout(texts, 1);
    row->addWidget(new ui::IconView(s("chevron_right"), 22, colors().onSurfaceVariant));
    list->addWidget(card);
  }
  list->addStretch(1);
  // The list is centred in a column at most 900 wide.
  scroll->setWidget(centredColumn(content, 900));
  col->addWidget(scroll, 1);
  return page;
}

ResultsScreen::ChooserShows ResultsScreen::chooserShows() const {
  // Loading counts only before any value exists; a reload that still holds an older list keeps
  // showing it, as does an error after a value.
  if (exams_.isLoading() && !exams_.hasValue()) return ChooserShows::loading;
  if (exams_.hasError() && !exams_.hasValue()) return ChooserShows::error;
  const auto& exams = exams_.valueOrNull();
  // Orphans alone are enough for the list state, which then holds only the orphan card.
  if ((!exams || exams->isEmpty()) && orphans_ <= 0) return ChooserShows::empty;
  return ChooserShows::list;
}

QString ResultsScreen::orphanTitleText() const {
  return QString::number(orphans_) + s(" orphaned submission(s)");
}

// The orphans' card, none without orphans.
QWidget* ResultsScreen::orphanCard() {
  // Returns null when there are no orphans; callers check before adding it. orphanTitle_ is kept
  // so render can rename the card in place.
  if (orphans_ <= 0) return nullptr;
  auto* card = new QFrame;
  card->setObjectName(s("orphanCard"));
  QColor tint = AppColors::amber;
  tint.setAlphaF(0.10);
  // HexArgb keeps the 10% alpha that plain name() would drop.
  card->setStyleSheet(s("#orphanCard { background: %1; border: 1px solid %2; border-radius: 16px; }")
                          .arg(tint.name(QColor::HexArgb), AppColors::amber.name()));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(14);
  row->addWidget(new ui::IconView(s("inventory_2"), 26, readableOnTint(AppColors::amber)), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = styledLabel(orphanTitleText(), TextStyle::titleSmall);
  title->setObjectName(s("orphanTitle"));
  orphanTitle_ = title;
  texts->addWidget(title);
  auto* text = styledLabel(s("Their exams were deleted outside the app (console). They appear nowhere here but still "
                             "count on the dashboard."),
                           TextStyle::bodySmall, true);
  text->setWordWrap(true);
  texts->addWidget(text);
  row->addLayout(texts, 1);
  auto* clean = new QPushButton(s("Clean up"));
  clean->setObjectName(s("cleanUp"));
  clean->setCursor(Qt::PointingHandCursor);
  // The cleanup runs its own confirmation dialog before anything is deleted.
  connect(clean, &QPushButton::clicked, this, [this] { spawn(_cleanupOrphans(), "results: clean up"); });
  row->addWidget(clean, 0, Qt::AlignVCenter);
  return card;
}

QCoro::Task<> ResultsScreen::_cleanupOrphans() {
  QPointer<ResultsScreen> self(this);
  // The count is taken when the dialog opens, so the title shows what was known at that moment.
  const int64_t n = orphans_;
  ui::AlertSpec spec;
  spec.icon = s("cleaning_services");
  spec.iconColor = AppColors::amber;
  spec.title = s("Delete ") + QString::number(n) + s(" orphaned submission(s)?");
  spec.text = s("These submissions belong to exams that no longer exist. They are invisible on this screen but still "
                "counted on the dashboard.\n\nThis cannot be undone.");
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Delete"), true, ui::DialogAction::Style::danger}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(s("cleanupDialog"));
  // A dismissed dialog gives an invalid QVariant, which counts as no, as does false.
  const QVariant answer = co_await route->result();
  if (!ui::stillShown(self) || !(answer.isValid() && answer.toBool())) co_return;
  std::optional<int64_t> deleted;
  QString error;
  try {
    std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
    deleted = co_await admin->purgeOrphanSubmissions();
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  // deleted stays empty only when the call threw, so error holds the reason.
  if (!deleted) {
    _msg(s("Cleanup failed: ") + error, ToastType::error);
    co_return;
  }
  if (live_) {
    // In live mode both the orphan count and the dashboard counts are read again; the chooser then
    // updates through setOrphans.
    state::appContainer().invalidate(orphanSubmissionsProvider);
    state::appContainer().invalidate(dashboardCountsProvider);
  }
  _msg(QString::number(*deleted) + s(" orphaned submission(s) deleted — the dashboard count updates in a few seconds."),
       ToastType::success);
}

// ---- one exam -----------------------------------------------------------------------------

QWidget* ResultsScreen::examView() {
  auto* page = new QWidget;
  page->setObjectName(s("examResults"));
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* bar = new PageBar(s("Results · ") + exam_->title);
  bar->setBackAction([this] {
    if (ui::PageStack* stack = ui::PageStack::of(this)) stack->handleBack();
  });
  // Refresh restarts the list and the summary without rebuilding the page.
  auto* refresh = new QToolButton;
  refresh->setObjectName(s("refresh"));
  refresh->setToolTip(s("Refresh"));
  refresh->setIcon(ui::Icons::icon(s("refresh"), colors().onSurface, 22));
  // The button's own icon size, or the picture is laid out in a smaller box and cut.
  refresh->setIconSize(QSize(22, 22));
  refresh->setAutoRaise(true);
  refresh->setCursor(Qt::PointingHandCursor);
  connect(refresh, &QToolButton::clicked, this, [this] { reload(); });
  bar->setTrailing(refresh);
  auto* swap = actionButton(s("Switch exam"), s("swap_horiz"), s("text"), "switchExam");
  swap->setIcon(ui::Icons::icon(s("swap_horiz"), colors().primary, 18));
  // The query stays; the chooser replaces this view.
  connect(swap, &QPushButton::clicked, this, [this] { runSoon(this, [this] { chooseExam(std::nullopt); }); });
  bar->setTrailing(swap);
  col->addWidget(bar);

  auto* scroll = new QScrollArea;
  scroll_ = scroll;
  scroll->setObjectName(s("attemptsScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  col->addWidget(scroll, 1);
  auto* content = new QWidget;
  auto* c = new QVBoxLayout(content);
  c->setContentsMargins(16, 12, 16, 24);
  c->setSpacing(10);

  // Header card.
  QFrame* header = formCard(16);
  header->setObjectName(s("resultsHeader"));
  header->layout()->setSpacing(10);
  auto* chipRow = new QHBoxLayout;
  chipRow->setSpacing(8);
  chips_ = new QWidget;
  auto* chipBox = new QHBoxLayout(chips_);
  chipBox->setContentsMargins(0, 0, 0, 0);
  chipBox->setSpacing(8);
  chipRow->addWidget(chips_);
  chipRow->addStretch(1);
  // The publish button's text and visibility are set in renderHeader, according to the exam's
  // result mode.
  publish_ = new QPushButton;
  publish_->setObjectName(s("publishResults"));
  publish_->setProperty("variant", s("text"));
  publish_->setCursor(Qt::PointingHandCursor);
  // The click reads exam_ at that moment, so it uses the latest copy from setExams.
  connect(publish_, &QPushButton::clicked, this, [this] {
    if (exam_) spawn(_publishResults(*exam_), "results: publish");
  });
  chipRow->addWidget(publish_);
  static_cast<QVBoxLayout*>(header->layout())->addLayout(chipRow);
  summaryLabel_ = styledLabel(QString(), TextStyle::bodyMedium, true);
  summaryLabel_->setObjectName(s("summary"));
  summaryLabel_->setWordWrap(true);
  header->layout()->addWidget(summaryLabel_);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  export_ = actionButton(s("Export CSV"), s("download"), s("outlined"), "exportCsv");
  connect(export_, &QPushButton::clicked, this, [this] {
    if (exam_) spawn(_export(*exam_), "results: export");
  });
  recompute_ = actionButton(s("Recompute scores"), s("calculate"), s("filled"), "recompute");
  connect(recompute_, &QPushButton::clicked, this, [this] {
    if (exam_) spawn(_recompute(*exam_), "results: recompute");
  });
  actions->addWidget(export_);
  actions->addWidget(recompute_);
  actions->addStretch(1);
  static_cast<QVBoxLayout*>(header->layout())->addLayout(actions);
  progress_ = new ui::LinearProgress;
  progress_->setObjectName(s("busyProgress"));
  progress_->setFixedHeight(4);
  header->layout()->addWidget(progress_);
  progressText_ = styledLabel(QString(), TextStyle::bodySmall, true);
  progressText_->setObjectName(s("busyText"));
  header->layout()->addWidget(progressText_);
  c->addWidget(header);

  // Search.
  auto* field = new DashboardSearch(s("Search student or roll no…"), [this](const QString& text) {
    query_ = text;
    startList();
  }, search_);
  // The page's column already has the margins the field would add: it lines up with the cards.
  field->layout()->setContentsMargins(0, 0, 0, 0);
  c->addWidget(field);

  // The list.
  listState_ = new Slot;
  c->addWidget(listState_);
  banner_ = new CapBanner;
  banner_->setObjectName(s("capBanner"));
  banner_->hide();
  c->addWidget(banner_);
  listBox_ = new QWidget;
  list_ = new QVBoxLayout(listBox_);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(8);
  c->addWidget(listBox_);
  footer_ = new PagedListFooter;
  c->addWidget(footer_);
  // The footer is tied to the scroll area so it can react to scrolling of the list.
  footer_->followScroll(scroll);
  c->addStretch(1);
  scroll->setWidget(centredColumn(content, 960));

  // Parented to the page, the loader goes away with the page when chooseExam replaces it.
  loader_ = new PagedLoader(footer_, page);
  // For example, 1 gives "1 submission — that is all of them." and 37 gives "37 submissions — that
  // is all of them."
  loader_->setEndText([](int returned) {
    return returned == 1 ? s("1 submission — that is all of them.")
                         : QString::number(returned) + s(" submissions — that is all of them.");
  });
  if (live_) {
    // The window's rows first, then the older pages it does not hold.
    rows_ = std::make_unique<LivePagedRows<AttemptModel>>(loader_, footer_, kListPageSize, [this] { scheduleRows(); });
    connect(loader_, &PagedLoader::pageLoaded, this, [this] { scheduleRows(); });
    return page;
  }
  // Without live rows, each page is turned into models and handed to showAttempts, with first
  // clearing the list.
  loader_->setOnPage([this](const PagedLoader::Docs& docs, bool first) {
    QList<AttemptModel> page;
    for (const auto& d : docs) page.append(AttemptModel::fromDoc(d.id(), d.data()));
    showAttempts(page, first, loader_->atEnd());
  });
  loader_->setOnFirstError([this](const QString& error) { showListError(error); });
  connect(loader_, &PagedLoader::pageLoaded, this, [this] {
    if (loader_) updateBanner(loader_->atEnd());
  });
  return page;
}

void ResultsScreen::renderHeader() {
  if (!view_ || !exam_) return;
  // The title follows renames of the exam that arrive through setExams.
  if (auto* bar = view_->findChild<PageBar*>()) bar->setTitle(s("Results · ") + exam_->title);
  // Chips.
  auto* box = static_cast<QHBoxLayout*>(chips_->layout());
  // The chips are rebuilt each time; old ones are hidden now and deleted later, so they leave the
  // layout at once.
  while (QLayoutItem* item = box->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  box->addWidget(new StatusChip(exam_->status));
  // The publish button and the results chip exist only for exams whose results wait for
  // publishing.
  const bool afterPublish = exam_->resultMode == QLatin1String(ResultMode::afterPublish);
  if (afterPublish) {
    auto* chip = new StatusChip(exam_->resultsPublished ? s("results published") : s("results hidden"));
    chip->setObjectName(s("resultsChip"));
    box->addWidget(chip);
  }
  publish_->setVisible(afterPublish);
  publish_->setText(exam_->resultsPublished ? s("Hide results") : s("Publish results"));
  summaryLabel_->setText(summaryText());
  // No attempts, no line: an empty label would still take its place and the gaps around it.
  summaryLabel_->setVisible(!summaryLabel_->text().isEmpty());
  // updateBusy runs last because export's enabled state depends on the summary just shown.
  updateBusy();
}

QString ResultsScreen::summaryText() const {
  // An error takes precedence over a missing summary; a missing summary with no error means a read
  // is running.
  if (!summaryError_.isEmpty()) return s("Couldn't read every attempt for the summary: ") + summaryError_;
  if (!summary_) return s("Reading every attempt…");
  return summary_->text();
}

void ResultsScreen::updateBusy() {
  if (!view_) return;
  // While recomputing, both recompute and publish are disabled, so results cannot be published
  // from scores being rewritten.
  recompute_->setEnabled(!recomputing_);
  recompute_->setText(recomputing_ ? s("Recomputing…") : s("Recompute scores"));
  publish_->setEnabled(!recomputing_);
  // Export needs a summary that has at least one attempt, so it stays off while the summary is
  // being read.
  export_->setEnabled(!exporting_ && summary_ && summary_->attempts > 0);
  export_->setText(exporting_ ? s("Exporting…") : s("Export CSV"));
  const bool busy = recomputing_ || exporting_;
  progress_->setVisible(busy);
  progressText_->setVisible(busy);
  // With both running, the progress text names the recompute.
  progressText_->setText(recomputing_ ? s("Regrading every submitted attempt from the stored answers and keys…")
                                      : s("Reading every attempt for the export…"));
}

void ResultsScreen::reload() {
  if (!exam_) return;
  // In live mode the list and the summary restart together; without live, only the list does.
  startList();
  if (live_) spawn(loadSummary(), "results: summary");
}

void ResultsScreen::startList() {
  if (!loader_ || !exam_) return;
  // The live window's rows are filtered in place and the walk over older attempts starts again
  // with the same filter.
  if (rows_) {
    // The live rows are filtered in place; the walk over older ones starts again.
    const QString needle = query_.trimmed().toLower();
    rows_->setWalk(attemptsOf(exam_->id), [needle](const AttemptModel& a) {
      // A missing roll number counts as empty, so only the name can match such an attempt.
      return needle.isEmpty() || a.studentName.toLower().contains(needle) ||
             a.rollNo.value_or(QString()).toLower().contains(needle);
    });
    return;
  }
  // From here on, the list is cleared and shows loading before a fresh paged query starts.
  shown_.clear();
  listState_->set(new LoadingView(std::nullopt));
  banner_->hide();
  while (QLayoutItem* item = list_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  if (!live_) return;
  const QString needle = query_.trimmed().toLower();
  PagedQuery::Match match;
  if (!needle.isEmpty()) {
    // Documents are tested field by field; a field that is missing or not a string never matches.
    match = [needle](const cloud::DocumentSnapshot& doc) {
      const Value& name = doc["studentName"];
      const Value& roll = doc["rollNo"];
      return (name.isString() && name.toString().toLower().contains(needle)) ||
             (roll.isString() && roll.toString().toLower().contains(needle));
    };
  }
  loader_->start(PagedQuery(attemptsOf(exam_->id), kListPageSize, match));
}

void ResultsScreen::listenWindow(int limit) {
  if (!rows_ || !exam_) return;
  // The previous listener is cancelled and the generation bumped before the new one starts, so
  // only the newest listener's snapshots land.
  windowSub_.cancel();
  const int generation = ++windowGeneration_;
  // The limit is recorded before the first snapshot, because setWindow compares the snapshot's
  // size against it.
  windowLimit_ = limit;
  rows_->setWindowLimit(limit);
  windowFailed_ = false;
  QPointer<ResultsScreen> self(this);
  std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
  windowSub_ = admin->watchExamAttempts(exam_->id, limit)
                   .listen(
                       [self, generation](const QList<AttemptModel>& attempts) {
                         // Each callback checks both the screen and its generation; a snapshot
                         // from a replaced window is dropped.
                         if (self && generation == self->windowGeneration_) self->setWindow(attempts);
                       },
                       [self, generation](std::exception_ptr error) {
                         if (self && generation == self->windowGeneration_) self->setWindowError(errorText(error));
                       });
}

void ResultsScreen::setWindow(const QList<AttemptModel>& attempts) {
  // The first snapshot is noted because reload has already started a summary read; only later full
  // snapshots use the timer.
  const bool first = !windowArrived_;
  windowArrived_ = true;
  windowFailed_ = false;
  rows_->setLive(attempts);
  // Fewer attempts than the limit means the window holds them all; for example, with limit 50 and
  // 37 arriving, the summary is taken from these 37.
  if (attempts.size() < windowLimit_) {
    // The window holds every attempt: the summary is its own, at once.
    summaryTimer_->stop();
    // Bumping the summary generation makes a slower loadSummary still in flight drop its result.
    ++summaryGeneration_;
    setSummary(ResultsSummary::of(attempts));
  } else if (!first && !summaryTimer_->isActive()) {
    // A full window, such as 50 of limit 50, means more attempts exist, so the summary is read
    // from the store at most once per five seconds.
    summaryTimer_->start();
  }
}

void ResultsScreen::setWindowError(const QString& error) {
  // A later snapshot clears this flag again in setWindow.
  windowFailed_ = true;
  // Rows already shown stay; without any, the error and its retry.
  if (!windowArrived_) showListError(error);
}

void ResultsScreen::scheduleRows() {
  // Several changes in one event-loop turn lead to a single render in the next turn.
  if (rowsDue_) return;
  rowsDue_ = true;
  QTimer::singleShot(0, this, [this] {
    rowsDue_ = false;
    renderRows();
  });
}

void ResultsScreen::renderRows() {
  if (!view_ || !rows_) return;
  // Until the first snapshot arrives the list shows loading, or keeps the error state if the
  // window has failed, and no cards are shown.
  if (!windowArrived_) {
    if (!windowFailed_) listState_->set(new LoadingView(std::nullopt));
    placeCards({});
    banner_->hide();
    return;
  }
  const QList<AttemptModel> rows = rows_->rows();
  shown_ = rows;
  placeCards(rows);
  const bool moreToCome = rows_->walking() && !loader_->atEnd();
  if (rows.isEmpty()) {
    const bool searching = !query_.trimmed().isEmpty();
    // An empty result while the walk continues shows loading, because matching rows may still
    // arrive.
    if (moreToCome)
      listState_->set(new LoadingView(std::nullopt));
    else
      listState_->set(searching ? new EmptyState(s("checklist"), s("No students matched."), s("Try a different keyword."))
                                : new EmptyState(s("checklist"), s("No students have taken this exam yet.")));
  } else if (listState_->child()) {
    listState_->set(nullptr);
  }
  // The banner is hidden once nothing more is to come.
  updateBanner(!moreToCome);
  // Rows loaded beyond the window are taken into it, so that every loaded row follows the store.
  const int loaded = rows_->heldCount();
  const int wanted = std::min(AdminService::kExamAttemptListLimit, (loaded + kListPageSize - 1) / kListPageSize * kListPageSize);
  if (rows_->walking() && wanted > windowLimit_) listenWindow(wanted);
}

void ResultsScreen::placeCards(const QList<AttemptModel>& rows) {
  // The card the administrator is reading: the first kept card that reaches into the view, and
  // where it is in it. A row arriving above it, or leaving, must not move it under their eyes
  // (at the very top the list is left at the top, where new rows show).
  QScrollBar* bar = scroll_ ? scroll_->verticalScrollBar() : nullptr;
  QList<QPair<QString, int>> reading;
  // The reading position is kept only when scrolled down; at the top, the list stays at the top,
  // where new rows appear.
  if (bar && bar->value() > 0) {
    for (int i = 0; i < list_->count(); ++i) {
      QWidget* w = list_->itemAt(i)->widget();
      if (!w || !w->isVisible()) continue;
      const int y = w->mapTo(scroll_->viewport(), QPoint(0, 0)).y();
      // Cards entirely above the viewport are skipped; the loop stops at the first card starting
      // below it.
      if (y + w->height() <= 0) continue;
      if (y >= scroll_->viewport()->height()) break;
      // Every visible card is recorded, so if the top card goes away, the next surviving one
      // anchors the scroll.
      reading.append({w->property("attemptId").toString(), y});
    }
  }

  while (QLayoutItem* item = list_->takeAt(0)) delete item;
  // The layout items above have been removed without deleting their widgets, which are reused
  // below or deleted further down.
  QHash<QString, QWidget*> next;
  QHash<QString, AttemptModel> nextModels;
  QList<QWidget*> fresh;
  for (const AttemptModel& a : rows) {
    // An id that appears twice in the rows gets only one card.
    if (next.contains(a.id)) continue;
    QWidget* card = nullptr;
    const auto held = cards_.find(a.id);
    // A card is reused only when its stored model equals the new one; any change builds a new
    // card, so the card's captured attempt is never stale.
    if (held != cards_.end() && cardModels_.value(a.id) == a) {
      card = held.value();
      cards_.erase(held);
    } else {
      card = attemptCard(a);
      fresh.append(card);
    }
    list_->addWidget(card);
    next.insert(a.id, card);
    nextModels.insert(a.id, a);
  }
  // Cards left in the old map matched no row, so they are hidden and deleted later.
  for (QWidget* old : std::as_const(cards_)) {
    old->hide();
    old->deleteLater();
  }
  cards_ = std::move(next);
  cardModels_ = std::move(nextModels);
  // A fresh card is shown and laid out in this same turn: left to the posted layout requests it
  // would be on screen for a turn at the size of an empty box (its buttons of no size, a click
  // on them lost), and the page would grow one level a turn.
  for (QWidget* card : std::as_const(fresh)) card->show();
  layOutNow();

  if (bar) {
    for (const auto& [id, y] : std::as_const(reading)) {
      QWidget* w = cards_.value(id);
      if (!w) continue;
      // The anchor is moved back to its old place: a card that was at y 120 and is now at 300
      // scrolls the bar down by 180.
      bar->setValue(bar->value() + w->mapTo(scroll_->viewport(), QPoint(0, 0)).y() - y);
      break;
    }
  }
}

void ResultsScreen::layOutNow() {
  // Without a scroll area or a page inside it, nothing needs laying out.
  if (!scroll_ || !scroll_->widget()) return;
  // The scroll area sizes its page to the page's new size hint, then every layout from the page
  // down to the list places its children (a layout already in place does nothing again).
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(scroll_, &request);
  // The chain runs from the scroll area's page down to the list box and is activated top-down, so
  // each parent has placed its children before the next layout runs.
  QList<QWidget*> chain;
  for (QWidget* w = listBox_; w; w = w->parentWidget()) {
    chain.prepend(w);
    if (w == scroll_->widget()) break;
  }
  for (QWidget* w : std::as_const(chain))
    if (w->layout()) w->layout()->activate();
}

QCoro::Task<> ResultsScreen::loadSummary() {
  QPointer<ResultsScreen> self(this);
  // The generation and the exam id are both taken before the await; the result is discarded if
  // either has changed.
  const int generation = ++summaryGeneration_;
  const QString examId = exam_->id;
  // The summary is cleared, so the header says it is reading, and export is disabled until the new
  // summary arrives.
  summary_.reset();
  summaryError_.clear();
  renderHeader();
  std::optional<ResultsSummary> summary;
  QString error;
  try {
    std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
    // Only these three fields are read; ResultsSummary::of needs no others.
    const QStringList fields{s("status"), s("percentage"), s("passed")};
    const QList<AttemptModel> all = co_await admin->loadAllExamAttempts(examId, fields);
    summary = ResultsSummary::of(all);
  } catch (...) {
    error = errorText(std::current_exception());
  }
  // The result is dropped if the screen has gone, a newer read or a complete window has replaced
  // it, or another exam has been chosen.
  if (!self || generation != summaryGeneration_ || !exam_ || exam_->id != examId) co_return;
  setSummary(summary, error);
}

void ResultsScreen::setSummary(const std::optional<ResultsSummary>& summary, const QString& error) {
  summary_ = summary;
  summaryError_ = error;
  renderHeader();
  // The notice over a partly loaded list names the total once the summary knows it.
  if (view_ && banner_) updateBanner(banner_->isHidden());
}

void ResultsScreen::showAttempts(const QList<AttemptModel>& attempts, bool first, bool complete) {
  if (!view_) return;
  // The first page replaces the list; later pages append to it.
  if (first) {
    shown_.clear();
    while (QLayoutItem* item = list_->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
  }
  shown_ += attempts;
  for (const AttemptModel& a : attempts) list_->addWidget(attemptCard(a));
  // The empty state is decided on everything shown so far, not on this page alone.
  if (shown_.isEmpty()) {
    const bool searching = !query_.trimmed().isEmpty();
    listState_->set(searching ? new EmptyState(s("checklist"), s("No students matched."), s("Try a different keyword."))
                              : new EmptyState(s("checklist"), s("No students have taken this exam yet.")));
  } else {
    listState_->set(nullptr);
  }
  updateBanner(complete);
}

void ResultsScreen::updateBanner(bool complete) {
  // While the walk has more, the notice says how much is loaded; the total is known only
  // without a search.
  banner_->setVisible(!complete && !shown_.isEmpty());
  // The total is known only without a search and once a summary exists: 50 shown of 230 gives
  // pagedText(50, 230, "submissions"), and otherwise -1.
  const int64_t total = query_.trimmed().isEmpty() && summary_ ? summary_->attempts : -1;
  banner_->setText(CapBanner::pagedText(static_cast<int>(shown_.size()), total, s("submissions")));
}

void ResultsScreen::showListError(const QString& error) {
  Q_UNUSED(error);
  if (!view_) return;
  listState_->set(new EmptyState(s("wifi_off"), s("Couldn't load data"), s("Check your internet connection and try again."),
                                 [this] {
                                   // If the window has never arrived, retry listens again with at
                                   // least one page; otherwise it restarts the walk.
                                   if (rows_ && !windowArrived_) {
                                     listenWindow(std::max(windowLimit_, kListPageSize));
                                     scheduleRows();
                                   } else {
                                     startList();
                                   }
                                 }));
}

QWidget* ResultsScreen::attemptCard(const AttemptModel& a) {
  auto* card = new TapCard([this, a] { _showAttemptDetail(a); });
  card->setObjectName(s("attemptCard"));
  // placeCards reads this property to find the card being read after a rebuild.
  card->setProperty("attemptId", a.id);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 10, 8, 10);
  row->setSpacing(12);
  row->addWidget(new Initial(a.studentName));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = styledLabel(a.studentName, TextStyle::titleSmall);
  name->setObjectName(s("name"));
  texts->addWidget(name);
  auto* sub = styledLabel(subtitleOf(a), TextStyle::bodySmall, true);
  sub->setObjectName(s("subtitle"));
  sub->setWordWrap(true);
  texts->addWidget(sub);
  row->addLayout(texts, 1);
  if (a.inProgress())
    row->addWidget(new StatusChip(s(AttemptStatus::inProgress)));
  else
    row->addWidget(new ScoreBadge(a.score, a.totalMarks, a.percentage, a.passed));
  auto* del = new QToolButton;
  del->setObjectName(s("deleteAttempt"));
  del->setToolTip(s("Delete submission"));
  del->setIcon(ui::Icons::icon(s("delete_outline"), AppColors::red, 22));
  del->setIconSize(QSize(22, 22));
  del->setAutoRaise(true);
  del->setCursor(Qt::PointingHandCursor);
  connect(del, &QToolButton::clicked, this, [this, a] {
    // The delete uses the exam chosen at click time, together with this card's attempt.
    if (exam_) spawn(_deleteAttempt(*exam_, a), "results: delete");
  });
  row->addWidget(del);
  return card;
}

void ResultsScreen::_showAttemptDetail(const AttemptModel& a) {
  auto* body = new QWidget;
  body->setObjectName(s("attemptDetail"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto line = [col](const QString& text) {
    auto* l = styledLabel(text, TextStyle::bodyMedium);
    l->setWordWrap(true);
    col->addWidget(l);
  };
  // The score shows one decimal and the total none; a missing value shows a dash.
  line(s("Score: ") + (a.score ? QString::number(*a.score, 'f', 1) : s("—")) + s(" / ") +
       (a.totalMarks ? QString::number(*a.totalMarks, 'f', 0) : s("—")) + s(" (") + pct(a.percentage) + s(")"));
  line(s("Correct ") + orDash(a.correctCount) + s(" · Wrong ") + orDash(a.wrongCount) + s(" · Skipped ") +
       orDash(a.skippedCount));
  line(s("Auto-submitted: ") + (a.autoSubmitted ? s("Yes") : s("No")));
  if (!a.violations.isEmpty()) {
    auto* head = styledLabel(s("Violations:"), TextStyle::bodyMedium);
    QFont f = head->font();
    f.setWeight(QFont::Bold);
    head->setFont(f);
    col->addWidget(head);
    for (const Value::Map& v : a.violations) {
      const auto type = v.find(s("type"));
      const auto at = v.find(s("at"));
      std::optional<DateTime> when;
      // A violation whose "at" is not a timestamp still gets a line, with no time.
      if (at != v.end() && at->second.isTimestamp()) when = DateTime::fromTimestamp(at->second.toTimestamp());
      line(s("• ") + (type != v.end() && type->second.isString() ? type->second.toString() : QString()) + s(" — ") +
           fmtDateTime(when));
    }
  }
  int64_t saved = 0;
  // The answers are counted by walking through them; each entry is one saved answer.
  for (const auto& [id, chosen] : a.answers) {
    Q_UNUSED(id);
    Q_UNUSED(chosen);
    ++saved;
  }
  line(s("Answers: ") + QString::number(saved) + s(" saved"));
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(body);
  scroll->setMaximumWidth(380);
  scroll->setMinimumWidth(300);
  scroll->setMaximumHeight(420);
  // The scroll area is at least as tall as its content plus 8, up to 420, beyond which it scrolls.
  scroll->setMinimumHeight(std::min(420, body->sizeHint().height() + 8));
  ui::AlertSpec spec;
  spec.title = a.studentName;
  spec.body = scroll;
  spec.actions = {{s("Close"), false, ui::DialogAction::Style::text}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(s("attemptDetailDialog"));
}

QCoro::Task<> ResultsScreen::_deleteAttempt(ExamModel exam, AttemptModel attempt) {
  QPointer<ResultsScreen> self(this);
  ui::AlertSpec spec;
  spec.title = s("Delete submission?");
  spec.text = s("Remove ") + attempt.studentName + s("'s submission for \"") + exam.title +
              s("\"?\n\nTheir score/result will be gone and they would be able to attempt the exam again. This cannot "
                "be undone.");
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Delete"), true, ui::DialogAction::Style::danger}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(s("deleteAttemptDialog"));
  const QVariant answer = co_await route->result();
  // A dismissed or cancelled dialog, or a screen that has gone, deletes nothing.
  if (!ui::stillShown(self) || !(answer.isValid() && answer.toBool())) co_return;
  QString error;
  bool failed = false;
  try {
    std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
    co_await admin->deleteAttempt(exam.id, attempt.id);
  } catch (...) {
    failed = true;
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (failed) {
    _msg(s("Delete failed: ") + error);
    co_return;
  }
  _msg(attempt.studentName + s("'s submission deleted."));
  // After a delete, the list and the summary are read again.
  reload();
}

QCoro::Task<> ResultsScreen::_recompute(ExamModel exam) {
  // A second click while a recompute runs returns at once; the busy flag is set only after the
  // dialog's yes.
  if (recomputing_) co_return;
  QPointer<ResultsScreen> self(this);
  ui::AlertSpec spec;
  spec.icon = s("calculate");
  spec.iconColor = colors().primary;
  spec.title = s("Recompute scores?");
  spec.text = s("Every submitted attempt of \"") + exam.title +
              s("\" will be re-graded from the stored answers and answer keys, and stamped as admin-verified.");
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Recompute"), true, ui::DialogAction::Style::filled}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(s("recomputeDialog"));
  const QVariant answer = co_await route->result();
  if (!ui::stillShown(self) || !(answer.isValid() && answer.toBool())) co_return;
  // Setting the flag disables the buttons and shows the progress until the service call returns.
  recomputing_ = true;
  updateBusy();
  _msg(s("Recomputing…"));
  std::optional<int64_t> graded;
  QString error;
  try {
    std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
    graded = co_await admin->recomputeExam(exam.id);
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  recomputing_ = false;
  updateBusy();
  // graded stays empty only when the call threw.
  if (!graded) {
    _msg(s("Recompute failed: ") + error, ToastType::error);
    co_return;
  }
  _msg(s("Recomputed ") + QString::number(*graded) + s(" submission(s) from stored answers + keys."), ToastType::success);
  // Recomputed scores are shown by reading the list and the summary again.
  reload();
}

QCoro::Task<> ResultsScreen::_export(ExamModel exam) {
  // The flag both blocks a second export and disables the button through updateBusy.
  if (exporting_) co_return;
  QPointer<ResultsScreen> self(this);
  exporting_ = true;
  updateBusy();
  std::optional<QString> where;
  qsizetype rows = 0;
  QString error;
  bool failed = false;
  try {
    std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
    // Every attempt of the exam, in-progress ones included, whatever the search shows.
    const QList<AttemptModel> all = co_await admin->loadAllExamAttempts(exam.id, ExportService::attemptFields());
    rows = all.size();
    // The CSV is built from every attempt loaded here, in-progress ones included, whatever the
    // search shows.
    const QString csv = ExportService::resultsCsv(all);
    where = co_await shareCsv(csv, exportBaseName(exam.title));
  } catch (...) {
    failed = true;
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  exporting_ = false;
  updateBusy();
  if (failed) {
    _msg(s("Export failed: ") + error);
    co_return;
  }
  // A dismissed save wrote nothing, and the user knows it.
  if (where)
    _msg(s("Exported ") + QString::number(rows) + (rows == 1 ? s(" row to ") : s(" rows to ")) + *where + s("."),
         ToastType::success);
}

QCoro::Task<> ResultsScreen::_publishResults(ExamModel exam) {
  QPointer<ResultsScreen> self(this);
  QString error;
  bool failed = false;
  try {
    std::shared_ptr<ExamService> exams = state::appContainer().read(examServiceProvider);
    // The flag sent is the opposite of the copy of the exam taken when the button was clicked.
    co_await exams->setResultsPublished(exam.id, !exam.resultsPublished);
  } catch (...) {
    failed = true;
    error = errorText(std::current_exception());
  }
  // There is no toast on success: the button's text and the chip change only when an updated exam
  // reaches setExams.
  if (failed && ui::stillShown(self)) _msg(s("Failed: ") + error);
}

}  // namespace zel::app
