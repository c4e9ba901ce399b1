/*
 * Builds the student exam cards as fixed layouts, computed once in their constructors. ExamCard
 * derives a status chip and a button label from the optional exam and attempt. It wires the action
 * to the card and the button only when there is something to act on. CompletedTestCard first
 * classifies the attempt through outcomeFor, and from that outcome picks the subtitle, the badge
 * icon and colour, and whether score and accuracy show. PricePill and the private round badge
 * paint a translucent fill of their own colour, and each card keeps its shown texts in fields that
 * callers can read back.
 */
#include "app/widgets/student/exam_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/screens/student/dashboard_functions.h"
#include "app/widgets/common/status_chip.h"
#include "platform/ui/flow_layout.h"
#include "platform/ui/icons.h"

namespace zel::app {
namespace {

// Every card here draws with the light theme's colours and fonts.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

// A weight of -1, or any value not above 0, keeps the theme font's own weight; 700, for example,
// makes it bold.
QFont styled(TextStyle style, int weight = -1) {
  QFont f = AppTheme::light().font(style);
  if (weight > 0) f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

// Rich text with a small muted caption and a large heavy value. Both parts are HTML-escaped, so a
// value such as "<5" shows literally. The accessible name gives screen readers the plain "caption:
// value" form.
QLabel* metaLabel(const QString& caption, const QString& value, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName(QStringLiteral("meta"));
  l->setTextFormat(Qt::RichText);
  l->setText(QStringLiteral("<span style=\"font-size:11px; color:%1;\">%2: </span>"
                            "<span style=\"font-size:14px; font-weight:800; color:%3;\">%4</span>")
                 .arg(colors().onSurfaceVariant.name(), caption.toHtmlEscaped(), colors().onSurface.name(),
                      value.toHtmlEscaped()));
  l->setAccessibleName(caption + QStringLiteral(": ") + value);
  return l;
}

// A 36 px circle in the outcome colour at 12 %, holding the outcome icon.
class OutcomeBadge : public QWidget {
 public:
  OutcomeBadge(QString icon, QColor color, QWidget* parent) : QWidget(parent), icon_(std::move(icon)), color_(color) {
    setFixedSize(36, 36);
  }

 protected:
  // The fill is the outcome colour at 12 % opacity, with a 20-pixel outlined icon in the full
  // colour drawn over it.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = color_;
    fill.setAlphaF(0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(rect());
    ui::Icons::paint(p, QRectF(rect()), ui::Icons::outlined(icon_), color_, 20);
  }

 private:
  QString icon_;
  QColor color_;
};

}  // namespace

// ---- PricePill -------------------------------------------------------------------------------

PricePill::PricePill(const ExamModel& exam, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pricePill"));
  // Any positive price shows in rupees in navy, while a price of zero or below counts as free.
  if (exam.priceInr > 0) {
    text_ = rupees(exam.priceInr);
    color_ = AppColors::navy;
  } else {
    text_ = QStringLiteral("FREE");
    color_ = AppColors::green;
  }
  setAccessibleName(text_);
  // The fixed policy makes the layout give the pill exactly its hint and never stretch it.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Fixed at 12 px bold with 0.4 px letter spacing, independent of the theme's text styles. sizeHint
// and paintEvent both use it, so the measured text matches the drawn text.
QFont PricePill::pillFont() const {
  QFont f(QString::fromLatin1(AppTheme::fontFamily));
  f.setPixelSize(12);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
  return f;
}

QSize PricePill::sizeHint() const {
  const QFontMetrics fm(pillFont());
  // The hint adds 10 px of padding on each side and 4 px above and below. A text 40 px wide and 16
  // px tall, for example, asks for 60 by 24.
  return {fm.horizontalAdvance(text_) + 20, fm.height() + 8};
}

void PricePill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = color_;
  fill.setAlphaF(0.10);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  // The half-pixel inset keeps antialiased edges inside the widget, and a radius of half the
  // height makes both ends fully round.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setFont(pillFont());
  p.setPen(color_);
  p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- ExamCard --------------------------------------------------------------------------------

QString ExamCard::factsLine(const ExamModel& exam) {
  // Marks pass through toFixed with 0 places before counting, unlike the question count, which is
  // used as it is.
  return counted(exam.questionCount, QStringLiteral("question"), QStringLiteral("questions")) + QStringLiteral(" · ") +
         fmtMinutes(exam.durationMin) + QStringLiteral(" · ") +
         counted(toFixed(exam.totalMarks, 0), QStringLiteral("mark"), QStringLiteral("marks"));
}

ExamCard::ExamCard(std::optional<ExamModel> exam, const QString& fallbackTitle, std::optional<AttemptModel> attempt,
                   Action action, QWidget* parent)
    : TapCard({}, parent) {
  setObjectName(QStringLiteral("examCard"));
  // An attempt is either in progress or done; without an attempt both are false. closed needs an
  // exam, so a missing exam never reads as closed.
  const bool inProgress = attempt && attempt->inProgress();
  const bool done = attempt && !attempt->inProgress();
  const bool closed = exam && !exam->windowOpen();

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 14, 16, 12);
  col->setSpacing(6);

  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  // Without an exam the caller's fallback title is shown, and neither a price pill nor a facts
  // line is added.
  title_ = exam ? exam->title : fallbackTitle;
  auto* title = new ElideLabel(title_, styled(TextStyle::titleMedium, 700), colors().onSurface, 2, this);
  title->setObjectName(QStringLiteral("examTitle"));
  top->addWidget(title, 1);
  if (exam) {
    pill_ = new PricePill(*exam, this);
    top->addWidget(pill_, 0, Qt::AlignTop);
  }
  col->addLayout(top);

  if (exam) {
    facts_ = factsLine(*exam);
    auto* facts = new ElideLabel(facts_, styled(TextStyle::bodySmall), colors().onSurfaceVariant, 1, this);
    facts->setObjectName(QStringLiteral("examFacts"));
    col->addWidget(facts);
  }

  auto* bottom = new QHBoxLayout;
  bottom->setContentsMargins(0, 4, 0, 0);
  // Chip priority: an attempt in progress first, then a submitted one, then a closed window. An
  // open exam with no attempt gets no chip.
  if (inProgress) {
    chipStatus_ = QString::fromLatin1(AttemptStatus::inProgress);
  } else if (done) {
    chipStatus_ = QString::fromLatin1(AttemptStatus::submitted);
  } else if (closed) {
    chipStatus_ = QString::fromLatin1(ExamStatus::closed);
  }
  if (!chipStatus_.isEmpty()) {
    auto* chip = new StatusChip(chipStatus_, this);
    chip->setObjectName(QStringLiteral("examChip"));
    bottom->addWidget(chip, 0, Qt::AlignVCenter);
  }
  bottom->addStretch(1);
  // The label follows the attempt alone, so a closed exam with no attempt still reads "Start".
  const QString label = inProgress ? QStringLiteral("Resume") : done ? QStringLiteral("View result") : QStringLiteral("Start");
  button_ = compactButton(label, QStringLiteral("tonal"), {}, {}, this);
  button_->setObjectName(QStringLiteral("examCardButton"));
  bottom->addWidget(button_);
  col->addLayout(bottom);

  // The action is used only with an exam, or with an in-progress attempt to resume. Otherwise the
  // button stays visible but disabled, and the card keeps the empty action it was built with.
  const bool reacts = action && (exam || inProgress);
  button_->setEnabled(reacts);
  if (reacts) {
    setAction(action);
    connect(button_, &QPushButton::clicked, this, [this, action] { runSoon(this, action); });
  }
  setAccessibleName(title_);
}

// ---- CompletedTestCard -----------------------------------------------------------------------

CompletedTestCard::Outcome CompletedTestCard::outcomeFor(const AttemptModel& attempt, const ExamModel* exam,
                                                         bool examGone) {
  // Order matters: a held-back result hides even a known pass or fail. An empty passed means the
  // attempt is not graded yet; otherwise its value picks pass or fail.
  if (resultHeldBack(exam, examGone)) return Outcome::heldBack;
  if (!attempt.passed) return Outcome::awaitingGrade;
  return *attempt.passed ? Outcome::passed : Outcome::failed;
}

QString CompletedTestCard::subtitleFor(const AttemptModel& attempt, const ExamModel* exam, bool examGone) {
  switch (outcomeFor(attempt, exam, examGone)) {
    case Outcome::heldBack:
      return QStringLiteral("Result pending · admin will publish");
    case Outcome::awaitingGrade:
      return QStringLiteral("Submitted · result awaiting admin grade");
    default:
      // Passed and failed attempts show their submission time instead.
      return submittedLabel(attempt.submittedAt);
  }
}

CompletedTestCard::CompletedTestCard(const AttemptModel& attempt, std::optional<ExamModel> exam, Action action,
                                     QWidget* parent, bool examGone)
    : TapCard(action, parent) {
  setObjectName(QStringLiteral("completedTestCard"));
  // A pointer into the by-value optional for the static helpers, null without an exam. It is used
  // only inside this constructor, while the optional still lives.
  const ExamModel* e = exam ? &*exam : nullptr;
  outcome_ = outcomeFor(attempt, e, examGone);
  title_ = exam ? exam->title : QStringLiteral("Exam");
  subtitle_ = subtitleFor(attempt, e, examGone);
  // A held-back result shows neither score nor accuracy. The score text needs both a score and a
  // total; 45 and 60, for example, give fmtMark(45) + "/" + fmtMark(60).
  if (outcome_ != Outcome::heldBack) {
    if (attempt.score && attempt.totalMarks) score_ = fmtMark(*attempt.score) + QLatin1Char('/') + fmtMark(*attempt.totalMarks);
    accuracy_ = accuracyText(attempt);
  }

  // Held-back and awaiting-grade outcomes share the amber hourglass; only a pass or a fail changes
  // the icon and colour.
  QString icon = QStringLiteral("hourglass_top");
  QColor tone = AppColors::amber;
  if (outcome_ == Outcome::passed) {
    icon = QStringLiteral("check");
    tone = AppColors::green;
  } else if (outcome_ == Outcome::failed) {
    icon = QStringLiteral("close");
    tone = AppColors::red;
  }

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 8, 12);
  row->setSpacing(12);
  auto* badge = new OutcomeBadge(icon, tone, this);
  badge->setObjectName(QStringLiteral("outcomeBadge"));
  row->addWidget(badge, 0, Qt::AlignTop);

