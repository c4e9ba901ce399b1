/*
 * Runs one exam attempt on screen, with ExamPlayerState holding the exam, answers, phase, clock
 * and submission. The constructor creates that state, build() lays out four stacked pages
 * (loading, load error, empty paper, taking) plus a veil over them, and every state signal ends in
 * render() or a dialog, toast or page change. Student actions go straight to the state (toggle,
 * mark, clear, move, submit, retry, leave), and moves to another question wait for the state's
 * sync first. Secure mode puts the window in full screen and, on Windows, keeps it out of screen
 * capture. shutDown() closes the state exactly once and can be reached from the destructor, from
 * the page leaving the stack, or just before the result replaces the player.
 */
#include "app/screens/student/exam_player_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/providers/providers.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/screens/student/question_palette.h"
#include "app/screens/student/question_view.h"
#include "app/screens/student/result_screen.h"
#include "app/screens/student/student_style.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/common/status_chip.h"
#include "platform/state/provider_container.h"
#include "platform/ui/flow_layout.h"
#include "platform/ui/full_screen.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace zel::app {

namespace {

// Turns a UTF-8 literal into a QString; several texts here hold non-ASCII characters such as the
// ellipsis and the dash.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// A fixed square label of the given size showing the named icon in the given colour, scaled to
// fill it.
QLabel* iconLabel(const QString& icon, int size, const QColor& color, QWidget* parent = nullptr) {
  auto* l = new QLabel(parent);
  l->setPixmap(ui::Icons::pixmap(icon, size, color, 2.0));
  l->setFixedSize(size, size);
  l->setScaledContents(true);
  return l;
}

// A pill: the colour at 12 % behind text readable on it, 12-point bold.
QLabel* pill(const QString& text, const QColor& color, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  // The text uses the same colour darkened by darker(160), so pill and text share one hue.
  const QColor fg = color.darker(160);
  l->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 12px; padding: 4px 10px;"
                                  " font-size: 12pt; font-weight: 700;")
                       .arg(cssRgba(color, 0.12), fg.name()));
  return l;
}

QPushButton* button(const QString& text, const QString& variant, const QString& name, QWidget* parent = nullptr) {
  auto* b = new QPushButton(text, parent);
  // With an empty variant no "variant" property is set, so the button keeps the default style, as
  // Save & Next and Retry do.
  if (!variant.isEmpty()) b->setProperty("variant", variant);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QWidget* legendDot(const QString& text, const QColor& color, QWidget* parent = nullptr) {
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto* dot = new QLabel(w);
  dot->setFixedSize(10, 10);
  // A 10 × 10 label with a 5 px radius draws as a circle.
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(color.name()));
  row->addWidget(dot);
  auto* l = wrappedLabel(text, TextStyle::labelMedium, w);
  l->setWordWrap(false);
  l->setProperty("tone", QStringLiteral("muted"));
  row->addWidget(l);
  return w;
}

// The dark veil over the page while a submission runs or after it failed; it takes every click.
class Veil : public QWidget {
 public:
  explicit Veil(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("submitVeil"));
    // No mouse event reaches the parent page. The empty press and release handlers leave each
    // event accepted, so clicks stop here and, because placeVeil raises the veil, never reach the
    // widgets under it.
    setAttribute(Qt::WA_NoMousePropagation);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // An alpha of 102 out of 255 dims the page to about 40 %.
    p.fillRect(rect(), QColor(0, 0, 0, 102));
  }
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
};

// The clock's colours by the whole minutes left: red under 5, amber under 10.
int clockBand(std::chrono::microseconds remaining) {
  // There are 60,000,000 microseconds in a minute, and the division truncates. So 4:59 left gives
  // 4 and band 2, 9:59 gives 9 and band 1, and 10:00 gives band 0. A negative remainder also
  // truncates toward zero, for example −30 s gives 0 and band 2.
  const int64_t minutes = remaining.count() / 60'000'000;
  if (minutes < 5) return 2;
  if (minutes < 10) return 1;
  return 0;
}

