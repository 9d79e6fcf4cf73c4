#pragma once
// The signalling side of one live session as the live peer controller drives it: the session records
// that cross the port inside the process, the camera-control records they carry, the events a port
// delivers and the port itself. Senders are validated by the port before a message is delivered.
// Plain values; a port lives on the UI thread.
#include "domain/ice/quillfence_ice_server.h"
#include "live/contract/live_peer_authorization.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

namespace qf {

// `peerRejoined`: the other device joined the session anew while this side was ready, so whatever
// this side negotiated with its earlier connection is gone; the readiness itself stands.
enum class LiveSignalingStatus { connecting, connected, reconnecting, disconnected, failed, peerRejoined };
enum class LiveSdpType { offer, answer };
// Sender video profiles in increasing quality.
enum class LiveVideoProfile { saver, balanced, full };

QString liveSignalingStatusName(LiveSignalingStatus status);

// The fixed text of a port whose other device never joined within the port's wait ("peer_unavailable").
// A session that ends on it keeps it as its error message, so a live view can say that the camera did
// not answer instead of blaming the negotiation the session never reached.
inline constexpr const char *kLivePeerUnavailableMessage = "The paired device did not join the live signaling session.";
// The reason a camera's hang-up gives when its person closed the privacy shutter: it pauses, it did not
// end, and it serves again once the shutter opens.
inline constexpr const char *kPrivacyPauseHangupReason = "privacy-shutter-closed";
// The reason a Space camera's hang-up gives when its own peer of the session ended or failed by itself:
// to a viewer still waiting for the media path, that path never came up.
inline constexpr const char *kCameraPeerEndedHangupReason = "durable-camera-peer-ended";
QString liveVideoProfileName(LiveVideoProfile profile);

struct LiveSessionDescription {
  LiveSdpType type = LiveSdpType::offer;
  QString sdp;
  qint64 iceGeneration = 0;
  bool operator==(const LiveSessionDescription &) const = default;
};

struct LiveIceCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<qint64> sdpMLineIndex;
  qint64 iceGeneration = 0;
  bool operator==(const LiveIceCandidate &) const = default;
  // Generation, candidate, mid and line index joined by "|": equal for duplicate candidates.
  QString identity() const;
};

enum class RemoteCameraControlCommand { switchLens, setTorch, setSensorZoom, setVideoQuality };
enum class RemoteCameraControlStatus { applied, rejected, unsupported, failed };

QString remoteCameraControlCommandName(RemoteCameraControlCommand command);
QString remoteCameraControlStatusName(RemoteCameraControlStatus status);

struct SwitchRemoteCameraLensRequest {
  QString commandId;
  bool operator==(const SwitchRemoteCameraLensRequest &) const = default;
};
struct SetRemoteCameraTorchRequest {
  QString commandId;
  bool enabled = false;
  bool operator==(const SetRemoteCameraTorchRequest &) const = default;
};
struct SetRemoteCameraSensorZoomRequest {
  QString commandId;
  double zoom = 1.0;  // 1.0 to 4.0
  bool operator==(const SetRemoteCameraSensorZoomRequest &) const = default;
};
struct SetRemoteCameraVideoQualityRequest {
  QString commandId;
  LiveVideoProfile profile = LiveVideoProfile::balanced;
  bool operator==(const SetRemoteCameraVideoQualityRequest &) const = default;
};
using RemoteCameraControlRequest = std::variant<SwitchRemoteCameraLensRequest, SetRemoteCameraTorchRequest,
                                                SetRemoteCameraSensorZoomRequest, SetRemoteCameraVideoQualityRequest>;

RemoteCameraControlCommand remoteCameraControlCommandOf(const RemoteCameraControlRequest &request);
const QString &remoteCameraControlCommandIdOf(const RemoteCameraControlRequest &request);
// "<class>(command: <name>, commandId: [REDACTED])".
QString printedRemoteCameraControlRequest(const RemoteCameraControlRequest &request);

struct RemoteCameraControlResult {
  QString commandId;
  RemoteCameraControlCommand command = RemoteCameraControlCommand::switchLens;
  RemoteCameraControlStatus status = RemoteCameraControlStatus::applied;
  bool operator==(const RemoteCameraControlResult &) const = default;
  // "RemoteCameraControlResult(command: <name>, status: <name>, commandId: [REDACTED])".
  QString toString() const;
};

