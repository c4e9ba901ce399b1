/*
 * Builds the small widgets of the student tabs: a clickable card, a button whose own layout draws
 * its icons and an eliding text label, labels that shrink or wrap their text, the greeting header,
 * section headings, a single-child holder and a grid whose shape follows its width. Every stored
 * action here is started through runSoon, so it runs on a later event-loop turn and may rebuild or
 * delete the widget that was clicked. All colours come from the light theme through colors().
 * IconTextButton keeps the full text in label_ for measuring, and after each resize it re-elides
 * the visible QLabel once the layout has set that label's width.
 */
#include "app/widgets/student/student_blocks.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/ui/glyph_picture.h"
#include "platform/ui/icons.h"

namespace zel::app {
namespace {

// Every colour in this file is taken from the light theme's scheme.
const ui::ColorScheme& colors() { return AppTheme::light().colors(); }

}  // namespace

void runSoon(QObject* context, Action action) {
  // An empty action is dropped instead of being queued.
  if (!action) return;
  // A zero delay runs the action after the current event has been handled, and the context ties it
  // to the widget's lifetime: if the context is destroyed first, Qt does not make the call.
  QTimer::singleShot(0, context, std::move(action));
}

// ---- TapCard --------------------------------------------------------------------------------

TapCard::TapCard(Action action, QWidget* parent) : QFrame(parent) {
  // The stylesheet selector QFrame[card="true"] in enterEvent matches on this property.
  setProperty("card", true);
  setAttribute(Qt::WA_Hover);
  setAction(std::move(action));
}

void TapCard::setAction(Action action) {
  action_ = std::move(action);
  // The cursor shows whether the card reacts; clearing the action turns it back into an arrow.
  setCursor(action_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TapCard::mouseReleaseEvent(QMouseEvent* e) {
  // Only a left-button release inside the card counts, so pressing and then dragging off the card
  // does not tap it.
  if (action_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
    runSoon(this, action_);
  }
  QFrame::mouseReleaseEvent(e);
}

void TapCard::enterEvent(QEnterEvent* e) {
  if (action_) {
    // Only reacting cards get the hover border, and it is set on the card itself so that it
    // overrides the shared card rule.
    setStyleSheet(QStringLiteral("QFrame[card=\"true\"] { border-color: %1; }").arg(colors().primary.name()));
  }
  QFrame::enterEvent(e);
}

void TapCard::leaveEvent(QEvent* e) {
  // Clears every stylesheet set directly on the card, not just the hover border.
  setStyleSheet(QString());
  QFrame::leaveEvent(e);
}

IconTextButton::IconTextButton(const QString& text, const QString& variant, const QString& leadingIcon,
                               const QString& trailingIcon, int leadingSize, int trailingSize, QWidget* parent)
    : QPushButton(parent), label_(text) {
  // The app stylesheet picks the button look from the "variant" property; the local sheet below
  // only zeroes padding and minimum height so the inner layout decides the size.
  setProperty("variant", variant);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(text);
  const bool outlined = variant == QLatin1String("outlined");
  setStyleSheet(QStringLiteral("QPushButton { padding: 0px; min-height: 0px; %1 }")
                    .arg(outlined ? QStringLiteral("border-radius: 8px;") : QString()));
  // Icons and text share one colour: onPrimaryContainer for "tonal", primary for every other
  // variant.
  const QColor fg = variant == QLatin1String("tonal") ? colors().onPrimaryContainer : colors().primary;
  auto* row = new QHBoxLayout(this);
  // The "text" variant sits tighter (10 px left, 8 px right), while the others get 14 px on both
  // sides.
  row->setContentsMargins(variant == QLatin1String("text") ? 10 : 14, 6, variant == QLatin1String("text") ? 8 : 14, 6);
  row->setSpacing(6);
  if (!leadingIcon.isEmpty()) row->addWidget(new ui::IconView(leadingIcon, leadingSize, fg, this));
  text_ = new QLabel(text, this);
  text_->setObjectName(QStringLiteral("buttonText"));
  QFont f(QString::fromLatin1(AppTheme::fontFamily));
  f.setPixelSize(13);
  f.setWeight(QFont::DemiBold);
  text_->setFont(f);
  text_->setStyleSheet(QStringLiteral("color: %1;").arg(fg.name()));
  // Matches the 16 px floor that resizeEvent elides to.
  text_->setMinimumWidth(16);
  // Stretch 1 gives the label all spare width, so the trailing icon stays at the far edge.
  row->addWidget(text_, 1);
  if (!trailingIcon.isEmpty()) row->addWidget(new ui::IconView(trailingIcon, trailingSize, fg, this));
  // The children ignore the mouse so that presses reach the QPushButton; only children that exist
  // at this point are covered.
  for (QWidget* w : findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Maximum horizontally: the button never grows past its size hint but may be squeezed, which is
  // when the label elides.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize IconTextButton::sizeHint() const {
  QSize s = layout()->sizeHint();
  // The layout's hint includes the label's current, possibly elided, width; that is swapped for
  // the full label_ advance plus 2 px. For example, a layout hint of 120 with a 40 px elided label
  // and a 70 px full text gives 120 + 70 + 2 − 40 = 152.
  s.setWidth(s.width() + QFontMetrics(text_->font()).horizontalAdvance(label_) + 2 - text_->sizeHint().width());
  return s.expandedTo({0, 32});
}

// The layout minimum already lets the text shrink to 16 px; height never drops below 32.
QSize IconTextButton::minimumSizeHint() const { return layout()->minimumSize().expandedTo({0, 32}); }

void IconTextButton::resizeEvent(QResizeEvent* e) {
  QPushButton::resizeEvent(e);
  // Cut the label once the layout has handed out the width.
  QTimer::singleShot(0, this, [this] {
    const QFontMetrics fm(text_->font());
    // The full label_ is elided each time, not the current text, so widening the button brings
    // back the whole text.
    text_->setText(fm.elidedText(label_, Qt::ElideRight, std::max(16, text_->width())));
  });
}

IconTextButton* compactButton(const QString& text, const QString& variant, const QString& leadingIcon,
                              const QString& trailingIcon, QWidget* parent) {
  // Both icons are 16 px.
  return new IconTextButton(text, variant, leadingIcon, trailingIcon, 16, 16, parent);
}

// ---- FitLabel / ElideLabel -----------------------------------------------------------------

FitLabel::FitLabel(const QString& text, QFont font, QColor color, Qt::Alignment align, QWidget* parent)
    : QWidget(parent), text_(text), font_(std::move(font)), color_(std::move(color)), align_(align) {
  // Takes whatever width it is given; the height stays one line of the unscaled font.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(text);
}

void FitLabel::setText(const QString& text) {
  // The same text leaves geometry and painting untouched.
  if (text == text_) return;
  text_ = text;
  // The size hint depends on the text, so the layout must ask again.
  updateGeometry();
  update();
}

void FitLabel::setColor(const QColor& c) {
  color_ = c;
  update();
}

QSize FitLabel::sizeHint() const {
  const QFontMetrics fm(font_);
  // The 2 px of slack keeps the text from being scaled down at exactly its natural width.
  return {fm.horizontalAdvance(text_) + 2, fm.height()};
}

// A small minimum is enough because paintEvent shrinks the font rather than clipping the text.
QSize FitLabel::minimumSizeHint() const { return {16, QFontMetrics(font_).height()}; }

void FitLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont f = font_;
  const int natural = QFontMetrics(f).horizontalAdvance(text_);
  // The font only ever shrinks; narrow text is drawn at its set size.
  if (natural > width() && natural > 0) {
    // For example, text 200 px wide in a 150 px widget gives a scale of 0.75, so a 20 px font is
    // drawn at 15 px.
    const double scale = static_cast<double>(width()) / natural;
    // pixelSize() is −1 when the font was set in points, so the point size is scaled instead; the
    // floors (6 px, 5 pt) keep it legible, though text may still overflow at them.
    if (f.pixelSize() > 0) {
      f.setPixelSize(std::max(6, static_cast<int>(f.pixelSize() * scale)));
    } else {
      f.setPointSizeF(std::max(5.0, f.pointSizeF() * scale));
    }
  }
  p.setFont(f);
  p.setPen(color_);
  p.drawText(rect(), static_cast<int>(align_), text_);
}

ElideLabel::ElideLabel(const QString& text, QFont font, QColor color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), font_(std::move(font)), color_(std::move(color)), maxLines_(std::max(1, maxLines)) {
  QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Height depends on width only when wrapping is possible.
  sp.setHeightForWidth(maxLines_ > 1);
  setSizePolicy(sp);
  setAccessibleName(text);
}

QStringList ElideLabel::lines(int width) const {
  const QFontMetrics fm(font_);
  QStringList out;
  // simplified() collapses runs of whitespace to single spaces, which the split on ' ' below
  // relies on.
  QString rest = text_.simplified();
  width = std::max(width, 1);
  while (!rest.isEmpty()) {
    // The last allowed line takes the whole remainder elided, as does any remainder that already
    // fits; with maxLines 2, the first line holds whole words and the second holds the rest with
    // an ellipsis.
    if (static_cast<int>(out.size()) == maxLines_ - 1 || fm.horizontalAdvance(rest) <= width) {
      out << fm.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    // As many whole words as fit; a single over-long word is cut where it overflows.
    const QStringList words = rest.split(QLatin1Char(' '));
    QString line;
    int used = 0;
    for (const QString& w : words) {
      const QString candidate = line.isEmpty() ? w : line + QLatin1Char(' ') + w;
      if (fm.horizontalAdvance(candidate) > width) break;
      line = candidate;
      ++used;
    }
    if (used == 0) {
      // Starting at one character guarantees progress, so even a character wider than the line is
      // emitted on its own.
      int n = 1;
      while (n < rest.size() && fm.horizontalAdvance(rest.left(n + 1)) <= width) ++n;
      line = rest.left(n);
      rest = rest.mid(n).trimmed();
    } else {
      rest = words.mid(used).join(QLatin1Char(' '));
    }
    out << line;
  }
  // Empty text still yields one line, so heightForWidth reports one line height.
  if (out.isEmpty()) out << QString();
  return out;
}

QSize ElideLabel::sizeHint() const {
  const QFontMetrics fm(font_);
  // Wide text asks for at most 480 px; the height is one line.
  return {std::min(fm.horizontalAdvance(text_) + 2, 480), fm.lineSpacing()};
}

QSize ElideLabel::minimumSizeHint() const { return {24, QFontMetrics(font_).lineSpacing()}; }

int ElideLabel::heightForWidth(int w) const {
  // Uses the same wrapping as painting, so the reserved height matches the drawn lines.
  return static_cast<int>(lines(w).size()) * QFontMetrics(font_).lineSpacing();
}

void ElideLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font_);
  p.setPen(color_);
  const int lh = QFontMetrics(font_).lineSpacing();
  int y = 0;
  for (const QString& line : lines(width())) {
    // Each line gets its own band of lineSpacing height, starting at the top.
    p.drawText(QRect(0, y, width(), lh), Qt::AlignLeft | Qt::AlignVCenter, line);
    y += lh;
  }
}

// ---- StudentHeader ---------------------------------------------------------------------------

QString StudentHeader::avatarLetter(const QString& name) {
  // An empty name falls back to "S"; otherwise this is the first character in upper case.
  return name.isEmpty() ? QStringLiteral("S") : name.left(1).toUpper();
}

QString StudentHeader::greeting(const QString& name) {
  // Puts the wave emoji after the name as text.
  return QStringLiteral("Hi, ") + name + QStringLiteral(" \U0001F44B");
}

namespace {

// A 40 px circle in primaryContainer with the avatar letter centred on it in 17 px bold.
class Avatar : public QWidget {
 public:
  Avatar(QString letter, QWidget* parent) : QWidget(parent), letter_(std::move(letter)) {
    setFixedSize(40, 40);
    setObjectName(QStringLiteral("studentAvatar"));
    setAccessibleName(letter_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colors().primaryContainer);
    p.drawEllipse(rect());
    QFont f(QString::fromLatin1(AppTheme::fontFamily));
    f.setPixelSize(17);
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.setPen(colors().onPrimaryContainer);
    p.drawText(rect(), Qt::AlignCenter, letter_);
  }

 private:
  QString letter_;
};

}  // namespace

StudentHeader::StudentHeader(const QString& name, const std::optional<QString>& courseLabel, Action onNotifications,
                             Action onCourse, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("studentHeader"));
  auto* row = new QHBoxLayout(this);
  // There is no bottom margin, so whatever follows the header sets the gap.
  row->setContentsMargins(16, 12, 16, 0);
  row->setSpacing(12);
  row->addWidget(new Avatar(avatarLetter(name), this));

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  {
    // The wave is the login's picture of the colour emoji (see LoginScreen): drawn as text it
    // loaded that font and decoded the glyph's bitmap while the home was first laid out.
    // Without the picture the label says it all.
    const QFont font = AppTheme::light().font(TextStyle::titleLarge);
    auto* wave = AppTheme::wavePicture(font.pixelSize(), this);
    // With a valid picture the label leaves out the emoji and the picture sits beside it;
    // otherwise the emoji stays in the text. The accessible name is always the full greeting.
    auto* hi = new FitLabel(wave->isValid() ? QStringLiteral("Hi, ") + name : greeting(name), font,
                            AppTheme::light().textColor(TextStyle::titleLarge), Qt::AlignLeft | Qt::AlignVCenter, this);
    hi->setObjectName(QStringLiteral("studentGreeting"));
    hi->setAccessibleName(greeting(name));
    // As wide as its text where there is room, so that the wave follows the name.
    hi->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* line = new QHBoxLayout;
    // A space's width between label and picture puts the wave where the emoji character would have
    // stood.
    line->setSpacing(QFontMetrics(font).horizontalAdvance(QLatin1Char(' ')));
    line->addWidget(hi);
    line->addWidget(wave);
    // The stretch keeps the greeting and the wave packed to the left.
    line->addStretch(1);
    texts->addLayout(line);
  }
  auto* sub = new ElideLabel(QStringLiteral("Ready for your next exam?"), AppTheme::light().font(TextStyle::bodySmall),
                             colors().onSurfaceVariant, 1, this);
  texts->addWidget(sub);
  row->addLayout(texts, 1);

  // With no course the button reads "Select course".
  auto* course = new IconTextButton(courseLabel.value_or(QStringLiteral("Select course")), QStringLiteral("text"),
                                    QStringLiteral("school"), QStringLiteral("expand_more"), 16, 18, this);
  course->setObjectName(QStringLiteral("headerCourseButton"));
  // Long course names elide within 220 px.
  course->setMaximumWidth(220);
  connect(course, &QPushButton::clicked, this, [this, onCourse] { runSoon(this, onCourse); });
  row->addWidget(course);

  auto* bell = new QToolButton(this);
  bell->setObjectName(QStringLiteral("notificationsButton"));
  bell->setToolTip(QStringLiteral("Notifications"));
  bell->setIcon(ui::Icons::icon(QStringLiteral("notifications_none"), colors().onSurfaceVariant, 24));
  bell->setIconSize({24, 24});
  bell->setCursor(Qt::PointingHandCursor);
  connect(bell, &QToolButton::clicked, this, [this, onNotifications] { runSoon(this, onNotifications); });
  row->addWidget(bell);
}

// ---- CourseSelector --------------------------------------------------------------------------

CourseSelector::CourseSelector(const QString& label, Action action, QWidget* parent)
    : IconTextButton(label, QStringLiteral("outlined"), QStringLiteral("school"), QStringLiteral("expand_more"), 16, 18,
                     parent) {
  // Tooltip carries the full label, since the button text may be elided at the 240 px cap.
  setObjectName(QStringLiteral("courseSelector"));
  setMinimumHeight(40);
  setMaximumWidth(240);
  setToolTip(label);
  connect(this, &QPushButton::clicked, this, [this, action] { runSoon(this, action); });
}

// ---- SectionHeader ---------------------------------------------------------------------------

SectionHeader::SectionHeader(const QString& title, const std::optional<QString>& actionLabel, Action action,
                             QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("sectionHeader"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(title, this);
  label->setObjectName(QStringLiteral("sectionTitle"));
  QFont f = AppTheme::light().font(TextStyle::labelSmall);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colors().onSurfaceVariant.name()));
  row->addWidget(label, 1);
  // The button exists only with both a label and an action; otherwise actionButton() returns null.
  if (actionLabel && action) {
    button_ = compactButton(*actionLabel, QStringLiteral("text"), {}, {}, this);
    button_->setObjectName(QStringLiteral("sectionAction"));
    connect(button_, &QPushButton::clicked, this, [this, action] { runSoon(this, action); });
    row->addWidget(button_);
  }
  setMinimumHeight(28);
}

