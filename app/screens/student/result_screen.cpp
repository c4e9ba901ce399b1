/*
 * Shows the result of one exam attempt. load fetches the attempt, then the exam's questions sorted
 * by order, and, once the attempt is no longer in progress, the answer keys and a local grade from
 * the attempt service when an admin has not graded it; showLoaded and showError set the same state
 * without fetching. Each render throws the body away and rebuilds it from that state: a loading
 * view, a not-found or retry state, or a scrolling list with the unverified note, the score or
 * pending card, the proctoring log and a review tile per question. display prefers the
 * admin-graded figures stored on the attempt over the local grade, and pending holds back scores
 * while the attempt runs, while results are not visible, or when there is no score.
 */
#include "app/screens/student/result_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/providers/providers.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/screens/student/student_style.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/status_chip.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/cloud/firestore.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/network_image.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

QLabel* icon(const QString& name, int size, const QColor& color) {
  auto* l = new QLabel;
  // Drawn at a device pixel ratio of 2.0 and scaled down into a label of the requested size.
  l->setPixmap(ui::Icons::pixmap(name, size, color, 2.0));
  l->setFixedSize(size, size);
  l->setScaledContents(true);
  return l;
}

// A pill: the colour at 12 % behind readable text, 12-point semi-bold.
QLabel* countChip(const QString& text, const QColor& color, const QString& name) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  l->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 12px; padding: 4px 12px;"
                                  " font-size: 12pt; font-weight: 600;")
                       .arg(cssRgba(color, 0.12), readableOnTint(color).name()));
  return l;
}

// With no tint, the card keeps examCard's own style; alpha applies to the background only, and the
// border always uses 0.35.
QFrame* tintedCard(const std::optional<QColor>& tint, double alpha) {
  QFrame* card = examCard(20);
  if (tint) {
    card->setStyleSheet(QStringLiteral("QFrame[card=\"true\"] { background: %1; border: 1px solid %2; border-radius: 16px; }")
                            .arg(cssRgba(*tint, alpha), cssRgba(*tint, 0.35)));
  }
  return card;
}

// Gives nullopt when there is no per-question map, the id is absent, the entry is not a map, or
// its "state" is not a string. mainCard leaves such questions out of every count, while reviewTile
// treats them as skipped.
std::optional<QString> entryState(const std::optional<Value::Map>& perQuestion, const QString& id) {
  if (!perQuestion) return std::nullopt;
  auto it = perQuestion->find(id);
  if (it == perQuestion->end() || !it->second.isMap()) return std::nullopt;
  const Value::Map& entry = it->second.toMap();
  auto st = entry.find(s("state"));
  if (st == entry.end() || !st->second.isString()) return std::nullopt;
  return st->second.toString();
}

// Any missing map, missing entry or non-numeric "awarded" value counts as 0 marks.
double entryAwarded(const std::optional<Value::Map>& perQuestion, const QString& id) {
  if (!perQuestion) return 0;
  auto it = perQuestion->find(id);
  if (it == perQuestion->end() || !it->second.isMap()) return 0;
  const Value::Map& entry = it->second.toMap();
  auto aw = entry.find(s("awarded"));
  return aw != entry.end() && aw->second.isNumber() ? aw->second.toNumber() : 0;
}

// Keeps the order of `ids`, and an id that matches no option is shown as itself: ids ["b", "x"]
// with option b reading "Paris" give "Paris, x".
QString optionTexts(const QuestionModel& q, const QStringList& ids) {
  QStringList out;
  for (const auto& id : ids) {
    QString text = id;
    for (const auto& o : q.options) {
      if (o.id == id) {
        text = o.text;
        break;
      }
    }
    out.append(text);
  }
  return out.join(s(", "));
}

}  // namespace

ResultScreen::ResultScreen(ExamModel exam, QString attemptId, QWidget* parent)
    : ResultScreen(std::move(exam), std::move(attemptId), Options{}, parent) {}

ResultScreen::ResultScreen(ExamModel exam, QString attemptId, Options options, QWidget* parent)
    : QWidget(parent), exam_(std::move(exam)), attemptId_(std::move(attemptId)), service_(options.service) {
  setObjectName(s("resultScreen"));
  setProperty("role", s("page"));
  setAttribute(Qt::WA_StyledBackground);
  root_ = new QVBoxLayout(this);
  root_->setContentsMargins(0, 0, 0, 0);
  root_->setSpacing(0);
  // The service comes from the app container only when loading and none was passed in; with load
  // off and no service, no local grade is ever worked out.
  if (!service_ && options.load) service_ = state::appContainer().read(attemptServiceProvider);
  render();
  if (options.load) spawn(load(), "result screen: load");
}