// Band 0 is navy text on surfaceContainerHighest, band 1 is amber on a 14 % amber tint, and band 2
// is red on a 12 % red tint. The icon is redrawn only when one is passed; renderClock passes
// nullptr and redraws the icons itself.
void styleClock(QFrame* clock, QLabel* icon, QLabel* text, int band) {
  const auto& c = AppTheme::light().colors();
  QColor fg = AppColors::navy;
  QColor iconColor = c.onSurface;
  QString bg = c.surfaceContainerHighest.name();
  if (band == 2) {
    fg = iconColor = AppColors::red;
    bg = cssRgba(AppColors::red, 0.12);
  } else if (band == 1) {
    fg = iconColor = AppColors::amber;
    bg = cssRgba(AppColors::amber, 0.14);
  }
  // The selector names the frame by its object name, so the background and corners stay on the
  // frame and do not cascade to the labels inside it.
  clock->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 12px; }").arg(clock->objectName(), bg));
  if (icon) icon->setPixmap(ui::Icons::pixmap(QStringLiteral("timer"), 20, iconColor, 2.0));
  QFont mono(QString::fromLatin1(AppTheme::monoFamily));
  // A family list, so the bold 16 px clock falls back to JetBrainsMono when the theme's mono
  // family is missing.
  mono.setFamilies({QString::fromLatin1(AppTheme::monoFamily), QStringLiteral("JetBrainsMono")});
  mono.setPixelSize(16);
  mono.setBold(true);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  text->setFont(mono);
  text->setStyleSheet(QStringLiteral("color: %1;").arg(fg.name()));
}

// Hidden until the local records are found damaged or missing; see renderRecordsWarning.
QFrame* makeRecordsBanner() {
  auto* banner = new QFrame;
  // renderRecordsWarning finds the banner's parts by these three object names, so they must stay
  // in step with it.
  banner->setObjectName(s("localRecordsWarning"));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(10);
  auto* icon = new QLabel(banner);
  icon->setObjectName(s("localRecordsWarningIcon"));
  icon->setFixedSize(20, 20);
  icon->setScaledContents(true);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* text = new QLabel(banner);
  text->setObjectName(s("localRecordsWarningText"));
  text->setWordWrap(true);
  AppTheme::style(text, TextStyle::bodyMedium);
  row->addWidget(text, 1);
  banner->hide();
  return banner;
}

// Returns the clock frame and hands back its icon and text labels through the two out-pointers. It
// starts in band 0.
QFrame* makeClock(const QString& name, QLabel** iconOut, QLabel** textOut) {
  auto* clock = new QFrame;
  clock->setObjectName(name);
  auto* row = new QHBoxLayout(clock);
  row->setContentsMargins(10, 6, 12, 6);
  row->setSpacing(6);
  auto* icon = new QLabel(clock);
  icon->setFixedSize(20, 20);
  icon->setScaledContents(true);
  row->addWidget(icon);
  auto* text = new QLabel(clock);
  text->setObjectName(name + QStringLiteral("Text"));
  row->addWidget(text);
  *iconOut = icon;
  *textOut = text;
  styleClock(clock, icon, text, 0);
  return clock;
}

}  // namespace

ExamPlayerScreen::ExamPlayerScreen(ExamModel exam, AttemptModel attempt, QWidget* parent)
    : ExamPlayerScreen(std::move(exam), std::move(attempt), Options{}, parent) {}

