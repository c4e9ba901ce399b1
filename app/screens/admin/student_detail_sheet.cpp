/*
 * Builds a bottom sheet for one student account: a header (avatar, name, email and roll, Active or
 * Blocked pill) over Purchased, Attempts and Profile tabs. Orders, attempts, login sessions and
 * exams arrive through the set* methods, from provider listeners when `watch_` is on or from the
 * caller otherwise. Each call rebuilds its whole tab and swaps it in with replaceIn. Row buttons
 * spawn coroutines that confirm, call AdminService and toast only if the sheet still exists.
 * Attempt titles come from the loaded exams, else from a per-exam read cached in fetchedTitles_.
 * Granting access may first read every published exam when the loaded list can be cut short.
 */
#include "app/screens/admin/student_detail_sheet.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/models/value_readers.h"
#include "app/providers/providers.h"
#include "app/screens/admin/order_actions.h"
#include "app/services/paged_query.h"
#include "app/widgets/admin/account_widgets.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/skeleton.h"
#include "app/widgets/common/status_chip.h"
#include "platform/base/errors.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Wraps the text in straight double quotes, for titles inside dialog sentences.
QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// `muted` only sets the "tone" property that the styling keys on.
QLabel* label(const QString& text, TextStyle style, bool muted = false) {
  auto* l = new QLabel(text);
  AppTheme::style(l, style);
  if (muted) l->setProperty("tone", s("muted"));
  return l;
}

// A one-line label that cuts its text with an ellipsis instead of widening the row.
QLabel* oneLine(const QString& text, TextStyle style) {
  auto* l = label(text, style);
  l->setMinimumWidth(40);
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  l->setToolTip(text);
  return l;
}

QFrame* rowCard() {
  auto* card = new QFrame;
  card->setProperty("card", true);
  card->setObjectName(s("sheetRow"));
  return card;
}

// Swaps the tab's content. The old widget is removed and hidden at once, but deleted later through
// the event loop, so a widget whose signal is still being handled is not destroyed under it. On
// the first call `current` is null and the new widget is simply added.
void replaceIn(QVBoxLayout* host, QWidget*& current, QWidget* next) {
  if (current) {
    host->removeWidget(current);
    current->hide();
    current->deleteLater();
  }
  current = next;
  host->addWidget(next);
}

// A scrolling column for a tab's rows.
std::pair<QScrollArea*, QVBoxLayout*> scrollingColumn() {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(16, 12, 16, 16);
  col->setSpacing(10);
  scroll->setWidget(inner);
  return {scroll, col};
}

// Missing keys and non-string values both give an empty string; for example, {"device": 5} reads
// as "" for "device".
QString textAt(const Value::Map& m, const char* key) {
  const auto it = m.find(QString::fromLatin1(key));
  return it != m.end() && it->second.isString() ? it->second.toString() : QString();
}

}  // namespace

// Delegates with default Options.
StudentDetailSheet::StudentDetailSheet(UserModel profile, QWidget* parent)
    : StudentDetailSheet(std::move(profile), Options{}, parent) {}

