/*
 * Takes the bar the window's snack-bar host currently shows and joins the text of its non-empty
 * labels, in findChildren order, with spaces.
 */
#include "tests/harness/snack_bar_probe.h"

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "platform/ui/snack_bar.h"

namespace zel::test {

QString shownSnackBarText(QWidget* window) {
  if (!window) return {};
  QWidget* bar = ui::SnackBarHost::of(window)->current();
  if (!bar) return {};
  QStringList texts;
  for (QLabel* l : bar->findChildren<QLabel*>())
    if (!l->text().isEmpty()) texts << l->text();
  return texts.join(QLatin1Char(' '));
}

}  // namespace zel::test