void ResultScreen::showLoaded(AttemptModel attempt, QList<QuestionModel> questions, AnswerKeys keys,
                              std::optional<GradeResult> localGrade) {
  attempt_ = std::move(attempt);
  questions_ = std::move(questions);
  keys_ = std::move(keys);
  localGrade_ = std::move(localGrade);
  errorWord_.clear();
  loading_ = false;
  render();
}

void ResultScreen::showError(const QString& word) {
  errorWord_ = word;
  loading_ = false;
  render();
}

QCoro::Task<> ResultScreen::load() {
  // The screen can be destroyed while a fetch is awaited, so every resume checks the guarded
  // pointer before touching any member.
  QPointer<ResultScreen> self(this);
  loading_ = true;
  errorWord_.clear();
  render();
  const cloud::Firestore db;
  bool haveAttempt = false;
  try {
    const cloud::DocumentSnapshot snap = co_await db.collection(s("attempts")).doc(attemptId_).get();
    // After the attempt fetch the load also stops if ui::stillShown(self) fails; the later awaits
    // check only that the screen still exists, until the final check before rendering.
    if (!ui::stillShown(self)) co_return;
    if (!snap.exists()) {
      errorWord_ = s("missing");
      loading_ = false;
      render();
      co_return;
    }
    // haveAttempt records that this run got the attempt, which decides below whether a failure
    // counts as a load failure.
    attempt_ = AttemptModel::fromDoc(snap.id(), snap.data());
    haveAttempt = true;
    const cloud::CollectionReference exam = db.collection(s("exams")).doc(exam_.id).collection(s("questions"));
    const cloud::QuerySnapshot paper = co_await exam.orderBy(s("order")).get();
    if (!self) co_return;
    questions_.clear();
    for (const auto& doc : paper.docs()) questions_.append(QuestionModel::fromDoc(doc.id(), doc.data()));
    // Keys and grading are fetched only for a submitted attempt; an attempt still in progress is
    // shown with its questions alone.
    if (!attempt_->inProgress()) {
      const cloud::QuerySnapshot keyDocs =
          co_await db.collection(s("exams")).doc(exam_.id).collection(s("keys")).get();
      if (!self) co_return;
      keys_.clear();
      for (const auto& doc : keyDocs.docs()) keys_[doc.id()] = answerKeyFromDoc(doc.id(), doc.data());
      // A local grade is requested only when an admin has not graded the attempt, the screen is
      // still shown and a service is available.
      if (!serverVerified() && ui::stillShown(self) && service_) {
        const GradeResult grade = co_await service_->gradeForDisplay(attemptId_, exam_.id);
        if (!self) co_return;
        localGrade_ = grade;
      }
    }
  } catch (...) {
    if (!self) co_return;
    // A failure after the attempt arrived sets no error word, so the page still renders with
    // whatever questions, keys and grade were set before the throw.
    if (!haveAttempt) errorWord_ = s("failed");
  }
  if (!ui::stillShown(self)) co_return;
  loading_ = false;
  render();
}

bool ResultScreen::serverVerified() const {
  // Verified only when the attempt carries a gradedBy value equal to the admin marker.
  return attempt_ && attempt_->gradedBy && *attempt_->gradedBy == QLatin1String(GradedBy::admin);
}

bool ResultScreen::resultsVisible() const {
  // Results show at once in immediate mode; in any other mode only after they are published.
  return exam_.resultMode == QLatin1String(ResultMode::immediate) || exam_.resultsPublished;
}

// With neither an admin grade nor a local grade, every field of the returned Display stays empty.
ResultScreen::Display ResultScreen::display() const {
  Display d;
  if (serverVerified()) {
    d.score = attempt_->score;
    d.totalMarks = attempt_->totalMarks;
    d.percentage = attempt_->percentage;
    d.passed = attempt_->passed;
    d.perQuestion = attempt_->perQuestion;
  } else if (localGrade_) {
    d.score = localGrade_->score;
    d.totalMarks = localGrade_->totalMarks;
    d.percentage = localGrade_->percentage;
    d.passed = localGrade_->passed;
    d.perQuestion = localGrade_->perQuestionMap();
  }
  return d;
}

