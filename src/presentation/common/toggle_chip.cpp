#include "presentation/common/toggle_chip.h"

#include "presentation/common/icon_source.h"
#include "presentation/common/quillfence_theme.h"

namespace qf {

namespace {

void showState(QPushButton *chip, bool on) {
  if (!on) {
    chip->setIcon(QIcon());
    return;
  }
  // On the accent fill while it may be changed; on the outline's fill, muted, once it may not.
  QIcon mark = themedIcon("check"_icon, QColor::fromRgb(theme_colors::kOnAccent), 16);
  mark.addPixmap(themedIcon("check"_icon, QColor::fromRgb(theme_colors::kMutedText), 16).pixmap(16), QIcon::Disabled);
  chip->setIcon(mark);
  chip->setIconSize(QSize(16, 16));
}

}  // namespace

QPushButton *toggleChip(const QString &text, const QString &key, QWidget *parent) {
  auto *chip = new QPushButton(text, parent);
  chip->setObjectName(key);
  chip->setCheckable(true);
  chip->setCursor(Qt::PointingHandCursor);
  chip->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; color: %4; border: 1px solid %6; border-radius: 14px; "
                     "padding: 5px 12px; min-height: 24px; }"
                     "QPushButton:checked { background: %2; color: %3; border-color: %2; }"
                     "QPushButton:disabled { color: %5; border-color: %1; }"
                     // A chosen chip that cannot be changed keeps its fill but gives up the accent.
                     "QPushButton:checked:disabled { background: %1; color: %5; border-color: %1; }")
          .arg(QColor::fromRgb(theme_colors::kOutline).name(), QColor::fromRgb(theme_colors::kAccent).name(),
               QColor::fromRgb(theme_colors::kOnAccent).name(), QColor::fromRgb(theme_colors::kStrongText).name(),
               QColor::fromRgb(theme_colors::kMutedText).name(), QColor::fromRgb(theme_colors::kMutedText).name()));
  showState(chip, false);
  QObject::connect(chip, &QPushButton::toggled, chip, [chip](bool on) { showState(chip, on); });
  return chip;
}

}  // namespace qf
