// The painting the style sheet cannot do: check boxes, radio buttons and switches in the
// theme's colours, on top of Fusion so the app looks the same on every desktop.
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include "app/core/theme.h"

namespace zel::app {

namespace {

// A widget counts as a switch only when its "variant" property is the text "switch"; a null
// widget, which a style is often asked about, always gets the plain check box.
bool isSwitch(const QWidget* w) { return w && w->property("variant").toString() == QLatin1String("switch"); }

// Only metrics, hints and three primitives are overridden; everything else falls through to the
// Fusion style the constructor creates by name and hands to the proxy.
class AppStyle : public QProxyStyle {
 public:
  AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    switch (metric) {
      case PM_IndicatorWidth:
        // The switch's 52 by 32 indicator must match the track that drawSwitch paints at a fixed
        // size, or the track spills out of the space the layout reserved.
        return isSwitch(widget) ? 52 : 18;
      case PM_IndicatorHeight:
        return isSwitch(widget) ? 32 : 18;
      case PM_ExclusiveIndicatorWidth:
      case PM_ExclusiveIndicatorHeight:
        return 20;
      default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
  }

  // Tooltips appear after 500 ms and hide after 4000 ms, and dialog button boxes get no icons.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    switch (hint) {
      case SH_ToolTip_WakeUpDelay:
        return 500;
      case SH_ToolTip_FallAsleepDelay:
        return 4000;
      case SH_DialogButtonBox_ButtonsHaveIcons:
        return 0;
      default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* p,
                     const QWidget* widget) const override {
    // Colours come from the light theme at each paint, so the theme is built before the first
    // control is drawn.
    const auto& c = AppTheme::light().colors();
    switch (element) {
      case PE_FrameFocusRect:
        return;  // focus shows as the field's primary border instead
      case PE_IndicatorCheckBox: {
        const bool on = option->state & State_On;
        const bool enabled = option->state & State_Enabled;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        if (isSwitch(widget)) {
          drawSwitch(p, QRectF(option->rect), on, enabled);
        } else {
          // With the 18 px indicator, r is 16 px from (1,1): the tick starts at (4.84, 9.32), and
          // the unchecked outline is inset another 0.8 px so the 1.6 px pen stays inside r.
          const QRectF r = QRectF(option->rect).adjusted(1, 1, -1, -1);
          const QColor active = enabled ? c.primary : ui::withOpacity(c.onSurface, 0.38);
          if (on) {
            p->setPen(Qt::NoPen);
            p->setBrush(active);
            p->drawRoundedRect(r, AppShapes::xs, AppShapes::xs);
            QPen tick(c.onPrimary, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            p->setPen(tick);
            QPainterPath path;
            path.moveTo(r.left() + r.width() * 0.24, r.top() + r.height() * 0.52);
            path.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.70);
            path.lineTo(r.left() + r.width() * 0.76, r.top() + r.height() * 0.32);
            p->setBrush(Qt::NoBrush);
            p->drawPath(path);
          } else {
            p->setPen(QPen(enabled ? c.onSurfaceVariant : ui::withOpacity(c.onSurface, 0.38), 1.6));
            p->setBrush(Qt::NoBrush);
            p->drawRoundedRect(r.adjusted(0.8, 0.8, -0.8, -0.8), AppShapes::xs, AppShapes::xs);
          }
        }
        // Restoring undoes the antialiasing hint, pen and brush, so the caller's painter is left
        // as it was.
        p->restore();
        return;
      }
      case PE_IndicatorRadioButton: {
        const bool on = option->state & State_On;
        const bool enabled = option->state & State_Enabled;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // For the 20 px indicator, r is 16 px. The 2 px ring is drawn 1 px further in so its
        // stroke stays inside, and the checked dot's radius is r/4, 4 px.
        const QRectF r = QRectF(option->rect).adjusted(2, 2, -2, -2);
        // Disabled wins over checked, so a disabled checked radio shows a faded ring and dot.
        const QColor ring = !enabled ? ui::withOpacity(c.onSurface, 0.38) : on ? c.primary : c.onSurfaceVariant;
        p->setPen(QPen(ring, 2.0));
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(r.adjusted(1, 1, -1, -1));
        if (on) {
          p->setPen(Qt::NoPen);
          p->setBrush(ring);
          p->drawEllipse(r.center(), r.width() / 4.0, r.height() / 4.0);
        }
        p->restore();
        return;
      }
      default:
        QProxyStyle::drawPrimitive(element, option, p, widget);
    }
  }

 private:
  static void drawSwitch(QPainter* p, const QRectF& box, bool on, bool enabled) {
    const auto& c = AppTheme::light().colors();
    // The track is always 52 by 32 at the box's left edge, centred vertically, whatever the box's
    // width; a radius of 16 makes both ends round.
    const QRectF track(box.left(), box.center().y() - 16, 52, 32);
    p->setPen(Qt::NoPen);
    QColor trackColor = on ? c.primary : c.surfaceContainerHighest;
    // Only the track fades when disabled; the thumb keeps its full colour.
    if (!enabled) trackColor = ui::withOpacity(trackColor, 0.38);
    p->setBrush(trackColor);
    p->drawRoundedRect(track, 16, 16);
    // The thumb's centre sits 16 px from the track's end: on, its 24 px thumb leaves a 4 px gap,
    // and off, its 16 px thumb leaves 8 px.
    const double d = on ? 24 : 16;
    const QPointF centre(on ? track.right() - 16 : track.left() + 16, track.center().y());
    p->setBrush(on ? c.onPrimary : c.onSurfaceVariant);
    p->drawEllipse(centre, d / 2, d / 2);
  }
};

}  // namespace

// Each call makes a new style, owned by the caller.
QStyle* createAppStyle() { return new AppStyle(); }

}  // namespace zel::app
