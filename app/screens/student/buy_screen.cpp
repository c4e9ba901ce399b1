/*
 * Shows the UPI payment flow for one exam: an amount card with a QR and an app link built from the
 * payment settings, a status card for the student's order of that exam, a UTR form, a continue
 * button, and BuySteps drawing the three-step progress. Settings and orders arrive through
 * setSettings and setOrders, from the providers when options.watch is set, and each stores its
 * value and calls render. render picks the loading or body page, derives the step and the visible
 * controls from the order, and rebuilds the amount and status cards only when the text they show
 * changes. _submitUtr checks the 12 digits and the profile, submits through the order service and,
 * on success, replaces this page with the exam detail; submitting_ drives the button's spinner.
 */
#include "app/screens/student/buy_screen.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/providers/providers.h"
#include "app/screens/student/exam_detail_screen.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/screens/student/student_style.h"
#include "app/services/app_analytics.h"
#include "app/services/url_opener.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/loading_view.h"
#include "platform/base/errors.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"
#include "platform/ui/qr_view.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

const QString& networkToast() {
  static const QString text = s("Network error. Please check your connection and try again.");
  return text;
}

QLabel* iconLabel(const QString& name, int size, const QColor& color) {
  auto* l = new QLabel;
  l->setPixmap(ui::Icons::pixmap(name, size, color, 2.0));
  l->setFixedSize(size, size);
  l->setScaledContents(true);
  return l;
}

// The digits of what was typed or pasted, at most 12: letters never reach the field.
void keepDigits(QLineEdit* field, const QString& edited) {
  QString digits;
  // The cursor moves one left for each character dropped before it: "12a3" typed with the cursor
  // at 4 drops 'a' at index 2, leaving "123" with the cursor at 3.
  int cursor = field->cursorPosition();
  for (int i = 0; i < edited.size(); ++i) {
    // Only ASCII 0–9 pass; digits of other scripts are dropped too.
    if (edited[i].isDigit() && edited[i].unicode() < 128) {
      digits.append(edited[i]);
    } else if (i < field->cursorPosition()) {
      --cursor;
    }
  }
  digits.truncate(12);
  // When nothing was dropped or cut the field is left as typed.
  if (digits == edited) return;
  field->setText(digits);
  // Clamped because truncating to 12 can leave the counted cursor past the end.
  field->setCursorPosition(std::clamp(cursor, 0, int(digits.size())));
}

}  // namespace

// ---- the steps ---------------------------------------------------------------------------------