ExamPlayerScreen::ExamPlayerScreen(ExamModel exam, AttemptModel attempt, Options options, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("examPlayer"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  std::shared_ptr<AttemptService> service = options.service;
  // A service passed in Options wins; otherwise one is read from the app container, but only when
  // the screen opens the attempt itself. With neither, the state gets a null service.
  if (!service && options.open) service = state::appContainer().read(attemptServiceProvider);
  // The state is a child of the screen and is deleted with it.
  state_ = new ExamPlayerState(std::move(exam), std::move(attempt), service, this);
  // The widgets must exist before the signal connections and the first render touch them.
  build();
  connect(state_, &ExamPlayerState::changed, this, &ExamPlayerScreen::render);
  connect(state_, &ExamPlayerState::currentChanged, this, [this](int index) {
    QPointer<QuestionPalette> palette(palette_);
    // Queued to a later turn of the event loop rather than run inside the signal. The QPointer
    // drops the call if the palette has been destroyed by then.
    QMetaObject::invokeMethod(this, [palette, index] {
      if (palette) palette->ensureChipVisible(index);
    }, Qt::QueuedConnection);
  });
  connect(state_, &ExamPlayerState::violationNotice, this, &ExamPlayerScreen::showViolationDialog);
  connect(state_, &ExamPlayerState::submitFailedNotice, this, [this] {
    // No toast for a screen that is no longer shown.
    if (!ui::stillShown(this)) return;
    AppToast::show(this,
                   s("Your submission could not be confirmed (offline, or time was over). Your answers are saved on "
                     "this device — retry now, or contact the admin if it keeps failing."),
                   ToastType::error);
  });
  connect(state_, &ExamPlayerState::lateSubmissionNotice, this, [this] {
    // Shown over the window, so that it stays while the result replaces the player.
    AppToast::show(this,
                   s("Time was over when your last answers reached the server, so they could not be saved. Your exam "
                     "has been submitted with the answers saved before time ran out."),
                   ToastType::error);
  });
  connect(state_, &ExamPlayerState::violationSubmissionNotice, this, [this](int64_t count) {
    // Over the window, so that it stays while the result replaces the player.
    AppToast::show(this,
                   s("Your exam was submitted automatically because you left the exam screen %1 times.").arg(count),
                   ToastType::error);
  });
  connect(state_, &ExamPlayerState::secureModeWanted, this, &ExamPlayerScreen::setSecureMode);
  connect(state_, &ExamPlayerState::resultWanted, this, &ExamPlayerScreen::goToResult);
  connect(&ui::AppLifecycle::instance(), &ui::AppLifecycle::stateChanged, this, [this](ui::LifecycleState st) {
    // Lifecycle changes stop reaching the state once shutDown has run; shutDown also cuts this
    // connection.
    if (!shutDown_) state_->onLifecycle(st);
  });
  // The page stack asks onBack before leaving this page; its return value says whether the back
  // may go ahead.
  ui::PageStack::setBackGuard(this, [this] { return onBack(); });
  if (options.open) {
    state::appContainer().listen(serverLinkProvider, this, [this](const auto& link) {
      const auto status = link.valueOrNull();
      // The note shows only when a link status is known and says down. No value yet hides it.
      if (offlineNote_) offlineNote_->setVisible(status && status->isDown());
    });
  }
  render();
  // Without open, nothing is loaded from here and no provider is read, so whoever builds the
  // screen feeds the state.
  if (options.open) spawn(state_->open(), "exam player: open");
}

// shutDown is idempotent, so this is harmless after an earlier shutdown.
ExamPlayerScreen::~ExamPlayerScreen() { shutDown(); }

void ExamPlayerScreen::shutDown() {
  // The flag makes every later call return at once and also makes render and the lifecycle handler
  // stop.
  if (shutDown_) return;
  shutDown_ = true;
  state_->close();
  disconnect(&ui::AppLifecycle::instance(), nullptr, this, nullptr);
  // Leaves full screen and, on Windows, clears the capture exclusion, because setSecureMode sees
  // shutDown_ already true.
  setSecureMode(false);
}

void ExamPlayerScreen::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  auto* stack = ui::PageStack::of(this);
  // showEvent fires on every show, and the flag makes the connection once. The stack is looked up
  // here because the screen is in it only once shown.
  if (stack && !stackWatched_) {
    stackWatched_ = true;
    // Closing the page, whatever the path, ends the timers, the listener and the observer.
    connect(stack, &ui::PageStack::pagesChanged, this, [this, stack] {
      if (!stack->contains(this)) shutDown();
    });
  }
  // A show can come with a new size, so the veil is fitted and raised again.
  placeVeil();
}

void ExamPlayerScreen::setSecureMode(bool on) {
  QWidget* win = window();
  // With no window, or when the screen is its own top-level window, secure mode is left alone.
  if (!win || win == this) return;
  // A late request to turn secure mode on after shutDown leaves full screen instead.
  if (on && !shutDown_) {
    ui::FullScreen::enter(this);
  } else {
    ui::FullScreen::leave(this);
  }
#ifdef Q_OS_WIN
  // Keeps the exam out of screenshots and screen recordings while it runs (blocksScreenCapture).
  SetWindowDisplayAffinity(reinterpret_cast<HWND>(win->winId()), on && !shutDown_ ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE);
#endif
}

// ---- building ----------------------------------------------------------------------------------

