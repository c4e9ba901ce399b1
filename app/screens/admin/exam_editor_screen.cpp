/*
 * Drives the exam editor, one screen that creates a new exam or edits a stored one, bound to the
 * ExamForm in form_. render() discards the body and rebuilds it for the current phase (loading,
 * load failed, gone or form), keeping the scroll position, so structural edits change form_ and
 * then call render(). loadExisting fills form_ and the lock state from the store. save checks the
 * form, then either patches the few fields a locked exam allows, or converts the drafts and writes
 * exam, questions and status in order, explaining and unpublishing on partial failure. Leaving
 * compares form_.signature() with the one taken at the last load or save.
 */
#include "app/screens/admin/exam_editor_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <set>

#include "app/core/constants.h"
#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/models/value_readers.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/screens/student/student_style.h"
#include "app/services/image_picker.h"
#include "app/widgets/admin/editor_dialogs.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/network_image.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"
#include "platform/ui/snack_bar.h"

namespace zel::app {

namespace {

// A choice inside the scrolling form: the wheel scrolls the form and never the choice. A box
// that took the wheel changed the course or the type under a pointer that only passed over it
// on the way down to the questions (and its last entry, "New folder…", opened a dialog).
class FormChoice : public QComboBox {
 public:
  // Strong focus keeps the box reachable by click and Tab even though it never takes the wheel.
  FormChoice() { setFocusPolicy(Qt::StrongFocus); }

