#pragma once
// The account panel's cards and small parts, each built from plain values and callbacks: banners, the
// header and loading view, metadata rows, the Space tile, the camera-removal recovery and repair
// cards, the trusted-transfer, Recovery Kit and pending enrollment cards, and a trusted device's row.
// A card that has nothing to show is null. They hold no state and call back only through what they
// are given. UI thread only.
#include "presentation/account/account_panel_controller.h"

#include <QColor>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QWidget;

namespace qf {

namespace account_tones {
inline constexpr QRgb kError = qRgb(0xFF, 0x66, 0x75);
inline constexpr QRgb kSuccess = qRgb(0x5F, 0xE0, 0xC0);
inline constexpr QRgb kWarning = qRgb(0xF4, 0xB8, 0x60);
inline constexpr QRgb kInformation = qRgb(0x78, 0xA6, 0xFF);
inline constexpr QRgb kMuted = qRgb(0xAF, 0xBA, 0xC9);
}  // namespace account_tones

enum class AccountBanner { error, success, warning };

// A surface card tinted with `tone` (`share` of it over the card surface, 10 % unless said) around `content`.
QWidget *tintedAccountCard(QRgb tone, QWidget *content, const QString &key = {}, double share = 0.10);
// A card of the banner's tone with its message; announced to assistive technology when shown.
QWidget *accountBanner(AccountBanner kind, const QString &text, const QString &key = {});
QWidget *accountPanelHeader(bool connected, std::function<void()> onClose);
QWidget *accountLoadingState();
// One card of label and value rows separated by dividers.
QWidget *accountMetadataCard(const std::vector<std::pair<QString, QString>> &rows);
QWidget *spaceSelectionTile(const AccountAccessibleSpaceView &space, bool busy, std::function<void()> onSelect);
// A small busy indicator.
QWidget *accountProgressIndicator();

QWidget *cameraRevocationRecoveryCard(const AccountCameraRevocationRecovery &recovery, bool busy,
                                      std::function<void()> onRetry, std::function<void()> onCancel);
QWidget *protectedStorageRepairCard(const AccountProtectedStorageRepair &repair, bool busy,
                                    std::function<void()> onRepairJournals, std::function<void()> onResetCloudKey);
// Null when there is nothing to show: in the connected view while loading, failed or none.
QWidget *pendingTrustedTransferCard(AccountPanelLoad load, AccountDeviceTransferDestinationRecoveryState state,
                                    bool offerWhenNone, bool disabled, std::function<void()> onBegin,
                                    std::function<void()> onFinish);
QWidget *recoveryKitEntryCard(AccountRecoveryEntryPoint entryPoint, bool busy, std::function<void()> onOpen);
// Null while checking and when nothing is pending.
QWidget *pendingRemoteEnrollmentCard(AccountPanelLoad load, bool pending, bool busy, bool abandoning,
                                     std::function<void()> onRecheck, std::function<void()> onAbandon);
QWidget *trustedDeviceRow(const ControlPlaneAccountDeviceRecord &record, bool lastActiveInteractive,
                          bool revocationUnavailable, std::function<void()> onRevoke);

}  // namespace qf
