/*
 * Builds the widgets shared by the sign-in screens: a rounded logo, a spinning ring, an error box,
 * a labelled field, a button with a busy state, a page bar with a back arrow, and small layout
 * helpers. Every colour here comes from the light theme's scheme. BusyButton creates a RingSpinner
 * on its first busy state and places it over its own face. FormField and BusyButton re-polish
 * after setting a dynamic property, so style-sheet rules keyed on that property apply.
 * scrollingPage wires a PageBar's back arrow to the enclosing PageStack.
 */
#include "app/screens/auth/auth_widgets.h"

#include <algorithm>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/ui/animation_clock.h"
#include "platform/ui/color_scheme.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {
// This is always the light scheme, whichever scheme the rest of the app shows.
const ui::ColorScheme& scheme() { return AppTheme::light().colors(); }
}  // namespace

// ---- RoundedLogo -------------------------------------------------------------------------

RoundedLogo::RoundedLogo(int size, int radius, QWidget* parent)
    : QWidget(parent), size_(size), radius_(radius), logo_(AppTheme::logo()) {
  setObjectName(QStringLiteral("logo"));
  setFixedSize(size, size);
}

void RoundedLogo::setLogoSize(int size) {
  if (size == size_) return;
  // Scales the radius with the size using integer division; the max guards against an old size of
  // zero. Example: size 80 and radius 20 resized to 40 gives 20*40/80 = 10.
  radius_ = radius_ * size / std::max(1, size_);
  size_ = size;
  setFixedSize(size, size);
  update();
}

void RoundedLogo::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  // The rounded clip shapes both the picture and the fallback tile.
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  if (logo_.isNull()) {
    // Without the asset folder (a bare test run) a primary tile stands in for the picture.
    p.fillRect(rect(), scheme().primary);
    return;
  }
  p.drawImage(QRectF(rect()), logo_);
}

// ---- RingSpinner -------------------------------------------------------------------------

RingSpinner::RingSpinner(int diameter, QColor color, QWidget* parent)
    : QWidget(parent), diameter_(diameter), color_(std::move(color)), clock_(new ui::AnimationClock(1100, false, this)) {
  setObjectName(QStringLiteral("busyRing"));
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Each clock tick repaints the ring.
  connect(clock_, &ui::AnimationClock::ticked, this, qOverload<>(&QWidget::update));
}

// The clock runs only while the ring is shown, so a hidden spinner stops repainting.
void RingSpinner::showEvent(QShowEvent*) { clock_->start(); }
void RingSpinner::hideEvent(QHideEvent*) { clock_->stop(); }

void RingSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is a ninth of the diameter, never under 2; diameter 36 gives 4. The box is inset by
  // half a stroke so the pen stays inside the widget.
  const double stroke = std::max(2.0, diameter_ / 9.0);
  const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  // The faint full track uses the same colour at alpha 60.
  QPen track(QColor(color_.red(), color_.green(), color_.blue(), 60), stroke);
  p.setPen(track);
  p.drawEllipse(box);
  QPen pen(color_, stroke, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  // Qt angles are in sixteenths of a degree, with 0 at three o'clock and counter-clockwise
  // positive. The start moves clockwise from twelve o'clock as the clock value grows; value 0.25
  // gives 0. The negative span draws 100 degrees clockwise.
  const int start = static_cast<int>((90.0 - clock_->value() * 360.0) * 16);
  p.drawArc(box, start, -100 * 16);
}

// ---- ErrorBox ----------------------------------------------------------------------------

