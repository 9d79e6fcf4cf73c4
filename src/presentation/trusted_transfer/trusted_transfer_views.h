#pragma once
// The trusted device transfer screen's stateless parts: the texts, tones and icons of each phase,
// the top bar, the boundary summary and the small boxes of the action panel. UI thread only.
#include "pairing/transfer/trusted_account_device_transfer_state.h"
#include "presentation/parts/screen_parts.h"

#include <QColor>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace qf {

struct TransferPhaseLook {
  QString title;
  QString message;
  QString pill;
  QRgb pillTone;
  IconName pillIcon;
  // None: a circular progress spinner stands in the artwork.
  std::optional<IconName> artwork;
  QRgb artworkTone;
};

TransferPhaseLook transferPhaseLook(const TrustedAccountDeviceTransferState &state);

QWidget *transferTopBar(const TrustedAccountDeviceTransferState &state, std::function<void()> onClose);
QWidget *transferBoundarySummary(PairingRole role);
QWidget *transferRecoveryBanner(const TrustedAccountDeviceTransferState &state);
QWidget *transferPhaseArtwork(const TransferPhaseLook &look);
QWidget *verifiedDeviceLabel(const QString &label);
QWidget *explicitActionNotice(const QString &text);

}  // namespace qf
