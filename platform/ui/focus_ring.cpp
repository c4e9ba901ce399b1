/*
 * One application-wide event filter, installed by install(), drives the ring. Key and mouse
 * presses set keyboardLast_. Focus changes call attach() or detach(). Moves and resizes of the
 * target call follow(). attach() keeps one RingWidget while targets share a parent and replaces it
 * under a new parent. follow() sizes it around the target and raises it. The filter also turns
 * Enter on a focused, enabled button into a click.
 */
#include "platform/ui/focus_ring.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QKeyEvent>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace zel::ui {

namespace {

class RingWidget : public QWidget {
 public:
  // It ignores the mouse and never takes the focus, so clicks reach the control beneath it.
  RingWidget(QWidget* parent, QColor color, int radius) : QWidget(parent), color_(color), radius_(radius) {
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }
  void setLook(QColor color, int radius) {
    color_ = color;
    radius_ = radius;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color_, FocusRing::kWidth);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The pen straddles the path, so insetting by half its width keeps the stroke inside the
    // widget. Growing the radius by the gap keeps the ring's corners running around the control's
    // corners.
    const qreal half = FocusRing::kWidth / 2.0;
    p.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius_ + FocusRing::kGap,
                      radius_ + FocusRing::kGap);
  }

 private:
  QColor color_;
  int radius_;
};

// The QPointer clears itself if the ring is destroyed with the application, so install() then
// makes a new one.
QPointer<FocusRing>& instance() {
  static QPointer<FocusRing> ring;
  return ring;
}

}  // namespace

FocusRing* FocusRing::install(QApplication& app, const QColor& color) {
  QPointer<FocusRing>& ring = instance();
  if (!ring) {
    ring = new FocusRing(&app);
    app.installEventFilter(ring);
  }
  ring->color_ = color;
  return ring;
}

bool FocusRing::wantsRing(const QWidget* w) {
  if (!w || !w->parentWidget() || w->isWindow()) return false;
  if (!(w->focusPolicy() & Qt::TabFocus)) return false;
  // Fields show the focus with their own border.
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
      qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
      qobject_cast<const QComboBox*>(w))
    return false;
  // The inner editor of a field (a line edit inside a combo box or a spin box).
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p)) return false;
  return true;
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      keyboardLast_ = true;
      auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          !(key->modifiers() & ~Qt::KeypadModifier) && watched == QApplication::focusWidget()) {
        if (auto* button = qobject_cast<QAbstractButton*>(watched); button && button->isEnabled()) {
          // Held down, Enter presses once.
          if (!key->isAutoRepeat()) button->click();
          // The key is consumed even when it repeats, so holding Enter neither clicks again nor
          // passes the key on.
          return true;
        }
      }
      break;
    }
    case QEvent::FocusIn: {
      if (!watched->isWidgetType()) break;
      auto* w = static_cast<QWidget*>(watched);
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      // A mouse or popup focus reason rules out the ring, even when the last press was a key.
      const bool fromKeyboard = keyboardLast_ && reason != Qt::MouseFocusReason && reason != Qt::PopupFocusReason;
      if (fromKeyboard && wantsRing(w))
        attach(w);
      else if (w != target_)
        detach();
      break;
    }
    case QEvent::FocusOut:
    case QEvent::Hide:
      if (watched == target_) detach();
      break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ZOrderChange:
      if (watched == target_) follow();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      // A click moves the focus without a ring, even onto the control that has it.
      keyboardLast_ = false;
      if (target_) detach();
      break;
    default:
      break;
  }
  return false;
}

void FocusRing::attach(QWidget* w) {
  target_ = w;
  const QVariant asked = w->property("focusRadius");
  const int radius = asked.isValid() ? asked.toInt() : kDefaultRadius;
  // The ring must share the target's parent, so a target under another parent gets a new widget
  // and the old one is deleted.
  if (!ring_ || ring_->parentWidget() != w->parentWidget()) {
    delete ring_.data();
    ring_ = new RingWidget(w->parentWidget(), color_, radius);
  } else {
    static_cast<RingWidget*>(ring_.data())->setLook(color_, radius);
  }
  follow();
  ring_->show();
}

void FocusRing::detach() {
  target_ = nullptr;
  if (ring_) ring_->hide();
}

void FocusRing::follow() {
  if (!target_ || !ring_) return;
  const int out = kWidth + kGap;
  // The ring grows by width plus gap, 4 pixels, on each side. For example, a 100×30 control at
  // (10,10) gets a ring at (6,6) sized 108×38.
  QRect r = target_->geometry().adjusted(-out, -out, out, out);
  // Outside its parent the ring would be cut away, on a control flush with the parent's edges.
  if (QWidget* parent = ring_->parentWidget()) r = r.intersected(parent->rect());
  ring_->setGeometry(r);
  // The ring is raised again on each call, because z-order changes of the target also come through
  // here.
  ring_->raise();
}

}  // namespace zel::ui
