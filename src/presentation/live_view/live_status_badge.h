#pragma once
// The live status as a 40×40 badge for a narrow window with large text: the phase's icon in its state
// colour on a tint of that colour, bordered. Assistive technology reads "Live status: " and the label;
// the label is its tool tip. UI thread only.
#include "presentation/common/icon_source.h"

#include <QColor>
#include <QString>
#include <QWidget>

namespace qf {

class LiveStatusBadge : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString iconName READ iconName)

 public:
  static constexpr int kSide = 40;
  static constexpr int kIconSize = 19;

  LiveStatusBadge(const QString &label, const QColor &color, IconName icon, QWidget *parent = nullptr);

  const QString &label() const { return label_; }
  const QColor &color() const { return color_; }
  QString iconName() const { return icon_.fontName(); }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QString label_;
  QColor color_;
  IconName icon_;
};

// Whether the header shows the badge rather than the status pill: a window narrower than 480 with text
// drawn larger than 1.4 times the body size.
bool liveStatusUsesBadge(int windowWidth, double textScale);

}  // namespace qf
