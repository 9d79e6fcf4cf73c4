#pragma once
// The one-use live-session credentials the control plane issues: to a viewer for a session it opened
// on a camera, and to the camera for the next session a viewer opened on it. Both carry the signalling
// bearer, its lease on this device's monotonic clock (the server's remaining lifetime shortened by the
// whole request), the granted permissions, the media policy and an optional relay lease scoped to the
// session, role and ICE generation. Immutable; checks throw ControlPlaneProtocolException. Printed forms
// never show identifiers or the bearer. Any thread.
#include "core/monotonic_clock.h"
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "domain/ice/quillfence_ice_server_lease.h"
#include "network/spaces/space_camera_enums.h"
#include "network/spaces/viewer_live_media_policy.h"

#include <QString>

#include <optional>
#include <string>

namespace qf {

inline constexpr qint64 kMaxLiveSessionLeaseMs = 300000;
inline constexpr qint64 kMaxLiveRelayLeaseMs = 900000;

struct LiveSessionCredentialFields {
  QString sessionId;
  QString spaceId;
  QString cameraId;
  QString deviceKeyId;
  // The bearer's text: canonical base64url of 32 bytes.
  SecretBytes credential;
  QString audience;
  qint64 expiresAtEpochMs = 0;
  Micros leaseDuration{0};
  Micros leaseObservedAt{0};
  ControlPlaneCameraPermissions permissions;
  ViewerLiveMediaPolicy mediaPolicy =
      ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::primary);
  bool replacedLowerPriorityViewer = false;
  qint64 leaseRevision = 0;
  qint64 iceGeneration = 0;
  std::optional<QuillfenceIceServerLease> iceServerLease;
};

class ControlPlaneLiveSessionCredential {
 public:
  const QString &sessionId() const { return fields_.sessionId; }
  const QString &spaceId() const { return fields_.spaceId; }
  const QString &cameraId() const { return fields_.cameraId; }
  const QString &deviceKeyId() const { return fields_.deviceKeyId; }
  const QString &audience() const { return fields_.audience; }
  qint64 expiresAtEpochMs() const { return fields_.expiresAtEpochMs; }
  Micros leaseDuration() const { return fields_.leaseDuration; }
  Micros leaseObservedAt() const { return fields_.leaseObservedAt; }
  const ControlPlaneCameraPermissions &permissions() const { return fields_.permissions; }
  const ViewerLiveMediaPolicy &mediaPolicy() const { return fields_.mediaPolicy; }
  bool replacedLowerPriorityViewer() const { return fields_.replacedLowerPriorityViewer; }
  qint64 leaseRevision() const { return fields_.leaseRevision; }
  qint64 iceGeneration() const { return fields_.iceGeneration; }
  const std::optional<QuillfenceIceServerLease> &iceServerLease() const { return fields_.iceServerLease; }
  QuillfenceIceServerLeaseRole role() const { return role_; }

  // The lease left at a monotonic instant: zero before the arrival or once it has run out.
  Micros remainingAt(Micros now) const;
  bool isUsableAt(Micros now) const { return remainingAt(now) > Micros(0); }

 protected:
  ControlPlaneLiveSessionCredential(LiveSessionCredentialFields fields, QuillfenceIceServerLeaseRole role);
  const SecretBytes &bearer() const { return fields_.credential; }
  bool holds(ControlPlaneCameraPermission permission) const { return fields_.permissions.contains(permission); }
  std::string printedAs(const char *type, const char *credentialName, const char *purpose) const;

 private:
  LiveSessionCredentialFields fields_;
  QuillfenceIceServerLeaseRole role_;
};

class ControlPlaneViewerLiveSessionCredential : public ControlPlaneLiveSessionCredential {
 public:
  explicit ControlPlaneViewerLiveSessionCredential(LiveSessionCredentialFields fields)
      : ControlPlaneLiveSessionCredential(std::move(fields), QuillfenceIceServerLeaseRole::viewer) {}
  const SecretBytes &viewerCredential() const { return bearer(); }
  bool mayTalk() const { return holds(ControlPlaneCameraPermission::talk); }
  bool mayControlCamera() const { return holds(ControlPlaneCameraPermission::cameraControl); }
  std::string printed() const;
};

class ControlPlaneCameraLiveSessionCredential : public ControlPlaneLiveSessionCredential {
 public:
  explicit ControlPlaneCameraLiveSessionCredential(LiveSessionCredentialFields fields)
      : ControlPlaneLiveSessionCredential(std::move(fields), QuillfenceIceServerLeaseRole::camera) {}
  const SecretBytes &cameraCredential() const { return bearer(); }
  bool acceptViewerAudio() const { return holds(ControlPlaneCameraPermission::talk); }
  bool acceptCameraControl() const { return holds(ControlPlaneCameraPermission::cameraControl); }
  std::string printed() const;
};

// What a viewer asks for on one camera.
struct ViewerLiveSessionRequest {
  QString spaceId;
  QString cameraId;
  QString idempotencyKey;
  LiveViewerPriority requestedPriority = LiveViewerPriority::primary;
  ViewerLiveSessionMode sessionMode = ViewerLiveSessionMode::focused;
  bool allowPriorityPreemption = false;
};

// A monitor request must ask for background priority without pre-emption
// ("invalid_monitor_live_session_request").
void validateViewerLiveSessionIntent(ViewerLiveSessionMode mode, LiveViewerPriority priority, bool allowPreemption);
// {"idempotencyKey","requestedPriority","sessionMode","allowPriorityPreemption"}.
Json viewerLiveSessionRequestBody(const ViewerLiveSessionRequest &request);

// The credential answers. `elapsed` is the request's monotonic duration and `receivedAt` the instant
// the answer arrived.
ControlPlaneViewerLiveSessionCredential parseViewerLiveSessionCredential(const Json &response,
                                                                         const ViewerLiveSessionRequest &request,
                                                                         const QString &deviceKeyId, Micros elapsed,
                                                                         Micros receivedAt);
ControlPlaneCameraLiveSessionCredential parseCameraLiveSessionCredential(const Json &response, const QString &spaceId,
                                                                         const QString &cameraId,
                                                                         const QString &deviceKeyId, Micros elapsed,
                                                                         Micros receivedAt);
// Exactly {"sessionId","status"} with the given session id and "revoked" ("live_session_scope_mismatch").
void parseLiveSessionRevocation(const Json &response, const QString &sessionId);

// Durations as the printed forms show them: "0:00:30.000000".
std::string printedDuration(Micros duration);

}  // namespace qf
