/*
 * Three onboarding pages: profile (age and mobile), course, and heard-about. SourceCard is the
 * selectable tile the last page uses. Each page builds a scrollable centred column through
 * scrollColumn and validates its inputs locally. It saves only when something was entered, through
 * a fresh OnboardingService wrapped in failureOf, which turns an exception into text. A non-empty
 * failure text is logged and shown in a snack bar, and the page stays put. The first two pages
 * then call their onNext callback; the last always marks onboarding completed and pops the page
 * stack to its first page. A saving_ flag on each page stops a second click from starting another
 * save.
 */
#include "app/screens/onboarding/onboarding_pages.h"

#include <algorithm>

#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/constants.h"
#include "app/core/theme.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/onboarding_service.h"
#include "app/widgets/source_logos.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/ui/icons.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"
#include "platform/ui/snack_bar.h"

namespace zel::app {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// The course list is short: its popup shows every row at once. Qt sizes the popup without the
// list's themed padding, which hid the last row behind a scroll bar, so it grows by what is
// missing (staying on the screen).
class CourseCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Qt first sizes the popup, then it is grown to fit every row. Example: five rows with a 30 px
  // hint and list spacing 2 need 5 × (30 + 4) = 170 px; if the viewport is 160 px, the popup grows
  // by 10.
  void showPopup() override {
    // Every item is made visible, with a floor of one item when the list is empty.
    setMaxVisibleItems(std::max(count(), 1));
    QComboBox::showPopup();
    QAbstractItemView* list = view();
    auto* listView = qobject_cast<QListView*>(list);
    const int spacing = listView ? listView->spacing() : 0;
    int rows = 0;
    // List spacing is counted on both sides of each row, hence twice per row.
    for (int i = 0; i < count(); ++i) rows += list->sizeHintForRow(i) + 2 * spacing;
    const int missing = rows - list->viewport()->height();
    // Popups that already fit are left exactly as Qt placed them.
    if (missing <= 0) return;
    QWidget* popup = list->window();
    QRect r = popup->geometry();
    r.setHeight(r.height() + missing);
    if (const QScreen* screen = popup->screen()) {
      const QRect room = screen->availableGeometry();
      // A popup pushed past the screen bottom is first moved up. If it is still taller than the
      // screen, its top is clipped to the screen top, which shrinks it.
      if (r.bottom() > room.bottom()) r.moveBottom(room.bottom());
      if (r.top() < room.top()) r.setTop(room.top());
    }
    popup->setGeometry(r);
  }
};
// Colours always come from the light theme.
const ui::ColorScheme& scheme() { return AppTheme::light().colors(); }

// A page's scrollable, centred column; returns the column's layout.
QVBoxLayout* scrollColumn(QWidget* page) {
  page->setProperty("role", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* column = new QWidget;
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(20, 20, 20, 28);
  col->setSpacing(14);
  scroll->setWidget(centredColumn(column, 560));
  return col;
}

void addHeading(QVBoxLayout* col, const QString& title, const QString& subtitle) {
  auto* box = new QVBoxLayout;
  box->setSpacing(4);
  box->addWidget(styledLabel(title, TextStyle::titleLarge));
  box->addWidget(styledLabel(subtitle, TextStyle::bodyMedium, true));
  col->addLayout(box);
}

// Accepts only ASCII digits and also the empty string, so a field can be cleared. Length and range
// are checked later in the page's save.
QRegularExpressionValidator* digitsOnly(QObject* parent) {
  return new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), parent);
}

// Each save builds its own OnboardingService for the length of the coroutine.
QCoro::Task<> saveProfile(std::optional<int64_t> age, std::optional<QString> mobile) {
  OnboardingService service;
  co_await service.saveProfilePage(age, std::move(mobile));
}
QCoro::Task<> saveClass(QString course) {
  OnboardingService service;
  co_await service.saveClassPage(std::move(course));
}
QCoro::Task<> saveHeardAbout(std::optional<QString> key, std::optional<QString> other) {
  OnboardingService service;
  // With no key only completion is written. A failing heard-about save throws before
  // markCompleted, so onboarding is not marked done.
  if (key) co_await service.saveHeardAboutPage(*key, std::move(other));
  co_await service.markCompleted();
}

void popToFirst(QWidget* from) {
  if (ui::PageStack* stack = ui::PageStack::of(from)) stack->popToFirst();
}

// Awaits a save; the text of its failure, or empty when it succeeded.
QCoro::Task<QString> failureOf(QCoro::Task<> save) {
  try {
    co_await std::move(save);
  } catch (...) {
    co_return zel::errorText(std::current_exception());
  }
  co_return QString();
}

}  // namespace

