#pragma once
// The centred empty or error view: icon in a soft primary circle, title, message, and the
// optional Retry and extra buttons.
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace zel::app {

class EmptyState : public QWidget {
  Q_OBJECT
 public:
  EmptyState(const QString& icon, const QString& title, std::optional<QString> message = std::nullopt,
             std::function<void()> onRetry = {}, QWidget* extra = nullptr, QWidget* parent = nullptr);
};

}  // namespace zel::app