BuySteps::BuySteps(int current, QWidget* parent) : QWidget(parent), current_(current) {
  setObjectName(s("buySteps"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void BuySteps::setCurrent(int current) {
  // Repaints only when the step actually changes.
  if (current == current_) return;
  current_ = current;
  update();
}

void BuySteps::paintEvent(QPaintEvent*) {
  const auto& c = AppTheme::light().colors();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  static const char* const labels[] = {"Pay", "Enter UTR", "Verification"};
  static const char* const icons[] = {"currency_rupee", "receipt_long", "verified"};
  constexpr int d = 36;
  // Each step gets a third of the width: at width 360 the centres are 60, 180 and 300, and the
  // first bar runs from 84 for 72 pixels, leaving 24 on each side of the 36-pixel circles.
  const int slot = width() / 3;
  const int cy = 4 + d / 2;
  auto centerX = [&](int i) { return slot * i + slot / 2; };
  QColor faint = c.outline;
  faint.setAlphaF(0.3);
  // The bars first, under the circles.
  for (int i = 0; i < 2; ++i) {
    // Bar 0 turns green from step 2 and bar 1 from step 3.
    const bool done = current_ >= i + 2;
    p.fillRect(QRect(centerX(i) + d / 2 + 6, cy - 1, centerX(i + 1) - centerX(i) - d - 12, 2), done ? AppColors::green : faint);
  }
  QFont label = AppTheme::light().font(TextStyle::labelMedium);
  for (int i = 0; i < 3; ++i) {
    const int step = i + 1;
    const QRect circle(centerX(i) - d / 2, cy - d / 2, d, d);
    QColor fill;
    QColor glyph;
    QColor text;
    QString icon = s(icons[i]);
    // Earlier steps show a green check, the current one the primary colour, later ones a faint
    // outline; step 4 marks all three done.
    if (step < current_) {
      fill = AppColors::green;
      glyph = Qt::white;
      text = AppColors::green;
      icon = s("check");
    } else if (step == current_) {
      fill = c.primary;
      glyph = Qt::white;
      text = c.primary;
    } else {
      fill = c.outline;
      fill.setAlphaF(0.15);
      glyph = c.outline;
      text = c.outline;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(circle);
    const QPixmap pm = ui::Icons::pixmap(icon, 20, glyph, devicePixelRatioF());
    p.drawPixmap(QRect(circle.center().x() - 9, circle.center().y() - 9, 20, 20), pm);
    label.setWeight(step == current_ ? QFont::Bold : QFont::DemiBold);
    p.setFont(label);
    p.setPen(text);
    p.drawText(QRect(centerX(i) - slot / 2, cy + d / 2 + 6, slot, 20), Qt::AlignHCenter | Qt::AlignTop,
               QString::number(step) + s(". ") + s(labels[i]));
  }
}

// ---- the page ----------------------------------------------------------------------------------

BuyScreen::BuyScreen(ExamModel exam, QWidget* parent) : BuyScreen(std::move(exam), Options{}, parent) {}

BuyScreen::BuyScreen(ExamModel exam, Options options, QWidget* parent) : QWidget(parent), exam_(std::move(exam)) {
  setObjectName(s("buyScreen"));
  setProperty("role", s("page"));
  setAttribute(Qt::WA_StyledBackground);
  const auto& c = AppTheme::light().colors();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new ExamPageBar(s("Buy: ") + exam_.title));
  pages_ = new QStackedLayout;
  col->addLayout(pages_, 1);

  // Page 0 is the loading view and page 1 the scroll body; render picks between them by index.
  auto* loading = new LoadingView(std::nullopt);
  loading->setObjectName(s("buyLoading"));
  pages_->addWidget(loading);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(s("buyBody"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* body = new QVBoxLayout(list);
  body->setContentsMargins(16, 16, 16, 24);
  body->setSpacing(16);
  // Starts on step 2, the step stepFor gives when there is no order.
  steps_ = new BuySteps(2);
  body->addWidget(steps_);
  amountHost_ = new QVBoxLayout;
  amountHost_->setContentsMargins(0, 0, 0, 0);
  body->addLayout(amountHost_);
  statusHost_ = new QVBoxLayout;
  statusHost_->setContentsMargins(0, 0, 0, 0);
  body->addLayout(statusHost_);

  form_ = new QWidget;
  form_->setObjectName(s("utrForm"));
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(0, 4, 0, 0);
  form->setSpacing(8);
  form->addWidget(wrappedLabel(s("After paying, enter your UPI reference (UTR) number:"), TextStyle::titleSmall));
  utr_ = new QLineEdit;
  utr_->setObjectName(s("utrField"));
  utr_->setPlaceholderText(s("e.g. 401234567890"));
  utr_->setMaxLength(12);
  utr_->setInputMethodHints(Qt::ImhDigitsOnly);
  utr_->setFont(QFont(s(AppTheme::monoFamily), 15));
  utr_->setMinimumHeight(48);
  // textEdited fires only for user edits, so the setText inside keepDigits does not call back into
  // it.
  connect(utr_, &QLineEdit::textEdited, this, [this](const QString& t) { keepDigits(utr_, t); });
  // Enter submits just like the button; _submitUtr ignores calls while a submit is running.
  connect(utr_, &QLineEdit::returnPressed, this, [this] { spawn(_submitUtr(), "buy: submit"); });
  form->addWidget(utr_);
  auto* helper = wrappedLabel(s("12-digit UPI reference (UTR) from your bank"), TextStyle::bodySmall);
  helper->setProperty("tone", s("muted"));
  form->addWidget(helper);
  submit_ = new QPushButton(s("I have paid — submit UTR"));
  submit_->setObjectName(s("submitUtr"));
  submit_->setMinimumHeight(48);
  submit_->setCursor(Qt::PointingHandCursor);
  connect(submit_, &QPushButton::clicked, this, [this] { spawn(_submitUtr(), "buy: submit"); });
  // Watched for resizes so eventFilter can recentre the progress ring.
  submit_->installEventFilter(this);
  form->addSpacing(4);
  form->addWidget(submit_);
  body->addWidget(form_);

  continue_ = new QPushButton(s("Continue to exam"));
  continue_->setObjectName(s("continueToExam"));
  continue_->setMinimumHeight(48);
  continue_->setCursor(Qt::PointingHandCursor);
  continue_->setIcon(ui::Icons::icon(s("play_arrow"), Qt::white, 20));
  connect(continue_, &QPushButton::clicked, this, [this] {
    // Replacing rather than pushing takes the buy page off the stack.
    if (auto* stack = ui::PageStack::of(this)) stack->replace(new ExamDetailScreen(exam_));
  });
  body->addWidget(continue_);
  body->addStretch(1);
  scroll->setWidget(new ui::MaxWidthBox(list, 720));
  pages_->addWidget(scroll);
  (void)c;

  render();
  // Without watch, setSettings and setOrders must be fed by the caller.
  if (options.watch) {
    auto& container = state::appContainer();
    // Warm the profile so that a report finds it.
    container.listen(userProfileProvider, this, [](const auto&) {});
    container.listen(appSettingsProvider, this, [this](const auto& st) { setSettings(st); }, true);
    container.listen(myOrdersProvider, this, [this](const auto& st) { setOrders(st); }, true);
  }
}

void BuyScreen::setSettings(state::AsyncValue<AppSettings> settings) {
  settings_ = std::move(settings);
  render();
}

void BuyScreen::setOrders(state::AsyncValue<QList<OrderModel>> orders) {
  orders_ = std::move(orders);
  render();
}

void BuyScreen::setSubmitting(bool submitting) {
  submitting_ = submitting;
  renderSubmit();
}

std::optional<OrderModel> BuyScreen::order() const {
  std::optional<OrderModel> found;
  // Orders still loading or failed count as no order.
  if (const auto& list = orders_.valueOrNull()) {
    for (const auto& o : *list) {
      // Every match overwrites the last, so the last order for this exam in the list wins.
      if (o.examId == exam_.id) found = o;
    }
  }
  return found;
}

int BuyScreen::stepFor(const std::optional<OrderModel>& order) {
  // No order and any status other than pending or verified, rejected included, map to step 2;
  // verified gives 4, past the last step, so all three show done.
  if (!order) return 2;
  if (order->status == QLatin1String(OrderStatus::verified)) return 4;
  if (order->status == QLatin1String(OrderStatus::pending)) return 3;
  return 2;
}

QString BuyScreen::statusText(const OrderModel& order) {
  // Any status other than pending or verified reads as a rejection.
  if (order.status == QLatin1String(OrderStatus::pending))
    return s("Payment reported (UTR ") + order.utr + s("). Waiting for admin verification.");
  if (order.status == QLatin1String(OrderStatus::verified)) return s("Payment verified! You can start the exam now.");
  // A blank note is no reason: the student reads the usual one, never "Rejected: ."
  const QString note = order.note ? order.note->trimmed() : QString();
  return s("Rejected: ") + (note.isEmpty() ? s("UTR not found") : note) + s(". Pay again and submit a new UTR.");
}

void BuyScreen::render() {
  // The payment settings decide the page until they have been read once.
  const bool neverRead = !settings_.hasValue() && !settings_.hasError();
  // Once settings have a value or an error the body shows, even if orders have not arrived; those
  // then count as no order.
  pages_->setCurrentIndex(neverRead ? 0 : 1);
  const std::optional<OrderModel> o = order();
  const int step = stepFor(o);
  steps_->setCurrent(step);
  renderAmount();
  renderStatus();
  // The form shows with no order or a rejected one; a pending order hides both it and the continue
  // button.
  const bool formShown = !o || o->status == QLatin1String(OrderStatus::rejected);
  form_->setVisible(formShown);
  continue_->setVisible(o && o->status == QLatin1String(OrderStatus::verified));
  renderSubmit();
}

void BuyScreen::renderAmount() {
  QString key;
  if (const auto& v = settings_.valueOrNull()) {
    // The key holds only what the card shows from settings; order updates leave it unchanged, so
    // the QR is not rebuilt on every render.
    key = s("upi:") + v->upiId + QLatin1Char('\n') + v->upiName;
  } else if (settings_.hasError()) {
    key = s("error");
  } else {
    key = s("loading");
  }
  // With no card yet the key alone never skips, so the first render always builds one.
  if (key == shownAmountKey_ && amount_) return;
  shownAmountKey_ = key;
  if (amount_) {
    // The old card leaves the layout and is hidden at once; deleteLater frees it when control
    // returns to the event loop.
    amountHost_->removeWidget(amount_);
    amount_->hide();
    amount_->deleteLater();
  }
  amount_ = amountCard();
  amountHost_->addWidget(amount_);
}

QWidget* BuyScreen::amountCard() {
  const auto& c = AppTheme::light().colors();
  QFrame* card = examCard(20);
  card->setObjectName(s("amountCard"));
  // Relies on examCard giving the frame a vertical box layout.
  auto* col = static_cast<QVBoxLayout*>(card->layout());
  col->setSpacing(10);
  auto* caption = new QLabel(s("Amount to pay"));
  AppTheme::style(caption, TextStyle::bodyMedium);
  caption->setProperty("tone", s("muted"));
  caption->setAlignment(Qt::AlignHCenter);
  col->addWidget(caption);
  auto* amount = new QLabel(rupees(exam_.priceInr));
  amount->setObjectName(s("amount"));
  QFont big = AppTheme::light().font(TextStyle::displaySmall);
  big.setWeight(QFont::ExtraBold);
  amount->setFont(big);
  amount->setAlignment(Qt::AlignHCenter);
  col->addWidget(amount);

  const auto& settings = settings_.valueOrNull();
  // An error shows here only when no value is held alongside it.
  if (!settings && settings_.hasError()) {
    // Unknown is not "not set": the student is told to retry, not to chase the admin.
    auto* box = new QWidget;
    box->setObjectName(s("settingsError"));
    auto* b = new QVBoxLayout(box);
    b->setContentsMargins(0, 8, 0, 0);
    b->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    row->addWidget(iconLabel(s("wifi_off"), 22, c.error));
    auto* title = new QLabel(s("Couldn't load the payment details"));
    AppTheme::style(title, TextStyle::titleSmall);
    row->addWidget(title);
    row->addStretch(1);
    b->addLayout(row);
    auto* msg = wrappedLabel(s("Check your internet connection and try again."), TextStyle::bodyMedium);
    msg->setAlignment(Qt::AlignHCenter);
    msg->setProperty("tone", s("muted"));
    b->addWidget(msg);
    auto* retry = new QPushButton(s("Retry"));
    retry->setObjectName(s("retrySettings"));
    ui::setButtonStyle(retry, ui::DialogAction::Style::outlined);
    retry->setIcon(ui::Icons::icon(s("refresh"), c.primary, 18));
    retry->setCursor(Qt::PointingHandCursor);
    // Invalidating the provider brings a new settings value through setSettings, which rerenders
    // the card under a new key.
    connect(retry, &QPushButton::clicked, this, [] { state::appContainer().invalidate(appSettingsProvider); });
    b->addWidget(retry, 0, Qt::AlignHCenter);
    col->addWidget(box);
    return card;
  }
  // Not read yet: the page shows its loading view; the card says nothing it does not know.
  if (!settings) return card;
  const QString upiId = settings->upiId;
  // With an empty UPI ID there is no QR and no open button, only the notice.
  if (upiId.isEmpty()) {
    auto* notice = wrappedLabel(s("Admin has not set a UPI ID yet. Please contact your admin."), TextStyle::bodyMedium);
    notice->setObjectName(s("noUpiNotice"));
    notice->setAlignment(Qt::AlignHCenter);
    col->addSpacing(6);
    col->addWidget(notice);
    return card;
  }
  auto* panel = new QFrame;
  panel->setObjectName(s("qrPanel"));
  panel->setStyleSheet(s("QFrame#qrPanel { background: #FFFFFF; border: 1px solid %1; border-radius: 14px; }")
                           .arg(cssRgba(c.outline, 0.25)));
  auto* pl = new QVBoxLayout(panel);
  pl->setContentsMargins(6, 6, 6, 6);
  // The QR encodes the same link that _openUpiApp opens.
  auto* qr = new ui::QrView(_upiLink(exam_, *settings), ui::QrStyle{ui::QrCode::Ec::low, 10, QColor(Qt::black)});
  qr->setObjectName(s("upiQr"));
  qr->setFixedSize(190, 190);
  pl->addWidget(qr);
  col->addSpacing(4);
  col->addWidget(panel, 0, Qt::AlignHCenter);
  auto* id = new QLabel(s("UPI ID: ") + upiId);
  id->setObjectName(s("upiId"));
  AppTheme::style(id, TextStyle::bodyLarge);
  id->setStyleSheet(s("font-weight: 600;"));
  id->setAlignment(Qt::AlignHCenter);
  id->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(id);
  auto* open = new QPushButton(s("Open any UPI app"));
  open->setObjectName(s("openUpiApp"));
  ui::setButtonStyle(open, ui::DialogAction::Style::outlined);
  open->setIcon(ui::Icons::icon(s("open_in_new"), c.primary, 18));
  open->setCursor(Qt::PointingHandCursor);
  open->setMinimumHeight(44);
  connect(open, &QPushButton::clicked, this, [this] { spawn(_openUpiApp(), "buy: open UPI app"); });
  col->addWidget(open, 0, Qt::AlignHCenter);
  return card;
}

void BuyScreen::renderStatus() {
  const std::optional<OrderModel> o = order();
  // Status and text together, so a changed rejection note also rebuilds the card.
  const QString key = o ? o->status + QLatin1Char('\n') + statusText(*o) : QString();
  // With no order the key is empty; if it was already empty there is nothing to remove, and if a
  // card was shown it is taken down below.
  if (key == shownStatusKey_ && (status_ || !o)) return;
  shownStatusKey_ = key;
  if (status_) {
    statusHost_->removeWidget(status_);
    status_->hide();
    status_->deleteLater();
    status_ = nullptr;
  }
  if (!o) return;
  // Red and the error icon are the default for every status but pending and verified.
  QColor tint = AppColors::red;
  double alpha = 0.06;
  QString icon = s("error");
  if (o->status == QLatin1String(OrderStatus::pending)) {
    tint = AppColors::amber;
    alpha = 0.08;
    icon = s("hourglass_top");
  } else if (o->status == QLatin1String(OrderStatus::verified)) {
    tint = AppColors::green;
    alpha = 0.08;
    icon = s("check_circle");
  }
  auto* card = new QFrame;
  card->setObjectName(s("statusCard"));
  card->setProperty("status", o->status);
  card->setStyleSheet(s("QFrame#statusCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
                          .arg(cssRgba(tint, alpha), cssRgba(tint, 0.25)));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);
  row->addWidget(iconLabel(icon, 24, tint), 0, Qt::AlignTop);
  auto* text = wrappedLabel(statusText(*o), TextStyle::bodyMedium);
  text->setObjectName(s("statusText"));
  text->setStyleSheet(s("background: transparent; border: none;"));
  row->addWidget(text, 1);
  status_ = card;
  statusHost_->addWidget(card);
}

bool BuyScreen::eventFilter(QObject* watched, QEvent* event) {
  // The progress ring stays in the middle of the button as the window resizes.
  if (watched == submit_ && event->type() == QEvent::Resize && submitting_) renderSubmit();
  return QWidget::eventFilter(watched, event);
}

void BuyScreen::renderSubmit() {
  submit_->setEnabled(!submitting_);
  // The label is cleared while submitting so the ring shows alone.
  submit_->setText(submitting_ ? QString() : s("I have paid — submit UTR"));
  // The ring is created once as a child of the button and found again here; when submitting ends
  // it is hidden, not deleted.
  auto* ring = submit_->findChild<ui::CircularProgress*>();
  if (submitting_) {
    if (!ring) {
      ring = new ui::CircularProgress(20, submit_);
      ring->setObjectName(s("submitRing"));
      ring->setStrokeWidth(2);
    }
    // Centred: in a 200×48 button the 20-pixel ring sits at (90, 14).
    ring->move((submit_->width() - 20) / 2, (submit_->height() - 20) / 2);
    ring->show();
  } else if (ring) {
    ring->hide();
  }
}

QString BuyScreen::_upiLink(const ExamModel& exam, const AppSettings& settings) {
  QString note = exam.title.trimmed();
  if (note.isEmpty()) note = s("Zelvano");
  if (note.size() > 30) {
    // Never half a character: a cut surrogate pair would not encode.
    note = note.left(note.at(29).isHighSurrogate() ? 29 : 30);
  }
  // Encoded as a URI component: letters, digits and - _ . ! ~ * ' ( ) stay.
  const auto component = [](const QString& v) {
    return QString::fromLatin1(QUrl::toPercentEncoding(v, QByteArrayLiteral("!*'()")));
  };
  // A space encodes as %20, so a payee name "Exam Hall" goes out as pn=Exam%20Hall; the amount is
  // the plain rupee number.
  return s("upi://pay?pa=") + component(settings.upiId) + s("&pn=") + component(settings.upiName) + s("&am=") +
         QString::number(exam.priceInr) + s("&cu=INR&tn=") + component(note);
}

QString BuyScreen::_failureToast(const QString& errorText) {
  // Checked first, so a denied write never reads as a network failure.
  if (errorText.contains(s("permission-denied")))
    return s("We couldn't submit your UTR. Please try again or contact support.");
  // The store's own words for a connection that failed or answered too late.
  for (const char* word : {"network", "SocketException", "[unavailable]", "[deadline-exceeded]"}) {
    if (errorText.contains(s(word))) return networkToast();
  }
  return s("Could not submit your UTR. Please try again.");
}

QCoro::Task<> BuyScreen::_openUpiApp() {
  QPointer<BuyScreen> self(this);
  // Without settings there is no link, so nothing opens and no toast shows.
  const auto settings = settings_.valueOrNull();
  if (!settings) co_return;
  // Parsed first: a link that is not a URI is never handed on.
  const QUrl link(_upiLink(exam_, *settings), QUrl::StrictMode);
  bool opened = false;
  if (link.isValid()) {
    const UrlOpener opener;
    QCoro::Task<bool> opening = opener.tryOpen(link.toString(QUrl::FullyEncoded));
    opened = co_await std::move(opening);
  }
  // The toast also shows when the link did not parse, not only when no app took it.
  if (!opened && ui::stillShown(self))
    AppToast::show(self, s("No UPI app found. Scan the QR with any UPI app instead."), ToastType::info);
}

QCoro::Task<> BuyScreen::_submitUtr() {
  if (submitting_) co_return;
  // keepDigits already strips non-digits, so only the length is checked here: exactly 12.
  const QString utr = utr_->text().trimmed();
  if (utr.size() != 12) {
    AppToast::show(this, s("Enter the 12-digit UPI reference (UTR) number from your bank."), ToastType::info);
    co_return;
  }
  const auto profile = state::appContainer().read(userProfileProvider).valueOrNull();
  // The outer optional is empty while the profile loads or failed; the inner one is empty when
  // there is no profile.
  if (!profile || !*profile) {
    // Nothing may happen silently under a press: the student learns why and can try again.
    AppToast::show(this, s("Your profile is still loading. Please try again in a moment."), ToastType::error);
    co_return;
  }
  // Copied before the await so the submit keeps its inputs even if the page is closed meanwhile.
  const UserModel student = **profile;
  const ExamModel exam = exam_;
  QPointer<BuyScreen> self(this);
  setSubmitting(true);
  // Analytics runs as its own task and is not awaited.
  spawn(AppAnalytics::paymentInitiate(exam.id), "analytics");
  // The shared pointer keeps the service alive across the await.
  std::shared_ptr<OrderService> service = state::appContainer().read(orderServiceProvider);
  bool done = false;
  QString failure;
  try {
    co_await service->submitUtr(exam, student, utr);
    done = true;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The page may have closed during the submit; nothing below touches it then.
  if (!ui::stillShown(self)) co_return;
  if (done) {
    AppToast::show(self, s("Payment reported! The admin will verify it shortly."), ToastType::success);
    // Submitting ends before the replace so the button is restored as the page leaves.
    self->setSubmitting(false);
    if (auto* stack = ui::PageStack::of(self)) stack->replace(new ExamDetailScreen(exam));
    co_return;
  }
  AppToast::show(self, _failureToast(failure), ToastType::info);
  // On failure the form stays filled so the student can retry with the same UTR.
  self->setSubmitting(false);
}

}  // namespace zel::app
