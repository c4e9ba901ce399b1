#pragma once
// The top bar of the exam pages: the app's one page bar (PageBar), whose back arrow runs the
// window's back action, so that a page's back guard is asked, as with Esc.
#include <QFrame>
#include <QString>

#include "app/screens/auth/auth_widgets.h"

namespace zel::app {

class ExamPageBar : public PageBar {
  Q_OBJECT
 public:
  explicit ExamPageBar(const QString& title, QWidget* trailing = nullptr, QWidget* parent = nullptr);
};

// A card frame (16 px corners, outline-variant border) with a vertical layout and padding.
QFrame* examCard(int padding = 16, QWidget* parent = nullptr);

}  // namespace zel::app