  auto* col = new QVBoxLayout;
  col->setSpacing(3);
  auto* title = new ElideLabel(title_, styled(TextStyle::titleSmall, 700), colors().onSurface, 1, this);
  title->setObjectName(QStringLiteral("resultTitle"));
  col->addWidget(title);
  auto* sub = new ElideLabel(subtitle_, styled(TextStyle::bodySmall), colors().onSurfaceVariant, 1, this);
  sub->setObjectName(QStringLiteral("resultSubtitle"));
  col->addWidget(sub);
  // The facts row is built only when there is at least one figure. Its flow layout lets Score and
  // Accuracy wrap onto a second line on a narrow card.
  if (score_ || accuracy_) {
    auto* factsBox = new QWidget(this);
    auto* flow = new ui::FlowLayout(factsBox, 12, 4);
    flow->setContentsMargins(0, 4, 0, 0);
    if (score_) flow->addWidget(metaLabel(QStringLiteral("Score"), *score_, factsBox));
    if (accuracy_) flow->addWidget(metaLabel(QStringLiteral("Accuracy"), *accuracy_, factsBox));
    col->addWidget(factsBox);
  }
  row->addLayout(col, 1);

  // Unlike ExamCard's button, this one is always enabled and runs the same action the card was
  // built with.
  auto* button = compactButton(QStringLiteral("Result"), QStringLiteral("text"), {}, QStringLiteral("arrow_forward"), this);
  button->setObjectName(QStringLiteral("resultButton"));
  connect(button, &QPushButton::clicked, this, [this, action] { runSoon(this, action); });
  row->addWidget(button, 0, Qt::AlignVCenter);
  setAccessibleName(title_);
}

}  // namespace zel::app