// ---- Slot ------------------------------------------------------------------------------------

Slot::Slot(QWidget* parent) : QWidget(parent) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
}

void Slot::set(QWidget* child) {
  // Passing null clears the slot and leaves it empty.
  if (child_) {
    // Out of the tree at once, so lookups see only the new child; deleted later because the
    // old one may be running the click that asked for the change.
    child_->hide();
    child_->setParent(nullptr);
    child_->deleteLater();
  }
  child_ = child;
  // The layout set up in the constructor adopts the child as a child of this slot.
  if (child_) layout()->addWidget(child_);
}

QWidget* column(std::initializer_list<QWidget*> items, int spacing, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  for (QWidget* item : items) {
    // Null entries are skipped, so optional items can be passed in place.
    if (item) l->addWidget(item);
  }
  return w;
}

QWidget* gap(int height) {
  // Created without a parent; it gets one when added to a layout.
  auto* w = new QWidget;
  w->setFixedHeight(height);
  return w;
}

// ---- AdaptiveGrid ----------------------------------------------------------------------------

AdaptiveGrid::AdaptiveGrid(std::function<bool(int)> wide, Shape wideShape, Shape narrowShape, int spacing,
                           QWidget* parent)
    : ui::AspectGridLayout(wideShape.columns, wideShape.ratio, spacing, parent),
      wide_(std::move(wide)),
      wideShape_(wideShape),
      narrowShape_(narrowShape) {}

}  // namespace zel::app
