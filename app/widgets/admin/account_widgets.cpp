/*
 * Builds the parts of the admin account rows. avatarLetter picks the letter that LetterAvatar
 * paints in a filled circle, and rowText makes labels that shrink with their row. accountRow
 * stacks the name, the e-mail and the caller's detail beside the avatar, and rowIconButton makes
 * the fixed-size action buttons.
 */
#include "app/widgets/admin/account_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/ui/icons.h"

namespace zel::app {

QString avatarLetter(const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return QStringLiteral("?");
  // A letter outside the basic plane is two UTF-16 units; never show half of it.
  const int n = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
  // "  émile" gives "É"; surrounding blanks are dropped before the letter is taken.
  return trimmed.left(n).toUpper();
}

LetterAvatar::LetterAvatar(const QString& name, int diameter, QWidget* parent)
    : QWidget(parent), letter_(avatarLetter(name)), diameter_(diameter) {
  setObjectName(QStringLiteral("avatar"));
  setFixedSize(diameter, diameter);
  // The letter doubles as the accessible name, because the painted glyph exposes no text.
  setAccessibleName(letter_);
}

void LetterAvatar::paintEvent(QPaintEvent*) {
  // Colours come from the light theme here, whichever theme the rest of the window uses.
  const auto& c = AppTheme::light().colors();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(c.primaryContainer);
  p.drawEllipse(rect());
  QFont f(QString::fromLatin1(AppTheme::fontFamily));
  // The letter's height is two fifths of the diameter, rounded down: 40 px gives 16 px, 36 px
  // gives 14 px.
  f.setPixelSize(diameter_ * 2 / 5);
  f.setWeight(QFont::Bold);
  p.setFont(f);
  p.setPen(c.onPrimaryContainer);
  p.drawText(rect(), Qt::AlignCenter, letter_);
}

StatePill::StatePill(const QString& text, const QColor& color, QWidget* parent) : PillBase(text, color, parent) {
  setObjectName(QStringLiteral("statePill"));
}

QLabel* rowText(const QString& text, TextStyle style, bool muted) {
  auto* l = new QLabel(text);
  AppTheme::style(l, style);
  if (muted) l->setProperty("tone", QStringLiteral("muted"));
  l->setMinimumWidth(40);
  // The Ignored horizontal policy lets the layout narrow the label below its text width; the 40 px
  // minimum keeps some of it visible.
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return l;
}

QHBoxLayout* accountRow(QWidget* card, const QString& name, const QString& email, QLabel* detail, int rightMargin) {
  auto* row = new QHBoxLayout(card);
  // rightMargin takes the place of the usual 14 px on the right, leaving room for the caller's
  // trailing buttons.
  row->setContentsMargins(14, 12, rightMargin, 12);
  row->setSpacing(12);
  row->addWidget(new LetterAvatar(name, 40), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  QLabel* nameLine = rowText(name, TextStyle::titleSmall);
  nameLine->setObjectName(QStringLiteral("name"));
  lines->addWidget(nameLine);
  lines->addWidget(rowText(email, TextStyle::bodySmall, true));
  lines->addWidget(detail);
  // Stretch 1 gives the text column all the spare width, which keeps trailing widgets at the right
  // edge.
  row->addLayout(lines, 1);
  return row;
}

QToolButton* rowIconButton(const QString& icon, const QColor& color, const QString& tooltip, const QString& name) {
  auto* b = new QToolButton;
  b->setObjectName(name);
  b->setIcon(ui::Icons::icon(icon, color, 22));
  b->setIconSize(QSize(22, 22));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedSize(40, 40);
  return b;
}

}  // namespace zel::app
