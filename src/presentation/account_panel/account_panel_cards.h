#pragma once
// The account panel's cards and small parts, each built from plain values and callbacks: the header
// and loading view, metadata rows, the Space tile, the camera-removal recovery and repair
// cards, the trusted-transfer, Recovery Kit and pending enrollment cards, and a trusted device's row.
// A card that has nothing to show is null. They hold no state and call back only through what they
// are given. UI thread only.
#include "presentation/account_panel/account_panel_controller.h"
#include "presentation/account_parts/account_cards.h"

#include <QColor>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QWidget;

namespace qf {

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
