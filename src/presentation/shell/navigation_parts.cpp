#include "presentation/shell/navigation_parts.h"

#include "presentation/shell/adaptive_shell_controller.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

namespace qf {

QString navigationAlertLabel(int unreadCount) {
  if (unreadCount < 1) return {};
  return QString::number(unreadCount) + QStringLiteral(" unread foreground motion ") +
         (unreadCount == 1 ? QStringLiteral("alert") : QStringLiteral("alerts"));
}

QString navigationAlertBadgeText(int unreadCount) {
  return unreadCount >= 100 ? QStringLiteral("99+") : QString::number(unreadCount);
}

IconName shellDestinationIcon(int index, bool selected) {
  switch (index) {
    case 0: return "grid_view"_icon;
    case 1: return selected ? "bell"_icon : "bell-outlined"_icon;
    case 2: return "devices"_icon;
    case 3: return selected ? "people"_icon : "people-outline"_icon;
    default: return "settings"_icon;
  }
}

NavigationAlertIcon::NavigationAlertIcon(IconName icon, int unreadCount, int size, const QColor &color, QWidget *parent)
    : QWidget(parent), icon_(new IconView(icon, color, size, this)), badge_(new QLabel(this)) {
  setFixedSize(size + 14, size + 6);
  icon_->move(7, 4);
  badge_->setObjectName(QStringLiteral("foreground-motion-alert-badge"));
  badge_->setAlignment(Qt::AlignCenter);
  QFont font = QuillfenceTheme::dark().font(QuillfenceTextStyle::labelSmall);
  font.setPixelSize(10);
  badge_->setFont(font);
  badge_->setStyleSheet(
      QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 0 4px; }")
          .arg(QColor::fromRgb(theme_colors::kError).name(), QColor::fromRgb(theme_colors::kOnError).name()));
  setState(icon, unreadCount, color);
}

void NavigationAlertIcon::setState(IconName icon, int unreadCount, const QColor &color) {
  unreadCount_ = unreadCount;
  icon_->setIcon(icon, color);
  markIconName(this, icon);
  badge_->setVisible(unreadCount >= 1);
  if (unreadCount >= 1) {
    badge_->setText(navigationAlertBadgeText(unreadCount));
    badge_->adjustSize();
    badge_->setFixedHeight(16);
    badge_->move(width() - badge_->width(), 0);
  }
  // The icon and badge are read as one label.
  setAccessibleName(navigationAlertLabel(unreadCount));
}

ShellDestinationButton::ShellDestinationButton(int index, DestinationButtonStyle style, const QString &iconKey,
                                               QWidget *parent)
    : QAbstractButton(parent),
      index_(index),
      style_(style),
      icon_(new NavigationAlertIcon(shellDestinationIcon(index, false), 0, 24,
                                    QColor::fromRgb(theme_colors::kMutedText))),
      label_(plainTextLabel(shellDestinationLabel(index), QuillfenceTextStyle::labelLarge, false)) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(shellDestinationLabel(index));
  if (!iconKey.isEmpty()) icon_->setObjectName(iconKey);
  QBoxLayout *layout = style == DestinationButtonStyle::sidebar ? static_cast<QBoxLayout *>(new QHBoxLayout(this))
                                                                : static_cast<QBoxLayout *>(new QVBoxLayout(this));
  layout->setContentsMargins(style == DestinationButtonStyle::sidebar ? QMargins(12, 8, 12, 8) : QMargins(4, 6, 4, 6));
  layout->setSpacing(style == DestinationButtonStyle::sidebar ? 12 : 2);
  layout->addWidget(icon_, 0, style == DestinationButtonStyle::sidebar ? Qt::AlignVCenter : Qt::AlignHCenter);
  layout->addWidget(label_, style == DestinationButtonStyle::sidebar ? 1 : 0,
                    style == DestinationButtonStyle::sidebar ? Qt::AlignVCenter : Qt::AlignHCenter);
  icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setState(false, 0);
}

void ShellDestinationButton::setState(bool selected, int unreadCount) {
  selected_ = selected;
  const QColor color = QColor::fromRgb(selected ? theme_colors::kAccent : theme_colors::kMutedText);
  icon_->setState(shellDestinationIcon(index_, selected), index_ == kShellEventsIndex ? unreadCount : 0, color);
  QFont font = QuillfenceTheme::dark().font(QuillfenceTextStyle::labelLarge);
  font.setBold(selected || style_ != DestinationButtonStyle::sidebar);
  font.setWeight(selected ? QFont::Bold : QFont::Normal);
  label_->setFont(font);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText,
                   QColor::fromRgb(selected ? theme_colors::kStrongText : theme_colors::kMutedText));
  label_->setPalette(palette);
  // The rail names only the selected destination.
  label_->setVisible(style_ != DestinationButtonStyle::rail || selected);
  setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
  update();
}

void ShellDestinationButton::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (selected_) {
    QColor tint = QColor::fromRgb(theme_colors::kAccent);
    tint.setAlphaF(0.14);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 14, 14);
  }
  if (hasFocus()) {
    painter.setPen(QPen(QColor::fromRgb(theme_colors::kAccent), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
  }
}

}  // namespace qf
