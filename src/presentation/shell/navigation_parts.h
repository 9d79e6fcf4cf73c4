#pragma once
// The shell's navigation pieces: an icon with the unread foreground-alert badge ("99+" from 100, one
// label for assistive technology carrying the full count), and a destination button used by the
// bottom bar, the rail and the sidebar. UI thread only.
#include "presentation/parts/screen_parts.h"

#include <QAbstractButton>
#include <QWidget>

class QLabel;

namespace qf {

// "<n> unread foreground motion alert" or "... alerts"; empty below 1.
QString navigationAlertLabel(int unreadCount);
// The badge text: the count, or "99+" from 100.
QString navigationAlertBadgeText(int unreadCount);

class NavigationAlertIcon : public QWidget {
  Q_OBJECT

 public:
  NavigationAlertIcon(IconName icon, int unreadCount, int size, const QColor &color, QWidget *parent = nullptr);
  void setState(IconName icon, int unreadCount, const QColor &color);
  int unreadCount() const { return unreadCount_; }

 private:
  IconView *icon_;
  QLabel *badge_;
  int unreadCount_ = 0;
};

enum class DestinationButtonStyle { bar, rail, sidebar };

class ShellDestinationButton : public QAbstractButton {
  Q_OBJECT

 public:
  ShellDestinationButton(int index, DestinationButtonStyle style, const QString &iconKey, QWidget *parent = nullptr);

  int index() const { return index_; }
  bool isSelected() const { return selected_; }
  void setState(bool selected, int unreadCount);
  NavigationAlertIcon *icon() const { return icon_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  int index_;
  DestinationButtonStyle style_;
  NavigationAlertIcon *icon_;
  QLabel *label_;
  bool selected_ = false;
};

// Icons of the destinations, unselected and selected.
IconName shellDestinationIcon(int index, bool selected);

}  // namespace qf
