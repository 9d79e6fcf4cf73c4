#pragma once
// What a screen sends a screen reader as live-region announcements while the recorder lives: the
// accessible name of every widget an alert event was sent for, in order. Qt dispatches accessibility
// events only while an assistive technology has switched its platform accessibility on; on the
// offscreen platform the recorder switches it on itself, as a screen reader's bridge would, and sees
// the events Qt dispatches. On another platform it records nothing and says so (`listening()`). One
// recorder at a time; UI thread only.
#include <QAccessible>
#include <QGuiApplication>
#include <QStringList>
#include <QWidget>

// Qt's private platform classes, declared only as far as switching accessibility on needs them.
class QPlatformAccessibility {
 public:
  void setActive(bool active);
};
class QPlatformIntegration {
 public:
  QPlatformAccessibility *accessibility() const;
};
class QGuiApplicationPrivate {
 public:
  static QPlatformIntegration *platform_integration;
};

namespace qf::testing {

class AnnouncementRecorder {
 public:
  AnnouncementRecorder() {
    current = this;
    QAccessible::installUpdateHandler(&AnnouncementRecorder::record);
    // The offscreen platform keeps Qt's own platform accessibility, which its virtual lookup returns.
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && QGuiApplicationPrivate::platform_integration) {
      platform_ = QGuiApplicationPrivate::platform_integration->accessibility();
      if (platform_) platform_->setActive(true);
    }
  }
  ~AnnouncementRecorder() {
    if (platform_) platform_->setActive(false);
    QAccessible::installUpdateHandler(nullptr);
    current = nullptr;
  }
  AnnouncementRecorder(const AnnouncementRecorder &) = delete;
  AnnouncementRecorder &operator=(const AnnouncementRecorder &) = delete;

  // Whether Qt dispatches accessibility events to this recorder.
  bool listening() const { return QAccessible::isActive(); }

  QStringList alerts;

 private:
  static void record(QAccessibleEvent *event) {
    if (current && event->type() == QAccessible::Alert && event->object() && event->object()->isWidgetType()) {
      current->alerts << static_cast<QWidget *>(event->object())->accessibleName();
    }
  }
  static inline AnnouncementRecorder *current = nullptr;
  QPlatformAccessibility *platform_ = nullptr;
};

}  // namespace qf::testing
