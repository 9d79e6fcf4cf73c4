#pragma once
// The immutable state a durable viewer session publishes, its phases and failure reasons, and how an
// ended peer or a failed replacement is classified for reconnecting. Plain values; pure functions.
#include "live/contract/durable_live_terminal_disposition.h"
#include "media/live/live_peer_state.h"
#include "network/spaces/space_camera_enums.h"

#include <exception>
#include <optional>
#include <string>

namespace qf {

enum class DurableViewerSessionPhase {
  idle,
  requestingAuthorization,
  waitingForCamera,
  live,
  reconnecting,
  offline,
  cancelling,
  cancelled,
  failed,
  abandoningRecovery,
  recoveryAbandoned
};

enum class DurableViewerSessionFailureReason {
  cameraNotReady,
  priorityPreempted,
  authorizationRevoked,
  protocolViolation,
  reconnectUnavailable,
  // The camera had no free viewer slot for a first session ("camera_busy"): nothing was granted.
  cameraAtCapacity,
  // The person ended the established view from its own controls.
  endedByViewer,
  // A first session was refused because opening it would replace a lower-priority view and this viewer
  // had not confirmed that ("priority_preemption_confirmation_required"): nothing was granted.
  preemptionConfirmationRequired,
  // The camera did not join a first session within the signalling port's wait ("peer_unavailable"),
  // for example while it was still taking its other viewers one claim at a time; the pending
  // authorization was cancelled, so opening the camera again asks for a fresh one.
  cameraDidNotJoin,
  // Not a failure: why a view that is offline or reconnecting is not live yet. The camera ended the
  // session for its privacy shutter, and the view looks for it again until it serves once more.
  cameraPausedForPrivacy,
  // Not a failure: the control plane did not answer the first request (no connection, a time-out, a
  // 5xx); the same request goes again after each back-off until it answers.
  controlPlaneUnreachable
};

struct DurableViewerSessionState {
  DurableViewerSessionPhase phase = DurableViewerSessionPhase::idle;
  bool mayTalk = false;
  bool mayControlCamera = false;
  bool authorizationResolved = false;
  std::optional<LiveViewerPriority> effectivePriority;
  std::optional<ViewerMaximumVideoProfile> maximumVideoProfile;
  bool replacedLowerPriorityViewer = false;
  std::optional<bool> cancellationConfirmed;
  bool recoveryAbandonFailed = false;
  std::optional<DurableViewerSessionFailureReason> failureReason;
  int reconnectAttempt = 0;
  // Offline or reconnecting: the session being replaced ended because its live media path failed (it
  // never came up, or it was lost for good), not for its signalling or its authorization.
  bool mediaPathFailed = false;
  // Offline: the wait before the next attempt is the server's own retry-after, which a retry from the
  // view does not cut short.
  bool waitingForServer = false;

  bool isBusy() const;
  bool operator==(const DurableViewerSessionState &) const = default;
  // Every field in order, ending with ", scope: [REDACTED])".
  std::string printed() const;
};

const char *durableViewerSessionPhaseName(DurableViewerSessionPhase phase);
const char *durableViewerSessionFailureReasonName(DurableViewerSessionFailureReason reason);

// The failed state for a terminal disposition (retryable and nonRetryable give reconnectUnavailable).
DurableViewerSessionState durableViewerFailedState(DurableLiveTerminalDisposition disposition,
                                                   std::optional<bool> cancellationConfirmed);

// How an ended or failed peer state counts when its port offers no disposition of its own.
DurableLiveTerminalDisposition durableViewerFallbackDisposition(const LivePeerState &state);

// How a failure while asking for or opening a replacement session counts (without a bundle verdict).
DurableLiveTerminalDisposition durableViewerReplacementFailureDisposition(std::exception_ptr error);

// A 409 "camera_not_ready" refusal of the control plane.
bool isCameraNotReadyRefusal(std::exception_ptr error);
// A refusal that says the camera or its Space is gone (404 "live_session_unavailable" or
// "space_not_found" for the camera's live sessions): its authority ended, as its removal by the owner
// ends it. Nothing was granted, so nothing is left to cancel.
bool isEndedCameraAuthorityRefusal(std::exception_ptr error);
// The failure reason of a 409 refusal for a camera whose viewer slots are all taken: cameraAtCapacity
// for "camera_busy", preemptionConfirmationRequired for a view asked for without consent to replace
// one; none for any other failure.
std::optional<DurableViewerSessionFailureReason> cameraAtCapacityReason(std::exception_ptr error);
// A control-plane request that got no answer from the service (no connection, a time-out, a 5xx, a
// rate limit): it may or may not have reached the server, and the same request may be sent again.
bool isUnansweredControlPlaneRequest(std::exception_ptr error);
// A signalling connect that failed because the other device never joined within the port's wait.
bool isPeerDidNotJoinFailure(std::exception_ptr error);

}  // namespace qf