void reportOnboardingFailure(QWidget* context, const char* what, const QString& error) {
  // The detailed error goes only to the log; the user always sees the same fixed sentence for
  // kOnboardingSnackMs.
  qWarning().noquote() << s(what) + error;
  ui::showSnackBar(context, s("Could not save. Check your internet and try again."), kOnboardingSnackMs);
}

// ---- profile page ------------------------------------------------------------------------

OnboardingProfilePage::OnboardingProfilePage(const UserModel& profile, std::function<void()> onNext, QWidget* parent)
    : QWidget(parent), onNext_(std::move(onNext)) {
  setObjectName(QStringLiteral("OnboardingProfilePage"));
  QVBoxLayout* col = scrollColumn(this);
  const auto& c = scheme();

  auto* idCard = new QFrame;
  idCard->setObjectName(QStringLiteral("studentIdCard"));
  idCard->setStyleSheet(QStringLiteral("QFrame#studentIdCard { background: %1; border-radius: %2px; }"
                                       "QFrame#studentIdCard QLabel { color: %3; }")
                            .arg(c.primaryContainer.name())
                            .arg(AppShapes::lg)
                            .arg(c.onPrimaryContainer.name()));
  auto* idRow = new QHBoxLayout(idCard);
  idRow->setContentsMargins(18, 16, 18, 16);
  idRow->setSpacing(14);
  idRow->addWidget(new ui::IconView(QStringLiteral("badge"), 32, c.onPrimaryContainer));
  auto* idText = new QVBoxLayout;
  idText->setSpacing(2);
  idText->addWidget(styledLabel(s("Your student ID"), TextStyle::labelMedium));
  rollNo_ = styledLabel(QString(), TextStyle::titleLarge);
  rollNo_->setObjectName(QStringLiteral("rollNo"));
  idText->addWidget(rollNo_);
  idRow->addLayout(idText, 1);
  col->addWidget(idCard);
  // Called once here with the profile's roll number; the card shows a dash when there is none.
  setRollNo(profile.rollNo);

  addHeading(col, s("A little about you"), s("Optional — helps us personalise your experience. Skip anytime."));
  age_ = new FormField(s("Age"), QStringLiteral("cake"));
  age_->setObjectName(QStringLiteral("age"));
  age_->setHelper(s("Optional"));
  age_->edit()->setObjectName(QStringLiteral("ageInput"));
  // The validator is parented to the field, so it lives as long as the field does.
  age_->edit()->setValidator(digitsOnly(age_));
  age_->edit()->setInputMethodHints(Qt::ImhDigitsOnly);
  // Fields are prefilled from any values the profile already has, so coming back to the page shows
  // them.
  if (profile.age) age_->edit()->setText(QString::number(*profile.age));
  col->addWidget(age_);
  mobile_ = new FormField(s("Mobile number"), QStringLiteral("phone"));
  mobile_->setObjectName(QStringLiteral("mobile"));
  mobile_->setHelper(s("Optional"));
  mobile_->edit()->setObjectName(QStringLiteral("mobileInput"));
  mobile_->edit()->setValidator(digitsOnly(mobile_));
  mobile_->edit()->setMaxLength(kMaxMobileLength);
  mobile_->edit()->setInputMethodHints(Qt::ImhDialableCharactersOnly);
  if (profile.mobile) mobile_->edit()->setText(*profile.mobile);
  col->addWidget(mobile_);
  col->addSpacing(6);
  next_ = new BusyButton(s("Next"));
  next_->setObjectName(QStringLiteral("next"));
  next_->setRingSize(20);
  next_->setFixedHeight(50);
  connect(next_, &QPushButton::clicked, this, [this] {
    if (!saving_) spawn(_save(), "onboarding profile");
  });
  col->addWidget(next_);
  col->addStretch(1);
}

void OnboardingProfilePage::setRollNo(const std::optional<QString>& rollNo) {
  // A missing or empty roll number is shown as an em dash.
  rollNo_->setText(rollNo && !rollNo->isEmpty() ? *rollNo : s("—"));
}

void OnboardingProfilePage::setSaving(bool saving) {
  saving_ = saving;
  next_->setBusy(saving);
}

