// How the durable viewer session classifies endings and refusals, what it accepts at construction,
// and what its state prints.
#include "media/durable_viewer/durable_viewer_session_controller.h"

#include "media/durable_viewer/durable_viewer_errors.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using D = DurableLiveTerminalDisposition;

// An empty message leaves errorMessage unset instead of storing an empty string, so a case without
// text is classified by its failure kind alone.
LivePeerState peerState(LivePeerPhase phase, std::optional<LivePeerFailure> failure, QString message = {},
                        std::optional<LivePeerEndReason> endReason = std::nullopt) {
  LivePeerState state;
  state.phase = phase;
  state.failure = failure;
  if (!message.isEmpty()) state.errorMessage = message;
  state.endReason = endReason;
  return state;
}

// An ended peer is judged by who hung up, an errored one by its message where the text is
// recognised and otherwise by its failure kind. "socket_closed" with the protocol failure is
// therefore retryable, while "invalid_frame" with the connection failure is a protocol violation.
// "Priority_Preempted by owner" must match in spite of its capitals and trailing words. An error
// with neither failure nor message is not retried.
TEST(DurableViewerDispositionTest, AnEndedOrFailedPeerIsClassifiedByItsEnding) {
  struct Case {
    LivePeerState state;
    D expected;
  };
  const std::vector<Case> cases = {
      {peerState(LivePeerPhase::ended, std::nullopt, {}, LivePeerEndReason::localHangup), D::nonRetryable},
      {peerState(LivePeerPhase::ended, std::nullopt, {}, LivePeerEndReason::remoteHangup), D::retryable},
      {peerState(LivePeerPhase::error, LivePeerFailure::connection, "Priority_Preempted by owner"),
       D::priorityPreempted},
      {peerState(LivePeerPhase::error, LivePeerFailure::connection, "membership_revoked"), D::authorizationRevoked},
      {peerState(LivePeerPhase::error, LivePeerFailure::protocol, "socket_closed"), D::retryable},
      {peerState(LivePeerPhase::error, LivePeerFailure::connection, "invalid_frame"), D::protocolViolation},
      {peerState(LivePeerPhase::error, LivePeerFailure::connection), D::retryable},
      {peerState(LivePeerPhase::error, LivePeerFailure::signaling), D::retryable},
      {peerState(LivePeerPhase::error, LivePeerFailure::negotiation), D::protocolViolation},
      {peerState(LivePeerPhase::error, LivePeerFailure::localMediaUnavailable), D::nonRetryable},
      {peerState(LivePeerPhase::error, std::nullopt), D::nonRetryable},
      // The engine's refused ICE restart is a connection to replace, not a broken protocol.
      {peerState(LivePeerPhase::error, LivePeerFailure::connection,
                 "This desktop live connection must be replaced to restart ICE."),
       D::retryable},
  };
  // The cases carry no names, so the index in the failure text is what identifies the row; EXPECT
  // lets the remaining rows run.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(durableViewerFallbackDisposition(cases[i].state), cases[i].expected) << "case " << i;
  }
}

// Code, status and the retryable flag all take part in the choice. live_session_unavailable ends
// the authority at 404 but is retried at 409; "whatever" at 400 is retried only because its flag
// is set; an unrecognised code without a status counts as a protocol violation. An exception of an
// unrelated type is final.
TEST(DurableViewerDispositionTest, ReplacementRefusalsAreRetriedOrEndTheView) {
  // The classifiers take a stored exception, so the refusal is wrapped without being thrown here.
  auto api = [](const char *code, std::optional<int> status, bool retryable = false) {
    return std::make_exception_ptr(ControlPlaneApiException(code, status, retryable, std::nullopt));
  };
  struct Case {
    std::exception_ptr error;
    D expected;
  };
  const std::vector<Case> cases = {
      {api("forbidden", 403), D::authorizationRevoked},
      {api("unauthorized", 401), D::authorizationRevoked},
      {api("grant_revoked_now", 410), D::authorizationRevoked},
      {api("not_found", 404), D::protocolViolation},
      // The camera removed from its Space: its authority ended, as a withdrawn grant's.
      {api("live_session_unavailable", 404), D::authorizationRevoked},
      {api("space_not_found", 404), D::authorizationRevoked},
      {api("live_session_unavailable", 409), D::retryable},
      {api("service_unavailable", 503), D::retryable},
      {api("camera_not_ready", 409), D::retryable},
      {api("rate_limited", 429), D::retryable},
      {api("whatever", 400, true), D::retryable},
      {api("no_status", std::nullopt), D::protocolViolation},
      {std::make_exception_ptr(ControlPlaneProtocolException("invalid_response")), D::protocolViolation},
      {std::make_exception_ptr(DurableViewerStateError("The durable viewer media policy mismatched.")),
       D::protocolViolation},
      {std::make_exception_ptr(std::runtime_error("other")), D::nonRetryable},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(durableViewerReplacementFailureDisposition(cases[i].error), cases[i].expected) << "case " << i;
  }
  // Each predicate needs code and status together: camera_not_ready counts at 409 but not at 503,
  // and a 404 alone does not end the camera's authority when the code is invalid_request.
  EXPECT_TRUE(isCameraNotReadyRefusal(api("camera_not_ready", 409)));
  EXPECT_FALSE(isCameraNotReadyRefusal(api("camera_not_ready", 503)));
  EXPECT_TRUE(isEndedCameraAuthorityRefusal(api("live_session_unavailable", 404)));
  EXPECT_FALSE(isEndedCameraAuthorityRefusal(api("live_session_unavailable", 409)));
  EXPECT_FALSE(isEndedCameraAuthorityRefusal(api("invalid_request", 404)));
}

