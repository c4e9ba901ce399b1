/*
 * Builds the exam player's option tiles and the view that lays out one question. An OptionTile
 * shows a letter circle, the option text and a check box or radio button that mirrors the
 * selection without ever changing it; clicks, Space or Enter and clicks on the control all emit
 * tapped with the option id, and arrow keys emit stepAsked. QuestionView rebuilds its whole column
 * in setQuestion only when the inputs differ from the last build, forwards each tile's tapped as
 * optionToggled and turns stepAsked into focus moves. The selection is the caller's: a toggle
 * shows only once the caller calls setQuestion again with the new chosen ids.
 */
#include "app/screens/student/question_view.h"

#include <QCheckBox>
#include <algorithm>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QRadioButton>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/screens/student/student_style.h"
#include "app/widgets/common/status_chip.h"
#include "platform/ui/icons.h"
#include "platform/ui/motion.h"
#include "platform/ui/network_image.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

}  // namespace

// selected_ stays fixed for the tile's life; a changed selection arrives as a freshly built tile.
OptionTile::OptionTile(const QString& letter, const QuestionOption& option, bool multi, bool selected, QWidget* parent)
    : QFrame(parent), id_(option.id), selected_(selected) {
  setObjectName(QStringLiteral("option_") + option.id);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setProperty("focusRadius", 12);
  setAccessibleName(letter + QStringLiteral(". ") + option.text);
  const auto& c = AppTheme::light().colors();
  // The rule is scoped to this tile's object name because QLabel is itself a QFrame, so a bare
  // QFrame selector would also style the letter circle and the text.
  setStyleSheet(selected ? QStringLiteral("QFrame#%1 { background: %2; border: 1.4px solid %3; border-radius: 12px; }")
                               .arg(objectName(), c.primaryContainer.name(), c.primary.name())
                         : QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                               .arg(objectName(), c.surface.name(), cssRgba(c.outlineVariant, 0.5)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  auto* circle = new QLabel(letter, this);
  circle->setFixedSize(30, 30);
  circle->setAlignment(Qt::AlignCenter);
  circle->setStyleSheet(selected ? QStringLiteral("background: %1; color: #FFFFFF; border-radius: 15px; font-weight: 700;")
                                       .arg(c.primary.name())
                                 : QStringLiteral("background: %1; color: %2; border-radius: 15px; font-weight: 700;")
                                       .arg(c.surfaceContainerHighest.name(), AppColors::navy.name()));
  row->addWidget(circle, 0, Qt::AlignTop);
  auto* text = wrappedLabel(option.text, TextStyle::bodyLarge, this);
  text->setTextInteractionFlags(Qt::NoTextInteraction);
  // The text ignores the mouse so that presses and releases on it reach the tile's own
  // mouseReleaseEvent.
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text, 1);
  QAbstractButton* mark = multi ? static_cast<QAbstractButton*>(new QCheckBox(this))
                                : static_cast<QAbstractButton*>(new QRadioButton(this));
  mark->setObjectName(QStringLiteral("optionMark"));
  mark->setChecked(selected);
  mark->setFocusPolicy(Qt::NoFocus);
  // The control shows the choice; a click on it is a click on the tile.
  connect(mark, &QAbstractButton::clicked, this, [this, mark] {
    // The click has already flipped the control; setting it back to selected_ leaves the shown
    // state unchanged until the caller rebuilds the tile with its new selection.
    mark->setChecked(selected_);
    emit tapped(id_);
  });
  row->addWidget(mark);
}

void OptionTile::mouseReleaseEvent(QMouseEvent* e) {
  QFrame::mouseReleaseEvent(e);
  // Only a left-button release that is still inside the tile counts, so pressing and dragging off
  // the tile does not answer.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit tapped(id_);
}

void OptionTile::keyPressEvent(QKeyEvent* e) {
  // Auto-repeat events of the answering keys are swallowed so that holding a key down toggles the
  // option just once.
  if (e->isAutoRepeat() && (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
    e->accept();  // a held key answers once, not on and off
    return;
  }
  switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Any modifier other than the keypad one, such as Shift with Space, lets the key fall
      // through to the base handler without answering.
      if (e->modifiers() & ~Qt::KeypadModifier) break;
      e->accept();
      emit tapped(id_);
      return;
    case Qt::Key_Up:
    case Qt::Key_Left:
      e->accept();
      // The tile only asks for the step; QuestionView clamps it at the first and last option.
      emit stepAsked(-1);
      return;
    case Qt::Key_Down:
    case Qt::Key_Right:
      e->accept();
      emit stepAsked(1);
      return;
    default:
      break;
  }
  QFrame::keyPressEvent(e);
}

QuestionView::QuestionView(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("questionView"));
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_ = new QWidget;
  column_ = new QVBoxLayout(body_);
  column_->setContentsMargins(16, 16, 16, 16);
  column_->setSpacing(10);
  // The body is placed inside a MaxWidthBox with a limit of 720.
  setWidget(new ui::MaxWidthBox(body_, 720));
}

