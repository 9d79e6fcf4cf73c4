#pragma once
// A fully rounded pill tinted and bordered with its tone: an icon (or a small dot) in the tone, then
// the label in bold small text on one line, elided, never wrapped. Only as wide as its content.
// UI thread only.
#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>

#include <optional>

namespace qf {

class StatusPill : public QWidget {
  Q_OBJECT

 public:
  StatusPill(const QString &label, const QColor &color, std::optional<QIcon> icon = std::nullopt, bool compact = false,
             QWidget *parent = nullptr);

  const QString &label() const { return label_; }
  const QColor &color() const { return color_; }
  bool isCompact() const { return compact_; }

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
  std::optional<QIcon> icon_;
  bool compact_;
};

}  // namespace qf
