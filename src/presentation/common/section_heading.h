#pragma once
// A section's title (headline style) over its subtitle (muted body style), with an optional action.
// With an action: side by side (titles 3 shares, action 2 shares, bottoms aligned, 16 apart) when
// the width is at least 520 and the text scale is below 1.3; otherwise the action goes 12 below the
// titles, aligned to the end. UI thread only.
#include <QWidget>

class QGridLayout;
class QLabel;

namespace qf {

// Whether a heading with an action uses the side-by-side row.
bool sectionHeadingUsesRow(double availableWidth, double textScale);

class SectionHeading : public QWidget {
  Q_OBJECT

 public:
  SectionHeading(const QString &title, const QString &subtitle, QWidget *action = nullptr, QWidget *parent = nullptr);

  bool usesRow() const { return usesRow_; }
  QLabel *titleLabel() const { return title_; }
  QLabel *subtitleLabel() const { return subtitle_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void arrange(bool row);

  QLabel *title_;
  QLabel *subtitle_;
  QWidget *titles_;
  QWidget *action_;
  QGridLayout *grid_;
  bool usesRow_ = false;
};

}  // namespace qf
