#include "presentation/settings/settings_screen.h"

#include "presentation/applock/app_lock_section.h"
#include "presentation/common/section_heading.h"
#include "presentation/parts/screen_parts.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace qf {

QString settingsScreenSubtitle(const SettingsScreenInputs &inputs) {
  if (inputs.motionPushNotifications) {
    return QStringLiteral(
        "Control verified motion notifications, privacy, and local-media cleanup on this installation.");
  }
  if (inputs.portableArchive) {
    return QStringLiteral(
        "Control verified privacy, local-media cleanup, and encrypted portable archives on this installation.");
  }
  return QStringLiteral("Control verified privacy and local-media cleanup on this installation.");
}

SettingsScreen::SettingsScreen(SettingsScreenInputs inputs, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings-screen"));
  QList<QWidget *> children;
  children << new AppLockSection(inputs.appLock);
  if (inputs.motionPushNotifications) children << inputs.motionPushNotifications;
  if (inputs.mediaRetention) {
    children << inputs.mediaRetention;
  } else if (inputs.mediaStorageFailed) {
    QPushButton *retry = themedButton(QStringLiteral("Retry private storage"), ButtonKind::outlined, Glyph::refresh);
    retry->setObjectName(QStringLiteral("retry-settings-media-storage"));
    connect(retry, &QPushButton::clicked, this, [retryStorage = inputs.onRetryMediaStorage] {
      if (retryStorage) retryStorage();
    });
    children << messageCard(QStringLiteral("settings-media-storage-failure"),
                            QStringLiteral("Private media initialization did not complete. Retention controls remain "
                                           "closed until a retry verifies the library and cleanup policy."),
                            nullptr, retry);
  } else {
    children << messageCard(QStringLiteral("settings-media-storage-loading"),
                            QStringLiteral("Local media retention is loading. No automatic cleanup can be changed "
                                           "from this screen yet."));
  }
  if (inputs.portableArchive) children << inputs.portableArchive;
  auto *heading = new SectionHeading(QStringLiteral("Settings"), settingsScreenSubtitle(inputs));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sectionScroll(heading, children));
}

}  // namespace qf
