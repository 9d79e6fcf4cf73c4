#pragma once
// The responsive grid rule and a layout that places equal tiles by it: one column above text scale 1.3,
// else three from 1050 wide, two from 620 wide, otherwise one; tiles and rows 12 apart. The layout
// recomputes its columns from its own width on every geometry change. UI thread only.
#include <QLayout>
#include <QList>

namespace qf {

struct ResponsiveGridLayout {
  int columns = 1;
  double tileWidth = 0;
  double spacing = 12;
};

inline constexpr double kResponsiveGridSpacing = 12;

ResponsiveGridLayout responsiveGridLayout(double availableWidth, double textScale, int maxColumns = 3);

class ResponsiveTileLayout : public QLayout {
  Q_OBJECT

 public:
  explicit ResponsiveTileLayout(QWidget *parent = nullptr, int maxColumns = 3);
  ~ResponsiveTileLayout() override;

  // The column count of the last placement; changes emit columnsChanged so callers can rebuild.
  int columns() const { return columns_; }

  void addItem(QLayoutItem *item) override;
  int count() const override;
  QLayoutItem *itemAt(int index) const override;
  QLayoutItem *takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect &rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }

 signals:
  void columnsChanged(int columns);

 private:
  int place(const QRect &rect, bool apply) const;

  QList<QLayoutItem *> items_;
  int maxColumns_;
  mutable int columns_ = 1;
};

}  // namespace qf