bool ResultScreen::pending() const {
  if (attempt_ && attempt_->inProgress()) return true;
  // For example, in immediate mode with only a local grade, a submitted attempt has a score and is
  // not pending; if the same exam's local grade is missing, it is pending.
  return !(resultsVisible() && display().score.has_value());
}

void ResultScreen::render() {
  // The old body is taken out of the layout and hidden at once, because deleteLater leaves it on
  // screen until the event loop runs.
  if (body_) {
    root_->removeWidget(body_);
    body_->hide();
    body_->deleteLater();
  }
  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  body_ = page;
  root_->addWidget(page);
  if (loading_) {
    // While loading, only the loading view is shown, without the exam bar.
    col->addWidget(new LoadingView(std::nullopt), 1);
    return;
  }
  col->addWidget(new ExamPageBar(exam_.title));
  if (errorWord_ == QLatin1String("missing")) {
    col->addWidget(new EmptyState(s("error_outline"), s("Result not found."),
                                  s("This submission may have been removed by the admin.")),
                   1);
    return;
  }
  // A load failure or a missing attempt shows a retry state; the retry reruns load only if the
  // screen still exists.
  if (errorWord_ == QLatin1String("failed") || !attempt_) {
    QPointer<ResultScreen> self(this);
    col->addWidget(new EmptyState(s("wifi_off"), s("Couldn't load your result"),
                                  s("Check your internet connection and try again."),
                                  [self] {
                                    if (self) spawn(self->load(), "result screen: retry");
                                  }),
                   1);
    return;
  }

  auto* scroll = new QScrollArea;
  scroll->setObjectName(s("resultList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* lcol = new QVBoxLayout(list);
  lcol->setContentsMargins(16, 16, 16, 24);
  lcol->setSpacing(14);
  const bool notSubmitted = attempt_->inProgress();

  if (!notSubmitted && unverified()) {
    QFrame* note = tintedCard(AppColors::amber, 0.10);
    note->setObjectName(s("unverifiedNotice"));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(icon(s("info"), 22, AppColors::amber), 0, Qt::AlignTop);
    row->addWidget(wrappedLabel(s("This is an unverified estimate. The admin will recompute the official score; the result "
                           "you see here may change."),
                         TextStyle::bodyMedium),
                   1);
    static_cast<QVBoxLayout*>(note->layout())->addLayout(row);
    lcol->addWidget(note);
  }
  lcol->addWidget(notSubmitted ? notSubmittedCard() : mainCard());

  if (!attempt_->violations.isEmpty()) {
    QFrame* log = examCard(20);
    log->setObjectName(s("proctoringLog"));
    auto* l = static_cast<QVBoxLayout*>(log->layout());
    l->addWidget(wrappedLabel(QStringLiteral("Proctoring log (") +
                                  counted(int64_t(attempt_->violations.size()), QStringLiteral("violation"),
                                          QStringLiteral("violations")) +
                                  QStringLiteral(")"),
                       TextStyle::titleMedium));
    // Each violation prints its type, or nothing when there is none, and its time, or "—" when
    // "at" is not a timestamp.
    for (const Value::Map& entry : attempt_->violations) {
      auto type = entry.find(s("type"));
      const QString typeText = type != entry.end() && type->second.isString() ? type->second.toString() : QString();
      auto at = entry.find(s("at"));
      std::optional<DateTime> when;
      if (at != entry.end() && at->second.isTimestamp()) when = DateTime::fromTimestamp(at->second.toTimestamp());
      auto* line = wrappedLabel(s("• ") + typeText + s(" — ") + (when ? fmtDateTime(when) : s("—")), TextStyle::bodyMedium);
      line->setObjectName(s("violationLine"));
      l->addWidget(line);
    }
    lcol->addWidget(log);
  }

  // The review lists every loaded question in order, and only once the result is no longer
  // pending.
  if (!pending()) {
    auto* heading = wrappedLabel(s("Question review"), TextStyle::titleLarge);
    heading->setObjectName(s("reviewHeading"));
    lcol->addWidget(heading);
    for (int i = 0; i < questions_.size(); ++i) lcol->addWidget(reviewTile(i));
  }
  lcol->addStretch(1);
  scroll->setWidget(new ui::MaxWidthBox(list, 760));
  col->addWidget(scroll, 1);
}

QWidget* ResultScreen::notSubmittedCard() {
  QFrame* card = tintedCard(AppColors::amber, 0.08);
  card->setObjectName(s("notSubmittedCard"));
  auto* l = static_cast<QVBoxLayout*>(card->layout());
  l->setAlignment(Qt::AlignHCenter);
  l->addWidget(icon(s("pending_actions"), 48, AppColors::amber), 0, Qt::AlignHCenter);
  auto* title = wrappedLabel(s("Not submitted"), TextStyle::headlineSmall);
  title->setAlignment(Qt::AlignCenter);
  l->addWidget(title);
  auto* text = wrappedLabel(s("This attempt was not submitted — resume it from the exam page."), TextStyle::bodyMedium);
  text->setObjectName(s("notSubmittedText"));
  text->setAlignment(Qt::AlignCenter);
  l->addWidget(text);
  return card;
}

QWidget* ResultScreen::mainCard() {
  const Display d = display();
  const bool isPending = pending();
  std::optional<QColor> tint;
  // The card is tinted green or red only when the result is not pending and the pass flag is
  // known; otherwise it stays untinted.
  if (!isPending && d.passed) tint = *d.passed ? AppColors::green : AppColors::red;
  QFrame* card = tintedCard(tint, 0.08);
  card->setObjectName(s("resultCard"));
  auto* l = static_cast<QVBoxLayout*>(card->layout());
  l->setSpacing(10);
  if (isPending) {
    l->addWidget(icon(s("hourglass_empty"), 48, AppColors::amber), 0, Qt::AlignHCenter);
    auto* title = wrappedLabel(s("Result pending"), TextStyle::headlineSmall);
    title->setObjectName(s("pendingTitle"));
    title->setAlignment(Qt::AlignCenter);
    l->addWidget(title);
    auto* text = wrappedLabel(s("Your exam was submitted. The admin will publish results soon."), TextStyle::bodyMedium);
    text->setAlignment(Qt::AlignCenter);
    l->addWidget(text);
    return card;
  }
  // A result with no pass flag shows no trophy or info icon, and its verdict reads FAILED in red.
  const bool passed = d.passed.value_or(false);
  if (d.passed) {
    l->addWidget(icon(passed ? s("emoji_events") : s("info"), 48, passed ? AppColors::green : AppColors::red), 0,
                 Qt::AlignHCenter);
  }
  // The score has one decimal and the total none, giving for example "7.5 / 10"; a missing value
  // shows as 0.
  auto* score = new QLabel(toFixed(d.score.value_or(0), 1) + s(" / ") + toFixed(d.totalMarks.value_or(0), 0));
  score->setObjectName(s("scoreText"));
  score->setAlignment(Qt::AlignCenter);
  score->setStyleSheet(QStringLiteral("font-size: 40px; font-weight: 800; color: %1;").arg(AppColors::navy.name()));
  l->addWidget(score);
  auto* verdict = new QLabel(pct(d.percentage) + s(" · ") + (passed ? s("PASSED") : s("FAILED")));
  verdict->setObjectName(s("verdictText"));
  verdict->setAlignment(Qt::AlignCenter);
  verdict->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700; color: %1;")
                             .arg((passed ? AppColors::green : AppColors::red).name()));
  l->addWidget(verdict);
  int correct = 0, wrong = 0, skipped = 0;
  if (d.perQuestion) {
    // Only the states correct, wrong and skipped are counted; an entry with any other state or no
    // state adds to none of the three chips.
    for (const auto& [id, v] : *d.perQuestion) {
      const auto st = entryState(d.perQuestion, id);
      if (!st) continue;
      correct += *st == QLatin1String("correct");
      wrong += *st == QLatin1String("wrong");
      skipped += *st == QLatin1String("skipped");
    }
  }
  auto* counts = new QHBoxLayout;
  counts->setSpacing(8);
  counts->addStretch(1);
  counts->addWidget(countChip(QStringLiteral("%1 correct").arg(correct), AppColors::green, s("correctCount")));
  counts->addWidget(countChip(QStringLiteral("%1 wrong").arg(wrong), AppColors::red, s("wrongCount")));
  counts->addWidget(countChip(QStringLiteral("%1 skipped").arg(skipped), AppColors::grey, s("skippedCount")));
  counts->addStretch(1);
  l->addLayout(counts);
  // The negative-marking line appears only when the exam takes marks off for wrong answers.
  if (exam_.negativeMark > 0) {
    auto* neg = wrappedLabel(s("Negative marking: -") + doubleText(exam_.negativeMark) + s("/wrong"), TextStyle::bodySmall);
    neg->setObjectName(s("negativeText"));
    neg->setAlignment(Qt::AlignCenter);
    neg->setProperty("tone", s("muted"));
    l->addWidget(neg);
  }
  if (attempt_->autoSubmitted) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(icon(s("timer_off"), 16, AppColors::amber));
    auto* t = new QLabel(s("Auto-submitted (time up or violations)"));
    t->setObjectName(s("autoSubmittedText"));
    t->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(AppColors::amber.name()));
    row->addWidget(t);
    row->addStretch(1);
    l->addLayout(row);
  }
  return card;
}