 protected:
  // An ignored wheel event goes on to the parent widgets, so the surrounding scroll area moves
  // instead.
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Icons and tints here all come from the light scheme's colours.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

// Why a save stopped before or around its writes, beyond the store's own errors.
struct ExamGone {};
// Thrown inside save with the larger of the counted and stored attempts, so the refusal message
// can name the number.
struct LiveAttempts {
  int64_t count;
};

// Any type other than multi-select or true/false, including an unknown one, is labelled MCQ.
QString kindLabel(const QString& type) {
  if (type == QLatin1String(QuestionType::multi)) return s("Multi-select");
  if (type == QLatin1String(QuestionType::trueFalse)) return s("True/False");
  return s("MCQ");
}

QLabel* muted(const QString& text, TextStyle style = TextStyle::bodySmall) {
  auto* l = wrappedLabel(text, style);
  l->setProperty("tone", s("muted"));
  return l;
}

QLabel* fieldLabel(const QString& text) {
  auto* l = new QLabel(text);
  AppTheme::style(l, TextStyle::labelLarge);
  return l;
}

// A multi-line field about `lines` lines tall.
QPlainTextEdit* multiLine(const QString& name, const QString& text, int lines) {
  auto* e = new QPlainTextEdit;
  e->setObjectName(name);
  e->setPlainText(text);
  e->setTabChangesFocus(true);
  const int line = e->fontMetrics().lineSpacing();
  // The height is fixed from the font's line spacing plus 40 px, so the field does not grow with
  // its text and scrolls instead.
  e->setFixedHeight(line * lines + 40);
  return e;
}

QFrame* card(const QString& name) {
  QFrame* c = examCard(16);
  // Callers cast this frame's layout to QVBoxLayout, so examCard must give it a vertical layout.
  c->setObjectName(name);
  return c;
}

QPushButton* outlined(const QString& text, const QString& icon, const QString& name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  ui::setButtonStyle(b, ui::DialogAction::Style::outlined);
  // An empty icon name leaves the button without an icon.
  if (!icon.isEmpty()) b->setIcon(ui::Icons::icon(icon, colors().primary, 18));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QToolButton* iconButton(const QString& icon, const QColor& color, const QString& tip, const QString& name) {
  auto* b = new QToolButton;
  b->setObjectName(name);
  b->setIcon(ui::Icons::icon(icon, color, 20));
  b->setIconSize(QSize(20, 20));
  b->setFixedSize(36, 36);
  b->setToolTip(tip);
  b->setAccessibleName(tip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QString errorOf(const std::exception_ptr& e) { return errorText(e); }

// The exam as a save writes it, from the checked form.
ExamModel examToSave(const ExamForm& form, const CheckedNumbers& numbers, qsizetype questionCount) {
  // status is always draft and resultsPublished always false. That is what saveExam writes for a
  // new exam, and fieldsOf leaves both out for an existing one.
  ExamModel m;
  m.title = form.title.trimmed();
  m.description = form.description.trimmed();
  m.instructions = form.instructions.trimmed();
  m.durationMin = numbers.durationMin;
  // totalMarks is the sum of the drafts' marks, not a typed value.
  m.totalMarks = form.computedTotal();
  m.passMarks = numbers.passMarks;
  m.negativeMark = numbers.negativeMark;
  m.shuffleQ = form.shuffleQ;
  m.shuffleO = form.shuffleO;
  m.priceInr = numbers.priceInr;
  m.resultMode = form.resultMode;
  m.scheduleStart = form.scheduleStart;
  m.scheduleEnd = form.scheduleEnd;
  m.status = s(ExamStatus::draft);
  m.resultsPublished = false;
  m.questionCount = questionCount;
  m.folder = form.folder;
  m.examType = form.examType;
  return m;
}

// The fields an existing exam's save patches. Never "status" (added only when this save changes
// it) nor "resultsPublished" (the editor does not change it): another administrator's choice
// made meanwhile survives. A schedule bound that is none removes the stored one.
Value::Map fieldsOf(const ExamModel& m) {
  // questionCount and totalMarks are rewritten with every save of an unlocked exam, alongside its
  // paper.
  return Value::Map{{s("title"), m.title},
                    {s("description"), m.description},
                    {s("instructions"), m.instructions},
                    {s("questionCount"), Value(m.questionCount)},
                    {s("totalMarks"), Value(m.totalMarks)},
                    {s("durationMin"), Value(m.durationMin)},
                    {s("passMarks"), Value(m.passMarks)},
                    {s("negativeMark"), Value(m.negativeMark)},
                    {s("shuffleQ"), Value(m.shuffleQ)},
                    {s("shuffleO"), Value(m.shuffleO)},
                    {s("priceInr"), Value(m.priceInr)},
                    {s("resultMode"), m.resultMode},
                    {s("scheduleStart"), dateValue(m.scheduleStart)},
                    {s("scheduleEnd"), dateValue(m.scheduleEnd)},
                    {s("folder"), m.folder},
                    {s("examType"), m.examType}};
}

}  // namespace

// ---- construction and state ------------------------------------------------------------------

ExamEditorScreen::ExamEditorScreen(std::optional<QString> examId, QWidget* parent)
    : ExamEditorScreen(std::move(examId), Options{}, parent) {}

ExamEditorScreen::ExamEditorScreen(std::optional<QString> examId, Options options, QWidget* parent)
    : QWidget(parent), options_(options), examId_(std::move(examId)), status_(s(ExamStatus::draft)) {
  setObjectName(s("examEditor"));
  setProperty("role", s("page"));
  setAttribute(Qt::WA_StyledBackground);
  // An empty id counts as no id: the screen opens as a new exam and its first save creates one.
  if (examId_ && examId_->isEmpty()) examId_.reset();

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* actions = new QWidget;
  auto* row = new QHBoxLayout(actions);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  draftButton_ = new QPushButton(s("Save draft"));
  draftButton_->setObjectName(s("saveDraft"));
  ui::setButtonStyle(draftButton_, ui::DialogAction::Style::text);
  draftButton_->setCursor(Qt::PointingHandCursor);
  // Each click starts a detached save; save itself ignores clicks while one is already running.
  connect(draftButton_, &QPushButton::clicked, this, [this] { spawn(save(false), "exam editor: save draft"); });
  row->addWidget(draftButton_);
  publishButton_ = new BusyButton(s("Publish"));
  publishButton_->setObjectName(s("publish"));
  publishButton_->setRingSize(18);
  publishButton_->setMinimumWidth(120);
  connect(publishButton_, &QPushButton::clicked, this, [this] { spawn(save(true), "exam editor: publish"); });
  row->addWidget(publishButton_);

  bar_ = new ExamPageBar(examId_ ? s("Edit exam") : s("New exam"), actions);
  col->addWidget(bar_);
  bodyHost_ = new QVBoxLayout;
  bodyHost_->setContentsMargins(0, 0, 0, 0);
  col->addLayout(bodyHost_, 1);

  // Taken from the untouched default form, so leaving a new exam that was never edited asks
  // nothing.
  savedSignature_ = form_.signature();
  // PageStack consults requestLeave before going back; a false answer keeps the page.
  ui::PageStack::setBackGuard(this, [this] { return requestLeave(); });

  // Only a live screen listens. The known exams feed the course and type pickers with the folders
  // and types already in use.
  if (options_.live) {
    state::appContainer().listen(
        allExamsProvider, this,
        [this](const state::AsyncValue<QList<ExamModel>>& st) {
          if (const auto& list = st.valueOrNull()) setKnownExams(*list);
        },
        true);
  }
  // Only a live screen with an id loads from the store. Otherwise the current phase is rendered as
  // it stands; previews set their state later through previewLoaded or previewPhase.
  if (examId_ && options_.live) {
    phase_ = Phase::loading;
    render();
    spawn(loadExisting(), "exam editor: load");
  } else {
    render();
  }
}

ExamEditorScreen::~ExamEditorScreen() = default;

void ExamEditorScreen::_msg(const QString& text, int durationMs) {
  // Nothing is shown or kept in messages_ once ui::stillShown reports false for the screen.
  if (!ui::stillShown(this)) return;
  messages_.append(text);
  ui::showSnackBar(this, text, durationMs);
}

void ExamEditorScreen::setSaving(bool saving) {
  saving_ = saving;
  // Nothing can be typed into a form whose values are being written.
  if (body_) body_->setEnabled(!saving);
  updateBar();
}

void ExamEditorScreen::updateBar() {
  // The title follows examId_, so it turns to "Edit exam" once a first save has created the exam.
  bar_->setTitle(examId_ ? s("Edit exam") : s("New exam"));
  const bool form = phase_ == Phase::form;
  // The bar is hidden while loading; in the failed and gone phases it shows with neither button.
  bar_->setVisible(phase_ != Phase::loading);
  // A locked exam has no draft button: its one save writes only the fields it may change.
  draftButton_->setVisible(form && !locked_);
  publishButton_->setVisible(form);
  draftButton_->setEnabled(!saving_);
  publishButton_->setBusy(saving_);
  // Busy, the button shows its ring alone; otherwise its label follows the lock.
  if (!saving_) publishButton_->setText(locked_ ? s("Save") : s("Publish"));
}

void ExamEditorScreen::setKnownExams(QList<ExamModel> exams) {
  knownExams_ = std::move(exams);
  // Safe to call before the form exists: both fill methods return early while their box is null.
  fillFolderPicker();
  fillTypePicker();
}

QString ExamEditorScreen::courseName() const {
  // An empty folder shows as General; fillFolderPicker gives General empty data, so choosing it
  // stores an empty folder again.
  return form_.folder.isEmpty() ? s("General") : form_.folder;
}

void ExamEditorScreen::refresh() { render(); }

void ExamEditorScreen::addQuestion(const QString& kind) {
  // Adds nothing on a locked exam; any kind other than multi-select or true/false adds an MCQ.
  if (locked_) return;
  QuestionDraft d = kind == QLatin1String(QuestionType::multi)       ? QuestionDraft::multi()
                    : kind == QLatin1String(QuestionType::trueFalse) ? QuestionDraft::trueFalse()
                                                                     : QuestionDraft::mcq();
  form_.drafts.push_back(std::make_shared<QuestionDraft>(std::move(d)));
  render();
}

// ---- rendering -----------------------------------------------------------------------------

void ExamEditorScreen::render() {
  // The scroll position survives the rebuild; it is 0 when the old body had no scroll area.
  int scrollY = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
  if (body_) {
    // The old body may hold the button whose click got us here: it is released later, but
    // leaves the page at once so that nothing finds its fields any more.
    bodyHost_->removeWidget(body_);
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  // These point into the old body. Clearing them stops the fill methods, updateTotal and error
  // marking from touching it, and they stay null outside the form phase.
  folderBox_ = nullptr;
  typeBox_ = nullptr;
  typeHint_ = nullptr;
  totalLabel_ = nullptr;
  titleField_ = durationField_ = passField_ = negativeField_ = priceField_ = nullptr;
  scroll_ = nullptr;
  switch (phase_) {
    case Phase::loading: body_ = new LoadingView(std::nullopt); break;
    // save refuses any phase but form, so nothing can be written from this view.
    case Phase::loadFailed: {
      // The retry handler holds a guarded pointer and checks the screen is still shown before
      // loading again.
      QPointer<ExamEditorScreen> self(this);
      body_ = new EmptyState(s("cloud_off"), s("Couldn't load this exam."),
                             s("Saving now would create a duplicate. Check your connection and try again."), [self] {
                               if (ui::stillShown(self)) spawn(self->loadExisting(), "exam editor: retry load");
                             });
      break;
    }
    case Phase::gone:
      body_ = new EmptyState(s("delete_outline"), s("This exam no longer exists."),
                             s("It was deleted, perhaps by another administrator. Go back to the exam list."));
      break;
    case Phase::form: body_ = buildForm(); break;
  }
  body_->setObjectName(phase_ == Phase::form        ? s("editorForm")
                       : phase_ == Phase::loading   ? s("editorLoading")
                       : phase_ == Phase::loadFailed ? s("editorLoadFailed")
                                                     : s("editorGone"));
  bodyHost_->addWidget(body_);
  // A body rebuilt in the middle of a save comes up disabled as well.
  body_->setEnabled(!saving_);
  // Restored only in the form phase, the one phase that builds a scroll area.
  if (scroll_) scroll_->verticalScrollBar()->setValue(scrollY);
  updateBar();
}

QWidget* ExamEditorScreen::buildForm() {
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* col = new QVBoxLayout(list);
  col->setContentsMargins(16, 16, 16, 24);
  col->setSpacing(16);
  if (locked_) col->addWidget(lockBanner());
  col->addWidget(detailsCard());
  col->addWidget(questionSection());
  col->addStretch(1);
  scroll_->setWidget(centredColumn(list, 880));
  return scroll_;
}

QWidget* ExamEditorScreen::lockBanner() {
  auto* banner = new QFrame;
  banner->setObjectName(s("lockBanner"));
  banner->setStyleSheet(QStringLiteral("QFrame#lockBanner { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(cssRgba(AppColors::amber, 0.12), cssRgba(AppColors::amber, 0.5)));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);
  row->addWidget(new ui::IconView(s("lock"), 22, AppColors::amber.darker(130)), 0, Qt::AlignTop);
  // shownCount_ is the stored counter, or the counted submissions when the counter is below 1 (see
  // loadExisting).
  QString text = s("This exam has ") + QString::number(shownCount_) +
                 s(" submission(s). Questions and answer keys are locked. You can only edit the description, "
                   "instructions, schedule, and publish/hide results.");
  if (countOutOfSync())
    text += s("\n\nCounter out of sync: the results screen shows ") + QString::number(countedSubmissions_) +
            s(" submission(s). Use \"Repair count\" to re-sync it.");
  auto* label = wrappedLabel(text, TextStyle::bodyMedium);
  label->setObjectName(s("lockText"));
  row->addWidget(label, 1);
  return banner;
}

QWidget* ExamEditorScreen::detailsCard() {
  QFrame* details = card(s("detailsCard"));
  auto* col = static_cast<QVBoxLayout*>(details->layout());
  col->setSpacing(12);

  auto* head = new QHBoxLayout;
  auto* heading = new QLabel(s("Details"));
  AppTheme::style(heading, TextStyle::titleMedium);
  head->addWidget(heading, 1);
  // Only a stored exam whose counter disagrees with the count gets the repair button; its label
  // reads stored → counted, e.g. "Repair count (0 → 3)".
  if (examId_ && countOutOfSync()) {
    auto* repair = outlined(s("Repair count (") + QString::number(storedCounter_) + s(" → ") +
                                QString::number(countedSubmissions_) + s(")"),
                            s("healing"), s("repairCount"));
    connect(repair, &QPushButton::clicked, this, [this] { spawn(repairAttemptCount(), "exam editor: repair count"); });
    head->addWidget(repair);
  }
  col->addLayout(head);

  // Binds a line edit to one QString of form_. Typing writes straight into the form with no
  // re-render, so focus and cursor stay put.
  auto line = [this](FormField* f, const QString& name, QString* value, bool enabled) {
    f->setObjectName(name);
    f->edit()->setText(*value);
    f->edit()->setEnabled(enabled);
    connect(f->edit(), &QLineEdit::textChanged, this, [value](const QString& t) { *value = t; });
    return f;
  };
  const bool open = !locked_;
  titleField_ = line(new FormField(s("Title *")), s("title"), &form_.title, open);
  col->addWidget(titleField_);

  col->addWidget(fieldLabel(s("Short description")));
  // Description and instructions get no enabled flag: they stay editable on a locked exam,
  // matching what _saveFrozenMetadata writes.
  auto* description = multiLine(s("description"), form_.description, 2);
  connect(description, &QPlainTextEdit::textChanged, this, [this, description] { form_.description = description->toPlainText(); });
  col->addWidget(description);
  col->addWidget(fieldLabel(s("Instructions shown before exam starts")));
  auto* instructions = multiLine(s("instructions"), form_.instructions, 3);
  connect(instructions, &QPlainTextEdit::textChanged, this,
          [this, instructions] { form_.instructions = instructions->toPlainText(); });
  col->addWidget(instructions);

  auto pair = [col](QWidget* a, QWidget* b) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // Top-aligned: an error line under one field makes it taller, and its neighbour stays level.
    row->addWidget(a, 1, Qt::AlignTop);
    row->addWidget(b, 1, Qt::AlignTop);
    col->addLayout(row);
  };
  durationField_ = line(new FormField(s("Duration (min) *")), s("duration"), &form_.duration, open);
  passField_ = line(new FormField(s("Pass marks")), s("passMarks"), &form_.passMarks, open);
  pair(durationField_, passField_);
  negativeField_ = line(new FormField(s("Negative mark/wrong")), s("negativeMark"), &form_.negativeMark, open);
  priceField_ = line(new FormField(s("Price ₹ (0 = free)")), s("price"), &form_.price, open);
  pair(negativeField_, priceField_);
  // Input hints only shape on-screen keyboards; checkHead still reads the text strictly.
  durationField_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  priceField_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  passField_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  negativeField_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);

  // Course, then exam type: both stay open on a locked exam.
  col->addWidget(fieldLabel(s("Course")));
  folderBox_ = new FormChoice;
  folderBox_->setObjectName(s("coursePicker"));
  // activated fires only for a user's choice, and the refills also run under a QSignalBlocker, so
  // refilling starts no choice.
  connect(folderBox_, &QComboBox::activated, this, [this](int index) { spawn(_chooseFolder(index), "exam editor: course"); });
  col->addWidget(folderBox_);
  col->addWidget(muted(s("Students browse exams grouped by this course")));
  col->addWidget(fieldLabel(s("Exam Type")));
  typeBox_ = new FormChoice;
  typeBox_->setObjectName(s("typePicker"));
  connect(typeBox_, &QComboBox::activated, this, [this](int index) { spawn(_chooseType(index), "exam editor: type"); });
  col->addWidget(typeBox_);
  typeHint_ = muted(QString());
  col->addWidget(typeHint_);
  // Filled only after both boxes exist, since the type list depends on the chosen course.
  fillFolderPicker();
  fillTypePicker();

  auto toggle = [this, open](const QString& text, const QString& name, bool* value) {
    auto* b = new QCheckBox(text);
    b->setObjectName(name);
    b->setProperty("variant", s("switch"));
    b->setChecked(*value);
    // Disabled on a locked exam; _saveFrozenMetadata does not write the shuffle flags.
    b->setEnabled(open);
    connect(b, &QCheckBox::toggled, this, [value](bool on) { *value = on; });
    return b;
  };
  auto* switches = new QHBoxLayout;
  switches->setSpacing(24);
  switches->addWidget(toggle(s("Shuffle questions"), s("shuffleQ"), &form_.shuffleQ));
  switches->addWidget(toggle(s("Shuffle options"), s("shuffleO"), &form_.shuffleO));
  switches->addStretch(1);
  col->addLayout(switches);

  auto* results = new QHBoxLayout;
  results->setSpacing(8);
  results->addWidget(fieldLabel(s("Results:")));
  auto chip = [this, open](const QString& text, const char* mode, const QString& name) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("variant", s("chip"));
    b->setCheckable(true);
    b->setChecked(form_.resultMode == QLatin1String(mode));
    b->setEnabled(open);
    b->setCursor(Qt::PointingHandCursor);
    // The mode is a string literal, so the captured pointer stays valid. Re-rendering rebuilds
    // both chips, so only the chosen one shows as checked.
    connect(b, &QPushButton::clicked, this, [this, mode] {
      form_.resultMode = s(mode);
      render();
    });
    return b;
  };
  results->addWidget(chip(s("Immediate"), ResultMode::immediate, s("resultImmediate")));
  results->addWidget(chip(s("After I publish"), ResultMode::afterPublish, s("resultAfterPublish")));
  results->addStretch(1);
  col->addLayout(results);

  col->addWidget(scheduleRow());
  return details;
}

QWidget* ExamEditorScreen::scheduleRow() {
  auto* w = new QWidget;
  w->setObjectName(s("scheduleRow"));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  auto pair = [this, row](bool start) {
    const std::optional<DateTime>& value = start ? form_.scheduleStart : form_.scheduleEnd;
    const QString text = value ? (start ? s("Starts: ") : s("Ends: ")) + fmtSchedule(value)
                               : (start ? s("Set start (optional)") : s("Set end (optional)"));
    auto* b = outlined(text, start ? s("event_available") : s("event_busy"), start ? s("setStart") : s("setEnd"));
    connect(b, &QPushButton::clicked, this, [this, start] { spawn(_pickDateTime(start), "exam editor: schedule"); });
    row->addWidget(b);
    // A clear button appears only next to a bound that is set; clearing re-renders, so the label
    // goes back to its "Set … (optional)" text.
    if (value) {
      auto* clear = iconButton(s("close"), colors().onSurfaceVariant, start ? s("Clear start") : s("Clear end"),
                               start ? s("clearStart") : s("clearEnd"));
      connect(clear, &QToolButton::clicked, this, [this, start] {
        (start ? form_.scheduleStart : form_.scheduleEnd).reset();
        render();
      });
      row->addWidget(clear);
    }
  };
  pair(true);
  row->addSpacing(10);
  pair(false);
  row->addStretch(1);
  return w;
}

QStringList ExamEditorScreen::folderChoices() const {
  // Order: the fixed courses, General, then folders that known exams use but that are not fixed
  // courses, sorted. Last comes the form's own folder if it is still missing, e.g. a name just
  // typed into the New folder prompt.
  QStringList items = C::courses();
  items.append(s("General"));
  std::set<QString> custom;
  for (const auto& e : knownExams_) {
    if (!e.folder.isEmpty() && !C::courses().contains(e.folder)) custom.insert(e.folder);
  }
  for (const auto& f : custom) {
    if (!items.contains(f)) items.append(f);
  }
  if (!items.contains(courseName())) items.append(courseName());
  return items;
}

QStringList ExamEditorScreen::typeChoices() const {
  // Types come from the fixed list for the course, then types that known exams of the same course
  // use, sorted, then the form's own type. A type kept through a course change therefore still
  // appears.
  const QString course = courseName();
  QStringList types = C::typesForCourse(course);
  std::set<QString> custom;
  for (const auto& e : knownExams_) {
    const QString examCourse = e.folder.isEmpty() ? s("General") : e.folder;
    if (examCourse == course && !e.examType.isEmpty() && !types.contains(e.examType)) custom.insert(e.examType);
  }
  for (const auto& t : custom) types.append(t);
  if (!form_.examType.isEmpty() && !types.contains(form_.examType)) types.append(form_.examType);
  return types;
}

void ExamEditorScreen::fillFolderPicker() {
  if (!folderBox_) return;
  const QSignalBlocker block(folderBox_);
  folderBox_->clear();
  // General carries empty data; every other course carries its own name as data.
  for (const auto& name : folderChoices()) folderBox_->addItem(name, name == QLatin1String("General") ? QString() : name);
  folderBox_->addItem(s("New folder…"), s(kNewItemMarker));
  QFont bold = folderBox_->font();
  bold.setBold(true);
  folderBox_->setItemData(folderBox_->count() - 1, bold, Qt::FontRole);
  // folderChoices always contains courseName(), so the current course is the one selected.
  folderBox_->setCurrentIndex(folderBox_->findText(courseName()));
}

void ExamEditorScreen::fillTypePicker() {
  if (typeHint_)
    typeHint_->setText(s("Students see this as a \"") + courseName() + s("\" test-series card (empty = All Tests)"));
  if (!typeBox_) return;
  const QSignalBlocker block(typeBox_);
  typeBox_->clear();
  // Uncategorized comes first with empty data, so index 0 stands for an empty type.
  typeBox_->addItem(s("Uncategorized"), QString());
  for (const auto& t : typeChoices()) typeBox_->addItem(t, t);
  typeBox_->addItem(s("Other (type your own)…"), s(kNewItemMarker));
  QFont bold = typeBox_->font();
  bold.setBold(true);
  typeBox_->setItemData(typeBox_->count() - 1, bold, Qt::FontRole);
  // typeChoices always adds a non-empty form type, so findData finds it.
  typeBox_->setCurrentIndex(form_.examType.isEmpty() ? 0 : typeBox_->findData(form_.examType));
}

QCoro::Task<> ExamEditorScreen::_chooseFolder(int index) {
  if (!folderBox_) co_return;
  const QString value = folderBox_->itemData(index).toString();
  // Any real item writes its data, which is an empty string for General.
  if (value != QLatin1String(kNewItemMarker)) {
    form_.folder = value;
  } else {
    QPointer<ExamEditorScreen> self(this);
    // Named, not braced in the await: gcc 12 destroys a braced temporary there twice.
    const NamePrompt prompt{s("New folder"), s("Folder name"), s("e.g. NEET droppers, Class 12 Maths")};
    const std::optional<QString> name = co_await askName(this, prompt);
    // The prompt is awaited and the screen may be gone by then; everything after this goes through
    // self.
    if (!ui::stillShown(self)) co_return;
    // A cancelled or empty name keeps the old folder, and the refill below reselects it, so the
    // box never rests on New folder….
    if (name && !name->isEmpty()) self->form_.folder = *name;
  }
  // Both pickers refill because the type choices depend on the course; the chosen type itself is
  // not cleared.
  fillFolderPicker();
  fillTypePicker();
}

QCoro::Task<> ExamEditorScreen::_chooseType(int index) {
  if (!typeBox_) co_return;
  const QString value = typeBox_->itemData(index).toString();
  if (value != QLatin1String(kNewItemMarker)) {
    form_.examType = value;
  } else {
    QPointer<ExamEditorScreen> self(this);
    const NamePrompt prompt{s("New type for ") + courseName(), s("Type name"), s("e.g. DPP, Review Test, Subject-wise AITS")};
    const std::optional<QString> name = co_await askName(this, prompt);
    if (!ui::stillShown(self)) co_return;
    if (name && !name->isEmpty()) self->form_.examType = *name;
  }
  // Only the type picker refills, since the course is unchanged.
  fillTypePicker();
}

QCoro::Task<> ExamEditorScreen::_pickDateTime(bool start) {
  QPointer<ExamEditorScreen> self(this);
  // The screens' clock, so the picker's range follows a fixed clock in tests and the gallery.
  const DateTime now = DateTime::fromQDateTime(ui::Clock::now());
  // The dialogs open at the bound already set, or at now.
  const DateTime initial = (start ? form_.scheduleStart : form_.scheduleEnd).value_or(now);
  const QDateTime initialLocal = initial.toQDateTime().toLocalTime();
  // Dates range from one day before now to 365 days after now, as local dates.
  const QDate first = (now - std::chrono::seconds(86400)).toQDateTime().toLocalTime().date();
  const QDate last = (now + std::chrono::seconds(31536000)).toQDateTime().toLocalTime().date();
  const std::optional<QDate> day = co_await pickDate(this, initialLocal.date(), first, last);
  // Cancelling either dialog, or the screen going away, leaves the bound unchanged.
  if (!day || !ui::stillShown(self)) co_return;
  const std::optional<QTime> time = co_await pickTime(this, initialLocal.time());
  if (!time || !ui::stillShown(self)) co_return;
  const std::optional<DateTime> chosen = DateTime::fromLocal(day->year(), day->month(), day->day(), time->hour(), time->minute());
  // When fromLocal yields none for the chosen day and time, nothing changes. Start and end are set
  // independently; checkHead rejects an end that is not after the start at save time.
  if (!chosen) co_return;
  (start ? self->form_.scheduleStart : self->form_.scheduleEnd) = chosen;
  self->render();
}

// ---- questions -----------------------------------------------------------------------------

QWidget* ExamEditorScreen::questionSection() {
  auto* w = new QWidget;
  w->setObjectName(s("questionSection"));
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  auto* head = new QHBoxLayout;
  auto* heading = new QLabel(s("Questions (") + QString::number(form_.drafts.size()) + s(")"));
  heading->setObjectName(s("questionsHeading"));
  AppTheme::style(heading, TextStyle::titleMedium);
  head->addWidget(heading, 1);
  totalLabel_ = new QLabel;
  totalLabel_->setObjectName(s("total"));
  AppTheme::style(totalLabel_, TextStyle::labelLarge);
  totalLabel_->setProperty("tone", s("primary"));
  head->addWidget(totalLabel_);
  col->addLayout(head);
  // Set right after the label is created; after that the marks fields update it in place.
  updateTotal();

  for (int i = 0; i < int(form_.drafts.size()); ++i) col->addWidget(questionCard(i));

  if (!locked_) {
    auto* add = new QHBoxLayout;
    add->setSpacing(8);
    auto kind = [this, add](const QString& text, const QString& icon, const char* type, const QString& name) {
      auto* b = outlined(text, icon, name);
      connect(b, &QPushButton::clicked, this, [this, type] { addQuestion(s(type)); });
      add->addWidget(b);
    };
    kind(s("MCQ"), s("radio_button_checked"), QuestionType::mcq, s("addMcq"));
    kind(s("Multi-select"), s("checklist"), QuestionType::multi, s("addMulti"));
    kind(s("True / False"), s("toggle_on"), QuestionType::trueFalse, s("addTrueFalse"));
    add->addStretch(1);
    col->addLayout(add);
  }
  return w;
}

void ExamEditorScreen::updateTotal() {
  if (totalLabel_) totalLabel_->setText(s("Total: ") + counted(toFixed(form_.computedTotal(), 0), s("mark"), s("marks")));
}

QWidget* ExamEditorScreen::questionCard(int index) {
  // A shared copy of the draft, not its index, so the card's handlers keep working on the same
  // draft however the list changes.
  const std::shared_ptr<QuestionDraft> draft = form_.drafts[size_t(index)];
  QFrame* c = card(s("question_") + QString::number(index + 1));
  auto* col = static_cast<QVBoxLayout*>(c->layout());
  col->setSpacing(10);
  const bool open = !locked_;

  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  auto* title = new QLabel(s("#") + QString::number(index + 1) + s("  ") + kindLabel(draft->type));
  title->setObjectName(s("questionHeader"));
  AppTheme::style(title, TextStyle::titleSmall);
  head->addWidget(title, 1);
  head->addWidget(muted(s("Marks"), TextStyle::labelMedium));
  auto* marks = new QLineEdit(draft->marksText);
  marks->setObjectName(s("marks"));
  marks->setFixedWidth(72);
  marks->setAlignment(Qt::AlignCenter);
  marks->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  marks->setEnabled(open);
  // Marks edits only update the total label, with no re-render, so typing keeps focus.
  connect(marks, &QLineEdit::textChanged, this, [this, draft](const QString& t) {
    draft->marksText = t;
    updateTotal();
  });
  head->addWidget(marks);
  if (open) {
    auto* del = iconButton(s("delete_outline"), AppColors::red, s("Delete question"), s("deleteQuestion"));
    // The index only locates the draft at click time; _confirmDeleteQuestion holds the draft
    // itself across the dialog.
    connect(del, &QToolButton::clicked, this, [this, index] { spawn(_confirmDeleteQuestion(index), "exam editor: delete"); });
    head->addWidget(del);
  }
  col->addLayout(head);

  col->addWidget(fieldLabel(s("Question text *")));
  auto* text = multiLine(s("questionText"), draft->text, 2);
  // Read-only rather than disabled on a locked exam, so the text can still be selected and
  // scrolled.
  text->setReadOnly(!open);
  connect(text, &QPlainTextEdit::textChanged, this, [draft, text] { draft->text = text->toPlainText(); });
  col->addWidget(text);

  if (draft->imageUrl) {
    auto* imageRow = new QHBoxLayout;
    auto* image = new ui::NetworkImage;
    image->setObjectName(s("questionImage"));
    image->setFixedSize(220, 140);
    image->setRadius(8);
    image->setContain(true);
    image->setUrl(QUrl(*draft->imageUrl));
    imageRow->addWidget(image);
    if (open) {
      auto* remove = iconButton(s("close"), colors().onSurfaceVariant, s("Remove image"), s("removeImage"));
      connect(remove, &QToolButton::clicked, this, [this, draft] {
        draft->imageUrl.reset();
        render();
      });
      imageRow->addWidget(remove, 0, Qt::AlignTop);
    }
    imageRow->addStretch(1);
    col->addLayout(imageRow);
  }

  // All tick boxes of this card, shared by their handlers; a QPointer entry goes null when its box
  // is destroyed and is then skipped.
  auto boxes = std::make_shared<QList<QPointer<QCheckBox>>>();
  for (int p = 0; p < draft->options.size(); ++p) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* letter = new QLabel(s("Option ") + QuestionDraft::optionIdFor(p).toUpper());
    letter->setProperty("tone", s("muted"));
    AppTheme::style(letter, TextStyle::labelMedium);
    letter->setFixedWidth(72);
    row->addWidget(letter);
    auto* option = new QLineEdit(draft->options[p]);
    option->setObjectName(s("option_") + QuestionDraft::optionIdFor(p));
    option->setPlaceholderText(s("Option ") + QuestionDraft::optionIdFor(p).toUpper());
    option->setEnabled(open);
    connect(option, &QLineEdit::textChanged, this, [draft, p](const QString& t) {
      // The bound check keeps a handler from writing past a shorter options list.
      if (p < draft->options.size()) draft->options[p] = t;
    });
    row->addWidget(option, 1);
    auto* tick = new QCheckBox;
    tick->setObjectName(s("tick_") + QuestionDraft::optionIdFor(p));
    tick->setToolTip(s("Correct answer"));
    tick->setChecked(draft->isTicked(p));
    tick->setEnabled(open);
    connect(tick, &QCheckBox::toggled, this, [draft, p, boxes](bool on) {
      draft->tick(p, on);
      // Single-answer kinds keep one tick: show the ones that went.
      for (int i = 0; i < boxes->size(); ++i) {
        if (QCheckBox* b = (*boxes)[i]) {
          const QSignalBlocker block(b);
          // Each box is set from the draft under a signal blocker, so resyncing does not re-enter
          // this handler.
          b->setChecked(draft->isTicked(i));
        }
      }
    });
    boxes->append(tick);
    row->addWidget(tick);
    col->addLayout(row);
  }

  if (open) {
    auto* foot = new QHBoxLayout;
    foot->setSpacing(8);
    // True/false keeps its two fixed options.
    if (draft->type != QLatin1String(QuestionType::trueFalse)) {
      auto* addOption = outlined(s("Add option"), s("add"), s("addOption"));
      connect(addOption, &QPushButton::clicked, this, [this, draft] {
        draft->options.append(QString());
        render();
      });
      foot->addWidget(addOption);
    }
    auto* image = outlined(draft->imageUrl ? s("Replace image") : s("Attach image"), s("image"), s("attachImage"));
    // A weak pointer: a pending pick does not keep a deleted draft alive.
    connect(image, &QPushButton::clicked, this,
            [this, weak = std::weak_ptr<QuestionDraft>(draft)] { spawn(_pickImage(weak), "exam editor: image"); });
    foot->addWidget(image);
    foot->addStretch(1);
    foot->addWidget(muted(s("tick = correct")));
    col->addLayout(foot);
  }
  return c;
}

QCoro::Task<> ExamEditorScreen::_confirmDeleteQuestion(int index) {
  QPointer<ExamEditorScreen> self(this);
  // The draft is taken before the dialog opens and found again by pointer afterwards. A list
  // changed meanwhile still loses the right question, and a draft already removed leaves the list
  // alone.
  const std::weak_ptr<QuestionDraft> target = form_.drafts.at(size_t(index));
  const QString question = s("Remove question ") + QString::number(index + 1) + s(" and its answer key from this draft?");
  const bool yes = co_await askConfirm(this, s("Delete question?"), question, s("Cancel"), s("Delete"), true);
  if (!yes || !ui::stillShown(self)) co_return;
  // The list may have changed while the dialog was open: remove the draft that was asked about.
  auto& drafts = self->form_.drafts;
  const auto locked = target.lock();
  auto it = std::find(drafts.begin(), drafts.end(), locked);
  if (!locked || it == drafts.end()) co_return;
  drafts.erase(it);
  self->render();
}

QCoro::Task<> ExamEditorScreen::attachImage(int index) {
  // An out-of-range index returns an already finished task and changes nothing.
  if (index < 0 || index >= int(form_.drafts.size())) return []() -> QCoro::Task<> { co_return; }();
  return _pickImage(form_.drafts[size_t(index)]);
}

QCoro::Task<> ExamEditorScreen::_pickImage(std::weak_ptr<QuestionDraft> draft) {
  QPointer<ExamEditorScreen> self(this);
  std::optional<QString> path;
  QString failure;
  try {
    const ImagePicker imagePicker;
    // Picker errors become the failure text; a cancelled pick gives no path and ends silently.
    path = co_await imagePicker.pickImage(s("Choose question image"));
  } catch (...) {
    failure = errorOf(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (!failure.isEmpty()) {
    self->_msg(s("Upload failed: ") + failure);
    co_return;
  }
  if (!path) co_return;
  // Shown before the upload starts; a second message reports the result.
  self->_msg(s("Uploading image…"));
  std::shared_ptr<ExamService> service = state::appContainer().read(examServiceProvider);
  QString url;
  try {
    url = co_await service->uploadQuestionImageFile(*path);
  } catch (const AppException& e) {
    // The service's sentence as it stands: "Upload failed: Exception: …" read as a fault.
    failure = e.sentence();
  } catch (...) {
    failure = errorOf(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (!failure.isEmpty()) {
    self->_msg(s("Upload failed: ") + failure);
    co_return;
  }
  // The question may have been deleted while its image went up: then there is nothing to set.
  const std::shared_ptr<QuestionDraft> target = draft.lock();
  const auto& drafts = self->form_.drafts;
  // A live pointer alone is not enough, since old cards may still hold the draft: it must also
  // still be in the list.
  if (!target || std::find(drafts.begin(), drafts.end(), target) == drafts.end()) co_return;
  target->imageUrl = url;
  self->render();
  self->_msg(s("Image attached."));
}

// ---- loading -------------------------------------------------------------------------------

QCoro::Task<> ExamEditorScreen::loadExisting() {
  // Drafts are cleared and the loading view shown first, so a failed load never leaves an old
  // paper on a form that could be saved.
  if (!examId_) co_return;
  QPointer<ExamEditorScreen> self(this);
  const QString id = *examId_;
  phase_ = Phase::loading;
  form_.drafts.clear();
  render();
  auto& c = state::appContainer();
  std::shared_ptr<ExamService> exams = c.read(examServiceProvider);
  std::shared_ptr<AdminService> admin = c.read(adminServiceProvider);
  QString failure;
  bool gone = false;
  ExamModel exam;
  QList<QuestionModel> questions;
  AnswerKeys keys;
  int64_t stored = 0;
  int64_t counted = 0;
  try {
    // Reads run in order: exam document, questions, keys, counted submissions. Any throw ends them
    // all as a load failure, and a missing document skips the rest.
    const cloud::DocumentSnapshot snap = co_await exams->getExamRaw(id);
    if (!snap.exists()) {
      gone = true;
    } else {
      exam = ExamModel::fromDoc(id, snap.data());
      stored = readers::_asInt(snap["attemptCount"], 0);
      questions = co_await exams->loadQuestions(id);
      keys = co_await exams->loadKeys(id);
      counted = co_await admin->countExamAttempts(id);
    }
  } catch (...) {
    failure = errorOf(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (!failure.isEmpty()) {
    self->phase_ = Phase::loadFailed;
    self->render();
    self->_msg(s("Load failed: ") + failure);
    co_return;
  }
  if (gone) {
    self->phase_ = Phase::gone;
    self->render();
    self->_msg(s("This exam no longer exists."));
    co_return;
  }
  ExamForm& f = self->form_;
  f.fillFrom(exam);
  f.drafts.clear();
  for (const auto& q : questions) {
    auto k = keys.find(q.id);
    // A question with no key entry gets no ticks; checkPaper will ask for one before any save.
    f.drafts.push_back(std::make_shared<QuestionDraft>(QuestionDraft::fromStored(q, k != keys.end() ? k->second : QStringList{})));
  }
  self->status_ = exam.status;
  self->resultsPublished_ = exam.resultsPublished;
  self->storedCounter_ = stored;
  self->countedSubmissions_ = counted;
  // The stored counter wins whenever it is at least 1; only a counter of 0 or less falls back to
  // the counted submissions. Stored 0 with 3 counted shows 3; stored 5 with 2 counted shows 5.
  self->shownCount_ = stored < 1 ? counted : stored;
  // Any positive count locks the questions and answer keys.
  self->locked_ = self->shownCount_ > 0;
  self->phase_ = Phase::form;
  // Taken after filling, so a freshly loaded form reports no unsaved changes.
  self->savedSignature_ = f.signature();
  self->render();
}

void ExamEditorScreen::previewLoaded(const ExamModel& exam, const QList<QuestionModel>& questions, const AnswerKeys& keys,
                                     int64_t storedCounter, int64_t countedSubmissions) {
  // Fills the screen as loadExisting would, from the given values and without reading the store.
  examId_ = exam.id;
  form_.fillFrom(exam);
  form_.drafts.clear();
  for (const auto& q : questions) {
    auto k = keys.find(q.id);
    form_.drafts.push_back(std::make_shared<QuestionDraft>(QuestionDraft::fromStored(q, k != keys.end() ? k->second : QStringList{})));
  }
  status_ = exam.status;
  storedCounter_ = storedCounter;
  countedSubmissions_ = countedSubmissions;
  shownCount_ = storedCounter < 1 ? countedSubmissions : storedCounter;
  locked_ = shownCount_ > 0;
  phase_ = Phase::form;
  savedSignature_ = form_.signature();
  render();
}

void ExamEditorScreen::previewPhase(Phase phase) {
  phase_ = phase;
  render();
}

void ExamEditorScreen::previewSaving(bool saving) { setSaving(saving); }

// ---- repair --------------------------------------------------------------------------------

QCoro::Task<> ExamEditorScreen::repairAttemptCount() {
  if (!examId_) co_return;
  QPointer<ExamEditorScreen> self(this);
  const QString id = *examId_;
  auto& c = state::appContainer();
  std::shared_ptr<ExamService> exams = c.read(examServiceProvider);
  std::shared_ptr<AdminService> admin = c.read(adminServiceProvider);
  try {
    const int64_t counted = co_await admin->countExamAttempts(id);
    if (!ui::stillShown(self)) co_return;
    // Compared with the stored counter, not the shown count.
    if (counted == self->storedCounter_) {
      self->_msg(s("Count is already in sync (") + QString::number(counted) + s(")."));
      co_return;
    }
    // The counter is written only when it differs.
    co_await exams->setAttemptCount(id, counted);
    if (!ui::stillShown(self)) co_return;
    // All three counts take the new value, so the counter is back in sync and the lock follows it.
    self->shownCount_ = self->countedSubmissions_ = self->storedCounter_ = counted;
    self->locked_ = counted > 0;
    self->render();
    self->_msg(counted == 0 ? s("Attempt count repaired to 0. The exam is editable again.")
                            : s("Attempt count repaired to ") + QString::number(counted) + s(". The exam stays locked."));
  } catch (...) {
    const QString failure = errorOf(std::current_exception());
    if (ui::stillShown(self)) self->_msg(s("Repair failed: ") + failure);
  }
}

// ---- saving --------------------------------------------------------------------------------

void ExamEditorScreen::clearFieldErrors() {
  // Fields of a discarded body are null here and are skipped.
  for (FormField* f : {titleField_.data(), durationField_.data(), passField_.data(), negativeField_.data(), priceField_.data()}) {
    if (f) f->setError(std::nullopt);
  }
}

void ExamEditorScreen::markField(const CheckFailure& failure) {
  FormField* f = nullptr;
  // Schedule and question failures have no FormField. A question failure scrolls to its card,
  // found by the object name questionCard gave it: question_ plus the 1-based number.
  switch (failure.field) {
    case EditorField::title: f = titleField_; break;
    case EditorField::duration: f = durationField_; break;
    case EditorField::passMarks: f = passField_; break;
    case EditorField::negativeMark: f = negativeField_; break;
    case EditorField::price: f = priceField_; break;
    default: break;
  }
  if (f) {
    f->setError(failure.message);
    if (scroll_) scroll_->ensureWidgetVisible(f);
  } else if (failure.question >= 0 && scroll_) {
    if (auto* w = findChild<QWidget*>(s("question_") + QString::number(failure.question + 1))) scroll_->ensureWidgetVisible(w);
  }
}

QCoro::Task<> ExamEditorScreen::save(bool publish) {
  // One save at a time, and only from the form.
  if (saving_ || phase_ != Phase::form) co_return;
  // Errors from the previous attempt are cleared before the checks run again.
  clearFieldErrors();
  const auto head = checkHead(form_, locked_);
  if (const auto* failure = std::get_if<CheckFailure>(&head)) {
    markField(*failure);
    _msg(failure->message);
    co_return;
  }
  const CheckedNumbers numbers = std::get<CheckedNumbers>(head);
  // A locked exam skips the paper checks and writes only its open fields.
  if (locked_) {
    co_await _saveFrozenMetadata();
    co_return;
  }
  if (const auto failure = checkPaper(form_, numbers)) {
    markField(*failure);
    _msg(failure->message);
    co_return;
  }

  QList<QuestionModel> questions;
  AnswerKeys keys;
  for (int j = 0; j < int(form_.drafts.size()); ++j) {
    // Converted in form order; each draft's index becomes its stored order.
    ConvertedQuestion converted = convertDraft(*form_.drafts[size_t(j)], j);
    // A last guard: a question whose converted key came out empty stops the save before anything
    // is written.
    if (converted.key.isEmpty()) {
      _msg(s("Question ") + QString::number(j + 1) + s(": mark the correct answer (tick the box next to it)."));
      co_return;
    }
    keys[converted.question.id] = converted.key;
    questions.append(std::move(converted.question));
  }
  // Saving starts only after every check has passed, so a failed check never disables the form.
  setSaving(true);
  QPointer<ExamEditorScreen> self(this);

  const QString draftWord = s(ExamStatus::draft);
  // Publish asks for published; otherwise a stored exam keeps its loaded status and a new exam is
  // a draft.
  const QString statusWord = publish ? s(ExamStatus::published) : examId_ ? status_ : draftWord;
  // A new exam starts as a draft; publishing it is a separate write once its paper is in.
  const ExamModel model = examToSave(form_, numbers, questions.size());
  Value::Map fields = fieldsOf(model);
  // Another administrator may have published or hidden the exam meanwhile: the publish state
  // is written only when this save changes it.
  if (statusWord != status_) fields[s("status")] = Value(statusWord);

  auto& c = state::appContainer();
  std::shared_ptr<ExamService> exams = c.read(examServiceProvider);
  std::shared_ptr<AdminService> admin = c.read(adminServiceProvider);

  bool createdNow = false;
  bool questionsWritten = false;
  // An empty id means a new exam; examId_ may already be set by an earlier save that failed at a
  // later step.
  QString id = examId_.value_or(QString());
  // For an existing exam this is replaced by the store's status, so the closing message and the
  // unpublish decision use what is stored.
  QString storedStatus = status_;
  std::exception_ptr error;
  std::optional<LiveAttempts> live;
  bool gone = false;
  try {
    if (id.isEmpty()) {
      id = co_await exams->saveExam(model);
      createdNow = true;
      // Kept at once: a retry after a later failure fills this exam instead of making another.
      if (self) {
        self->examId_ = id;
        self->status_ = draftWord;
        self->updateBar();
      }
    } else {
      // The last look before the paper is replaced: the exam must still be there and no
      // student may have started it since it was loaded.
      const cloud::DocumentSnapshot snap = co_await exams->getExamRaw(id);
      if (!snap.exists()) throw ExamGone{};
      storedStatus = readers::_asText(snap["status"], storedStatus);
      const int64_t counted = co_await admin->countExamAttempts(id);
      // The larger of the two counts decides, so either a counted submission or a raised counter
      // refuses the save.
      const int64_t attempts = std::max(counted, readers::_asInt(snap["attemptCount"], 0));
      if (attempts > 0) throw LiveAttempts{attempts};
    }
    // Questions and keys are written before the exam's details; the failure messages below rely on
    // that order through questionsWritten.
    co_await exams->saveQuestions(id, questions, keys);
    questionsWritten = true;
    // A new exam already holds its details from saveExam as a draft, so only publishing needs a
    // second write.
    if (createdNow) {
      if (statusWord != draftWord) {
        Value::Map status{{s("status"), Value(statusWord)}};
        co_await exams->patchExamMetadata(id, status);
      }
    } else {
      co_await exams->patchExamMetadata(id, fields);
    }
  } catch (const ExamGone&) {
    gone = true;
  } catch (const LiveAttempts& e) {
    live = e;
  } catch (...) {
    error = std::current_exception();
  }

  if (!gone && !live && !error) {
    // When this save wrote no status, the status read from the store stands. Example: loaded as
    // draft, published by someone else meanwhile, saved as draft here. No status field is written,
    // and the message says the exam stays published.
    const QString finalStatus = fields.count(s("status")) || createdNow ? statusWord : storedStatus;
    if (ui::stillShown(self)) {
      self->status_ = finalStatus;
      self->savedSignature_ = self->form_.signature();
      QString text;
      if (publish) text = s("Exam published! Students can see it now.");
      else if (finalStatus == draftWord) text = s("Saved as draft.");
      else text = s("Changes saved. The exam stays ") + finalStatus + s(".");
      self->_msg(text);
      self->setSaving(false);
      // A successful save closes the editor; leaving_ lets the pop pass the back guard.
      if (ui::PageStack* stack = ui::PageStack::of(self)) {
        self->leaving_ = true;
        stack->pop();
      }
    }
    co_return;
  }

  QString message;
  if (gone) {
    message = s("Save failed: this exam no longer exists (it was deleted). Nothing was written.");
  } else if (live) {
    message = s("Save refused: students have started this exam since you opened it (") + QString::number(live->count) +
              s(" submission(s)). Its questions are locked now, so the exam was reloaded; nothing was written.");
  } else {
    message = s("Save failed: ") + errorText(error);
    // Uses the status read from the store, not the one loaded with the form.
    const bool publishedInStore = storedStatus == QLatin1String(ExamStatus::published);
    // A new exam is never published in these branches: its status is written only as the last
    // step.
    if (createdNow && !questionsWritten) {
      message += s("\nThe exam was kept as a draft; save again to finish it.");
    } else if (createdNow) {
      message += s("\nThe exam was saved as a draft with its questions; publish it again.");
    } else if (publishedInStore) {
      // Students must not take a paper whose questions and details disagree.
      bool unpublished = false;
      // Best effort: a failed unpublish is swallowed, and the message then only says what was
      // written.
      try {
        co_await exams->setStatus(id, draftWord);
        unpublished = true;
      } catch (...) {
      }
      if (unpublished) {
        if (self) self->status_ = draftWord;
        message += questionsWritten
                       ? s("\nThe questions were saved but the exam's details were not, so the exam was unpublished — "
                           "save again and publish.")
                       : s("\nThe exam was unpublished to stay safe — fix the error and publish again.");
      } else if (questionsWritten) {
        message += s("\nThe questions were saved but the exam's details were not.");
      }
    } else if (questionsWritten) {
      message += s("\nThe questions were saved but the exam's details were not — save again.");
    }
  }
  if (!ui::stillShown(self)) co_return;
  self->_msg(message, 6000);
  self->setSaving(false);
  // After a refusal the exam is reloaded, and it comes back locked.
  if (live) spawn(self->loadExisting(), "exam editor: reload after refusal");
}

QCoro::Task<> ExamEditorScreen::_saveFrozenMetadata() {
  if (!examId_) co_return;
  QPointer<ExamEditorScreen> self(this);
  setSaving(true);
  // Only these six fields, with no numbers, no status and no paper, so a locked exam's questions
  // and counts are left alone.
  Value::Map fields{{s("description"), form_.description.trimmed()},
                    {s("instructions"), form_.instructions.trimmed()},
                    {s("scheduleStart"), dateValue(form_.scheduleStart)},
                    {s("scheduleEnd"), dateValue(form_.scheduleEnd)},
                    {s("folder"), form_.folder},
                    {s("examType"), form_.examType}};
  std::shared_ptr<ExamService> exams = state::appContainer().read(examServiceProvider);
  QString failure;
  try {
    co_await exams->patchExamMetadata(*examId_, fields);
  } catch (...) {
    failure = errorOf(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (failure.isEmpty()) {
    // On failure the signature stays as it was, so leaving still asks.
    self->savedSignature_ = self->form_.signature();
    self->_msg(s("Saved. Questions are locked."), 4000);
  } else {
    self->_msg(s("Save failed: ") + failure);
  }
  self->setSaving(false);
}

// ---- leaving -------------------------------------------------------------------------------

bool ExamEditorScreen::requestLeave() {
  // Returning true lets the page go: always when already leaving, or outside the form phase.
  if (leaving_ || phase_ != Phase::form) return true;
  // Leaving is never allowed while a save runs.
  if (saving_) return false;
  if (!hasUnsavedChanges()) return true;
  // The answer is false at once; the dialog pops the page itself if the edits are discarded.
  spawn(_confirmLeave(), "exam editor: leave");
  return false;
}

QCoro::Task<> ExamEditorScreen::_confirmLeave() {
  QPointer<ExamEditorScreen> self(this);
  const QString text = s("Your edits to this exam have not been saved. Leave without saving?");
  const bool discard = co_await askConfirm(this, s("Discard changes?"), text, s("Keep editing"), s("Discard"), true);
  if (!discard || !ui::stillShown(self)) co_return;
  // leaving_ is set first, so the pop passes requestLeave.
  self->leaving_ = true;
  if (ui::PageStack* stack = ui::PageStack::of(self)) stack->pop();
}

}  // namespace zel::app
