/*
 * Builds an exam's detail page. It has a title bar, a body that shows loading, an error with
 * Retry, or the exam's facts, and one action button at the bottom whose label and effect come from
 * action(). When watching, the page listens to the student's attempt at this exam and to their
 * orders, and each change re-renders. While a finished attempt waits for results, a ReleaseWatch
 * child also listens to the exam document, so the button turns from "Result pending" to "View
 * result". A press resumes the attempt, opens the result, pushes the purchase page, or starts an
 * attempt through the attempt service and replaces this page with the exam player.
 */
#include "app/screens/student/exam_detail_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/providers/providers.h"
#include "app/screens/student/buy_screen.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/result_screen.h"
#include "app/screens/student/student_style.h"
#include "app/services/app_analytics.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "platform/base/errors.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"
#include "platform/ui/responsive.h"
#include "platform/ui/snack_bar.h"

namespace zel::app {

namespace {

// Follows the exam's release of results while the page waits for it: the page was opened with
// the exam as a list read it, and "Result pending" must turn into "View result" once the
// administrator publishes. Lives as a child of a watching page; the listen ends with it.
class ReleaseWatch : public QObject {
 public:
  // Parented to the page, so Qt deletes it along with the page, and the destructor then cancels
  // the listen.
  explicit ReleaseWatch(QObject* page) : QObject(page) { setObjectName(QString::fromLatin1(kName)); }
  ~ReleaseWatch() override { sub.cancel(); }
  // Found by its name: a class without its own meta-object cannot be told apart by type.
  static ReleaseWatch* of(QObject* page) {
    // Searching direct children only, by a name that only this class sets. It returns null on a
    // page built without watching, and followRelease then does nothing.
    return static_cast<ReleaseWatch*>(page->findChild<QObject*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly));
  }
  static constexpr char kName[] = "releaseWatch";
  Subscription sub;
};


QString s(const char* utf8) { return QString::fromUtf8(utf8); }

QString defaultInstructions() {
  return QStringList{s("• Attempt all questions."), s("• Do not minimize the app or leave fullscreen during the exam."),
                     s("• The exam auto-submits when the timer ends."),
                     s("• 3 violations (leaving the app) will auto-submit your exam.")}
      .join(QLatin1Char('\n'));
}

// Halves away from zero.
QString wholeNumber(double v) { return QString::number(int64_t(std::round(v))); }

// One fact: icon (its outline drawing, as in every card), label in the muted colour taking the
// free width, value in semi-bold.
QWidget* _row(const QString& icon, const QString& name, const QString& value) {
  auto* w = new QWidget;
  // Each row gets an object name built from its label, e.g. "fact_Duration", so the row can be
  // found by name.
  w->setObjectName(s("fact_") + name);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(12);
  auto* i = new QLabel;
  i->setPixmap(ui::Icons::pixmap(ui::Icons::outlined(icon), 20, AppTheme::light().colors().primary, 2.0));
  i->setFixedSize(20, 20);
  i->setScaledContents(true);
  row->addWidget(i);
  auto* n = wrappedLabel(name, TextStyle::bodyMedium);
  n->setProperty("tone", s("muted"));
  row->addWidget(n, 1);
  auto* v = wrappedLabel(value, TextStyle::bodyMedium);
  v->setObjectName(s("value"));
  // The value keeps to one line while the label, given stretch 1, takes and wraps into the
  // remaining width.
  v->setWordWrap(false);
  v->setStyleSheet(s("font-weight: 600;"));
  row->addWidget(v);
  return w;
}

}  // namespace

// Delegates with default Options, so a page built this way watches the providers.
ExamDetailScreen::ExamDetailScreen(ExamModel exam, QWidget* parent) : ExamDetailScreen(std::move(exam), Options{}, parent) {}

