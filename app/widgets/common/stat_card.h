#pragma once
// A dashboard figure: icon tile, big value, label, optional caption and an optional bar that
// splits the figure into coloured parts.
#include <QColor>
#include <QFrame>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace zel::app {

struct StatSegment {
  int count = 0;
  QColor color;
};

class StatCard : public QFrame {
  Q_OBJECT
 public:
  StatCard(const QString& label, const QString& value, const QString& icon, std::optional<QColor> tint = std::nullopt,
           std::function<void()> onTap = {}, std::optional<QString> caption = std::nullopt,
           std::optional<std::vector<StatSegment>> segments = std::nullopt, QWidget* parent = nullptr);

  QColor tint() const { return tint_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  QColor tint_;
  std::function<void()> onTap_;
};

}  // namespace zel::app
