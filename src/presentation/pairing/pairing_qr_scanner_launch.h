#pragma once
// How a flow opens the QR scanner and waits for what it read. UI thread only.
#include "presentation/pairing/pairing_qr_camera.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace qf {

// Makes the camera the scanner uses; nullptr where this computer has none (the scanner then offers
// only the manual path).
using PairingQrCameraFactory = std::function<std::unique_ptr<PairingQrCamera>()>;

// Opens the scanner over `context`: pushed on the nearest protected navigator above it, or as a window
// of its own without one. Resolves to the accepted text, or nothing when the user left (or the
// navigator retired the page on lock). The page is closed before the result is handed back.
QCoro::Task<std::optional<QString>> launchPairingQrScanner(
    QWidget *context, PairingQrCameraFactory cameras, std::chrono::milliseconds stopBound = std::chrono::seconds(2));

}  // namespace qf