QWidget* ResultScreen::reviewTile(int index) {
  const QuestionModel& q = questions_[index];
  const Display d = display();
  auto chosenIt = attempt_->answers.find(q.id);
  // An unanswered question has no entry in the answers and is shown as "—".
  const QStringList chosen = chosenIt == attempt_->answers.end() ? QStringList{} : chosenIt->second;
  auto keyIt = keys_.find(q.id);
  const QStringList correct = keyIt == keys_.end() ? QStringList{} : keyIt->second;
  // A question with no graded entry counts as skipped, with the grey number and an empty-circle
  // icon.
  const QString state = entryState(d.perQuestion, q.id).value_or(s("skipped"));
  const QColor stateColor = state == QLatin1String("correct") ? AppColors::green
                            : state == QLatin1String("wrong") ? AppColors::red
                                                              : AppColors::grey;

  QFrame* card = examCard(16);
  card->setObjectName(QStringLiteral("review_%1").arg(q.id));
  auto* l = static_cast<QVBoxLayout*>(card->layout());
  l->setSpacing(8);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  auto* number = new QLabel(QString::number(index + 1));
  number->setFixedSize(24, 24);
  number->setAlignment(Qt::AlignCenter);
  number->setStyleSheet(QStringLiteral("background: %1; color: #FFFFFF; border-radius: 12px; font-size: 11pt;"
                                       " font-weight: 700;")
                            .arg(stateColor.name()));
  head->addWidget(number, 0, Qt::AlignTop);
  // Two lines at most, the second cut with an ellipsis; a capped word-wrapped label would
  // instead clip a long question at its top and bottom.
  auto* text = new ElideLabel(q.text, AppTheme::light().font(TextStyle::titleSmall),
                              AppTheme::light().colors().onSurface, 2);
  text->setObjectName(s("reviewQuestion"));
  text->setToolTip(q.text);
  head->addWidget(text, 1);
  const QString stateIcon = state == QLatin1String("correct") ? s("check_circle")
                            : state == QLatin1String("wrong") ? s("cancel")
                                                              : s("radio_button_unchecked");
  head->addWidget(icon(stateIcon, 22, stateColor), 0, Qt::AlignTop);
  l->addLayout(head);
  if (q.imageUrl && !q.imageUrl->isEmpty()) {
    auto* image = new ui::NetworkImage;
    image->setRadius(8);
    image->setContain(true);
    image->setFixedHeight(160);
    image->setAccessibleName(q.text);
    image->setUrl(QUrl(*q.imageUrl));
    l->addWidget(image);
  }
  auto* yours = wrappedLabel(s("Your answer: ") + (chosen.isEmpty() ? s("—") : optionTexts(q, chosen)), TextStyle::bodyMedium);
  yours->setObjectName(s("yourAnswer"));
  // A skipped answer keeps the default text colour; correct and wrong answers take the state's
  // colour.
  if (state != QLatin1String("skipped")) yours->setStyleSheet(QStringLiteral("color: %1;").arg(stateColor.name()));
  l->addWidget(yours);
  // The correct answer is shown for wrong and skipped questions, and only when an answer key was
  // loaded for the question.
  if (state != QLatin1String("correct") && !correct.isEmpty()) {
    auto* right = wrappedLabel(s("Correct answer: ") + optionTexts(q, correct), TextStyle::bodyMedium);
    right->setObjectName(s("correctAnswer"));
    right->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::green.name()));
    l->addWidget(right);
  }
  // Marks awarded have one decimal and the question's marks none, for example "Marks: 1.5 / 2";
  // missing awarded marks show as 0.0.
  auto* marks = wrappedLabel(s("Marks: ") + toFixed(entryAwarded(d.perQuestion, q.id), 1) + s(" / ") + toFixed(q.marks, 0),
                      TextStyle::labelLarge);
  marks->setObjectName(s("marksLine"));
  marks->setProperty("tone", s("muted"));
  l->addWidget(marks);
  return card;
}

}  // namespace zel::app