ExamDetailScreen::ExamDetailScreen(ExamModel exam, Options options, QWidget* parent)
    : QWidget(parent), exam_(std::move(exam)) {
  setObjectName(s("examDetail"));
  setProperty("role", s("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new ExamPageBar(exam_.title));
  bodyHost_ = new QVBoxLayout;
  bodyHost_->setContentsMargins(0, 0, 0, 0);
  col->addLayout(bodyHost_, 1);

  actionBar_ = new QWidget;
  actionBar_->setObjectName(s("actionBar"));
  auto* bar = new QHBoxLayout(actionBar_);
  bar->setContentsMargins(16, 8, 16, 12);
  action_ = new QPushButton;
  action_->setObjectName(s("examAction"));
  action_->setMinimumHeight(48);
  action_->setCursor(Qt::PointingHandCursor);
  connect(action_, &QPushButton::clicked, this, [this] {
    // The action is worked out again at click time, so a press follows the current state rather
    // than the state when the label was drawn. Resume and View result do nothing if no attempt is
    // known.
    switch (action()) {
      case Action::resume:
        if (auto a = knownAttempt()) _openPlayer(*a);
        break;
      case Action::viewResult:
        if (auto a = knownAttempt()) ui::PageStack::of(this)->push(new ResultScreen(exam_, a->id));
        break;
      case Action::buy: ui::PageStack::of(this)->push(new BuyScreen(exam_)); break;
      case Action::start: spawn(_start(), "exam detail: start"); break;
      case Action::resultPending:
      case Action::notOpen: break;
    }
  });
  bar->addWidget(new ui::MaxWidthBox(action_, 720), 1);
  col->addWidget(actionBar_);

  // Rendering before any listen gives the page a body at once. With watch off, the states keep
  // their defaults until the set* methods feed them.
  render();
  if (options.watch) {
    auto& c = state::appContainer();
    // Warm the profile so that a press of "Start exam" finds it.
    c.listen(userProfileProvider, this, [](const auto&) {});
    c.listen(attemptProvider(exam_.id), this, [this](const auto& st) { setAttempt(st); }, true);
    c.listen(myOrdersProvider, this, [this](const auto& st) { setOrders(st); }, true);
    // Created only when watching; setAttempt starts its listen once the action becomes "Result
    // pending".
    new ReleaseWatch(this);
  }
}

void ExamDetailScreen::setAttempt(state::AsyncValue<std::optional<AttemptModel>> attempt) {
  attempt_ = std::move(attempt);
  render();
  // This must run after render, because followRelease reads action(), which depends on the attempt
  // just stored.
  followRelease();
}

void ExamDetailScreen::followRelease() {
  ReleaseWatch* watch = ReleaseWatch::of(this);
  // At most one listen is started per page, and only while the result is pending. Once it is
  // active it keeps running even after the result is published.
  if (!watch || watch->sub.isActive() || action() != Action::resultPending) return;
  QPointer<ExamDetailScreen> self(this);
  // The student may read the exam they have an attempt at; a failed listen leaves the page as it is.
  watch->sub = cloud::Firestore()
                   .collection(QStringLiteral("exams"))
                   .doc(exam_.id)
                   .snapshots()
                   .listen([self](const cloud::DocumentSnapshot& doc) {
                     // self becomes null once the page is destroyed; a deleted exam document is
                     // ignored.
                     if (!self || !doc.exists()) return;
                     const ExamModel fresh = ExamModel::fromDoc(doc.id(), doc.data());
                     // Only the two release fields are copied into exam_. The rest of the exam
                     // stays as the page was opened with, and only the button is redrawn, not the
                     // facts.
                     self->exam_.resultMode = fresh.resultMode;
                     self->exam_.resultsPublished = fresh.resultsPublished;
                     self->renderAction();
                   }, [](std::exception_ptr) {});
}

void ExamDetailScreen::setOrders(state::AsyncValue<QList<OrderModel>> orders) {
  orders_ = std::move(orders);
  // Orders affect only the button, so the body is left as it is.
  renderAction();
}

void ExamDetailScreen::setStarting(bool starting) {
  starting_ = starting;
  renderAction();
}

std::optional<AttemptModel> ExamDetailScreen::knownAttempt() const {
  // This is null while the attempt is loading without an earlier value or has failed. The inner
  // optional is empty when the student has no attempt.
  const auto& v = attempt_.valueOrNull();
  return v ? *v : std::nullopt;
}

// An existing attempt decides first, whatever the window or price. Without one, a closed or
// unpublished exam is "not open". Only then does a paid exam need its order verified.
ExamDetailScreen::Action ExamDetailScreen::action() const {
  if (const auto a = knownAttempt()) {
    if (a->inProgress()) return Action::resume;
    if (exam_.resultMode == QLatin1String(ResultMode::afterPublish) && !exam_.resultsPublished)
      return Action::resultPending;
    return Action::viewResult;
  }
  if (!exam_.isPublished() || !exam_.windowOpen()) return Action::notOpen;
  if (exam_.priceInr > 0) {
    std::optional<OrderModel> order;
    if (const auto& list = orders_.valueOrNull()) {
      for (const auto& o : *list) {
        // The last order with this exam id wins, e.g. a rejected order followed by a verified one
        // gives Start. While orders are still loading or have failed, no order is found and the
        // button offers Buy.
        if (o.examId == exam_.id) order = o;
      }
    }
    if (!order || order->status != QLatin1String(OrderStatus::verified)) return Action::buy;
  }
  return Action::start;
}

void ExamDetailScreen::render() {
  // 0 loading, 1 error, 2 ready
  int kind = 2;
  // The loading body appears only when there is no earlier value, so a refresh keeps the facts on
  // screen. The error body appears only when no attempt is known.
  const bool noneKnown = !knownAttempt();
  if (attempt_.isLoading() && !attempt_.hasValue()) kind = 0;
  else if (attempt_.hasError() && noneKnown) kind = 1;
  // A body is rebuilt only when its kind changes, except the error body, which is rebuilt on every
  // render while it is shown.
  if (kind != shownBody_ || kind == 1) {
    if (body_) {
      // Removed from the layout and hidden at once, so it no longer takes space or paints while
      // deleteLater waits for the event loop.
      bodyHost_->removeWidget(body_);
      body_->hide();
      body_->deleteLater();
    }
    if (kind == 0) {
      body_ = new LoadingView(std::nullopt);
    } else if (kind == 1) {
      QPointer<ExamDetailScreen> self(this);
      // Retry captures only the exam id and invalidates the attempt provider; the page's listener
      // then receives the new state.
      const QString examId = exam_.id;
      body_ = new EmptyState(s("wifi_off"), s("Couldn't check your attempt"),
                             s("Check your internet connection and try again."), [examId] {
                               state::appContainer().invalidate(attemptProvider(examId));
                             });
    } else {
      body_ = facts();
    }
    body_->setObjectName(kind == 0 ? s("detailLoading") : kind == 1 ? s("detailError") : s("detailFacts"));
    bodyHost_->addWidget(body_);
    shownBody_ = kind;
  }
  // The action bar is shown only alongside the facts.
  actionBar_->setVisible(kind == 2);
  renderAction();
}

QWidget* ExamDetailScreen::facts() {
  const auto& c = AppTheme::light().colors();
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* col = new QVBoxLayout(list);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(14);

  QFrame* card = examCard(16);
  card->setObjectName(s("factsCard"));
  // The cast relies on examCard giving its frame a QVBoxLayout.
  auto* l = static_cast<QVBoxLayout*>(card->layout());
  l->setSpacing(2);
  l->addWidget(_row(s("quiz"), s("Questions"), QString::number(exam_.questionCount)));
  l->addWidget(_row(s("schedule"), s("Duration"), fmtMinutes(exam_.durationMin)));
  l->addWidget(_row(s("grade"), s("Total marks"), wholeNumber(exam_.totalMarks)));
  l->addWidget(_row(s("flag"), s("Pass marks"), wholeNumber(exam_.passMarks)));
  if (exam_.negativeMark > 0)
    l->addWidget(_row(s("remove_circle_outline"), s("Negative marking"),
                      s("-") + doubleText(exam_.negativeMark) + s(" per wrong answer")));
  l->addWidget(_row(s("repeat_one"), s("Attempts allowed"), s("1")));
  // A price of 0 reads "Free", matching the priceInr > 0 test in action().
  l->addWidget(_row(s("sell"), s("Price"), exam_.priceInr == 0 ? s("Free") : rupees(exam_.priceInr)));
  if (exam_.scheduleStart) l->addWidget(_row(s("event_available"), s("Opens"), fmtDateTime(exam_.scheduleStart)));
  if (exam_.scheduleEnd) l->addWidget(_row(s("event_busy"), s("Closes"), fmtDateTime(exam_.scheduleEnd)));
  col->addWidget(card);

  if (!exam_.description.isEmpty()) {
    auto* d = wrappedLabel(exam_.description, TextStyle::bodyLarge);
    d->setObjectName(s("description"));
    col->addWidget(d);
  }
  col->addWidget(wrappedLabel(s("Instructions"), TextStyle::titleMedium));
  QFrame* instructions = examCard(16);
  auto* text = wrappedLabel(exam_.instructions.isEmpty() ? defaultInstructions() : exam_.instructions, TextStyle::bodyMedium);
  text->setObjectName(s("instructions"));
  instructions->layout()->addWidget(text);
  col->addWidget(instructions);

  QFrame* strict = examCard(16);
  strict->setObjectName(s("strictCard"));
  strict->setStyleSheet(QStringLiteral("QFrame#strictCard { background: rgba(%1,%2,%3,0.05); border: 1px solid %4;"
                                       " border-radius: 16px; }")
                            .arg(c.primary.red())
                            .arg(c.primary.green())
                            .arg(c.primary.blue())
                            .arg(c.outlineVariant.name()));
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  auto* shield = new QLabel;
  shield->setPixmap(ui::Icons::pixmap(ui::Icons::outlined(s("shield")), 24, c.primary, 2.0));
  shield->setFixedSize(24, 24);
  shield->setScaledContents(true);
  row->addWidget(shield, 0, Qt::AlignTop);
  // The wording follows whether the player can block screen capture on this platform.
  auto* strictText = wrappedLabel(strictModeText(ExamPlayerScreen::blocksScreenCapture()), TextStyle::bodyMedium);
  strictText->setObjectName(s("strictModeText"));
  row->addWidget(strictText, 1);
  static_cast<QVBoxLayout*>(strict->layout())->addLayout(row);
  col->addWidget(strict);
  col->addStretch(1);
  scroll->setWidget(new ui::MaxWidthBox(list, 760));
  return scroll;
}

void ExamDetailScreen::renderAction() {
  const auto& c = AppTheme::light().colors();
  QString text;
  QString icon;
  bool enabled = true;
  switch (action()) {
    case Action::resume: text = s("Resume exam"); icon = s("play_arrow"); break;
    case Action::resultPending: text = s("Result pending — admin will publish"); enabled = false; break;
    case Action::viewResult: text = s("View result"); break;
    case Action::notOpen: text = s("Exam is not open right now"); enabled = false; break;
    case Action::buy: text = s("Buy for ") + rupees(exam_.priceInr); icon = s("shopping_cart"); break;
    case Action::start:
      text = starting_ ? s("Starting…") : s("Start exam");
      icon = starting_ ? QString() : s("play_arrow");
      enabled = !starting_;
      break;
  }
  // The label is elided to the button's current width minus 64, but never narrower than 120. The
  // full text stays available in the "fullText" property and the tooltip.
  action_->setText(action_->fontMetrics().elidedText(text, Qt::ElideRight, std::max(120, action_->width() - 64)));
  action_->setProperty("fullText", text);
  action_->setToolTip(text);
  // A disabled button gets its icon in onSurfaceVariant instead of white.
  action_->setIcon(icon.isEmpty() ? QIcon() : ui::Icons::icon(icon, enabled ? QColor(Qt::white) : c.onSurfaceVariant, 20));
  action_->setEnabled(enabled);
  // The progress ring is created once as a child of the button and reused. It is shown only while
  // an attempt is starting and the action is still Start.
  auto* ring = action_->findChild<ui::CircularProgress*>();
  if (starting_ && action() == Action::start) {
    if (!ring) {
      ring = new ui::CircularProgress(18, action_);
      ring->setStrokeWidth(2);
    }
    ring->move(16, (action_->height() - 18) / 2);
    ring->show();
  } else if (ring) {
    ring->hide();
  }
}

QString ExamDetailScreen::strictModeText(bool captureBlocked) {
  // The desktop clock, not a phone's, is the one a student might turn back.
  if (captureBlocked) {
    return s("Strict mode: screenshots are blocked, app-switching is recorded, and the countdown is enforced by the "
             "server clock — changing your computer's time has no effect.");
  }
  return s("Strict mode: leaving the exam window is recorded, and the countdown is enforced by the server clock — "
           "changing your computer's time has no effect.");
}

QString ExamDetailScreen::_friendly(const QString& errorText) {
  // Checked by substring, so any error text holding "permission-denied" gets the account message,
  // whatever else it says.
  if (errorText.contains(s("permission-denied")))
    return s("your account is not allowed to start this exam (profile or payment issue) — try signing out and back in");
  if (errorText.contains(s("unavailable")) || errorText.contains(s("network")))
    return s("network problem — check your internet and try again");
  QString t = errorText;
  // "Exception:" is 10 characters long, so mid(10) drops exactly that prefix. Anything longer than
  // 220 characters is then cut and ends with "…".
  if (t.startsWith(s("Exception:"))) t = t.mid(10);
  t = t.trimmed();
  if (t.size() > 220) t = t.left(220) + s("…");
  return t;
}

QCoro::Task<> ExamDetailScreen::_start() {
  // Blocks a second start while one is already running.
  if (starting_) co_return;
  const auto profile = state::appContainer().read(userProfileProvider).valueOrNull();
  // Without a loaded, non-null profile the press does nothing. The profile listen set up in the
  // constructor is what normally has it ready.
  if (!profile || !*profile) co_return;
  const UserModel user = **profile;
  // The page can be closed while the attempt is being created, so every use after the await goes
  // through self.
  QPointer<ExamDetailScreen> self(this);
  setStarting(true);
  spawn(AppAnalytics::examView(exam_.id, exam_.priceInr == 0), "analytics");
  // A copy of the exam is taken so the code after the suspension does not read this page's
  // members.
  const ExamModel exam = exam_;
  std::shared_ptr<AttemptService> service = state::appContainer().read(attemptServiceProvider);
  std::optional<AttemptModel> started;
  QString failure;
  try {
    const AttemptModel a = co_await service->startAttempt(exam, user);
    started = a;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (started) {
    spawn(AppAnalytics::examStart(exam.id), "analytics");
    if (ui::stillShown(self)) {
      // starting_ is cleared without a re-render, since the player is about to replace this page.
      self->starting_ = false;
      self->_openPlayer(*started);
      co_return;
    }
  } else if (ui::stillShown(self)) {
    ui::showSnackBar(self, s("Could not start exam — ") + _friendly(failure), 5000);
  }
  // Reached after a failure, or after a success when the page is gone, in which case the check
  // skips the reset.
  if (ui::stillShown(self)) self->setStarting(false);
}

void ExamDetailScreen::_openPlayer(const AttemptModel& attempt) {
  // The player replaces this page in the stack rather than being pushed on top of it. With no
  // stack found, nothing opens.
  if (auto* stack = ui::PageStack::of(this)) stack->replace(new ExamPlayerScreen(exam_, attempt));
}

}  // namespace zel::app