TEST(DurableViewerDispositionTest, FailedStatesCarryTheirReason) {
  using R = DurableViewerSessionFailureReason;
  // The failure reason follows from the disposition; the flag beside it does not alter the reason
  // and is kept as cancellationConfirmed.
  EXPECT_EQ(durableViewerFailedState(D::priorityPreempted, true).failureReason, R::priorityPreempted);
  EXPECT_EQ(durableViewerFailedState(D::authorizationRevoked, false).failureReason, R::authorizationRevoked);
  EXPECT_EQ(durableViewerFailedState(D::protocolViolation, true).failureReason, R::protocolViolation);
  // A retryable ending has no reason of its own: once it reaches the failed state, it means that
  // reconnecting was not possible.
  EXPECT_EQ(durableViewerFailedState(D::retryable, true).failureReason, R::reconnectUnavailable);
  // The idle state printed at the end of these tests shows this field as null, so the comparison
  // also tells a recorded false from a value never set.
  EXPECT_EQ(durableViewerFailedState(D::nonRetryable, false).cancellationConfirmed, false);
}

// Satisfies the constructor's need for a port. These tests only construct controllers, so a call
// to create would be a mistake and fails loudly.
class NoPort final : public DurableViewerAuthorizationPort {
 public:
  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> create(QString, QString) override {
    throw std::runtime_error("unused");
    // Never reached, but its presence makes the function a coroutine, so the exception travels in
    // the returned task instead of leaving the call directly.
    co_return std::shared_ptr<DurableViewerAuthorizationLease>();
  }
};

// The baseline that the refusal tests alter. It must stay acceptable on its own, otherwise a
// refusal would no longer point to the altered field.
DurableViewerSessionOptions validOptions() {
  DurableViewerSessionOptions options;
  options.spaceId = QStringLiteral("space-1");
  options.cameraId = QStringLiteral("camera-1");
  return options;
}

TEST(DurableViewerSessionConstructionTest, RefusesWhatCannotRun) {
  // Gives the name of the refused argument, or an empty string when construction succeeds. Other
  // exception types are not caught and fail the test.
  auto argumentName = [](DurableViewerSessionOptions options) -> std::string {
    try {
      DurableViewerSessionController controller(std::move(options), std::make_unique<NoPort>());
      return "";
    } catch (const DurableViewerArgumentError &error) {
      return error.name();
    }
  };
  auto blankSpace = validOptions();
  // The leading space must lead to a refusal; the identifier is not trimmed into a valid one.
  blankSpace.spaceId = QStringLiteral(" space-1");
  EXPECT_EQ(argumentName(blankSpace), "spaceId");
  auto blankCamera = validOptions();
  blankCamera.cameraId.clear();
  EXPECT_EQ(argumentName(blankCamera), "cameraId");
  auto viewOnlyCapture = validOptions();
  viewOnlyCapture.featurePolicy = LivePeerViewerFeaturePolicy::allOff();
  // The factory would yield a null capture if it ran, but its mere presence beside a policy with
  // all features off is enough for the refusal.
  viewOnlyCapture.captureFactory = []() -> QCoro::Task<std::shared_ptr<DurableViewerCapture>> {
    co_return std::shared_ptr<DurableViewerCapture>();
  };
  EXPECT_EQ(argumentName(viewOnlyCapture), "captureFactory");
  // The tables start at zero, fall from 2 to 1, contain a 16 second step and are empty, in that
  // order. The third is positive and rising, so those two properties alone do not make a table
  // acceptable.
  for (const auto &table : std::vector<std::vector<int>>{{0, 1}, {2, 1}, {1, 16}, {}}) {
    auto backoff = validOptions();
    // Clears the default steps first; otherwise the tested values would be appended to them and
    // the empty table would never be tested.
    backoff.reconnectBackoff.clear();
    for (int seconds : table) backoff.reconnectBackoff.push_back(std::chrono::seconds(seconds));
    EXPECT_EQ(argumentName(backoff), "reconnectBackoff");
  }
  // The control case: the unaltered baseline constructs, so the refusals above come from the
  // alterations.
  EXPECT_EQ(argumentName(validOptions()), "");

  // Monitor mode with standard priority is refused as an invalid request, by another exception
  // type than the argument errors, so argumentName cannot be used here.
  auto monitor = validOptions();
  monitor.mode = ViewerLiveSessionMode::monitor;
  monitor.priority = LiveViewerPriority::standard;
  try {
    DurableViewerSessionController controller(monitor, std::make_unique<NoPort>());
    ADD_FAILURE();
  } catch (const ControlPlaneProtocolException &error) {
    EXPECT_EQ(error.code(), "invalid_monitor_live_session_request");
  }
}

TEST(DurableViewerSessionConstructionTest, StartsIdleAndPrintsNoScope) {
  DurableViewerSessionController controller(validOptions(), std::make_unique<NoPort>());
  EXPECT_EQ(controller.state().phase, DurableViewerSessionPhase::idle);
  EXPECT_FALSE(controller.state().isBusy());
  EXPECT_FALSE(controller.canAbandonFailedRecovery());
  // The options hold space-1 and camera-1, yet the text must show neither: the scope is printed as
  // redacted. The exact comparison also fails when a field is added to the output, which forces a
  // decision on whether it may be printed.
  EXPECT_EQ(controller.state().printed(),
            "DurableViewerSessionState(phase: idle, mayTalk: false, mayControlCamera: false, authorizationResolved: "
            "false, effectivePriority: null, maximumVideoProfile: null, replacedLowerPriorityViewer: false, "
            "cancellationConfirmed: null, recoveryAbandonFailed: false, failureReason: null, reconnectAttempt: 0, "
            "mediaPathFailed: false, waitingForServer: false, scope: [REDACTED])");
}

}  // namespace
}  // namespace qf