QCoro::Task<> OnboardingProfilePage::_save() {
  if (saving_) co_return;
  std::optional<int64_t> age;
  const QString ageText = age_->text().trimmed();
  // An empty age is simply left out. toLongLong fails on a number too long for 64 bits, which then
  // gets the same range error as "130" or "3".
  if (!ageText.isEmpty()) {
    bool ok = false;
    const qlonglong value = ageText.toLongLong(&ok);
    if (!ok || value < OnboardingService::kMinAge || value > OnboardingService::kMaxAge) {
      age_->setError(s("Enter an age between 5 and 120."));
      co_return;
    }
    age = value;
  }
  std::optional<QString> mobile;
  const QString mobileText = mobile_->text().trimmed();
  if (!mobileText.isEmpty()) {
    // Example: "12345" gets the error, while "9876543" (7 digits) is accepted. The upper bound
    // matches the field's maxLength, which already stops longer input.
    if (mobileText.size() < 7 || mobileText.size() > kMaxMobileLength) {
      mobile_->setError(s("Enter a mobile number of 7 to 15 digits."));
      co_return;
    }
    mobile = mobileText;
  }
  QPointer<OnboardingProfilePage> self(this);
  // The final call uses this copy rather than the member, so it does not depend on the page object
  // while the callback runs.
  const std::function<void()> onNext = onNext_;
  // When neither field was filled, nothing is saved and the page goes straight to the next step.
  if (age || mobile) {
    setSaving(true);
    const QString failure = co_await failureOf(saveProfile(age, mobile));
    // Checked before any member is touched, since the page may have been closed during the save.
    if (!ui::stillShown(self)) co_return;
    setSaving(false);
    if (!failure.isEmpty()) {
      // On failure onNext is not called, so the user stays on this page and can press Next again.
      reportOnboardingFailure(this, "onboarding save failed: ", failure);
      co_return;
    }
  }
  if (onNext) onNext();
}

// ---- course page -------------------------------------------------------------------------

OnboardingClassPage::OnboardingClassPage(const std::optional<QString>& currentClass, std::function<void()> onNext,
                                         QWidget* parent)
    : QWidget(parent), onNext_(std::move(onNext)) {
  setObjectName(QStringLiteral("OnboardingClassPage"));
  QVBoxLayout* col = scrollColumn(this);
  addHeading(col, s("Select your course"), s("Optional. Helps us show the right exams for you."));

  auto* courseBox = new QVBoxLayout;
  courseBox->setSpacing(6);
  auto* caption = new QHBoxLayout;
  caption->setSpacing(6);
  caption->addWidget(new ui::IconView(QStringLiteral("school"), 18, scheme().onSurfaceVariant));
  caption->addWidget(styledLabel(s("Course"), TextStyle::labelLarge));
  caption->addStretch(1);
  courseBox->addLayout(caption);
  course_ = new CourseCombo;
  course_->setObjectName(QStringLiteral("course"));
  course_->setPlaceholderText(s("Choose a course"));
  // Each item's data is the course name itself; the "Other" entry carries kCustom, which
  // selected() returns to tell it apart.
  for (const QString& name : C::courses()) course_->addItem(name, name);
  course_->addItem(s("Other (type your own)"), s(kCustom));
  course_->setCursor(Qt::PointingHandCursor);
  courseBox->addWidget(course_);
  col->addLayout(courseBox);

  custom_ = new FormField(s("Your class / course"), QStringLiteral("edit"));
  custom_->setObjectName(QStringLiteral("customCourse"));
  custom_->edit()->setObjectName(QStringLiteral("customCourseInput"));
  custom_->edit()->setPlaceholderText(s("e.g. B.Tech CSE 2nd year, CA Foundation"));
  custom_->edit()->setMaxLength(kMaxCustomLength);
  connect(custom_->edit(), &QLineEdit::textChanged, this, [this](const QString& text) {
    custom_->setHelper(QString::number(text.size()) + QLatin1Char('/') + QString::number(kMaxCustomLength));
  });
  custom_->setHelper(QStringLiteral("0/%1").arg(kMaxCustomLength));
  col->addWidget(custom_);

  // A blank class leaves no item selected, so the placeholder shows. A class from the list selects
  // that item. Any other text, such as "CA Foundation" when it is not listed, selects "Other" with
  // the text in the custom field.
  const QString given = currentClass.value_or(QString()).trimmed();
  if (given.isEmpty()) {
    course_->setCurrentIndex(-1);
  } else if (C::courses().contains(given)) {
    course_->setCurrentIndex(course_->findData(given));
  } else {
    course_->setCurrentIndex(course_->findData(s(kCustom)));
    custom_->edit()->setText(given);
  }
  // Connected only after the initial index is set, so setup triggers no handler; selectionChanged
  // then runs once by hand to set the custom field's visibility.
  connect(course_, &QComboBox::currentIndexChanged, this, &OnboardingClassPage::selectionChanged);
  selectionChanged();

  col->addSpacing(6);
  next_ = new BusyButton(s("Next"));
  next_->setObjectName(QStringLiteral("next"));
  next_->setRingSize(20);
  next_->setFixedHeight(50);
  connect(next_, &QPushButton::clicked, this, [this] {
    if (!saving_) spawn(_next(), "onboarding course");
  });
  col->addWidget(next_);
  col->addStretch(1);
}