ErrorBox::ErrorBox(bool withIcon, QWidget* parent) : QFrame(parent), label_(new QLabel) {
  setObjectName(QStringLiteral("errorBox"));
  const auto& c = scheme();
  // The border is the error colour at 25% opacity, written as ARGB hex so the alpha survives.
  setStyleSheet(QStringLiteral("QFrame#errorBox { background: %1; border: 1px solid %2; border-radius: %3px; }"
                               "QLabel { color: %4; }")
                    .arg(c.errorContainer.name(), ui::withOpacity(c.error, 0.25).name(QColor::HexArgb))
                    .arg(AppShapes::md)
                    .arg(c.onErrorContainer.name()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  if (withIcon) row->addWidget(new ui::IconView(QStringLiteral("error_outline"), 20, c.error), 0, Qt::AlignTop);
  label_->setObjectName(QStringLiteral("errorText"));
  label_->setWordWrap(true);
  label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  AppTheme::style(label_, TextStyle::bodyMedium);
  label_->setStyleSheet(QStringLiteral("color: %1;").arg(c.onErrorContainer.name()));
  row->addWidget(label_, 1);
  // Starts hidden; only setText with a value shows it.
  hide();
}

// nullopt clears and hides the box. Any value, even an empty string, shows it.
void ErrorBox::setText(const std::optional<QString>& text) {
  label_->setText(text.value_or(QString()));
  setVisible(text.has_value());
}

// A hidden box reports empty text whatever the label holds.
QString ErrorBox::text() const { return isHidden() ? QString() : label_->text(); }

// ---- FormField ---------------------------------------------------------------------------

FormField::FormField(const QString& label, const QString& icon, QWidget* parent)
    : QWidget(parent), edit_(new QLineEdit), line_(new QLabel) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* caption = new QLabel(label);
  AppTheme::style(caption, TextStyle::labelLarge);
  col->addWidget(caption);
  if (!icon.isEmpty()) {
    // Laid over the field rather than added as an action: the action's place ignores the
    // style sheet's padding and sits low in our taller fields.
    auto* inside = new QHBoxLayout(edit_);
    inside->setContentsMargins(14, 0, 0, 0);
    auto* glyph = new ui::IconView(icon, 20, scheme().onSurfaceVariant);
    glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(glyph, 0, Qt::AlignVCenter);
    inside->addStretch(1);
    // The left text margin keeps typed text clear of the overlaid glyph.
    edit_->setTextMargins(28, 0, 0, 0);
  }
  edit_->setAccessibleName(label);
  col->addWidget(edit_);
  line_->setObjectName(QStringLiteral("fieldLine"));
  AppTheme::style(line_, TextStyle::bodySmall);
  line_->setWordWrap(true);
  col->addWidget(line_);
  // textEdited fires only for user edits, not for setText, so text set by code keeps the error.
  // emailField and passwordField turn the clearing off.
  connect(edit_, &QLineEdit::textEdited, this, [this] {
    // Typing clears the field's complaint; the form checks again on the next submit.
    if (error_ && clearsOnEdit_) setError(std::nullopt);
  });
  refreshLine();
}

void FormField::setHelper(const QString& helper) {
  helper_ = helper;
  refreshLine();
}

// Qt does not restyle on a dynamic property change, so the unpolish and polish make the style
// sheet read "error" again.
void FormField::setError(const std::optional<QString>& error) {
  error_ = error;
  edit_->setProperty("error", error.has_value());
  edit_->style()->unpolish(edit_);
  edit_->style()->polish(edit_);
  refreshLine();
}

// An error wins over the helper. The line hides whenever its text is empty, so an empty error
// message hides it too.
void FormField::refreshLine() {
  if (error_) {
    line_->setText(*error_);
    line_->setProperty("tone", QStringLiteral("error"));
  } else {
    line_->setText(helper_);
    line_->setProperty("tone", QStringLiteral("muted"));
  }
  line_->style()->unpolish(line_);
  line_->style()->polish(line_);
  line_->setVisible(!line_->text().isEmpty());
}

// ---- BusyButton --------------------------------------------------------------------------

BusyButton::BusyButton(const QString& label, const QString& icon, QWidget* parent) : QPushButton(label, parent), label_(label) {
  if (!icon.isEmpty()) {
    icon_ = ui::Icons::icon(icon, scheme().onPrimary, 20);
    setIcon(icon_);
  }
  setCursor(Qt::PointingHandCursor);
  // While busy it keeps its colour: the app's style sheet has the rule for property "busy".
}

void BusyButton::setRingSize(int size) { ringSize_ = size; }

// Does nothing if the state is unchanged. The button is disabled while busy, so it cannot be
// pressed twice. The ring is made once, with the ringSize_ current at that moment, so setRingSize
// must come before the first busy state to size the ring.
void BusyButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  setProperty("busy", busy);
  style()->unpolish(this);
  style()->polish(this);
  setEnabled(!busy);
  if (busy) {
    if (!ring_) ring_ = new RingSpinner(ringSize_, QColor(Qt::white), this);
    if (!busyLabel_.isEmpty()) {
      // The ring takes the icon's place in front of the busy label.
      setIcon(QIcon());
      // The leading spaces leave room for the ring in front of the label.
      setText(QStringLiteral("      ") + busyLabel_);
    } else {
      setIcon(QIcon());
      setText(QString());
    }
    placeRing();
    ring_->show();
  } else {
    // Restores the idle label and icon saved at construction.
    if (ring_) ring_->hide();
    setText(label_);
    setIcon(icon_);
  }
}

