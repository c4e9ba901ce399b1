#pragma once
// Small styling helpers the exam player, its questions and the result page share.
#include <QColor>
#include <QString>

#include "app/core/theme.h"

class QLabel;
class QWidget;

namespace zel::app {

// A colour with an opacity, as a style sheet writes it: "rgba(r,g,b,alpha)".
QString cssRgba(const QColor& c, double alpha);

// A word-wrapped label in a text style.
QLabel* wrappedLabel(const QString& text, TextStyle style, QWidget* parent = nullptr);

}  // namespace zel::app
