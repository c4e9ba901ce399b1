/*
 * Builds modal routes: a ModalRoute is a child of the window covering its whole rect, painting the
 * scrim and accepting every mouse event, with a ModalCard inside holding the caller's content. The
 * route filters the window's resizes to stay full size, and the card's layout requests and sheet
 * handle drags to place the card again. finish() is the one close path: it hides the route, queues
 * its deletion, emits finished and completes the Completer that result() awaits. The destructor
 * also completes it with an invalid value, so a waiter is answered even when the route is
 * destroyed unfinished.
 */
#include "platform/ui/modal.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/ui/color_scheme.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"

namespace zel::ui {

namespace {
// kHandleArea is the strip at the top of a sheet that starts a drag, and also the content's top
// margin when the handle is shown.
constexpr int kDialogRadius = 28;
constexpr int kSheetRadius = 28;
constexpr int kDialogPadding = 24;
constexpr int kHandleArea = 28;
constexpr int kDialogMaxWidth = 560;
constexpr int kDialogMinWidth = 280;
constexpr int kSheetMaxWidth = 640;

// The card a route's content sits on. It takes its own clicks so that they never reach the
// scrim behind it.
class ModalCard : public QWidget {
 public:
  ModalCard(ModalRoute::Kind kind, bool handle, QWidget* parent)
      : QWidget(parent), kind_(kind), handle_(handle) {
    setObjectName(kind == ModalRoute::Kind::dialog ? QStringLiteral("zel_dialog_card")
                                                   : QStringLiteral("zel_sheet_card"));
    setAttribute(Qt::WA_StyledBackground, false);
    // Dialogs float with a wide, low, darker shadow; sheets get a faint one cast upward onto the
    // page above them.
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(kind == ModalRoute::Kind::dialog ? 32 : 12);
    shadow->setOffset(0, kind == ModalRoute::Kind::dialog ? 8 : -1);
    shadow->setColor(QColor(0, 0, 0, kind == ModalRoute::Kind::dialog ? 60 : 30));
    setGraphicsEffect(shadow);
  }
  // `p` is in card coordinates; only the top kHandleArea pixels of a sheet that shows a handle
  // start a drag.
  bool handleHit(const QPoint& p) const { return handle_ && p.y() < kHandleArea; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    QPainterPath path;
    if (kind_ == ModalRoute::Kind::dialog) {
      p.setBrush(scheme().surfaceContainerHigh);
      path.addRoundedRect(r, kDialogRadius, kDialogRadius);
    } else {
      p.setBrush(scheme().surfaceContainerLow);
      // Rounded top corners only: a rounded rectangle that runs past the bottom edge.
      path.addRoundedRect(r.adjusted(0, 0, 0, kSheetRadius), kSheetRadius, kSheetRadius);
    }
    p.drawPath(path);
    if (handle_) {
      p.setBrush(withOpacity(scheme().onSurfaceVariant, 0.4));
      // The handle: a 32 by 4 pill centred horizontally, 12 px below the top, inside the handle
      // strip.
      p.drawRoundedRect(QRectF(r.center().x() - 16, 12, 32, 4), 2, 2);
    }
  }
  // Accepting here keeps presses and releases on the card from propagating to the route.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }

 private:
  ModalRoute::Kind kind_;
  bool handle_;
};
}  // namespace

ModalRoute::ModalRoute(QWidget* window, QWidget* content, Kind kind, DismissPolicy policy, SheetOptions sheet)
    : QWidget(window), window_(window), content_(content), kind_(kind), policy_(policy), sheet_(sheet) {
  setObjectName(kind == Kind::dialog ? QStringLiteral("zel_dialog") : QStringLiteral("zel_bottom_sheet"));
  // The route paints its own scrim over the whole rect, so Qt need not fill a background first.
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  const bool handle = kind == Kind::sheet && sheet.showDragHandle;
  auto* card = new ModalCard(kind, handle, this);
  card_ = card;
  auto* layout = new QVBoxLayout(card_);
  if (kind == Kind::dialog) {
    layout->setContentsMargins(kDialogPadding, kDialogPadding, kDialogPadding, kDialogPadding);
  } else {
    // A sheet's content runs edge to edge; its top margin clears the handle strip, or is 16 px
    // without a handle.
    layout->setContentsMargins(0, handle ? kHandleArea : 16, 0, 0);
  }
  // Reparenting makes the card own the content, so it is deleted together with the route.
  content_->setParent(card_);
  layout->addWidget(content_);
  // Window resizes keep the scrim full size; card events drive relayout and sheet dragging, both
  // handled in eventFilter.
  window_->installEventFilter(this);
  card_->installEventFilter(this);
  BackDispatcher::ensure(window_);
  // The route's geometry must be set before relayout, which places the card inside the route's
  // rect.
  setGeometry(window_->rect());
  relayout();
  show();
  raise();
  QWidget* main = nullptr;
  // Each enabled, visible mainAction button overwrites `main`, so the last such one wins; a
  // default button is taken only while nothing is picked yet, so the first one counts, and a later
  // mainAction button still replaces it.
  for (auto* b : content_->findChildren<QPushButton*>()) {
    if (!b->isEnabled() || b->isHidden()) continue;
    if (b->property("mainAction").toBool()) main = b;
    if (!main && b->isDefault()) main = b;
  }
  if (main)
    main->setFocus(Qt::OtherFocusReason);
  else
    content_->setFocus();
}

ModalRoute::~ModalRoute() {
  // A route destroyed with its window still answers its waiter.
  done_.complete(QVariant());
}

// Finished routes stay children until deleteLater runs, so they are skipped here.
std::vector<ModalRoute*> ModalRoute::openRoutes(const QWidget* window) {
  std::vector<ModalRoute*> out;
  if (!window) return out;
  // Children are kept in creation order; later routes lie on top.
  for (QObject* o : window->children()) {
    if (auto* r = qobject_cast<ModalRoute*>(o); r && !r->isFinished()) out.push_back(r);
  }
  return out;
}

ModalRoute* ModalRoute::topmost(const QWidget* window) {
  auto routes = openRoutes(window);
  return routes.empty() ? nullptr : routes.back();
}

ModalRoute* ModalRoute::enclosing(const QWidget* inside) {
  // The search starts at the parent, so passing a route finds a route above it, not the route
  // itself.
  for (QWidget* p = inside ? inside->parentWidget() : nullptr; p; p = p->parentWidget()) {
    if (auto* r = qobject_cast<ModalRoute*>(p)) return r;
  }
  return nullptr;
}

bool ModalRoute::closeEnclosing(const QWidget* inside, const QVariant& result) {
  ModalRoute* r = enclosing(inside);
  // A route that has already finished counts as none, so a second click before deletion reports
  // false and the answer is not given again.
  if (!r || r->isFinished()) return false;
  r->finish(result);
  return true;
}

void ModalRoute::finish(const QVariant& result) {
  // The guard makes repeat calls no-ops. Hiding and dropping the window filter take effect at
  // once, while deletion waits for the event loop, so the finished signal and the waiter still run
  // against a live route.
  if (finished_) return;
  finished_ = true;
  markClosed(this);
  hide();
  window_->removeEventFilter(this);
  deleteLater();
  emit finished(result);
  done_.complete(result);
}

bool ModalRoute::dismissByBack() {
  // With back dismissal off the route stays open, and false tells the caller nothing closed.
  if (!policy_.back) return false;
  finish(QVariant());
  return true;
}

bool ModalRoute::dismissByBarrier() {
  if (!policy_.barrier) return false;
  finish(QVariant());
  return true;
}

QCoro::Task<QVariant> ModalRoute::result() const {
  // The coroutine awaits a local Completer instead of the member, so it does not read this route
  // after resuming; finish() has queued the route's deletion by then.
  Completer<QVariant> done = done_;
  co_return co_await done;
}

void ModalRoute::relayout() {
  const QRect area = rect();
  if (kind_ == Kind::dialog) {
    // Width is the layout's hint clamped to [280, maxW], where maxW is the window width minus 80,
    // capped at 560 and never below 280. Example: a 500 px window gives maxW = 420; a hint of 600
    // gives 420, a hint of 200 gives 280.
    const int maxW = std::max(kDialogMinWidth, std::min(kDialogMaxWidth, area.width() - 80));
    const int hint = card_->layout()->sizeHint().width();
    const int w = std::clamp(hint, kDialogMinWidth, maxW);
    // Height follows the chosen width when the layout has height-for-width, such as word-wrapped
    // labels, else its natural height; it is then capped to leave 24 px above and below.
    int h = card_->layout()->hasHeightForWidth() ? card_->layout()->totalHeightForWidth(w)
                                                  : card_->layout()->sizeHint().height();
    h = std::min(h, area.height() - 48);
    card_->setGeometry(area.center().x() - w / 2, area.center().y() - h / 2, w, h);
  } else {
    const int w = std::min(area.width(), kSheetMaxWidth);
    // Example: an 800 px tall window with the default 9/16 lets the sheet grow to 450 px.
    const int maxH = static_cast<int>(area.height() * sheet_.maxHeightFraction);
    int h = card_->layout()->hasHeightForWidth() ? card_->layout()->totalHeightForWidth(w)
                                                  : card_->layout()->sizeHint().height();
    h = std::min(h, maxH);
    // area.bottom() + 1 is the rect's height, so the card's bottom edge meets the window's;
    // dragOffset_ pushes it below that edge while dragging. Width is capped at 640 and centred.
    card_->setGeometry(area.center().x() - w / 2, area.bottom() + 1 - h + dragOffset_, w, h);
  }
}

void ModalRoute::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), scheme().scrim);
}