QString OnboardingClassPage::selected() const {
  // An empty string when nothing is chosen; otherwise the item's data, which is kCustom for the
  // "Other" entry.
  return course_->currentIndex() < 0 ? QString() : course_->currentData().toString();
}

void OnboardingClassPage::selectionChanged() { custom_->setVisible(selected() == QLatin1String(kCustom)); }

void OnboardingClassPage::setSaving(bool saving) {
  saving_ = saving;
  next_->setBusy(saving);
}

QCoro::Task<> OnboardingClassPage::_next() {
  if (saving_) co_return;
  // With "Other" chosen, the typed text is used. Typed text that equals kCustom is cleared, and an
  // empty value skips the save and just moves on.
  QString value = selected() == QLatin1String(kCustom) ? custom_->text().trimmed() : selected();
  if (value == QLatin1String(kCustom)) value.clear();
  QPointer<OnboardingClassPage> self(this);
  const std::function<void()> onNext = onNext_;
  if (!value.isEmpty()) {
    setSaving(true);
    const QString failure = co_await failureOf(saveClass(value));
    if (!ui::stillShown(self)) co_return;
    setSaving(false);
    if (!failure.isEmpty()) {
      reportOnboardingFailure(this, "onboarding save failed: ", failure);
      co_return;
    }
  }
  if (onNext) onNext();
}

// ---- source cards ------------------------------------------------------------------------

SourceCard::SourceCard(const QString& key, const QString& label, QWidget* parent) : QFrame(parent), key_(key) {
  // Each card's object name is "source_" plus its key, so each can be found by key.
  setObjectName(QStringLiteral("source_") + key);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(label);
  setMinimumHeight(56);
  // fill_ starts at the unselected colour; afterwards only the animation's valueChanged handler or
  // an instant switch changes it.
  fill_ = scheme().surfaceContainerLowest;
  fillAnim_.setEasingCurve(QEasingCurve::InOutQuad);
  connect(&fillAnim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fill_ = v.value<QColor>();
    update();
  });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(14);
  row->addWidget(SourceLogos::forKey(key, 26));
  auto* text = styledLabel(label, TextStyle::titleSmall);
  text->setWordWrap(false);
  row->addWidget(text, 1);
  check_ = new ui::IconView(QStringLiteral("check_circle"), 22, scheme().primary);
  check_->setObjectName(QStringLiteral("check"));
  check_->hide();
  row->addWidget(check_);
}

void SourceCard::setSelected(bool selected) {
  // Returning early on an unchanged state lets refresh call this on every card without restarting
  // animations.
  if (selected == selected_) return;
  selected_ = selected;
  check_->setVisible(selected);
  const QColor target = selected ? scheme().primaryContainer : scheme().surfaceContainerLowest;
  fillAnim_.stop();
  const int ms = ui::Motion::duration(200);
  // A duration of zero or less from Motion skips the animation and sets the colour at once.
  if (ms <= 0) {
    fill_ = target;
    update();
    return;
  }
  fillAnim_.setDuration(ms);
  // The start value is the current fill_, so a card toggled mid-animation fades from wherever it
  // is.
  fillAnim_.setStartValue(fill_);
  fillAnim_.setEndValue(target);
  fillAnim_.start();
}

void SourceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by 0.75, half the widest pen (1.5), so the border stroke stays inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
  QPainterPath path;
  path.addRoundedRect(r, AppShapes::md, AppShapes::md);
  p.fillPath(path, fill_);
  if (selected_) {
    p.setPen(QPen(scheme().primary, 1.5));
  } else {
    // No visible border: only a hairline of the page's own tone keeps the white card apart
    // from the light background.
    p.setPen(QPen(ui::withOpacity(scheme().outlineVariant, 0.6), 1.0));
  }
  p.drawPath(path);
}

void SourceCard::mouseReleaseEvent(QMouseEvent* e) {
  // Emits only when the release lands inside the card, so pressing and dragging out does not
  // select.
  if (rect().contains(e->position().toPoint())) emit tapped(key_);
}

void SourceCard::keyPressEvent(QKeyEvent* e) {
  // Space, Return and Enter act like a tap for keyboard users; every other key goes to QFrame.
  if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    emit tapped(key_);
    return;
  }
  QFrame::keyPressEvent(e);
}

