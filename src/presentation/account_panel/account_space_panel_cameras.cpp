// The connected view's camera part and its end: the authorised cameras with their revoke and remove
// actions, this installation's camera status or enrollment form, the remote enrollment entry and the
// danger zone.
#include "presentation/account_panel/account_panel_cards.h"
#include "presentation/account_panel/account_panel_format.h"
#include "presentation/account_panel/account_space_panel.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrapping_button.h"
#include "presentation/parts/screen_parts.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qf {
namespace {

QPushButton *cameraAction(const QString &text, ButtonKind kind, const QString &key, bool enabled,
                          std::function<void()> onClick) {
  // Its label wraps where a narrow panel is narrower than its one line.
  QPushButton *button = new WrappingButton(text);
  themeButton(button, kind);
  button->setObjectName(key);
  button->setEnabled(enabled);
  QObject::connect(button, &QPushButton::clicked, button, [onClick] { onClick(); });
  return button;
}

QVBoxLayout *cameraColumn(QWidget *widget, int spacing = 8) {
  auto *column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

}  // namespace

QWidget *AccountSpacePanel::cameraCard(const AccountSpaceCameraView &camera) {
  const AccountSpaceState &state = account_->state();
  const AccountSpaceView &view = *state.view;
  auto *content = new QWidget;
  QVBoxLayout *column = cameraColumn(content, 6);
  column->addWidget(plainTextLabel(camera.name, QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(cameraPermissionLine(camera.permissions), QuillfenceTextStyle::bodyMedium));
  column->addWidget(plainTextLabel(shortAccountId(camera.id), QuillfenceTextStyle::labelSmall));
  const bool actionsEnabled = !state.isBusy() && !state.cameraRevocationRecovery;
  QPointer<AccountPanelController> controller = controller_;
  if (camera.isThisInstallation) {
    column->addWidget(plainTextLabel(QStringLiteral("This installation · separate camera-only key"),
                                     QuillfenceTextStyle::bodyMedium));
    if (view.isOwner()) {
      column->addWidget(cameraAction(QStringLiteral("Remove from this installation"), ButtonKind::outlined,
                                     QStringLiteral("decommission-this-installation-") + camera.id, actionsEnabled,
                                     [controller, camera] {
                                       if (controller) controller->decommissionThisInstallation(camera);
                                     }),
                        0, Qt::AlignLeft);
    }
  } else if (view.isOwner() && view.localCameraRecordReadable()) {
    QPushButton *revoke =
        cameraAction(QStringLiteral("Revoke camera"), ButtonKind::outlined,
                     QStringLiteral("revoke-camera-") + camera.id, actionsEnabled, [controller, camera] {
                       if (controller) controller->revokeCamera(camera);
                     });
    revoke->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: #F4B860; border: 1px solid #F4B860; }"
                       "QPushButton:disabled { color: #AFBAC9; border-color: #2A3547; }"));
    column->addWidget(revoke, 0, Qt::AlignLeft);
  }
  auto *card = new SurfaceCard(content, QMargins(18, 14, 18, 14));
  card->setObjectName(QStringLiteral("authorized-camera-") + camera.id);
  return card;
}

QWidget *AccountSpacePanel::authorizedCameras() {
  const AccountSpaceState &state = account_->state();
  auto *section = new QWidget;
  section->setObjectName(QStringLiteral("authorized-cameras"));
  QVBoxLayout *column = cameraColumn(section, 10);
  column->addWidget(plainTextLabel(QStringLiteral("Authorized cameras"), QuillfenceTextStyle::titleLarge));
  if (QWidget *recovery = recoveryCardIfAny()) column->addWidget(recovery);
  for (const AccountSpaceCameraView &camera : state.view->cameras()) column->addWidget(cameraCard(camera));
  if (state.view->cameras().empty()) {
    column->addWidget(plainTextLabel(QStringLiteral("No durable cameras are enrolled in this Space. Ephemeral paired "
                                                    "links remain listed separately under Devices."),
                                     QuillfenceTextStyle::bodyMedium));
  }
  return section;
}

