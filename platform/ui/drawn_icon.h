#pragma once
// Icons drawn when they are first shown, at the device pixel ratio they are shown at.
//
// A QIcon made of ready pixmaps needs one per ratio, all drawn when the icon is made: a button
// made for a 1x screen still drew its 2x picture, and the program's first page paid for every
// picture nobody would see. drawnIcon(size, draw) instead calls `draw(ratio)` the first time
// the icon is wanted at a ratio, for a pixmap of `size` logical pixels at that ratio (its
// device pixel ratio set), and keeps it. A request for a smaller box gets the picture drawn
// at the ratio that fits it. The disabled, active and selected looks are made from the normal
// picture by the application's style, as Qt does for pixmap icons; states are not told apart.
// UI thread only, as QIcon is.
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <functional>

namespace zel::ui {

QIcon drawnIcon(QSize size, std::function<QPixmap(qreal ratio)> draw);

}  // namespace zel::ui
