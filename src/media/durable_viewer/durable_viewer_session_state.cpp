/*
 * Names and prints the published session state, and sorts endings and failures into the
 * disposition that decides whether a reconnect goes on. An ended or failed peer is judged by its
 * phase, message and failure kind, an exception by its type, status and code, and
 * durableViewerFailedState turns the resulting disposition into a state to publish. The functions
 * that take an exception_ptr rethrow it to look at its type, so it must not be null. Nothing is
 * remembered between calls.
 */
#include "media/durable_viewer/durable_viewer_session_state.h"

#include "live/contract/live_signaling_port.h"
#include "media/durable_viewer/durable_viewer_errors.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/camera/viewer_live_session_attempt.h"

#include <QString>

#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace qf {

namespace {

// Both classifiers match these against lower-cased text, so a word added here must be lower case.
constexpr std::initializer_list<const char *> kRevocationWords = {
    "authorization_revoked", "access_revoked", "membership_revoked", "grant_revoked", "device_revoked"};

// Matches case-sensitively and anywhere in the text, so callers lower-case it first; an empty text
// matches none of the words used here.
bool containsAny(const QString &text, std::initializer_list<const char *> words) {
  for (const char *word : words) {
    if (text.contains(QLatin1String(word))) return true;
  }
  return false;
}

// Keeps an unknown value apart from false, which a plain flag could not do.
std::string optionalText(const std::optional<bool> &value) {
  if (!value) return "null";
  return *value ? "true" : "false";
}

}  // namespace

// offline is not busy, so a reconnecting session alternates: not busy during the back-off, busy
// again while an attempt runs.
bool DurableViewerSessionState::isBusy() const {
  using P = DurableViewerSessionPhase;
  return phase == P::requestingAuthorization || phase == P::waitingForCamera || phase == P::reconnecting ||
         phase == P::cancelling || phase == P::abandoningRecovery;
}

const char *durableViewerSessionPhaseName(DurableViewerSessionPhase phase) {
  using P = DurableViewerSessionPhase;
  switch (phase) {
    case P::idle: return "idle";
    case P::requestingAuthorization: return "requestingAuthorization";
    case P::waitingForCamera: return "waitingForCamera";
    case P::live: return "live";
    case P::reconnecting: return "reconnecting";
    case P::offline: return "offline";
    case P::cancelling: return "cancelling";
    case P::cancelled: return "cancelled";
    case P::failed: return "failed";
    case P::abandoningRecovery: return "abandoningRecovery";
    case P::recoveryAbandoned: return "recoveryAbandoned";
  }
  // Reached only by a value outside the enum; without a default label, compilers can warn when a
  // new phase has no case.
  return "idle";
}

const char *durableViewerSessionFailureReasonName(DurableViewerSessionFailureReason reason) {
  using R = DurableViewerSessionFailureReason;
  switch (reason) {
    case R::cameraNotReady: return "cameraNotReady";
    case R::priorityPreempted: return "priorityPreempted";
    case R::authorizationRevoked: return "authorizationRevoked";
    case R::protocolViolation: return "protocolViolation";
    case R::reconnectUnavailable: return "reconnectUnavailable";
    case R::cameraAtCapacity: return "cameraAtCapacity";
    case R::endedByViewer: return "endedByViewer";
    case R::preemptionConfirmationRequired: return "preemptionConfirmationRequired";
    case R::cameraDidNotJoin: return "cameraDidNotJoin";
    case R::cameraPausedForPrivacy: return "cameraPausedForPrivacy";
    case R::controlPlaneUnreachable: return "controlPlaneUnreachable";
  }
  return "reconnectUnavailable";
}

// A new field has to be added here by hand, whereas the defaulted operator== picks it up by
// itself.
std::string DurableViewerSessionState::printed() const {
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  std::string text = "DurableViewerSessionState(phase: ";
  text += durableViewerSessionPhaseName(phase);
  text += ", mayTalk: " + flag(mayTalk);
  text += ", mayControlCamera: " + flag(mayControlCamera);
  text += ", authorizationResolved: " + flag(authorizationResolved);
  text += ", effectivePriority: " + (effectivePriority ? wireWord(*effectivePriority).toStdString() : "null");
  text += ", maximumVideoProfile: " + (maximumVideoProfile ? wireWord(*maximumVideoProfile).toStdString() : "null");
  text += ", replacedLowerPriorityViewer: " + flag(replacedLowerPriorityViewer);
  text += ", cancellationConfirmed: " + optionalText(cancellationConfirmed);
  text += ", recoveryAbandonFailed: " + flag(recoveryAbandonFailed);
  text +=
      ", failureReason: " + std::string(failureReason ? durableViewerSessionFailureReasonName(*failureReason) : "null");
  text += ", reconnectAttempt: " + std::to_string(reconnectAttempt);
  text += ", mediaPathFailed: " + flag(mediaPathFailed);
  text += ", waitingForServer: " + flag(waitingForServer);
  // A fixed text: the state holds no scope to print.
  text += ", scope: [REDACTED])";
  return text;
}

DurableViewerSessionState durableViewerFailedState(DurableLiveTerminalDisposition disposition,
                                                   std::optional<bool> cancellationConfirmed) {
  using D = DurableLiveTerminalDisposition;
  using R = DurableViewerSessionFailureReason;
  // Everything not set below keeps its default, so a failed state grants neither talking nor
  // camera control and its attempt count is back at 0.
  DurableViewerSessionState state;
  state.phase = DurableViewerSessionPhase::failed;
  state.cancellationConfirmed = cancellationConfirmed;
  switch (disposition) {
    case D::priorityPreempted: state.failureReason = R::priorityPreempted; break;
    case D::authorizationRevoked: state.failureReason = R::authorizationRevoked; break;
    case D::protocolViolation: state.failureReason = R::protocolViolation; break;
    case D::retryable:
    case D::nonRetryable: state.failureReason = R::reconnectUnavailable; break;
  }
  return state;
}