void ModalRoute::mousePressEvent(QMouseEvent* e) {
  e->accept();
  // Every press is accepted so nothing below the scrim sees it; only a press outside the card
  // counts as a tap on the barrier.
  if (!card_->geometry().contains(e->position().toPoint())) dismissByBarrier();
}

// Moves and releases are swallowed too, so no drag or click reaches the widgets under the scrim.
void ModalRoute::mouseMoveEvent(QMouseEvent* e) { e->accept(); }
void ModalRoute::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

bool ModalRoute::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) {
    setGeometry(window_->rect());
    relayout();
  } else if (watched == card_ && kind_ == Kind::sheet) {
    // Dragging the handle down moves the sheet; far enough closes it (when the policy lets
    // a tap outside close it too), otherwise it springs back.
    auto* card = static_cast<ModalCard*>(card_);
    if (event->type() == QEvent::MouseButtonPress) {
      auto* me = static_cast<QMouseEvent*>(event);
      // The drag origin is kept in global coordinates because relayout moves the card under the
      // pointer, which would shift card-local positions; -1 means no drag is running.
      if (card->handleHit(me->position().toPoint())) dragStartY_ = static_cast<int>(me->globalPosition().y());
    } else if (event->type() == QEvent::MouseMove && dragStartY_ >= 0) {
      auto* me = static_cast<QMouseEvent*>(event);
      // Clamped at 0, so dragging up never lifts the sheet above its resting place.
      dragOffset_ = std::max(0, static_cast<int>(me->globalPosition().y()) - dragStartY_);
      relayout();
    } else if (event->type() == QEvent::MouseButtonRelease && dragStartY_ >= 0) {
      dragStartY_ = -1;
      // Example: a 300 px tall card closes once dragged more than 100 px down, and only if the
      // barrier policy allows it.
      const bool far = dragOffset_ > card_->height() / 3;
      dragOffset_ = 0;
      // When the route closed, relayout is skipped; otherwise the offset is already 0 and the
      // sheet springs back.
      if (!(far && dismissByBarrier())) relayout();
    } else if (event->type() == QEvent::LayoutRequest) {
      // Content size changes place the card again; dialogs do the same in the branch below.
      relayout();
    }
  } else if (watched == card_ && event->type() == QEvent::LayoutRequest) {
    relayout();
  }
  // Events are always passed on, never consumed.
  return QWidget::eventFilter(watched, event);
}

ModalRoute* openDialog(QWidget* context, QWidget* content, DismissPolicy policy) {
  // The route attaches to the context's top-level window, so it covers the whole window even when
  // opened from a nested widget.
  auto* route = new ModalRoute(context->window(), content, ModalRoute::Kind::dialog, policy);
  route->setOpener(context);
  return route;
}

