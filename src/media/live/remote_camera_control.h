#pragma once
// Remote camera control of a live session: the viewer's local failures, the consent context the
// camera's handler gets with each command, the handler and availability provider the camera's owner
// supplies, command identifiers and the controller's working state for both sides. The commands
// travel over the session's signalling, in order with its other messages. UI thread only.
#include "core/coded_exception.h"
#include "core/async/shared_operation.h"
#include "live/contract/live_signaling_port.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

namespace qf {

enum class RemoteCameraControlFailure {
  capacity,
  invalidCommandId,
  staleSession,
  timeout,
  transport,
  unavailable,
  unsupported
};

QString remoteCameraControlFailureName(RemoteCameraControlFailure failure);

// A viewer's request failed locally; the session goes on.
class RemoteCameraControlException : public CodedException<RemoteCameraControlFailure> {
 public:
  RemoteCameraControlException(RemoteCameraControlFailure failure, const QString &message);
  const QString &message() const { return message_; }
  // "RemoteCameraControlException(failure: <name>, message: <message>)", also what().
  QString toString() const;

 private:
  QString message_;
};

// Handed to the camera's handler with one command: whether the command's session is still active,
// and an operation that completes once it stops being active for this command.
struct RemoteCameraControlConsentContext {
  std::function<bool()> isSessionActive;
  SharedOperation<> sessionEnded;
  // "RemoteCameraControlConsentContext(session: [REDACTED])".
  QString toString() const;
};

using RemoteCameraControlHandler = std::function<QCoro::Task<RemoteCameraControlStatus>(
    RemoteCameraControlRequest request, RemoteCameraControlConsentContext context)>;
using RemoteCameraControlAvailabilityProvider = std::function<QCoro::Task<std::set<RemoteCameraControlCommand>>()>;

namespace remote_camera_control {

inline constexpr int kMaxPendingRequests = 4;
inline constexpr int kMaxIdsPerSession = 512;
inline constexpr int kMaxRunningHandlers = 4;
inline constexpr int kIdAttempts = 8;
inline constexpr double kMinSensorZoom = 1.0;
inline constexpr double kMaxSensorZoom = 4.0;
inline constexpr std::chrono::milliseconds kResultTimeout{8000};
inline constexpr std::chrono::milliseconds kHandlerTimeout{6000};
inline constexpr std::chrono::milliseconds kAvailabilityTimeout{6000};

// Letters, digits, "_" and "-", 22 to 64 of them.
bool isValidCommandId(const QString &commandId);
// 16 secure random bytes as unpadded base64url (22 characters).
QString newCommandId();
// Finite and within 1.0 to 4.0.
bool isValidSensorZoom(double zoom);

// A viewer request that awaits the camera's result.
struct PendingRequest {
  quint64 serial = 0;
  RemoteCameraControlCommand command = RemoteCameraControlCommand::switchLens;
  SharedOperation<RemoteCameraControlResult> result;
};

// A command whose handler runs on the camera.
struct RunningCommand {
  quint64 generation = 0;
  SharedOperation<> sessionEnded;
  std::shared_ptr<bool> active = std::make_shared<bool>(true);
};

// The controller's camera-control state for one session (both roles).
struct SessionWork {
  std::map<QString, PendingRequest> pending;
  std::set<QString> issued;
  std::set<QString> settled;
  std::set<QString> received;
  std::map<quint64, RunningCommand> running;
  std::set<RemoteCameraControlCommand> published;
  quint64 publication = 0;
  quint64 nextSerial = 0;
};

}  // namespace remote_camera_control

}  // namespace qf
