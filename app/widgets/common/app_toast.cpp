/*
 * Shows a one-line floating message: the type picks an icon and colours, and an icon plus wrapped
 * text row in those colours is handed to ui::showToast over the context.
 */
#include "app/widgets/common/app_toast.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/core/theme.h"
#include "platform/ui/icons.h"
#include "platform/ui/snack_bar.h"

namespace zel::app {

void AppToast::show(QWidget* context, const QString& message, ToastType type) {
  // Without a context there is no window to show on, so nothing is shown.
  if (!context) return;
  const auto& colors = AppTheme::light().colors();
  QString icon;
  QColor background;
  QColor foreground = Qt::white;
  switch (type) {
    case ToastType::success:
      icon = QStringLiteral("check_circle_outline");
      background = AppColors::green;
      break;
    case ToastType::error:
      icon = QStringLiteral("error_outline");
      background = AppColors::red;
      break;
    case ToastType::info:
      icon = QStringLiteral("info_outline");
      // Info falls back to onPrimary when the theme has no valid inversePrimary; its text and icon
      // are navy instead of white.
      background = colors.inversePrimary.isValid() ? colors.inversePrimary : colors.onPrimary;
      foreground = AppColors::navy;
      break;
  }
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("toast"));
  // The type is stored on the row as its integer value.
  row->setProperty("toastType", static_cast<int>(type));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(new ui::IconView(icon, 20, foreground), 0, Qt::AlignTop);
  auto* text = new QLabel(message);
  text->setObjectName(QStringLiteral("message"));
  text->setWordWrap(true);
  AppTheme::style(text, TextStyle::bodyMedium);
  // The label's colour is set directly so it matches the icon's foreground on the coloured
  // background.
  text->setStyleSheet(QStringLiteral("color: %1;").arg(foreground.name()));
  layout->addWidget(text, 1);

  ui::SnackBarSpec spec;
  spec.content = row;
  spec.background = background;
  spec.foreground = foreground;
  ui::showToast(context, std::move(spec));
}

}  // namespace zel::app
