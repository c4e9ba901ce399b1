/*
 * Builds the exam pages' top bar, whose back arrow defers to the enclosing page stack, and a card
 * frame with a padded vertical layout.
 */
#include "app/screens/student/exam_page_bar.h"

#include <QVBoxLayout>

#include "platform/ui/page_stack.h"

namespace zel::app {

ExamPageBar::ExamPageBar(const QString& title, QWidget* trailing, QWidget* parent) : PageBar(title, parent) {
  setBackAction([this] {
    // Outside a page stack the arrow does nothing.
    if (auto* stack = ui::PageStack::of(this)) stack->handleBack();
  });
  if (trailing) setTrailing(trailing);
}

QFrame* examCard(int padding, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("card", true);
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(padding, padding, padding, padding);
  l->setSpacing(10);
  return f;
}

}  // namespace zel::app