void ExamPlayerScreen::build() {
  const auto& c = AppTheme::light().colors();
  const ExamModel& exam = state_->exam();
  // The stacked layout holds the four pages. render picks one by widget, not by index, so their
  // order does not matter.
  pages_ = new QStackedLayout(this);
  pages_->setContentsMargins(0, 0, 0, 0);

  loadingPage_ = new LoadingView(s("Loading exam…"));
  pages_->addWidget(loadingPage_);

  errorPage_ = new QWidget;
  {
    auto* col = new QVBoxLayout(errorPage_);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(new ExamPageBar(s("Exam")));
    col->addWidget(new EmptyState(s("wifi_off"), s("Couldn't load the exam"),
                                  s("Check your internet connection, then go back and reopen the exam.")),
                   1);
  }
  pages_->addWidget(errorPage_);

  emptyPage_ = new QWidget;
  {
    auto* col = new QVBoxLayout(emptyPage_);
    col->setContentsMargins(0, 0, 0, 0);
    emptyClock_ = makeClock(s("emptyClock"), &clockIcon_, &emptyClockText_);
    col->addWidget(new ExamPageBar(exam.title, emptyClock_));
    // Each page that has a clock gets its own banner. Keeping both in recordsBanners_ lets
    // renderRecordsWarning update them together.
    recordsBanners_.append(makeRecordsBanner());
    col->addWidget(recordsBanners_.back());
    col->addWidget(new EmptyState(s("quiz"), s("Couldn't load this exam's questions"),
                                  s("The paper may have changed. Go back and reopen the exam.")),
                   1);
  }
  pages_->addWidget(emptyPage_);

  takingPage_ = new QWidget;
  auto* col = new QVBoxLayout(takingPage_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  clock_ = makeClock(s("examClock"), &clockIcon_, &clockText_);
  col->addWidget(new ExamPageBar(exam.title, clock_));
  recordsBanners_.append(makeRecordsBanner());
  col->addWidget(recordsBanners_.back());

  auto* progressRow = new QWidget;
  auto* prow = new QHBoxLayout(progressRow);
  prow->setContentsMargins(16, 10, 16, 6);
  prow->setSpacing(12);
  progress_ = new ui::LinearProgress(progressRow);
  progress_->setObjectName(s("answeredProgress"));
  progress_->setFixedHeight(6);
  prow->addWidget(progress_, 1);
  progressText_ = wrappedLabel(QString(), TextStyle::labelLarge, progressRow);
  progressText_->setObjectName(s("answeredText"));
  progressText_->setWordWrap(false);
  // The offline note sits after the count in the same row and is shown only by the server-link
  // listener.
  prow->addWidget(progressText_);
  {
    // Quiet on purpose: the student can do nothing about it but go on; the answers are kept
    // here and reach the server once the link is back.
    offlineNote_ = new QWidget(progressRow);
    offlineNote_->setObjectName(s("offlineNote"));
    auto* nrow = new QHBoxLayout(offlineNote_);
    nrow->setContentsMargins(0, 0, 0, 0);
    nrow->setSpacing(4);
    auto* icon = new QLabel(offlineNote_);
    icon->setPixmap(ui::Icons::pixmap(s("cloud_off"), 16, c.onSurfaceVariant, 2.0));
    icon->setFixedSize(16, 16);
    icon->setScaledContents(true);
    nrow->addWidget(icon);
    auto* text = wrappedLabel(s("Offline: answers saved on this computer"), TextStyle::labelMedium, offlineNote_);
    text->setWordWrap(false);
    text->setProperty("tone", s("muted"));
    nrow->addWidget(text);
    prow->addWidget(offlineNote_);
    offlineNote_->hide();
  }
  col->addWidget(progressRow);

  questionView_ = new QuestionView;
  // Option clicks go straight to the state; render then redraws the question from the state's
  // answers.
  connect(questionView_, &QuestionView::optionToggled, state_, &ExamPlayerState::toggle);
  col->addWidget(questionView_, 1);

  auto* bottom = new QFrame;
  bottom->setObjectName(s("playerBottomBar"));
  bottom->setStyleSheet(QStringLiteral("QFrame#playerBottomBar { background: %1; border-top: 1px solid %2; }")
                            .arg(c.surface.name(), c.outlineVariant.name()));
  auto* bcol = new QVBoxLayout(bottom);
  bcol->setContentsMargins(16, 10, 16, 12);
  bcol->setSpacing(10);
  auto* legend = new QHBoxLayout;
  legend->setSpacing(16);
  legend->addWidget(legendDot(s("Answered"), AppColors::blue));
  legend->addWidget(legendDot(s("Marked"), AppColors::amber));
  legend->addWidget(legendDot(s("Not answered"), c.surfaceContainerHighest));
  legend->addStretch(1);
  bcol->addLayout(legend);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  markButton_ = button(s("Mark"), s("outlined"), s("markButton"));
  connect(markButton_, &QPushButton::clicked, state_, &ExamPlayerState::toggleMark);
  actions->addWidget(markButton_);
  clearButton_ = button(s("Clear"), s("text"), s("clearButton"));
  connect(clearButton_, &QPushButton::clicked, state_, &ExamPlayerState::clearAnswer);
  actions->addWidget(clearButton_);
  actions->addStretch(1);
  prevButton_ = button(s("Prev"), s("outlined"), s("prevButton"));
  prevButton_->setIcon(ui::Icons::icon(s("chevron_left"), c.primary, 20));
  // render disables Prev on the first question, so the button never asks for index −1.
  connect(prevButton_, &QPushButton::clicked, this, [this] { state_->moveTo(state_->currentIndex() - 1); });
  actions->addWidget(prevButton_);
  // In button text a lone & marks a shortcut key, so && shows a single "&".
  nextButton_ = button(s("Save && Next"), QString(), s("nextButton"));
  connect(nextButton_, &QPushButton::clicked, this, [this] {
    const QuestionModel* q = state_->currentQuestion();
    if (!q) return;
    // On the last question the button opens the submit dialog instead of moving. With 10
    // questions, index 9 means confirm, and index 4 saves and moves to 5.
    if (state_->currentIndex() >= int(state_->questions().size()) - 1) {
      openConfirmSubmit();
    } else {
      spawn(saveAndMove(state_->currentIndex() + 1), "exam player: save and next");
    }
  });
  actions->addWidget(nextButton_);
  bcol->addLayout(actions);

  auto* paletteRow = new QHBoxLayout;
  paletteRow->setSpacing(12);
  palette_ = new QuestionPalette;
  connect(palette_, &QuestionPalette::chipClicked, this,
          [this](int index) { spawn(saveAndMove(index), "exam player: palette"); });
  paletteRow->addWidget(palette_, 1);
  submitButton_ = button(s("Submit"), s("danger"), s("submitButton"));
  submitButton_->setIcon(ui::Icons::icon(s("done_all"), Qt::white, 20));
  connect(submitButton_, &QPushButton::clicked, this, &ExamPlayerScreen::openConfirmSubmit);
  paletteRow->addWidget(submitButton_);
  bcol->addLayout(paletteRow);
  col->addWidget(bottom);
  pages_->addWidget(takingPage_);

  // The veil and its two cards.
  veil_ = new Veil(this);
  auto* vcol = new QVBoxLayout(veil_);
  vcol->setAlignment(Qt::AlignCenter);
  submittingCard_ = examCard(24);
  submittingCard_->setObjectName(s("submittingCard"));
  submittingCard_->setFixedWidth(320);
  {
    // examCard always installs a QVBoxLayout, which this cast relies on.
    auto* l = static_cast<QVBoxLayout*>(submittingCard_->layout());
    // Why the exam ends, when the student did not ask for it: shown only after the last
    // allowed departure, since the veil otherwise looks like a submission out of nowhere.
    submitReason_ = new QWidget(submittingCard_);
    submitReason_->setObjectName(s("submitReason"));
    auto* rl = new QVBoxLayout(submitReason_);
    rl->setContentsMargins(0, 0, 0, 6);
    rl->setSpacing(6);
    rl->addWidget(iconLabel(s("warning"), 32, AppColors::red, submitReason_), 0, Qt::AlignHCenter);
    auto* title = wrappedLabel(s("Leave detected"), TextStyle::titleMedium, submitReason_);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::red.name()));
    rl->addWidget(title);
    submitReasonText_ = wrappedLabel(QString(), TextStyle::bodyMedium, submitReason_);
    submitReasonText_->setObjectName(s("submitReasonText"));
    submitReasonText_->setAlignment(Qt::AlignCenter);
    rl->addWidget(submitReasonText_);
    l->addWidget(submitReason_);
    submitReason_->hide();
    // The spinning ring and the title below are shown for any submission; the reason block above
    // them appears only for an end by violations.
    auto* ring = new ui::CircularProgress(36, submittingCard_);
    l->addWidget(ring, 0, Qt::AlignHCenter);
    auto* t = wrappedLabel(s("Submitting your exam…"), TextStyle::titleMedium, submittingCard_);
    t->setAlignment(Qt::AlignCenter);
    l->addWidget(t);
  }
  vcol->addWidget(submittingCard_, 0, Qt::AlignCenter);
  failedCard_ = examCard(24);
  failedCard_->setObjectName(s("submitFailedCard"));
  failedCard_->setFixedWidth(420);
  {
    auto* l = static_cast<QVBoxLayout*>(failedCard_->layout());
    l->addWidget(iconLabel(s("cloud_off"), 40, AppColors::red, failedCard_), 0, Qt::AlignHCenter);
    auto* t = wrappedLabel(s("Submission not confirmed"), TextStyle::titleLarge, failedCard_);
    t->setAlignment(Qt::AlignCenter);
    l->addWidget(t);
    failedReason_ = wrappedLabel(QString(), TextStyle::bodyMedium, failedCard_);
    failedReason_->setObjectName(s("failedReason"));
    failedReason_->setAlignment(Qt::AlignCenter);
    failedReason_->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::red.name()));
    // render shows this line only when the exam ended by violations.
    failedReason_->hide();
    l->addWidget(failedReason_);
    failedClockText_ = wrappedLabel(QString(), TextStyle::titleMedium, failedCard_);
    failedClockText_->setObjectName(s("failedClock"));
    failedClockText_->setAlignment(Qt::AlignCenter);
    l->addWidget(failedClockText_);
    auto* m = wrappedLabel(s("Your answers are saved on this device. Retry the submission now — if it keeps failing, the "
                      "exam window may have closed."),
                    TextStyle::bodyMedium, failedCard_);
    m->setAlignment(Qt::AlignCenter);
    m->setProperty("tone", s("muted"));
    l->addWidget(m);
    auto* retry = button(s("Retry submission"), QString(), s("retryButton"), failedCard_);
    // Retry and leave run as coroutines. Their outcome returns through the state's signals and
    // render.
    connect(retry, &QPushButton::clicked, this, [this] { spawn(state_->retry(), "exam player: retry"); });
    l->addWidget(retry);
    auto* leave = button(s("Leave anyway (attempt not submitted)"), s("text"), s("leaveButton"), failedCard_);
    connect(leave, &QPushButton::clicked, this, [this] { spawn(state_->leaveAnyway(), "exam player: leave"); });
    l->addWidget(leave);
  }
  vcol->addWidget(failedCard_, 0, Qt::AlignCenter);
  // The veil stays hidden until render sees a submission running or failed.
  veil_->hide();
}

