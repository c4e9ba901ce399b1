#pragma once
// The exam player's question palette: one numbered chip per question in a sideways-scrolling
// strip; blue when answered, amber when marked (answered wins), the current one edged in navy.
#include <QList>
#include <QScrollArea>

class QHBoxLayout;
class QPushButton;

namespace zel::app {

class QuestionPalette : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int kChipWidth = 40;
  static constexpr int kGap = 6;

  explicit QuestionPalette(QWidget* parent = nullptr);
  // One chip per entry of `answered` (same length as `marked`).
  void setChips(const QList<bool>& answered, const QList<bool>& marked, int current);
  // Scrolls so that chip `index` is centred (as far as the strip allows).
  void ensureChipVisible(int index);
  int chipCount() const { return int(chips_.size()); }
  QPushButton* chip(int index) const { return chips_.value(index); }
  // The scroll offset that centres chip `index`.
  int targetOffset(int index) const;

 signals:
  void chipClicked(int index);

 private:
  QWidget* strip_;
  QHBoxLayout* row_;
  QList<QPushButton*> chips_;
};

}  // namespace zel::app
