/*
 * Lays out the Settings page from widgets and flags handed in by the caller, holding no state
 * after construction. The constructor turns the inputs into an ordered list of children, filling a
 * gap with a card where a section is missing, and puts them under a heading. The subtitle comes
 * from the same inputs, so what it names depends on which sections were passed.
 */
#include "presentation/settings/settings_screen.h"

#include "presentation/applock/app_lock_section.h"
#include "presentation/common/section_heading.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qf {
namespace {

// What this installation does not offer yet, each with what it will control.
QWidget *plannedItemsCard(const QList<QPair<QString, QString>> &items) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  for (const auto &[title, description] : items) {
    auto *item = new QWidget;
    // The title doubles as the key in lower case: "Notifications" becomes
    // "settings-planned-notifications". Rewording a title therefore changes its object name.
    item->setObjectName(QStringLiteral("settings-planned-") + title.toLower());
    auto *text = new QVBoxLayout(item);
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(4);
    text->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleMedium));
    text->addWidget(plainTextLabel(description, QuillfenceTextStyle::bodyMedium));
    column->addWidget(item);
  }
  auto *card = new SurfaceCard(content, QMargins(20, 20, 20, 20));
  card->setObjectName(QStringLiteral("settings-planned-items"));
  return card;
}

}  // namespace

// The first match wins. Notifications are tested before the archive, so with both present the
// notification sentence is used; with neither, the last one.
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

// The order in which children are appended is the order on the page. Missing optional sections are
// skipped, never added as null.
SettingsScreen::SettingsScreen(SettingsScreenInputs inputs, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings-screen"));
  QList<QWidget *> children;
  children << new AppLockSection(inputs.appLock);
  if (inputs.motionPushNotifications) children << inputs.motionPushNotifications;
  // A section that exists wins over the failure flag. Without a section, the flag decides between
  // the retry card and the loading card, so false means still waiting.
  if (inputs.mediaRetention) {
    children << inputs.mediaRetention;
  } else if (inputs.mediaStorageFailed) {
    QPushButton *retry = themedButton(QStringLiteral("Retry private storage"), ButtonKind::outlined, "refresh"_icon);
    retry->setObjectName(QStringLiteral("retry-settings-media-storage"));
    // The callback is copied because the inputs are gone once the constructor returns. It may be
    // empty, and calling an empty std::function would throw.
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
  // Without motion notifications on this deployment, they are named among the planned items.
  if (!inputs.motionPushNotifications) {
    children << plannedItemsCard(
        {{QStringLiteral("Notifications"), QStringLiteral("Planned people, motion, sound, and quiet-hour controls")}});
  }
  auto *heading = new SectionHeading(QStringLiteral("Settings"), settingsScreenSubtitle(inputs));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sectionScroll(heading, children));
}

}  // namespace qf