void ExamPlayerScreen::keyPressEvent(QKeyEvent* e) {
  // Keys pick options only while the attempt is being taken and nothing is being submitted.
  // Auto-repeat is ignored, so holding a key does not toggle an option over and over.
  if (!e->isAutoRepeat() && questionView_ && state_->phase() == ExamPlayerState::Phase::taking &&
      !state_->submitting() && questionView_->pickByKey(e)) {
    e->accept();
    return;
  }
  // Keys the question view does not use go on to the default handling, which leaves Esc and other
  // keys to the window.
  QWidget::keyPressEvent(e);
}

void ExamPlayerScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeVeil();
}

void ExamPlayerScreen::placeVeil() {
  if (!veil_) return;
  // The veil covers the whole screen. raise() keeps it above the pages, which would otherwise
  // paint over it.
  veil_->setGeometry(rect());
  veil_->raise();
}

// ---- showing the state ---------------------------------------------------------------------------

void ExamPlayerScreen::renderClock() {
  // Both clocks and the failed card show the same remaining time. Colours are restyled only when
  // the band changes, and clockBand_ remembers the last band drawn.
  const int band = clockBand(state_->shownRemaining());
  const QString text = fmtClock(state_->shownRemaining());
  clockText_->setText(text);
  emptyClockText_->setText(text);
  if (failedClockText_) failedClockText_->setText(s("Time left: %1").arg(text));
  if (band != clockBand_) {
    clockBand_ = band;
    styleClock(clock_, nullptr, clockText_, band);
    styleClock(emptyClock_, nullptr, emptyClockText_, band);
    const auto& c = AppTheme::light().colors();
    const QColor iconColor = band == 2 ? AppColors::red : band == 1 ? AppColors::amber : c.onSurface;
    for (QFrame* f : {clock_, emptyClock_}) {
      // The icon is looked up among the clock's direct QLabel children and redrawn in the band's
      // colour, since styleClock was given no icon here.
      if (auto* icon = f->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        icon->setPixmap(ui::Icons::pixmap(s("timer"), 20, iconColor, 2.0));
    }
  }
}

void ExamPlayerScreen::renderRecordsWarning() {
  const KeyValueStore::Health health = state_->localRecords();
  // "recovered" gives an amber warning and "unavailable" a red one. Any other health leaves the
  // text empty and hides both banners.
  const bool lost = health == KeyValueStore::Health::unavailable;
  QString text;
  if (health == KeyValueStore::Health::recovered) {
    text = s("This computer's saved copy of your answers was damaged. A new copy has been started (the damaged file "
             "was kept), and your answers are still saved online. Keep the app open and submit before time runs out.");
  } else if (lost) {
    text = s("Your answers cannot be saved on this computer. They are saved online only while you are connected — "
             "stay online, keep the app open and submit before time runs out.");
  }
  const QColor tone = lost ? AppColors::red : AppColors::amber;
  QColor tint = tone;
  tint.setAlphaF(0.12);
  for (QFrame* banner : recordsBanners_) {
    banner->setVisible(!text.isEmpty());
    if (text.isEmpty()) continue;
    banner->setStyleSheet(QStringLiteral("QFrame#localRecordsWarning { background: %1; border-bottom: 1px solid %2; }")
                              .arg(tint.name(QColor::HexArgb), tone.name()));
    auto* label = banner->findChild<QLabel*>(s("localRecordsWarningText"));
    label->setText(text);
    // The text colour comes from readableOnTint for the banner's tone, not from the tone itself.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(readableOnTint(tone).name()));
    banner->findChild<QLabel*>(s("localRecordsWarningIcon"))
        ->setPixmap(ui::Icons::pixmap(lost ? s("error_outline") : s("warning_amber"), 20, tone, 2.0));
  }
}

void ExamPlayerScreen::render() {
  // After shutDown, state changes no longer touch the widgets.
  if (shutDown_) return;
  renderRecordsWarning();
  switch (state_->phase()) {
    case ExamPlayerState::Phase::loading: pages_->setCurrentWidget(loadingPage_); break;
    case ExamPlayerState::Phase::loadError: pages_->setCurrentWidget(errorPage_); break;
    case ExamPlayerState::Phase::emptyPaper: pages_->setCurrentWidget(emptyPage_); break;
    case ExamPlayerState::Phase::taking: pages_->setCurrentWidget(takingPage_); break;
  }
  renderClock();
  const bool submitting = state_->submitting();
  // A failure that is being retried shows the submitting card, not the failed one, because
  // submitting wins.
  const bool failed = state_->submitFailed() && !submitting;
  veil_->setVisible(submitting || failed);
  submittingCard_->setVisible(submitting);
  failedCard_->setVisible(failed);
  const bool byViolations = state_->endedByViolations();
  // An end by violations adds its reason to both cards: the count while submitting, and the cause
  // if the submission then fails.
  submitReason_->setVisible(byViolations);
  failedReason_->setVisible(byViolations);
  if (byViolations) {
    const qint64 count = state_->violationCount();
    submitReasonText_->setText(s("You left the exam screen. This incident has been recorded.\n\nViolation %1 of %2. "
                                 "Your exam is being submitted automatically.")
                                   .arg(count)
                                   .arg(ExamPlayerState::kMaxViolations));
    failedReason_->setText(s("The exam ended because you left the exam screen %1 times.").arg(count));
  }
  // Placed again when shown, so the veil covers the current size and stays on top.
  if (veil_->isVisible()) placeVeil();

  const auto& questions = state_->questions();
  const QuestionModel* q = state_->currentQuestion();
  const int total = int(questions.size());
  const int answered = state_->answeredCount();
  // With no questions the bar shows 0 and there is no division by zero. With 3 of 8 answered it
  // shows 0.375 and "3/8 answered".
  progress_->setValue(total > 0 ? double(answered) / total : 0.0);
  progressText_->setText(QStringLiteral("%1/%2 answered").arg(answered).arg(total));
  // With no current question, as while loading or on an empty paper, the question view, buttons
  // and palette keep whatever they last showed.
  if (!q) return;
  const int index = state_->currentIndex();
  auto it = state_->answers().find(q->id);
  // A question with no entry in the answers map is shown with nothing chosen.
  const QStringList chosen = it == state_->answers().end() ? QStringList{} : it->second;
  questionView_->setQuestion(*q, state_->displayOptions(*q), chosen, state_->isMarked(q->id), index, total);

  const bool marked = state_->isMarked(q->id);
  markButton_->setText(marked ? s("Unmark") : s("Mark"));
  markButton_->setIcon(ui::Icons::icon(marked ? s("flag") : s("outlined_flag"),
                                       marked ? AppColors::amber : AppTheme::light().colors().primary, 20));
  clearButton_->setEnabled(state_->isAnswered(q->id));
  prevButton_->setEnabled(index > 0);
  // The last question reads "Review", and the Next click handler opens the submit dialog for it.
  const bool last = index >= total - 1;
  nextButton_->setText(last ? s("Review") : s("Save && Next"));
  // Next and Submit are locked during a submission, though the veil already takes the clicks.
  nextButton_->setEnabled(!submitting);
  submitButton_->setEnabled(!submitting);

  QList<bool> answeredFlags;
  QList<bool> markedFlags;
  // The flags are rebuilt on every render in question order, and the current index marks the
  // active chip.
  for (const auto& question : questions) {
    answeredFlags.append(state_->isAnswered(question.id));
    markedFlags.append(state_->isMarked(question.id));
  }
  palette_->setChips(answeredFlags, markedFlags, index);
}

QCoro::Task<> ExamPlayerScreen::saveAndMove(int index) {
  // The screen can be destroyed while the sync is awaited. The QPointer together with stillShown
  // stops the move in that case.
  QPointer<ExamPlayerScreen> self(this);
  co_await state_->sync();
  if (!ui::stillShown(self)) co_return;
  state_->moveTo(index);
}

// ---- dialogs -------------------------------------------------------------------------------------

void ExamPlayerScreen::showViolationDialog(int64_t count) {
  // A screen that is not shown reports the dialog closed at once, as if it had been dismissed.
  if (!ui::stillShown(this)) {
    state_->violationDialogClosed();
    return;
  }
  ui::AlertSpec spec;
  spec.icon = s("warning");
  spec.iconColor = AppColors::red;
  spec.title = s("Leave detected");
  spec.text = s("You left the exam screen. This incident has been recorded.\n\nViolation %1 of %2. After %2 violations "
                "your exam will be submitted automatically.")
                  .arg(count)
                  .arg(ExamPlayerState::kMaxViolations);
  spec.actions.push_back({s("Continue exam"), QVariant(true), ui::DialogAction::Style::filled});
  QWidget* content = ui::alertContent(spec);
  content->setObjectName(s("violationDialog"));
  violation_ = ui::openDialog(this, content, ui::DismissPolicy{false, false});
  // Closing the dialog, by its one button, tells the state it was closed.
  connect(violation_, &ui::ModalRoute::finished, this, [this] { state_->violationDialogClosed(); });
}

void ExamPlayerScreen::openConfirmSubmit() {
  // Only one confirmation at a time: none while submitting, none while one is open, and none when
  // the screen is hidden.
  if (state_->submitting() || confirmDialog() || !ui::stillShown(this)) return;
  const auto& c = AppTheme::light().colors();
  const int total = int(state_->questions().size());
  const int answered = state_->answeredCount();
  // Skipped numbers count from 1. A chip closes the dialog with number − 1, the question's index,
  // so chip 4 returns 3.
  const QList<int> skipped = state_->skippedNumbers();

  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* pills = new QHBoxLayout;
  pills->setSpacing(8);
  auto* answeredPill = pill(QStringLiteral("%1 answered").arg(answered), AppColors::green);
  answeredPill->setObjectName(s("answeredPill"));
  pills->addWidget(answeredPill);
  auto* skippedPill = pill(QStringLiteral("%1 skipped").arg(total - answered), AppColors::amber);
  skippedPill->setObjectName(s("skippedPill"));
  pills->addWidget(skippedPill);
  pills->addStretch(1);
  col->addLayout(pills);
  if (!skipped.isEmpty()) {
    col->addWidget(wrappedLabel(s("Skipped questions:"), TextStyle::labelLarge));
    auto* chips = new QWidget;
    chips->setObjectName(s("skippedChips"));
    auto* flow = new ui::FlowLayout(chips, 6, 6);
    for (int number : skipped) {
      auto* chip = new QPushButton(QString::number(number), chips);
      chip->setObjectName(QStringLiteral("skipped%1").arg(number));
      chip->setCursor(Qt::PointingHandCursor);
      chip->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 8px; padding: 4px 10px;"
                                         " min-height: 0; font-weight: 600; }")
                              .arg(c.surfaceContainerHighest.name(), c.onSurface.name()));
      // The chip is the connection's context, so the connection goes with the chip.
      connect(chip, &QPushButton::clicked, chip, [chip, number] { ui::ModalRoute::closeEnclosing(chip, number - 1); });
      flow->addWidget(chip);
    }
    col->addWidget(chips);
    auto* hint = wrappedLabel(s("Tap a number to go back before submitting."), TextStyle::bodySmall);
    hint->setProperty("tone", s("muted"));
    col->addWidget(hint);
  }
  auto* warn = wrappedLabel(s("This cannot be undone."), TextStyle::bodyMedium);
  warn->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::red.name()));
  col->addWidget(warn);

  ui::AlertSpec spec;
  spec.icon = s("checklist");
  spec.iconColor = AppColors::red;
  spec.title = s("Submit exam?");
  spec.body = body;
  spec.actions.push_back({s("Keep solving"), QVariant(false), ui::DialogAction::Style::text});
  // The dialog finishes with one of three kinds of result: false for Keep solving, the string
  // "submit", or an int index from a skipped chip.
  spec.actions.push_back({s("Submit exam"), QVariant(s("submit")), ui::DialogAction::Style::danger});
  QWidget* content = ui::alertContent(spec);
  content->setObjectName(s("confirmSubmitDialog"));
  confirm_ = ui::openDialog(this, content);
  connect(confirm_, &ui::ModalRoute::finished, this, [this](const QVariant& result) {
    // Only the "submit" string submits. Other results, including false, do nothing, and the dialog
    // simply closes.
    if (result.typeId() == QMetaType::QString && result.toString() == QLatin1String("submit")) {
      spawn(state_->submit(false), "exam player: submit");
    } else if (result.typeId() == QMetaType::Int) {
      // A chip's index moves straight to that question without a sync.
      state_->moveTo(result.toInt());
    }
  });
}

bool ExamPlayerScreen::onBack() {
  switch (state_->phase()) {
    case ExamPlayerState::Phase::loading:
    case ExamPlayerState::Phase::loadError:
    // Before the attempt is being taken, back is allowed.
    case ExamPlayerState::Phase::emptyPaper: return true;
    case ExamPlayerState::Phase::taking: break;
  }
  // While taking, back never leaves the page. It opens the submit confirmation instead, unless the
  // veil is up for a running or failed submission, where the veil's cards offer the ways out.
  if (!state_->submitting() && !state_->submitFailed()) openConfirmSubmit();
  return false;
}

void ExamPlayerScreen::goToResult() {
  if (!ui::stillShown(this)) return;
  // The exam and the attempt id are read before shutDown closes the state.
  const ExamModel exam = state_->exam();
  const QString attemptId = state_->attemptId();
  shutDown();
  // The back guard is removed first, so onBack cannot block the page being replaced.
  ui::PageStack::clearBackGuard(this);
  // The player is swapped for the result in place, not pushed on top, so back from the result does
  // not return to the exam.
  if (auto* stack = ui::PageStack::of(this)) stack->replace(new ResultScreen(exam, attemptId));
}

}  // namespace zel::app