void BusyButton::resizeEvent(QResizeEvent* e) {
  QPushButton::resizeEvent(e);
  placeRing();
}

void BusyButton::placeRing() {
  if (!ring_) return;
  if (busyLabel_.isEmpty()) {
    ring_->move((width() - ringSize_) / 2, (height() - ringSize_) / 2);
    return;
  }
  // With a busy label the ring goes where the centred text starts, including its leading spaces,
  // minus 2, and never closer than 8 to the left edge. Example: width 200 and text 120 wide gives
  // x = 38.
  const int textWidth = fontMetrics().horizontalAdvance(text());
  const int x = (width() - textWidth) / 2 - 2;
  ring_->move(std::max(8, x), (height() - ringSize_) / 2);
}

// ---- PageBar -----------------------------------------------------------------------------

PageBar::PageBar(const QString& title, QWidget* parent)
    : QWidget(parent), back_(new QToolButton), title_(new QLabel(title)), row_(new QHBoxLayout(this)), fullTitle_(title) {
  setObjectName(QStringLiteral("pageBar"));
  row_->setContentsMargins(8, 8, 12, 8);
  row_->setSpacing(4);
  back_->setObjectName(QStringLiteral("back"));
  back_->setIcon(ui::Icons::icon(QStringLiteral("arrow_back"), scheme().onSurface, 24));
  back_->setIconSize(QSize(24, 24));
  back_->setCursor(Qt::PointingHandCursor);
  back_->setToolTip(QStringLiteral("Back"));
  back_->hide();
  connect(back_, &QToolButton::clicked, this, [this] {
    if (onBack_) onBack_();
  });
  row_->addWidget(back_);
  title_->setObjectName(QStringLiteral("pageTitle"));
  AppTheme::style(title_, TextStyle::titleLarge);
  // A long title is cut, never widening the page.
  title_->setMinimumWidth(40);
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row_->addSpacing(8);
  row_->addWidget(title_, 1);
  setFixedHeight(64);
  elide();
}

void PageBar::setTitle(const QString& title) {
  fullTitle_ = title;
  elide();
}

void PageBar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  elide();
}

void PageBar::elide() {
  // Until the layout has placed the title its width means nothing: keep the whole text.
  if (!title_->testAttribute(Qt::WA_Resized)) {
    title_->setText(fullTitle_);
    return;
  }
  // Never narrower than 40. The tooltip carries the full title only when it was cut.
  const int w = std::max(40, title_->width());
  title_->setText(title_->fontMetrics().elidedText(fullTitle_, Qt::ElideRight, w));
  title_->setToolTip(title_->text() == fullTitle_ ? QString() : fullTitle_);
}