QWidget *AccountSpacePanel::thisInstallationStatus() {
  const AccountSpaceState &state = account_->state();
  const AccountSpaceView &view = *state.view;
  if (!view.localCameraRecordReadable()) {
    return plainTextLabel(
        QStringLiteral("This installation camera enrollment is temporarily unreadable. Enrollment and "
                       "camera-removal controls stay paused until a refresh can classify the "
                       "protected local record."),
        QuillfenceTextStyle::bodyMedium);
  }
  if (view.thisInstallationCamera()) {
    return plainTextLabel(QStringLiteral("This installation is enrolled with its separate camera-only device key."),
                          QuillfenceTextStyle::bodyMedium);
  }
  if (!view.isOwner()) return new QWidget;
  auto *content = new QWidget;
  content->setObjectName(QStringLiteral("enroll-this-installation"));
  QVBoxLayout *column = cameraColumn(content, 10);
  column->addWidget(plainTextLabel(QStringLiteral("Enroll this installation"), QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(QStringLiteral("Create a durable camera identity for this device. Its camera-only "
                                                  "key is separate from your owner key."),
                                   QuillfenceTextStyle::bodyMedium));
  cameraName_->setEnabled(!state.isBusy());
  column->addWidget(fieldBlock(cameraName_, QStringLiteral("Camera name"), errors_.cameraName));
  const bool enrolling = state.phase == AccountSpacePhase::enrollingCamera;
  QPointer<AccountSpacePanel> self(this);
  column->addWidget(
      cameraAction(enrolling ? QStringLiteral("Confirming enrollment…") : QStringLiteral("Enroll this device"),
                   ButtonKind::filled, QStringLiteral("enroll-this-installation-camera"), !state.isBusy(),
                   [self] {
                     if (self) self->submitCameraEnrollment();
                   }),
      0, Qt::AlignLeft);
  if (enrolling) column->addWidget(accountProgressIndicator());
  return new SurfaceCard(content, QMargins(18, 16, 18, 16));
}

QWidget *AccountSpacePanel::enrollAnotherCamera() {
  const AccountSpaceState &state = account_->state();
  if (!state.view->isOwner() || !inputs_.actions.beginRemoteCameraEnrollment) return nullptr;
  auto *content = new QWidget;
  QVBoxLayout *column = cameraColumn(content, 10);
  column->addWidget(plainTextLabel(QStringLiteral("Enroll another camera"), QuillfenceTextStyle::titleMedium));
  column->addWidget(
      plainTextLabel(QStringLiteral("On the other phone, tablet, or computer, open Camera Mode and choose "
                                    "Add this camera to a Space. Both devices will compare a one-use "
                                    "six-digit code before you approve the key."),
                     QuillfenceTextStyle::bodyMedium));
  QPointer<AccountPanelController> controller = controller_;
  column->addWidget(cameraAction(QStringLiteral("Scan camera enrollment code"), ButtonKind::outlined,
                                 QStringLiteral("enroll-another-camera"), !state.isBusy(),
                                 [controller] {
                                   if (controller) controller->beginRemoteCameraEnrollment();
                                 }),
                    0, Qt::AlignLeft);
  return new SurfaceCard(content, QMargins(18, 16, 18, 16));
}

QWidget *AccountSpacePanel::dangerZone() {
  const AccountSpaceState &state = account_->state();
  const AccountPanelState &panel = controller_->state();
  auto *content = new QWidget;
  QVBoxLayout *column = cameraColumn(content, 10);
  column->addWidget(plainTextLabel(QStringLiteral("Danger zone"), QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(QStringLiteral("Permanently delete this Quillfence account, revoke every trusted "
                                                  "device and camera, close shared access, queue hosted encrypted "
                                                  "event objects for deletion, and erase app-owned local recordings "
                                                  "and keys on this installation."),
                                   QuillfenceTextStyle::bodyMedium));
  column->addWidget(plainTextLabel(QStringLiteral("Encrypted archives you already exported are separate files and "
                                                  "cannot be recalled. Export anything you need from Settings before "
                                                  "continuing."),
                                   QuillfenceTextStyle::bodyMedium));
  if (panel.deletionMessage) {
    column->addWidget(
        accountBanner(AccountBanner::error, *panel.deletionMessage, QStringLiteral("account-deletion-inline-message")));
  }
  QPointer<AccountPanelController> controller = controller_;
  QPushButton *remove = cameraAction(
      panel.deletingAccount ? QStringLiteral("Deleting account…") : QStringLiteral("Delete account permanently"),
      ButtonKind::destructiveOutlined, QStringLiteral("open-delete-account-confirmation"),
      !state.isBusy() && !panel.deletingAccount && static_cast<bool>(inputs_.actions.deleteAccountPermanently),
      [controller] {
        if (controller) controller->deleteAccount();
      });
  column->addWidget(remove, 0, Qt::AlignLeft);
  if (panel.deletingAccount) column->addWidget(accountProgressIndicator());
  return tintedAccountCard(account_tones::kError, content, QStringLiteral("account-danger-zone"));
}

}  // namespace qf
