#pragma once
// A fully rounded pill tinted and bordered with its tone: an icon (or a small dot) in the tone, then
// the label in bold small text on one line, elided, never wrapped. Only as wide as its content.
// UI thread only.
#include "presentation/common/icon_source.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

namespace qf {

class StatusPill : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString iconName READ iconName)

 public:
  StatusPill(const QString &label, const QColor &color, std::optional<IconName> icon = std::nullopt,
             bool compact = false, QWidget *parent = nullptr);

  const QString &label() const { return label_; }
  const QColor &color() const { return color_; }
  bool isCompact() const { return compact_; }
  // The font's name of the icon, or empty when the pill shows a dot.
  QString iconName() const { return icon_ ? icon_->fontName() : QString(); }

  // The label as it is painted at the current width: elided only when the pill is narrower than its
  // size hint.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  int iconSize() const;
  int gap() const;
  QMargins padding() const;
  QRect textRect() const;

  QString label_;
  QColor color_;
  std::optional<IconName> icon_;
  bool compact_;
};

}  // namespace qf