void PageBar::setBackAction(std::function<void()> onBack) {
  onBack_ = std::move(onBack);
  // The arrow is visible exactly when an action is set.
  back_->setVisible(static_cast<bool>(onBack_));
}

// The arrow can be shown only while an action exists.
void PageBar::setBackVisible(bool visible) { back_->setVisible(visible && onBack_); }
bool PageBar::backVisible() const { return !back_->isHidden(); }

void PageBar::setLeading(QWidget* w) {
  // After the back arrow, indented to where the arrow's own picture starts, and before the gap
  // that leads to the title.
  const int at = row_->indexOf(back_) + 1;
  // Each call inserts right after the arrow, so a second leading widget ends up before the first.
  row_->insertSpacing(at, 8);
  row_->insertWidget(at + 1, w);
}

// Appended at the row's end, after the stretching title.
void PageBar::setTrailing(QWidget* w) { row_->addWidget(w); }

// ---- small pieces ------------------------------------------------------------------------

QWidget* dividerWithText(const QString& caption) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(12);
  // Each call makes a new divider frame. Two of them with equal stretch keep the caption centred.
  auto line = [] {
    auto* f = new QFrame;
    f->setProperty("divider", true);
    f->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return f;
  };
  row->addWidget(line(), 1);
  auto* text = new QLabel(caption);
  AppTheme::style(text, TextStyle::bodySmall);
  text->setProperty("tone", QStringLiteral("muted"));
  row->addWidget(text);
  row->addWidget(line(), 1);
  return w;
}

// The stretches of 1 on each side against the column's 100 give the column nearly all the room up
// to maxWidth. Past that the stretches share the rest and centre it.
QWidget* centredColumn(QWidget* column, int maxWidth) {
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  column->setMaximumWidth(maxWidth);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  row->addWidget(column, 100);
  row->addStretch(1);
  return holder;
}

// The caller must put its content into the returned scroll area. The bar's back arrow asks the
// enclosing PageStack, if there is one, to handle back.
QScrollArea* scrollingPage(QWidget* page, const QString& title) {
  page->setProperty("role", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new PageBar(title);
  bar->setBackAction([page] {
    if (ui::PageStack* stack = ui::PageStack::of(page)) stack->handleBack();
  });
  outer->addWidget(bar);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll, 1);
  return scroll;
}

QFrame* formCard(int padding) {
  auto* f = new QFrame;
  f->setProperty("card", true);
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(padding, padding, padding, padding);
  // Rows inside the card are 14 apart, with the same padding on every side.
  l->setSpacing(14);
  return f;
}

QLabel* styledLabel(const QString& text, TextStyle style, bool muted) {
  auto* l = new QLabel(text);
  AppTheme::style(l, style);
  if (muted) l->setProperty("tone", QStringLiteral("muted"));
  // Every styled label wraps.
  l->setWordWrap(true);
  return l;
}

FormField* emailField() {
  auto* field = new FormField(QStringLiteral("Email"), QStringLiteral("mail_outline"));
  field->setObjectName(QStringLiteral("email"));
  // An e-mail error stays while typing and changes only when the form checks again.
  field->setClearsErrorOnEdit(false);
  field->edit()->setObjectName(QStringLiteral("emailInput"));
  // The hints tell on-screen keyboards to offer e-mail characters without auto-capitals.
  field->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  return field;
}

FormField* passwordField(const QString& label) {
  auto* field = new FormField(label, QStringLiteral("lock_outline"));
  field->setObjectName(QStringLiteral("password"));
  // As with e-mail, a password error stays until the next check.
  field->setClearsErrorOnEdit(false);
  field->edit()->setObjectName(QStringLiteral("passwordInput"));
  field->edit()->setEchoMode(QLineEdit::Password);
  return field;
}

}  // namespace zel::app