// ---- heard-about page --------------------------------------------------------------------

const std::vector<OnboardingHeardAboutPage::Option>& OnboardingHeardAboutPage::options() {
  // Built once. The order here is the order of the cards, and each key is the value saved. The
  // "other" key is the one that shows the free-text field.
  static const std::vector<Option> list = {
      {s("instagram"), s("Instagram")}, {s("youtube"), s("YouTube")},   {s("google"), s("Google")},
      {s("friend"), s("A friend")},     {s("other"), s("Other app / something else")},
  };
  return list;
}

OnboardingHeardAboutPage::OnboardingHeardAboutPage(const std::optional<QString>& heardAbout,
                                                   const std::optional<QString>& heardAboutOther, QWidget* parent)
    : QWidget(parent), selected_(heardAbout) {
  setObjectName(QStringLiteral("OnboardingHeardAboutPage"));
  QVBoxLayout* col = scrollColumn(this);
  addHeading(col, s("How did you hear about us?"), s("Optional. Helps us reach more students like you."));
  auto* cards = new QVBoxLayout;
  cards->setSpacing(10);
  for (const Option& option : options()) {
    auto* card = new SourceCard(option.key, option.label);
    connect(card, &SourceCard::tapped, this, &OnboardingHeardAboutPage::_select);
    cards_.push_back(card);
    cards->addWidget(card);
  }
  col->addLayout(cards);
  other_ = new FormField(s("Where did you hear about us?"), QStringLiteral("edit"));
  other_->setObjectName(QStringLiteral("otherSource"));
  other_->edit()->setObjectName(QStringLiteral("otherSourceInput"));
  other_->edit()->setPlaceholderText(s("e.g. Twitter, a teacher, school WhatsApp group…"));
  other_->edit()->setMaxLength(kMaxOtherLength);
  // The free text is prefilled whatever key is saved; it stays hidden unless "other" is selected.
  if (heardAboutOther) other_->edit()->setText(*heardAboutOther);
  col->addWidget(other_);
  col->addSpacing(6);
  done_ = new QPushButton(s("Done"));
  done_->setObjectName(QStringLiteral("done"));
  done_->setFixedHeight(50);
  done_->setCursor(Qt::PointingHandCursor);
  connect(done_, &QPushButton::clicked, this, [this] {
    if (!saving_) spawn(_finish(), "onboarding finish");
  });
  col->addWidget(done_);
  col->addStretch(1);
  // Applies the saved choice to the cards. A saved key missing from options() highlights no card,
  // but it stays in selected_ and is saved again on Done.
  refresh();
}

SourceCard* OnboardingHeardAboutPage::card(const QString& key) const {
  for (SourceCard* c : cards_)
    if (c->key() == key) return c;
  // nullptr when no card has that key.
  return nullptr;
}

void OnboardingHeardAboutPage::_select(const QString& key) {
  // Tapping the card that is already selected clears the choice; tapping another one switches to
  // it.
  if (selected_ && *selected_ == key)
    selected_.reset();
  else
    selected_ = key;
  refresh();
}

void OnboardingHeardAboutPage::refresh() {
  for (SourceCard* c : cards_) c->setSelected(selected_ && *selected_ == c->key());
  other_->setVisible(selected_ && *selected_ == QLatin1String("other"));
}

void OnboardingHeardAboutPage::setSaving(bool saving) {
  saving_ = saving;
  // This page disables its button and changes its label while saving, instead of using a busy
  // ring.
  done_->setEnabled(!saving);
  done_->setText(saving ? s("Saving…") : s("Done"));
}

QCoro::Task<> OnboardingHeardAboutPage::_finish() {
  if (saving_) co_return;
  QPointer<OnboardingHeardAboutPage> self(this);
  setSaving(true);
  std::optional<QString> other;
  // The free text is sent only when "other" is selected, and untrimmed; text typed under "other"
  // and then abandoned for another card is not saved.
  if (selected_ && *selected_ == QLatin1String("other")) other = other_->text();
  // Unlike the other pages, this always saves, because completion must be marked even when nothing
  // was chosen.
  const QString failure = co_await failureOf(saveHeardAbout(selected_, other));
  if (!ui::stillShown(self)) co_return;
  setSaving(false);
  if (!failure.isEmpty()) {
    reportOnboardingFailure(this, "onboarding save failed: ", failure);
    co_return;
  }
  // Only after a successful save does the whole stack return to its first page.
  popToFirst(this);
}

}  // namespace zel::app