// The message is searched group by group and the first match wins, before the failure kind is
// looked at. For example, "scope mismatch, retryable: true" gives retryable, because that group is
// tested before the one with "scope" and "mismatch".
DurableLiveTerminalDisposition durableViewerFallbackDisposition(const LivePeerState &state) {
  using D = DurableLiveTerminalDisposition;
  if (state.phase == LivePeerPhase::ended) {
    // For an ended peer the end reason alone decides: a hang-up on this side is final, and any
    // other ending may be tried again.
    return state.endReason == LivePeerEndReason::localHangup ? D::nonRetryable : D::retryable;
  }
  // A missing message becomes an empty text, matches no group and leaves the decision to the
  // failure kind.
  const QString message = state.errorMessage.value_or(QString()).toLower();
  if (containsAny(message, {"priority_preempted", "priority-preempted"})) return D::priorityPreempted;
  if (containsAny(message, kRevocationWords)) return D::authorizationRevoked;
  if (containsAny(message, {"session_ended", "credential_expired", "socket_error", "socket_closed", "connection_failed",
                            "connection_terminated", "send_failed", "authentication_timeout", "retryable: true"})) {
    return D::retryable;
  }
  if (containsAny(message, {"retryable: false", "protocol", "scope", "policy", "invalid_", "mismatch"})) {
    return D::protocolViolation;
  }
  // Without a failure kind there is no sign that another try could help, so the ending is final.
  if (!state.failure) return D::nonRetryable;
  switch (*state.failure) {
    case LivePeerFailure::signaling:
    case LivePeerFailure::connection: return D::retryable;
    case LivePeerFailure::protocol:
    case LivePeerFailure::negotiation: return D::protocolViolation;
    default: return D::nonRetryable;
  }
}

// The handlers are tried from top to bottom, so the one for std::logic_error must stay below the
// named exception types in case one of them derives from it.
DurableLiveTerminalDisposition durableViewerReplacementFailureDisposition(std::exception_ptr error) {
  using D = DurableLiveTerminalDisposition;
  try {
    std::rethrow_exception(error);
  } catch (const ViewerLiveSessionAttemptException &) {
    return D::protocolViolation;
  } catch (const ControlPlaneProtocolException &) {
    return D::protocolViolation;
  } catch (const ControlPlaneApiException &api) {
    const QString code = QString::fromStdString(api.code()).toLower();
    const std::optional<int> status = api.statusCode();
    // Tested before retryable(), so a 403 ends the session even if the exception calls itself
    // retryable. Comparing an absent status with a number is false, so a failure without one
    // passes on to the tests below.
    if (containsAny(code, kRevocationWords) || status == 401 || status == 403) return D::authorizationRevoked;
    // The camera this view watched is no longer there: the same end as a withdrawn grant.
    if (isEndedCameraAuthorityRefusal(error)) return D::authorizationRevoked;
    // Any 409 counts as retryable here, whatever its code, and so does camera_not_ready with any
    // status not already handled above.
    if (code == QLatin1String("camera_not_ready") ||
        code == QLatin1String("priority_preemption_confirmation_required") || api.retryable() || status == 408 ||
        status == 409 || status == 429) {
      return D::retryable;
    }
    // What is left was not marked retryable: a 400 or a missing status gives protocolViolation,
    // while a 503 goes on to retryable.
    if (!status || *status < 500) return D::protocolViolation;
    return D::retryable;
  } catch (const std::logic_error &) {
    return D::protocolViolation;  // state and argument errors, their subtypes included
  } catch (...) {
    // Takes whatever no handler above names, including the stop signal; unwindReplacement checks
    // for a stop before it uses this result.
    return D::nonRetryable;
  }
}

// Both the 409 status and the code must fit. A 409 with another code, like any other exception
// type, ends at the empty result below.
std::optional<DurableViewerSessionFailureReason> cameraAtCapacityReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &api) {
    if (api.statusCode() != 409) return std::nullopt;
    if (api.code() == "camera_busy") return DurableViewerSessionFailureReason::cameraAtCapacity;
    if (api.code() == "priority_preemption_confirmation_required") {
      return DurableViewerSessionFailureReason::preemptionConfirmationRequired;
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Compares the whole what() text, so a message with anything added before or after it no longer
// counts.
bool isPeerDidNotJoinFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &failure) {
    // The port's fixed text for "peer_unavailable", kept for exactly this reading.
    return std::string_view(failure.what()) == kLivePeerUnavailableMessage;
  } catch (...) {
    return false;
  }
}

// Needs the status as well as the code, unlike the classifier above. When no lease was obtained,
// unwindReplacement takes a true result to mean that nothing is left to cancel.
bool isCameraNotReadyRefusal(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &api) {
    return api.statusCode() == 409 && api.code() == "camera_not_ready";
  } catch (...) {
    return false;
  }
}

bool isEndedCameraAuthorityRefusal(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &api) {
    // The code is compared exactly as it was received, without lower-casing; another 404 does not
    // count as an ended authority.
    return api.statusCode() == 404 && (api.code() == "live_session_unavailable" || api.code() == "space_not_found");
  } catch (...) {
    return false;
  }
}

bool isUnansweredControlPlaneRequest(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneApiException &api) {
    // Relies on the exception's own retryable flag and looks at neither status nor code; other
    // exception types give false.
    return api.retryable();
  } catch (...) {
    return false;
  }
}

}  // namespace qf
