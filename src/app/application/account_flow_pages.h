#pragma once
// The full pages the account flows and Camera Mode's Space enrollment push over the shell: a pairing
// page of a given mode and purpose that answers the credential it produced, and the remote camera
// enrollment page over such a credential that answers where the enrollment ended. Each completes once
// its page has gone (closed, or retired with its navigator on lock). The enrollment page owns its
// controller; the controller's disposal goes to the given teardowns, which the runtime awaits before
// its root goes. UI thread only; the runtime outlives every page.
#include "app/application/quillfence_app_live.h"
#include "domain/pairing/pair_credential.h"
#include "pairing/enrollment/remote_camera_enrollment_controller.h"
#include "presentation/recovery_kit/account_recovery_records.h"
#include "presentation/pairing/pair_device_presentation.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class ProtectedNavigator;
class QuillfenceAppRuntime;

// Completes once `widget` is gone.
QCoro::Task<> accountPageGone(QPointer<QWidget> widget);
// Pops `page` on a later turn: pages report their end from inside their own handlers.
void popAccountPageLater(QPointer<ProtectedNavigator> navigator, std::shared_ptr<QPointer<QWidget>> page);

// The pairing page of `mode` and `purpose`; the credential of a pairing that completed, if any.
QCoro::Task<std::optional<PairCredential>> runAccountPairingPage(QuillfenceAppRuntime &runtime,
                                                                 QPointer<ProtectedNavigator> navigator,
                                                                 PairingMode mode, PairingPurpose purpose, QString key);

// The remote camera enrollment page over a camera-enrollment credential (the camera's side with
// `cameraName`); the phase the enrollment ended in. Throws when its controller cannot be made.
QCoro::Task<RemoteCameraEnrollmentPhase> runRemoteCameraEnrollmentPage(QuillfenceAppRuntime &runtime,
                                                                       QPointer<ProtectedNavigator> navigator,
                                                                       PairCredential credential,
                                                                       std::optional<QString> cameraName,
                                                                       std::shared_ptr<LiveViewTeardowns> teardowns);

// The Recovery Kit flow from `entryPoint` as a dialog over the navigator, with its own port and
// controller; the controller is disposed and its last operation awaited once the dialog has gone.
// True when the flow reached its completion.
QCoro::Task<bool> runAccountRecoveryDialog(QuillfenceAppRuntime &runtime, QPointer<ProtectedNavigator> navigator,
                                           AccountRecoveryEntryPoint entryPoint,
                                           std::function<QCoro::Task<bool>()> confirmSensitiveAction);

}  // namespace qf
