#pragma once
// A grid of equal cells: a fixed number of columns sharing the width, each cell's height
// given by a width-to-height ratio, as dashboards lay out their figure cards.
#include <QLayout>
#include <QList>

namespace zel::ui {

class AspectGridLayout : public QLayout {
 public:
  AspectGridLayout(int columns, double aspectRatio, int spacing = 12, QWidget* parent = nullptr);
  ~AspectGridLayout() override;

  void setColumns(int columns);
  void setAspectRatio(double ratio);
  int columns() const { return columns_; }
  double aspectRatio() const { return ratio_; }

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

  // The size of one cell in a grid `width` wide.
  QSize cellSize(int width) const;

 private:
  QList<QLayoutItem*> items_;
  int columns_;
  double ratio_;
};

}  // namespace zel::ui
