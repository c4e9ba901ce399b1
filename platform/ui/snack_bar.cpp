/*
 * Gives each top-level window one `SnackBarHost`, a direct child found or created by `of()`. The
 * host keeps a FIFO of specs and at most one bar shown. `show()` enqueues and starts the next bar
 * when none is shown. `showNext` builds a bar, places it at the window's bottom and starts a
 * single-shot timer whose timeout calls `removeCurrent`. That in turn shows the next queued spec
 * or emits `currentChanged(nullptr)`. `clear()` drops both the queue and the shown bar. An event
 * filter on the window re-places the bar on resize and raises it above children added later.
 */
#include "platform/ui/snack_bar.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "platform/ui/color_scheme.h"
#include "platform/ui/page_stack.h"

namespace zel::ui {

namespace {
// Paints its own rounded fill and keeps the colour, so `currentBackground` can read it back.
class SnackBarWidget : public QWidget {
 public:
  SnackBarWidget(QColor background, QWidget* parent) : QWidget(parent), background_(background) {
    setObjectName(QStringLiteral("zel_snack_bar"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 50));
    setGraphicsEffect(shadow);
  }
  QColor background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background_);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }

 private:
  QColor background_;
};
}  // namespace

SnackBarHost* SnackBarHost::of(QWidget* context) {
  QWidget* window = context->window();
  // Only a direct child counts, so a host belonging to another window nested below this one is not
  // mistaken for this window's.
  if (auto* h = window->findChild<SnackBarHost*>(QString(), Qt::FindDirectChildrenOnly)) return h;
  return new SnackBarHost(window);
}

SnackBarHost::SnackBarHost(QWidget* window) : QObject(window), window_(window) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &SnackBarHost::removeCurrent);
  window_->installEventFilter(this);
}

QColor SnackBarHost::currentBackground() const {
  // A null `current_` makes the cast null too, giving an invalid colour.
  if (auto* bar = dynamic_cast<SnackBarWidget*>(current_.data())) return bar->background();
  return {};
}

void SnackBarHost::show(SnackBarSpec spec) {
  queue_.push_back(std::move(spec));
  // While a bar is shown the spec just waits; that bar's timeout or action button calls
  // `removeCurrent`, which shows it.
  if (!current_) showNext();
}

void SnackBarHost::showToast(SnackBarSpec spec) {
  clear();
  show(std::move(spec));
}

void SnackBarHost::removeCurrent() {
  timer_.stop();
  if (current_) {
    markClosed(current_);
    current_->hide();
    // `removeCurrent` can run from a click on the bar's own button, so the bar is deleted after
    // that signal returns rather than at once.
    current_->deleteLater();
    current_ = nullptr;
  }
  // With a bar queued, `showNext` emits the new bar instead, so listeners see no null between
  // consecutive bars.
  if (!queue_.empty()) {
    showNext();
  } else {
    emit currentChanged(nullptr);
  }
}

void SnackBarHost::clear() {
  // Specs not yet built still own their custom content; `build` nulls the pointer only once the
  // bar adopts it.
  for (auto& spec : queue_) delete spec.content;
  queue_.clear();
  timer_.stop();
  if (current_) {
    markClosed(current_);
    current_->hide();
    current_->deleteLater();
    current_ = nullptr;
    // `clear` emits only when a bar was actually shown.
    emit currentChanged(nullptr);
  }
}

void SnackBarHost::showNext() {
  if (queue_.empty()) return;
  SnackBarSpec spec = std::move(queue_.front());
  queue_.pop_front();
  current_ = build(spec);
  place();
  current_->show();
  current_->raise();
  // Example: a spec with `durationMs` 0 or -1 stays up for 4000 ms.
  timer_.start(spec.durationMs > 0 ? spec.durationMs : kDefaultDurationMs);
  emit currentChanged(current_);
}

QWidget* SnackBarHost::build(SnackBarSpec& spec) {
  const QColor bg = spec.background.isValid() ? spec.background : scheme().inverseSurface;
  const QColor fg = spec.foreground.isValid() ? spec.foreground : scheme().onInverseSurface;
  auto* bar = new SnackBarWidget(bg, window_);
  auto* row = new QHBoxLayout(bar);
  // Right margin is 16 px with no button and 8 px when an action button ends the row.
  row->setContentsMargins(16, 14, spec.actionLabel.isEmpty() ? 16 : 8, 14);
  row->setSpacing(12);
  QWidget* content = spec.content;
  // Nulled so the spec, destroyed when `showNext` returns, no longer refers to the widget the bar
  // now owns.
  spec.content = nullptr;
  if (!content) {
    auto* label = new QLabel(spec.text);
    label->setObjectName(QStringLiteral("text"));
    label->setWordWrap(true);
    label->setProperty("textStyle", QStringLiteral("bodyMedium"));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(fg.name(QColor::HexArgb)));
    content = label;
  }
  content->setParent(bar);
  row->addWidget(content, 1);
  if (!spec.actionLabel.isEmpty()) {
    auto* button = new QPushButton(spec.actionLabel, bar);
    button->setObjectName(QStringLiteral("action"));
    button->setProperty("variant", QStringLiteral("snackAction"));
    button->setCursor(Qt::PointingHandCursor);
    // Copied into the lambda because the spec does not outlive `showNext`.
    auto action = spec.action;
    connect(button, &QPushButton::clicked, this, [this, action] {
      if (action) action();
      removeCurrent();
    });
    row->addWidget(button);
  }
  return bar;
}

void SnackBarHost::place() {
  if (!current_) return;
  // Example: an 800-wide window gives a 768-wide bar at x 16; a window narrower than 32 gives
  // width 0.
  const int w = std::max(0, window_->width() - 2 * kMargin);
  // Height for the actual width, so wrapped text gets all its rows; the size hint is used only
  // when the layout has no height-for-width.
  int h = current_->layout()->hasHeightForWidth() ? current_->layout()->totalHeightForWidth(w)
                                                  : current_->sizeHint().height();
  // Example: a 600-tall window and a 48-tall bar put the bar at y 536.
  current_->setGeometry(kMargin, window_->height() - kMargin - h, w, h);
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) place();
  if (watched == window_ && event->type() == QEvent::ChildAdded && current_) {
    // A route opened later would cover the bar; messages stay readable above everything.
    QTimer::singleShot(0, this, [this] {
      if (current_) current_->raise();
    });
  }
  return QObject::eventFilter(watched, event);
}

void showSnackBar(QWidget* context, const QString& text, int durationMs) {
  SnackBarSpec spec;
  spec.text = text;
  spec.durationMs = durationMs;
  SnackBarHost::of(context)->show(std::move(spec));
}

void showToast(QWidget* context, SnackBarSpec spec) { SnackBarHost::of(context)->showToast(std::move(spec)); }

}  // namespace zel::ui