QCoro::Task<QVariant> showDialog(QWidget* context, QWidget* content, DismissPolicy policy) {
  ModalRoute* route = openDialog(context, content, policy);
  // The answer is an invalid QVariant when the route was dismissed or destroyed unfinished.
  co_return co_await route->result();
}

ModalRoute* openBottomSheet(QWidget* context, QWidget* content, SheetOptions options) {
  // The sheet's dismiss policy is taken from options.dismiss.
  auto* route = new ModalRoute(context->window(), content, ModalRoute::Kind::sheet, options.dismiss, options);
  route->setOpener(context);
  return route;
}

QCoro::Task<QVariant> showBottomSheet(QWidget* context, QWidget* content, SheetOptions options) {
  ModalRoute* route = openBottomSheet(context, content, options);
  co_return co_await route->result();
}

void markMainAction(QWidget* button) { button->setProperty("mainAction", true); }

void setButtonStyle(QWidget* button, DialogAction::Style style) {
  // Indexed by the enum's value, so this array must keep the order of DialogAction::Style.
  static const char* names[] = {"text", "outlined", "filled", "danger"};
  button->setProperty("variant", QString::fromLatin1(names[static_cast<int>(style)]));
}

QWidget* alertContent(const AlertSpec& spec) {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("zel_alert"));
  auto* col = new QVBoxLayout(root);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(16);
  if (!spec.icon.isEmpty()) {
    // Without a valid colour the icon takes the scheme's primary colour.
    const QColor c = spec.iconColor.isValid() ? spec.iconColor : scheme().primary;
    auto* icon = new IconView(spec.icon, 28, c);
    col->addWidget(icon, 0, Qt::AlignHCenter);
  }
  if (!spec.title.isEmpty()) {
    auto* title = new QLabel(spec.title);
    title->setObjectName(QStringLiteral("title"));
    title->setProperty("textStyle", QStringLiteral("headlineSmall"));
    title->setWordWrap(true);
    // The title is centred under an icon and left-aligned without one.
    title->setAlignment(spec.icon.isEmpty() ? Qt::AlignLeft : Qt::AlignHCenter);
    col->addWidget(title);
  }
  if (!spec.text.isEmpty()) {
    auto* text = new QLabel(spec.text);
    text->setObjectName(QStringLiteral("text"));
    text->setProperty("textStyle", QStringLiteral("bodyMedium"));
    text->setProperty("tone", QStringLiteral("muted"));
    text->setWordWrap(true);
    col->addWidget(text);
  }
  if (spec.body) col->addWidget(spec.body);
  if (!spec.actions.empty()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    // The main action: the last strong one, else the last one; the one the dialog focuses.
    const DialogAction* main = nullptr;
    for (const DialogAction& a : spec.actions) {
      if (!a.enabled) continue;
      const bool strong = a.style == DialogAction::Style::filled || a.style == DialogAction::Style::danger;
      // Trace: [text A, filled B, outlined C] picks A first, B replaces it as strong, and C is
      // skipped because B is strong, giving B. For [text A, outlined C] the result is C, the last.
      // Disabled actions are never picked.
      if (strong || !main || (main->style != DialogAction::Style::filled && main->style != DialogAction::Style::danger))
        main = &a;
    }
    for (const DialogAction& a : spec.actions) {
      auto* b = new QPushButton(a.label);
      setButtonStyle(b, a.style);
      b->setEnabled(a.enabled);
      b->setCursor(Qt::PointingHandCursor);
      // The value is copied into the lambda, so the button does not refer to spec, which may be
      // gone by the time it is clicked.
      QVariant value = a.value;
      // The button is the connection's context, so the connection ends with it; closeEnclosing
      // walks up from the button to its route.
      QObject::connect(b, &QPushButton::clicked, b, [b, value] { ModalRoute::closeEnclosing(b, value); });
      if (&a == main) markMainAction(b);
      row->addWidget(b);
    }
    col->addSpacing(8);
    col->addLayout(row);
  }
  return root;
}

}  // namespace zel::ui
