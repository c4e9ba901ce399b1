/*
 * Formats a QColor plus an opacity as a style-sheet rgba() string, and makes word-wrapped labels
 * styled through AppTheme.
 */
#include "app/screens/student/student_style.h"

#include <QLabel>

namespace zel::app {

QString cssRgba(const QColor& c, double alpha) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QLabel* wrappedLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  AppTheme::style(l, style);
  l->setWordWrap(true);
  return l;
}

}  // namespace zel::app