void QuestionView::setQuestion(const QuestionModel& question, const QList<QuestionOption>& options,
                               const QStringList& chosen, bool marked, int index, int total) {
  // Worked out before shownId_ is updated; it decides whether focus is restored, whether the fade
  // runs and whether the scroll goes back to the top.
  const bool moved = question.id != shownId_;
  // The page redraws on every tick of the clock; rebuilding an unchanged question would throw
  // away the student's scroll position and text selection once a second.
  Shown shown{question.id, question.text, question.imageUrl.value_or(QString()), question.marks, question.isMulti(),
              options, chosen, marked, index, total};
  // The comparison covers the options and the chosen ids as well, so an answer to the same
  // question still changes Shown and triggers a rebuild.
  if (shown_ && *shown_ == shown) return;
  shown_ = std::move(shown);
  shownId_ = question.id;
  // An answer redraws the tiles; the focus goes back to the option that had it.
  QString focusedOption;
  for (OptionTile* t : tiles_) {
    if (t->hasFocus()) focusedOption = t->optionId();
  }
  // Empties the column, including the trailing stretch from the previous build; items that hold no
  // widget are simply deleted.
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the layout but still a child until the event loop deletes it: hidden now, or it
      // would be drawn at its last (or, never laid out, its default) place over the new one.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  tiles_.clear();
  const auto& c = AppTheme::light().colors();

  auto* header = new QWidget(body_);
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(0, 0, 0, 4);
  hrow->setSpacing(8);
  // index is zero-based: index 0 of 20 shows "1 / 20".
  auto* position = new QLabel(QStringLiteral("%1 / %2").arg(index + 1).arg(total), header);
  position->setObjectName(QStringLiteral("questionPosition"));
  position->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 12px; padding: 4px 12px;"
                                         " font-weight: 700;")
                              .arg(cssRgba(c.primary, 0.10), c.primary.name()));
  hrow->addWidget(position);
  if (marked) {
    auto* flag = new QLabel(header);
    flag->setObjectName(QStringLiteral("markedFlag"));
    flag->setPixmap(ui::Icons::pixmap(QStringLiteral("flag"), 20, AppColors::amber, devicePixelRatioF()));
    hrow->addWidget(flag);
  }
  hrow->addStretch(1);
  // The marks are rounded to a whole number for the label, so 2.5 is shown as 3 marks.
  auto* marks = wrappedLabel(counted(qRound64(question.marks), QStringLiteral("mark"), QStringLiteral("marks")), TextStyle::labelLarge, header);
  marks->setWordWrap(false);
  marks->setProperty("tone", QStringLiteral("muted"));
  hrow->addWidget(marks);
  auto* kind = wrappedLabel(question.isMulti() ? QStringLiteral("MULTI-SELECT") : QStringLiteral("SINGLE CHOICE"),
                     TextStyle::labelMedium, header);
  kind->setObjectName(QStringLiteral("questionKind"));
  kind->setWordWrap(false);
  kind->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 3px 8px;")
                          .arg(c.surfaceContainerHighest.name(), AppColors::navy.name()));
  hrow->addWidget(kind);
  column_->addWidget(header);

  auto* text = wrappedLabel(question.text, TextStyle::titleMedium, body_);
  text->setObjectName(QStringLiteral("questionText"));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column_->addWidget(text);

  // An image URL that is present but empty shows no image.
  if (question.imageUrl && !question.imageUrl->isEmpty()) {
    auto* image = new ui::NetworkImage(body_);
    image->setObjectName(QStringLiteral("questionImage"));
    image->setRadius(10);
    image->setContain(true);
    image->setFixedHeight(180);
    image->setAccessibleName(question.text);
    connect(image, &ui::NetworkImage::stateChanged, image, [image](ui::NetworkImage::State st) {
      // A failed load shrinks the image box from 180 to 120 pixels; the connection is tied to the
      // image, so it ends when the image is deleted.
      if (st == ui::NetworkImage::State::failed) image->setFixedHeight(120);
    });
    image->setUrl(QUrl(*question.imageUrl));
    column_->addWidget(image);
  }

  for (int i = 0; i < options.size(); ++i) {
    // The first 26 options get the letters A to Z; from the 27th on, the label is the option's
    // position number, so i = 26 shows "27".
    const QString letter = i < 26 ? QString(QChar(char16_t(u'A' + i))) : QString::number(i + 1);
    auto* tile = new OptionTile(letter, options[i], question.isMulti(), chosen.contains(options[i].id), body_);
    connect(tile, &OptionTile::tapped, this, &QuestionView::optionToggled);
    connect(tile, &OptionTile::stepAsked, this, [this, tile](int step) {
      // The tile's place is looked up when the key is pressed; a tile that is no longer in tiles_
      // after a rebuild gives -1 and is ignored.
      const int at = static_cast<int>(tiles_.indexOf(tile));
      if (at >= 0) focusTile(std::clamp(at + step, 0, static_cast<int>(tiles_.size()) - 1));
    });
    // Made after the buttons below the view, a tile would come last in the Tab order.
    QWidget::setTabOrder(tiles_.isEmpty() ? static_cast<QWidget*>(this) : tiles_.last(), tile);
    tiles_.append(tile);
    column_->addWidget(tile);
  }
  column_->addStretch(1);
  for (int i = 0; i < tiles_.size(); ++i) {
    // Focus comes back only when the same question was redrawn; on a move to another question no
    // tile takes the focus.
    if (!focusedOption.isEmpty() && tiles_[i]->optionId() == focusedOption && !moved) focusTile(i);
  }

  // The fade runs only when the question changed and the motion duration is positive.
  if (moved && ui::Motion::duration(220) > 0) {
    // The new question fades in while sliding in from a little to the right.
    auto* effect = new QGraphicsOpacityEffect(body_);
    body_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setDuration(ui::Motion::duration(220));
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    // Once the fade ends the opacity effect is removed, so the body is drawn without it from then
    // on.
    connect(fade, &QPropertyAnimation::finished, body_, [this] { body_->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
  // The scroll goes back to the top only for a new question, so redraws after an answer keep the
  // student's place.
  if (moved) verticalScrollBar()->setValue(0);
}

void QuestionView::focusTile(int index) {
  if (index < 0 || index >= tiles_.size()) return;
  OptionTile* tile = tiles_[index];
  // Laid out first, or the scroll would aim at where a new tile has not been placed yet.
  body_->layout()->activate();
  tile->setFocus(Qt::OtherFocusReason);
  // Keeps the tile in view with a 16-pixel vertical margin and no horizontal margin.
  ensureWidgetVisible(tile, 0, 16);
}

bool QuestionView::pickByKey(const QKeyEvent* e) {
  // Shift is allowed so capital letters still pick, and the keypad modifier so keypad digits do;
  // Ctrl, Alt or Meta turns the key down.
  if (e->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
  int index = -1;
  const int key = e->key();
  // Qt's letter and digit key codes are contiguous: C gives index 2, the third option, and 1 to 9
  // give indices 0 to 8. The digit 0 and any letter or digit past the last tile pick nothing.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) index = key - Qt::Key_A;
  if (key >= Qt::Key_1 && key <= Qt::Key_9) index = key - Qt::Key_1;
  if (index < 0 || index >= tiles_.size()) return false;
  const QString id = tiles_[index]->optionId();
  focusTile(index);
  // The tile is focused before the signal so that, if the handler redraws the same question right
  // away, setQuestion finds the focused option and keeps it. The loop below then focuses the
  // option again by id, because its old index may no longer be valid.
  emit optionToggled(id);
  // The answer may have redrawn the tiles.
  for (int i = 0; i < tiles_.size(); ++i) {
    if (tiles_[i]->optionId() == id) focusTile(i);
  }
  return true;
}

void QuestionView::keyPressEvent(QKeyEvent* e) {
  // Held-down keys never pick, so holding a letter does not toggle the option over and over; they
  // go on to the scroll area's default handling.
  if (!e->isAutoRepeat() && pickByKey(e)) {
    e->accept();
    return;
  }
  QScrollArea::keyPressEvent(e);
}

}  // namespace zel::app