// profileTab() runs before renderSessions() below, because it creates sessionsHost_, which
// renderSessions fills.
StudentDetailSheet::StudentDetailSheet(UserModel profile, Options options, QWidget* parent)
    : QWidget(parent), profile_(std::move(profile)), watch_(options.watch) {
  setObjectName(s("studentSheet"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(header());

  tabs_ = new QTabWidget;
  tabs_->setObjectName(s("sheetTabs"));
  tabs_->setDocumentMode(true);

  auto* purchased = new QWidget;
  purchasedHost_ = new QVBoxLayout(purchased);
  purchasedHost_->setContentsMargins(0, 0, 0, 0);
  tabs_->addTab(purchased, s("Purchased"));

  auto* attempts = new QWidget;
  attemptsHost_ = new QVBoxLayout(attempts);
  attemptsHost_->setContentsMargins(0, 0, 0, 0);
  tabs_->addTab(attempts, s("Attempts"));
  tabs_->addTab(profileTab(), s("Profile"));
  col->addWidget(tabs_, 1);

  // With no value and no error held yet, each render shows its loading state.
  renderPurchased();
  renderAttempts();
  renderSessions();
  if (watch_) {
    auto& c = state::appContainer();
    // The uid is copied once, and each provider is keyed by it.
    const QString uid = profile_.id;
    c.listen(studentOrdersProvider(uid), this, [this](const auto& st) { setOrders(st); }, true);
    c.listen(studentAttemptsProvider(uid), this, [this](const auto& st) { setAttempts(st); }, true);
    c.listen(userSessionsProvider(uid), this, [this](const auto& st) { setSessions(st); }, true);
    c.listen(allExamsProvider, this, [this](const auto& st) { setExams(st); }, true);
  }
}

// The sheet may take up to 90% of the context's height.
QCoro::Task<> StudentDetailSheet::show(QWidget* context, UserModel profile) {
  ui::SheetOptions options;
  options.maxHeightFraction = 0.9;
  auto* sheet = new StudentDetailSheet(std::move(profile));
  co_await ui::showBottomSheet(context, sheet, options);
}

// Reads users/{uid} directly. A thrown read and a missing document both leave `profile` empty and
// end in the error toast. `guard` stops the toast or the sheet when the context went away during
// the read.
QCoro::Task<> StudentDetailSheet::showForUid(QWidget* context, QString uid) {
  QPointer<QWidget> guard(context);
  std::optional<UserModel> profile;
  try {
    const cloud::DocumentReference ref = cloud::Firestore::instance().collection(s("users")).doc(uid);
    const cloud::DocumentSnapshot snap = co_await ref.get();
    if (snap.exists()) profile = UserModel::fromDoc(snap.id(), snap.data());
  } catch (...) {
  }
  if (!ui::stillShown(guard)) co_return;
  if (!profile) {
    AppToast::show(guard, s("Couldn't open this account — its profile could not be read."), ToastType::error);
    co_return;
  }
  co_await show(guard, *profile);
}

QWidget* StudentDetailSheet::header() {
  auto* box = new QWidget;
  box->setObjectName(s("sheetHeader"));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(20, 8, 20, 12);
  row->setSpacing(14);
  row->addWidget(new LetterAvatar(profile_.name, 48));
  auto* text = new QVBoxLayout;
  text->setSpacing(2);
  auto* name = oneLine(profile_.name, TextStyle::titleLarge);
  name->setObjectName(s("sheetName"));
  name->setStyleSheet(s("font-weight: 800;"));
  text->addWidget(name);
  const QString roll = profile_.rollNo.value_or(QString());
  auto* sub = oneLine(profile_.email + (roll.isEmpty() ? QString() : s(" · Roll ") + roll), TextStyle::bodyMedium);
  sub->setObjectName(s("sheetSubtitle"));
  sub->setProperty("tone", s("muted"));
  text->addWidget(sub);
  row->addLayout(text, 1);
  auto* chip = profile_.isActive ? new StatePill(s("Active"), AppColors::green) : new StatePill(s("Blocked"), AppColors::red);
  chip->setObjectName(s("activeChip"));
  row->addWidget(chip, 0, Qt::AlignVCenter);
  return box;
}

void StudentDetailSheet::setOrders(state::AsyncValue<QList<OrderModel>> orders) {
  orders_ = std::move(orders);
  renderPurchased();
}

// Titles depend on both attempts and exams, so this setter and setExams each re-render and look
// for missing titles.
void StudentDetailSheet::setAttempts(state::AsyncValue<QList<AttemptModel>> attempts) {
  attempts_ = std::move(attempts);
  renderAttempts();
  fetchMissingTitles();
}

void StudentDetailSheet::setSessions(state::AsyncValue<QList<Value::Map>> sessions) {
  sessions_ = std::move(sessions);
  renderSessions();
}

void StudentDetailSheet::setExams(state::AsyncValue<QList<ExamModel>> exams) {
  exams_ = std::move(exams);
  renderAttempts();
  fetchMissingTitles();
}

// ---- Purchased ---------------------------------------------------------------------------------

void StudentDetailSheet::renderPurchased() {
  auto [scroll, col] = scrollingColumn();
  scroll->setObjectName(s("purchasedTab"));
  auto* grant = new QPushButton(s("Grant exam access"));
  grant->setObjectName(s("grantAccess"));
  grant->setProperty("variant", s("tonal"));
  grant->setIcon(ui::Icons::icon(s("lock_open"), AppTheme::light().colors().onPrimaryContainer, 18));
  grant->setMinimumHeight(44);
  grant->setCursor(Qt::PointingHandCursor);
  connect(grant, &QPushButton::clicked, this, [this] { spawn(_grantAccess(), "sheet: grant"); });
  col->addWidget(grant);

  const auto& list = orders_.valueOrNull();
  // The error view shows only when no list is held; a held list with a later error keeps showing
  // the list.
  if (!list && orders_.hasError()) {
    const QString uid = profile_.id;
    col->addWidget(new EmptyState(s("wifi_off"), s("Couldn't load purchases"), std::nullopt,
                                  [uid] { state::appContainer().invalidate(studentOrdersProvider(uid)); }));
  } else if (!list) {
    col->addWidget(new SkeletonList(4));
  } else if (list->isEmpty()) {
    col->addWidget(new EmptyState(s("receipt_long"), s("No purchases yet."),
                                  s("Paid exams unlock after a verified order — grant access above to bypass payment.")));
  } else {
    // The buttons follow the status: pending gives verify and reject, verified gives revoke, and
    // any other status gives delete, which also runs _revoke.
    for (const OrderModel& o : *list) {
      QFrame* card = rowCard();
      card->setProperty("orderId", o.id);
      auto* row = new QHBoxLayout(card);
      row->setContentsMargins(16, 12, 8, 12);
      row->setSpacing(8);
      auto* text = new QVBoxLayout;
      text->setSpacing(2);
      auto* title = oneLine(o.examTitle, TextStyle::titleSmall);
      title->setObjectName(s("orderTitle"));
      text->addWidget(title);
      // A grant over an earlier order keeps that order's reference but is still a grant.
      const bool granted = o.isGrant();
      // For example, "₹499 · Granted by admin · <date>" for a grant, or "₹499 · UTR <utr> ·
      // <date>" for a paid order.
      QString line = s("₹") + QString::number(o.amountInr) + s(" · ") +
                     (granted ? s("Granted by admin") : s("UTR ") + o.utr) + s(" · ") + fmtDate(o.createdAt);
      if (o.note && !o.note->isEmpty()) line += QLatin1Char('\n') + s("Note: ") + *o.note;
      auto* sub = label(line, TextStyle::bodySmall, true);
      sub->setObjectName(s("orderLine"));
      sub->setWordWrap(true);
      text->addWidget(sub);
      row->addLayout(text, 1);
      row->addWidget(new StatusChip(o.status), 0, Qt::AlignVCenter);
      if (o.status == QLatin1String(OrderStatus::pending)) {
        auto* verify = rowIconButton(s("verified"), AppColors::green, s("Verify payment"), s("verifyOrder"));
        // The order is captured by value, so the lambda keeps its own copy after the list is
        // rebuilt.
        connect(verify, &QToolButton::clicked, this, [this, o] { spawn(_verify(o), "sheet: verify"); });
        row->addWidget(verify);
        auto* reject = rowIconButton(s("cancel"), AppColors::red, s("Reject"), s("rejectOrder"));
        connect(reject, &QToolButton::clicked, this, [this, o] { spawn(_reject(o), "sheet: reject"); });
        row->addWidget(reject);
      } else if (o.status == QLatin1String(OrderStatus::verified)) {
        auto* revoke = rowIconButton(s("block"), AppColors::amber, s("Revoke access"), s("revokeOrder"));
        connect(revoke, &QToolButton::clicked, this, [this, o] { spawn(_revoke(o), "sheet: revoke"); });
        row->addWidget(revoke);
      } else {
        auto* del = rowIconButton(s("delete_outline"), AppColors::red, s("Delete order"), s("deleteOrder"));
        connect(del, &QToolButton::clicked, this, [this, o] { spawn(_revoke(o), "sheet: delete"); });
        row->addWidget(del);
      }
      col->addWidget(card);
    }
  }
  col->addStretch(1);
  replaceIn(purchasedHost_, purchased_, scroll);
}

// verifyOrder runs the confirmation and the call. When the outcome is neither done nor failed, no
// toast is shown.
QCoro::Task<> StudentDetailSheet::_verify(OrderModel order) {
  QPointer<StudentDetailSheet> self(this);
  QCoro::Task<OrderActionOutcome> run = verifyOrder(this, order);
  const OrderActionOutcome outcome = co_await std::move(run);
  // The sheet may close during the await; `self` is then null and nothing is shown.
  if (!self) co_return;
  if (outcome.done()) AppToast::show(self, s("Payment verified — access unlocked."), ToastType::success);
  if (outcome.failed()) AppToast::show(self, s("Verify failed: ") + outcome.errorText, ToastType::error);
}

QCoro::Task<> StudentDetailSheet::_reject(OrderModel order) {
  QPointer<StudentDetailSheet> self(this);
  RejectTexts texts{s("Reject payment"), s("Reason (shown to the student)"), s("e.g. UTR not found in bank statement")};
  QCoro::Task<OrderActionOutcome> run = rejectOrder(this, order, texts);
  const OrderActionOutcome outcome = co_await std::move(run);
  if (!self) co_return;
  if (outcome.done()) AppToast::show(self, s("Payment rejected."), ToastType::info);
  if (outcome.failed()) AppToast::show(self, s("Reject failed: ") + outcome.errorText, ToastType::error);
}

// Asks with one of two confirmations: revoke for a verified order, delete for any other status.
// Both end in revokeAccess.
QCoro::Task<> StudentDetailSheet::_revoke(OrderModel order) {
  QPointer<StudentDetailSheet> self(this);
  // Taken from the order as it was when the row was built.
  const bool verified = order.status == QLatin1String(OrderStatus::verified);
  bool yes = false;
  if (verified) {
    QCoro::Task<bool> asking = confirmAction(
        this, s("block"), AppColors::amber, s("Revoke access?"),
        profile_.name + s(" will lose access to ") + quoted(order.examTitle) +
            s(" immediately. A submitted attempt stays as historical record. This cannot be undone."),
        s("Revoke"), AppColors::amber);
    yes = co_await std::move(asking);
  } else {
    QCoro::Task<bool> asking =
        confirmAction(this, s("delete_outline"), AppColors::red, s("Delete order?"),
                      s("The rejected order for ") + quoted(order.examTitle) +
                          s(" will be removed, freeing the student to submit a new UTR."),
                      s("Delete"), AppColors::red);
    yes = co_await std::move(asking);
  }
  if (!yes || !self) co_return;
  std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
  // Only the state the administrator saw is removed: a pending order that was rejected and
  // reported again meanwhile stays.
  QCoro::Task<OrderActionOutcome> run = runOrderAction(admin->revokeAccess(order.id, order.status));
  const OrderActionOutcome outcome = co_await std::move(run);
  if (!self) co_return;
  if (outcome.done()) AppToast::show(self, verified ? s("Access revoked.") : s("Order deleted."), ToastType::info);
  if (outcome.failed()) AppToast::show(self, s("Action failed: ") + outcome.errorText, ToastType::error);
}

// An exam counts as owned when any order for it is not rejected, so an exam whose orders were all
// rejected can be granted again. The rest must be published, priced above zero, have questions and
// not be owned.
QList<ExamModel> StudentDetailSheet::eligibleExams() const {
  QSet<QString> owned;
  if (const auto& orders = orders_.valueOrNull()) {
    for (const auto& o : *orders) {
      if (o.status != QLatin1String(OrderStatus::rejected)) owned.insert(o.examId);
    }
  }
  QList<ExamModel> out;
  QSet<QString> listed;
  // The first copy of an id wins, and the loaded exams are considered before allPublished_.
  const auto consider = [&](const ExamModel& e) {
    if (listed.contains(e.id)) return;
    listed.insert(e.id);
    if (e.isPublished() && e.priceInr > 0 && e.questionCount > 0 && !owned.contains(e.id)) out.append(e);
  };
  if (const auto& exams = exams_.valueOrNull()) {
    for (const auto& e : *exams) consider(e);
  }
  for (const auto& e : allPublished_) consider(e);
  return out;
}

QCoro::Task<> StudentDetailSheet::_grantAccess() {
  QPointer<StudentDetailSheet> guard(this);
  // The loaded exams are the newest ones only; when there may be older ones, every published
  // exam is read, so that an older paid exam can be granted too.
  if (watch_ && exams_.hasValue() && exams_.valueOrNull()->size() >= ExamService::kListLimit) {
    try {
      const cloud::Query published = cloud::Firestore::instance()
                                         .collection(s("exams"))
                                         .where(s("status"), Value(s(ExamStatus::published)))
                                         .orderBy(s("createdAt"), true);
      // Reads the published exams in pages of 400 until none remain.
      PagedQuery walk(published, 400);
      const std::vector<cloud::DocumentSnapshot> docs = co_await walk.rest();
      if (!guard) co_return;
      QList<ExamModel> all;
      for (const auto& d : docs) all.append(ExamModel::fromDoc(d.id(), d.data()));
      // Replaced on each grant, so every grant judges against a fresh read.
      allPublished_ = all;
    } catch (...) {
      // The loaded exams still serve.
    }
    if (!guard) co_return;
  }
  const QList<ExamModel> eligible = eligibleExams();
  // An empty list ends with a toast before any dialog opens.
  if (eligible.isEmpty()) {
    AppToast::show(this, s("No eligible exams — every published paid exam is already unlocked for this student."),
                   ToastType::info);
    co_return;
  }
  QPointer<StudentDetailSheet> self(this);
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addWidget(label(s("Exam"), TextStyle::labelLarge));
  auto* pick = new QComboBox;
  pick->setObjectName(s("grantExam"));
  pick->setPlaceholderText(s("Choose an exam"));
  // Items are added in the order of `eligible`, so the chosen combo index indexes `eligible`
  // directly.
  for (const ExamModel& e : eligible) pick->addItem(e.title + s(" (₹") + QString::number(e.priceInr) + s(")"), e.id);
  // With no item current, the placeholder shows and the Grant button stays off.
  pick->setCurrentIndex(-1);
  col->addWidget(pick);
  // Shared by the change handler and this coroutine, so both read the same chosen index.
  auto chosen = std::make_shared<int>(-1);
  ui::AlertSpec spec;
  spec.icon = s("lock_open");
  spec.title = s("Grant exam access");
  // A grant is no payment: the revenue figures leave it out, and the order list names it.
  spec.text = s("Creates a verified order for this exam — the student gets immediate access without paying. It is "
                "marked \"Granted by admin\" and does not count as revenue.");
  spec.body = body;
  // The Grant action carries a false fourth flag; the handler below turns its button on once an
  // index of 0 or more is chosen.
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Grant"), true, ui::DialogAction::Style::filled, false}};
  QWidget* content = ui::alertContent(spec);
  QPushButton* grantButton = nullptr;
  // Finds the Grant button by its text.
  for (auto* b : content->findChildren<QPushButton*>()) {
    if (b->text() == s("Grant")) grantButton = b;
  }
  connect(pick, &QComboBox::currentIndexChanged, pick, [chosen, grantButton](int i) {
    *chosen = i;
    if (grantButton) grantButton->setEnabled(i >= 0);
  });
  const QVariant answer = co_await ui::showDialog(this, content);
  // The grant goes ahead only on a true answer, a chosen exam and a surviving sheet.
  if (!answer.isValid() || !answer.toBool() || *chosen < 0 || !self) co_return;
  const ExamModel exam = eligible.at(*chosen);
  std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
  QCoro::Task<OrderActionOutcome> run = runOrderAction(admin->grantAccess(exam, profile_));
  const OrderActionOutcome outcome = co_await std::move(run);
  if (!self) co_return;
  if (outcome.done()) AppToast::show(self, s("Access granted for ") + exam.title + s("."), ToastType::success);
  if (outcome.failed()) AppToast::show(self, s("Grant failed: ") + outcome.errorText, ToastType::error);
}

// ---- Attempts ----------------------------------------------------------------------------------

QString StudentDetailSheet::_attemptTitle(const AttemptModel& attempt) const {
  if (const auto& exams = exams_.valueOrNull()) {
    for (const auto& e : *exams) {
      if (e.id == attempt.examId) return e.title;
    }
  }
  const auto it = fetchedTitles_.find(attempt.examId);
  return it != fetchedTitles_.end() ? *it : attempt.examId;
}

// Skips empty ids and ids containing "/", which cannot name a single document in the "exams"
// collection. asked_ is never cleared, so each id is fetched at most once per sheet, even after a
// failed read.
void StudentDetailSheet::fetchMissingTitles() {
  // Only once the loaded exams are known, and only from a live sheet: the gallery reads nothing.
  if (!watch_ || !exams_.hasValue()) return;
  const auto& attempts = attempts_.valueOrNull();
  if (!attempts) return;
  for (const auto& a : *attempts) {
    if (a.examId.isEmpty() || a.examId.contains(QLatin1Char('/')) || asked_.contains(a.examId)) continue;
    if (_attemptTitle(a) != a.examId) continue;
    asked_.insert(a.examId);
    spawn(fetchTitle(a.examId), "sheet: exam title");
  }
}

// A failed read or a missing document leaves `title` empty; then nothing is cached and the tab is
// not re-rendered.
QCoro::Task<> StudentDetailSheet::fetchTitle(QString examId) {
  QPointer<StudentDetailSheet> self(this);
  QString title;
  try {
    const cloud::DocumentReference ref = cloud::Firestore::instance().collection(s("exams")).doc(examId);
    const cloud::DocumentSnapshot snap = co_await ref.get();
    if (snap.exists()) title = ExamModel::fromDoc(snap.id(), snap.data()).title;
  } catch (...) {
  }
  if (!self || title.isEmpty()) co_return;
  self->fetchedTitles_.insert(examId, title);
  self->renderAttempts();
}

// Rebuilt whole, like the Purchased tab. An attempt in progress shows its start time and a status
// chip; any other shows its submit time and score badge. Every row has a reset button.
void StudentDetailSheet::renderAttempts() {
  auto [scroll, col] = scrollingColumn();
  scroll->setObjectName(s("attemptsTab"));
  const auto& list = attempts_.valueOrNull();
  if (!list && attempts_.hasError()) {
    const QString uid = profile_.id;
    col->addWidget(new EmptyState(s("wifi_off"), s("Couldn't load attempts"), std::nullopt,
                                  [uid] { state::appContainer().invalidate(studentAttemptsProvider(uid)); }));
  } else if (!list) {
    col->addWidget(new SkeletonList(4));
  } else if (list->isEmpty()) {
    col->addWidget(new EmptyState(s("assignment"), s("No attempts yet.")));
  } else {
    for (const AttemptModel& a : *list) {
      QFrame* card = rowCard();
      card->setProperty("attemptId", a.id);
      auto* row = new QHBoxLayout(card);
      row->setContentsMargins(16, 12, 8, 12);
      row->setSpacing(8);
      auto* text = new QVBoxLayout;
      text->setSpacing(2);
      auto* title = oneLine(_attemptTitle(a), TextStyle::titleSmall);
      title->setObjectName(s("attemptTitle"));
      text->addWidget(title);
      text->addWidget(label(a.inProgress() ? s("Started ") + fmtDateTime(a.startedAt)
                                           : s("Submitted ") + fmtDateTime(a.submittedAt),
                            TextStyle::bodySmall, true));
      row->addLayout(text, 1);
      if (a.inProgress()) {
        row->addWidget(new StatusChip(s(AttemptStatus::inProgress)), 0, Qt::AlignVCenter);
      } else {
        row->addWidget(new ScoreBadge(a.score, a.totalMarks, a.percentage, a.passed), 0, Qt::AlignVCenter);
      }
      auto* reset = rowIconButton(s("restart_alt"), AppColors::amber, s("Reset attempt"), s("resetAttempt"));
      connect(reset, &QToolButton::clicked, this, [this, a] { spawn(_resetAttempt(a), "sheet: reset"); });
      row->addWidget(reset);
      col->addWidget(card);
    }
  }
  col->addStretch(1);
  replaceIn(attemptsHost_, attemptsList_, scroll);
}

// Asks first. The reset is addressed by exam id and this student's uid, not by the attempt's own
// id.
QCoro::Task<> StudentDetailSheet::_resetAttempt(AttemptModel attempt) {
  QPointer<StudentDetailSheet> self(this);
  QCoro::Task<bool> asking =
      confirmAction(this, s("restart_alt"), AppColors::amber, s("Reset attempt?"),
                    s("The attempt of ") + profile_.name + s(" for ") + quoted(_attemptTitle(attempt)) +
                        s(" will be permanently deleted and the student can start the exam again. This cannot be undone."),
                    s("Reset"), AppColors::amber);
  const bool yes = co_await std::move(asking);
  if (!yes || !self) co_return;
  std::shared_ptr<AdminService> admin = state::appContainer().read(adminServiceProvider);
  QString failure;
  try {
    co_await admin->resetAttempt(attempt.examId, profile_.id);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The outcome is reported only if the sheet is still there.
  if (!self) co_return;
  if (failure.isEmpty()) {
    AppToast::show(self, s("Attempt reset."), ToastType::success);
  } else {
    AppToast::show(self, s("Reset failed: ") + failure, ToastType::error);
  }
}

// ---- Profile -----------------------------------------------------------------------------------

QWidget* StudentDetailSheet::profileTab() {
  auto [scroll, col] = scrollingColumn();
  scroll->setObjectName(s("profileTab"));
  auto* onboarding = rowCard();
  onboarding->setObjectName(s("onboardingCard"));
  auto* oc = new QVBoxLayout(onboarding);
  oc->setContentsMargins(16, 14, 16, 14);
  oc->setSpacing(8);
  oc->addWidget(label(s("Onboarding"), TextStyle::titleMedium));
  // An absent or empty value shows as "—".
  const auto orDash = [](const std::optional<QString>& v) { return v && !v->isEmpty() ? *v : s("—"); };
  QString came = heardAboutLabel(profile_.heardAbout);
  // For "other", the student's own text is appended after " · " when given.
  if (profile_.heardAbout == s("other") && profile_.heardAboutOther && !profile_.heardAboutOther->isEmpty())
    came += s(" · ") + *profile_.heardAboutOther;
  const std::pair<QString, QString> rows[] = {
      {s("Course / class"), orDash(profile_.currentClass)},
      {s("Age"), profile_.age ? QString::number(*profile_.age) : s("—")},
      {s("Mobile"), orDash(profile_.mobile)},
      {s("Came from"), came},
      {s("Onboarding"), profile_.onboardingCompleted ? s("Done · ") + fmtDate(profile_.onboardingCompletedAt) : s("Pending")},
  };
  for (const auto& [name, value] : rows) {
    auto* r = new QHBoxLayout;
    r->addWidget(label(name, TextStyle::bodyMedium, true));
    r->addStretch(1);
    auto* v = label(value, TextStyle::bodyMedium);
    v->setObjectName(s("profileValue"));
    v->setProperty("row", name);
    v->setStyleSheet(s("font-weight: 600;"));
    r->addWidget(v);
    oc->addLayout(r);
  }
  col->addWidget(onboarding);

  auto* history = rowCard();
  history->setObjectName(s("loginHistory"));
  auto* hc = new QVBoxLayout(history);
  hc->setContentsMargins(16, 14, 16, 14);
  hc->setSpacing(8);
  hc->addWidget(label(s("Login history"), TextStyle::titleMedium));
  // renderSessions swaps its content into this layout.
  sessionsHost_ = new QVBoxLayout;
  sessionsHost_->setContentsMargins(0, 0, 0, 0);
  hc->addLayout(sessionsHost_);
  col->addWidget(history);
  col->addStretch(1);
  return scroll;
}

// For example, device "Pixel" with appVersion "1.2" gives "Pixel · v1.2"; no device gives "Unknown
// device", and no version drops the suffix.
QString StudentDetailSheet::sessionTitle(const Value::Map& session) {
  const QString device = textAt(session, "device");
  const QString version = textAt(session, "appVersion");
  return (device.isEmpty() ? s("Unknown device") : device) + (version.isEmpty() ? QString() : s(" · v") + version);
}

// Joins the non-empty place parts, then "IP …", then the time. For example, city "Pune", country
// "India", an ip and no "at" give "Pune, India · IP <ip> · —".
QString StudentDetailSheet::_sessionLine(const Value::Map& session) {
  QStringList place;
  for (const char* k : {"city", "region", "country"}) {
    const QString v = textAt(session, k);
    if (!v.isEmpty()) place << v;
  }
  QStringList parts;
  if (!place.isEmpty()) parts << place.join(s(", "));
  const QString ip = textAt(session, "ip");
  if (!ip.isEmpty()) parts << s("IP ") + ip;
  const auto at = session.find(s("at"));
  const std::optional<DateTime> when = at != session.end() ? readers::_asDate(at->second) : std::nullopt;
  parts << (when ? fmtDateTime(when) : s("—"));
  return parts.join(s(" · "));
}

// While loading, the list shows a small spinner rather than the skeleton rows the tabs use.
void StudentDetailSheet::renderSessions() {
  auto* box = new QWidget;
  box->setObjectName(s("sessions"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  const auto& list = sessions_.valueOrNull();
  if (!list && sessions_.hasError()) {
    col->addWidget(label(s("Couldn't load login history"), TextStyle::bodyMedium, true));
  } else if (!list) {
    auto* spin = new ui::CircularProgress(20);
    col->addWidget(spin, 0, Qt::AlignLeft);
  } else if (list->isEmpty()) {
    col->addWidget(label(s("No logins recorded yet."), TextStyle::bodyMedium));
    col->addWidget(label(s("Sessions are recorded from app version 1.0.14 onwards."), TextStyle::bodySmall, true));
  } else {
    for (const Value::Map& session : *list) {
      auto* r = new QHBoxLayout;
      r->setSpacing(12);
      auto* icon = new ui::IconView(s("history"), 20, AppTheme::light().colors().onSurfaceVariant);
      r->addWidget(icon, 0, Qt::AlignTop);
      auto* t = new QVBoxLayout;
      t->setSpacing(2);
      auto* first = oneLine(sessionTitle(session), TextStyle::bodyMedium);
      first->setObjectName(s("sessionTitle"));
      t->addWidget(first);
      auto* second = label(_sessionLine(session), TextStyle::bodySmall, true);
      second->setObjectName(s("sessionLine"));
      second->setWordWrap(true);
      // The limit of two lines plus 4 pixels clips any third wrapped line.
      second->setMaximumHeight(second->fontMetrics().lineSpacing() * 2 + 4);
      t->addWidget(second);
      r->addLayout(t, 1);
      col->addLayout(r);
    }
  }
  replaceIn(sessionsHost_, sessionsList_, box);
}

}  // namespace zel::app
