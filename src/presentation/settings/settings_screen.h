#pragma once
// The Settings destination: a heading whose subtitle names what this installation can control, then
// the App Lock section, the motion notifications section where push is configured, the retention
// section (or its failure card with a retry, or its loading card), the portable archive section
// where it exists, and, where push is not configured, the planned items naming "Notifications". Sections of other
// features are built by them; this page only arranges them. UI thread only.
#include "presentation/applock/app_lock_controller.h"

#include <QString>
#include <QWidget>

#include <functional>

namespace qf {

struct SettingsScreenInputs {
  AppLockController *appLock = nullptr;
  QWidget *motionPushNotifications = nullptr;  // section widgets; nullptr where the feature is absent
  QWidget *mediaRetention = nullptr;
  QWidget *portableArchive = nullptr;
  bool mediaStorageFailed = false;
  std::function<void()> onRetryMediaStorage;
};

QString settingsScreenSubtitle(const SettingsScreenInputs &inputs);

class SettingsScreen : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsScreen(SettingsScreenInputs inputs, QWidget *parent = nullptr);
};

}  // namespace qf
