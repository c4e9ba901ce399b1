#pragma once
// A grid of equal cells: a number of columns sharing the width, each cell's height given by a
// width-to-height ratio, as dashboards lay out their figure cards.
//
// The shape (columns, ratio) may depend on the width offered: a subclass answers shapeAt().
// Every size answer is a pure function of the width asked about, and nothing here changes state
// or invalidates the layout while Qt lays it out: a layout that reshaped itself inside the pass
// (a height asked at one width, the geometry set at another) asked for a new pass forever.
#include <QLayout>
#include <QList>

namespace zel::ui {

class AspectGridLayout : public QLayout {
 public:
  AspectGridLayout(int columns, double aspectRatio, int spacing = 12, QWidget* parent = nullptr);
  ~AspectGridLayout() override;

  struct Shape {
    int columns;
    double ratio;
  };

  // The fixed shape, for a grid that does not adapt; both invalidate the layout.
  void setColumns(int columns);
  void setAspectRatio(double ratio);
  // The shape of the last geometry set (the fixed shape before any).
  int columns() const { return applied_.columns; }
  double aspectRatio() const { return applied_.ratio; }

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

 protected:
  // The shape the grid takes at `width`; must depend on nothing but the width and settings.
  virtual Shape shapeAt(int width) const;

 private:
  static QSize cellSize(int width, const QMargins& m, int gap, Shape shape);
  QList<QLayoutItem*> items_;
  Shape fixed_;
  Shape applied_;
};

}  // namespace zel::ui