// The session messages, one payload each.
struct LiveDescriptionMessage {
  LiveSessionDescription description;
  bool operator==(const LiveDescriptionMessage &) const = default;
};
struct LiveIceMessage {
  LiveIceCandidate candidate;
  bool operator==(const LiveIceMessage &) const = default;
};
struct LiveHangupMessage {
  // Short text chosen by the side that hangs up; none when it gave none.
  std::optional<QString> reason;
  bool operator==(const LiveHangupMessage &) const = default;
};
struct LiveRemoteControlCommandMessage {
  RemoteCameraControlRequest request;
  bool operator==(const LiveRemoteControlCommandMessage &) const = default;
};
struct LiveRemoteControlResultMessage {
  RemoteCameraControlResult result;
  bool operator==(const LiveRemoteControlResultMessage &) const = default;
};
struct LiveRemoteControlCapabilitiesMessage {
  std::set<RemoteCameraControlCommand> availableCommands;
  bool operator==(const LiveRemoteControlCapabilitiesMessage &) const = default;
};
using LiveSignalingPayload =
    std::variant<LiveDescriptionMessage, LiveIceMessage, LiveHangupMessage, LiveRemoteControlCommandMessage,
                 LiveRemoteControlResultMessage, LiveRemoteControlCapabilitiesMessage>;

struct LiveSignalingMessage {
  // The session id of the port's scope.
  QString sessionId;
  // The sender, as the port validated it.
  LivePeerRole senderRole = LivePeerRole::viewer;
  LiveSignalingPayload payload;
  bool operator==(const LiveSignalingMessage &) const = default;
};

// The port's state changed; `error` explains `failed` and may come with `reconnecting`.
struct LiveSignalingStatusEvent {
  LiveSignalingStatus status = LiveSignalingStatus::connecting;
  std::exception_ptr error;
};
// A session message from the peer.
struct LiveSignalingMessageEvent {
  LiveSignalingMessage message;
};
// Durable port only: a renewed relay lease proposes the ICE configuration of the next ICE generation.
// An empty server list keeps the current servers, so the switch needs no ICE restart.
struct LiveIceConfigurationProposalEvent {
  qint64 leaseRevision = 0;
  qint64 iceGeneration = 0;
  QuillfenceIceServerList iceServers;

  bool requiresIceRestart() const { return !iceServers.empty(); }
  // "LiveIceConfigurationProposalEvent(leaseRevision: 2, iceGeneration: 2, iceServers: [REDACTED])".
  QString toString() const;
};
// Durable port only: both peers acknowledged the proposal; the new generation may be activated.
struct LiveIceRotationReadyEvent {
  qint64 leaseRevision = 0;
  qint64 iceGeneration = 0;
  bool requiresIceRestart = false;
  bool operator==(const LiveIceRotationReadyEvent &) const = default;
};
using LiveSignalingEvent = std::variant<LiveSignalingStatusEvent, LiveSignalingMessageEvent,
                                        LiveIceConfigurationProposalEvent, LiveIceRotationReadyEvent>;

// A contract violation of a live signalling port; the message is one of the port's fixed texts.
class LiveSignalingStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class LiveIceRotationSignalingPort;

// What a port offers beyond one session's signalling, pointing into the port itself (valid while it
// lives); the live peer controller reads it instead of testing the port's type.
struct LiveSignalingPortFeatures {
  // The ICE rotation of a port whose relay lease is renewed while the session runs (the durable port).
  LiveIceRotationSignalingPort *iceRotation = nullptr;
};

// The signalling of one live session. `eventOccurred` delivers synchronously; `eventsClosed` ends the
// stream when the port closes.
class LiveSignalingPort : public QObject {
  Q_OBJECT

 public:
  ~LiveSignalingPort() override = default;

  // Joins the session scope in `role`; completes once the peer is ready. Concurrent calls for one
  // scope share one attempt.
  virtual QCoro::Task<void> connect(LivePeerRole role, QString sessionId) = 0;
  virtual QCoro::Task<void> send(LiveSignalingMessage message) = 0;
  // What the session may do; none while the peer is not ready.
  virtual std::optional<LivePeerAuthorization> liveAuthorization() const = 0;
  // Leaves the scope; the port may connect again.
  virtual QCoro::Task<void> disconnect() = 0;
  // Final; every call awaits the same teardown.
  virtual QCoro::Task<void> close() = 0;
  // A port that only signals offers nothing more.
  virtual LiveSignalingPortFeatures features() { return {}; }

 signals:
  void eventOccurred(const qf::LiveSignalingEvent &event);
  void eventsClosed();
};

// The ICE rotation side of a port whose relay lease is renewed while the session runs (the durable
// port), which names it in its features.
class LiveIceRotationSignalingPort {
 public:
  virtual ~LiveIceRotationSignalingPort() = default;
  // The ICE generation the port currently works in.
  virtual qint64 currentIceGeneration() const = 0;
  // Acknowledges a proposal to the relay; fails when it is no longer current.
  virtual QCoro::Task<void> acknowledgeIceConfiguration(LiveIceConfigurationProposalEvent proposal) = 0;
};

}  // namespace qf
