#pragma once
// Two parts side by side while the width allows, one above the other otherwise: texts and their
// action, an icon and its texts, two buttons. The row holds when the measured width is at
// least `minWidth` and the text scale at most `maxTextScale`; it is checked again on every resize and
// text-scale change. The measured widget is the row itself unless a rule is stated for an enclosing
// card. UI thread only.
#include <QWidget>

class QBoxLayout;

namespace qf {

struct BreakpointRule {
  int minWidth = 0;
  double maxTextScale = 1e9;  // inclusive
};

// How the two parts sit: their stretch and alignment in the row, their alignment stacked.
struct BreakpointPlacement {
  int firstStretch = 1;
  int secondStretch = 0;
  Qt::Alignment firstInRow = {};
  Qt::Alignment secondInRow = Qt::AlignVCenter;
  Qt::Alignment firstStacked = {};
  Qt::Alignment secondStacked = {};
  int rowSpacing = 12;
  int stackSpacing = 12;
};

// Whether the side-by-side row holds at `width` and `textScale`.
bool breakpointRowHolds(const BreakpointRule &rule, double width, double textScale);

class BreakpointRow : public QWidget {
  Q_OBJECT

 public:
  BreakpointRow(QWidget *first, QWidget *second, BreakpointRule rule, BreakpointPlacement placement = {},
                QWidget *parent = nullptr);

  bool isRow() const { return row_; }
  // Measures `widget` (an enclosing card) instead of the row itself.
  void measure(QWidget *widget);

 protected:
  void resizeEvent(QResizeEvent *event) override;
  void changeEvent(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void update();
  void arrange(bool row);

  QWidget *first_;
  QWidget *second_;
  BreakpointRule rule_;
  BreakpointPlacement placement_;
  QWidget *measured_;
  QBoxLayout *layout_;
  bool row_ = false;
  bool arranged_ = false;
};

}  // namespace qf
