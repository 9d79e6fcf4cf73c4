// Probe operations of Spaces, cameras and live sessions: the control-plane client's Space and camera
// reads, camera enrollment, camera authentication and presence, the camera's live-session claim and
// connection cancel, and the durable viewer live session, against any control plane with TLS trusting
// only `caFile` and the keychain kept in `stateFile` (account enrollment and session, this device's
// camera key, the camera connection session and the viewer's durable attempts).
#include "core/json_fields.h"
#include "core/async/wait_for_task.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "probe/control_plane_probe_support.h"
#include "probe/probe_registry.h"
#include "security/account/account_space_selection.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace qf::probe {
namespace {

// Turns JSON probe requests into control-plane client calls and turns the typed results back into
// JSON. Operations build a client stack from the request inside answeringControlPlane and run each
// task to its result with waitForTask before they answer. State passes between operations in two
// ways: through the store of the stack, such as the camera connection session that
// authenticateCamera saves and the credential and cancel operations load, and through an
// in-process map of viewer handoffs. So createViewerLiveSession has to run before complete, cancel
// or end, in the same probe process.
QString probeText(const Json &request, const char *key) { return requireQString(request, key); }

// Keeps an absent time apart from time zero: no value becomes JSON null, while 0 stays the number
// 0.
Json optionalEpoch(const std::optional<qint64> &value) { return value ? Json(*value) : Json(nullptr); }

// The account session: the stored one while it lasts, else a fresh authentication.
AccountSession currentSession(testing::ControlPlaneClientStack &stack) {
  return waitForTask(stack.service.authenticateEnrollment());
}

// Reads a wire word and converts it with the given parser. The parser reports an unknown word as
// ControlPlaneProtocolException, the type also used for protocol failures, so it is turned into
// ProbeBadRequest here: the fault lies in the probe's request, not in what the control plane sent.
template <typename Enum>
Enum probeEnum(const Json &request, const char *key, Enum (*fromWire)(const QString &)) {
  try {
    return fromWire(probeText(request, key));
  } catch (const ControlPlaneProtocolException &) {
    throw ProbeBadRequest();
  }
}

// Creation and the recovery query both read the intent through this one function, so a test that
// sends the same five fields to both asks about the same intent.
ViewerLiveSessionIntent probeIntent(const Json &request) {
  return ViewerLiveSessionIntent{probeText(request, "spaceId"), probeText(request, "cameraId"),
                                 probeEnum(request, "requestedPriority", liveViewerPriorityFromWire),
                                 probeEnum(request, "sessionMode", viewerLiveSessionModeFromWire),
                                 requireBool(request, "allowPriorityPreemption")};
}

// The ids and the revision come from the request, but the action comes from the calling operation:
// authenticateCamera passes kCameraConnectionAction and publishCameraPresence passes
// kCameraPresenceAction. A request therefore can't choose the action its challenge is made for.
CameraChallengeScope probeCameraScope(const Json &request, const char *action) {
  return CameraChallengeScope{probeText(request, "accountId"),   probeText(request, "spaceId"),
                              probeText(request, "cameraId"),    requireInteger(request, "cameraRevision"),
                              probeText(request, "deviceKeyId"), QString::fromLatin1(action)};
}

// Enrollment, authentication and presence all take the camera identity from here, through the
// store of the request's stack. They must be given the same `stateFile` to work with one key,
// since the proof of a challenge is made with this identity.
CameraDeviceIdentity probeCameraIdentity(testing::ControlPlaneClientStack &stack) {
  CameraDeviceIdentityRepository repository(stack.store);
  return waitForTask(repository.loadOrCreate());
}

// Shared by the camera claims and by viewer creation. It leaves out "ok", which each caller adds
// before it returns. For the ICE server lease it reports only whether there is one, not what it
// holds.
Json credentialAnswer(const ControlPlaneLiveSessionCredential &credential) {
  return Json{{"sessionId", credential.sessionId().toStdString()},
              {"spaceId", credential.spaceId().toStdString()},
              {"cameraId", credential.cameraId().toStdString()},
              {"deviceKeyId", credential.deviceKeyId().toStdString()},
              {"permissions", permissionsToWire(credential.permissions())},
              {"mediaPolicy", credential.mediaPolicy().toWire()},
              {"replacedLowerPriorityViewer", credential.replacedLowerPriorityViewer()},
              {"leaseRevision", credential.leaseRevision()},
              {"iceGeneration", credential.iceGeneration()},
              {"expiresAtEpochMs", credential.expiresAtEpochMs()},
              {"hasIceServerLease", credential.iceServerLease().has_value()}};
}

// Viewer handoffs made by this probe process, by session id, for the later complete, cancel and end.
std::map<QString, ControlPlaneViewerLiveSessionHandoff> &probeHandoffs() {
  // The map lives until the process ends, and nothing here removes an entry, so one session id can
  // be used for complete and later for end. Adding entries to a std::map doesn't move the others,
  // so the reference that probeHandoff returns stays valid when more sessions are created.
  static std::map<QString, ControlPlaneViewerLiveSessionHandoff> handoffs;
  return handoffs;
}

// Runs one durable viewer operation over the request's stack.
template <typename Operation>
Json withDurableService(const Json &request, Operation operation) {
  // Stack, vaults and service are built anew for each call, so between two operations only what
  // the store keeps is carried over. All of them are locals here, so the operation must finish its
  // tasks before it returns; the callers do this with waitForTask.
  auto stack = controlPlaneStackFor(request);
  ViewerLiveSessionAttemptVault attempts(stack->store);
  CameraEnrollmentVault cameraEnrollments(stack->store);
  CameraConnectionSessionVault cameraConnections(stack->store);
  CameraDeviceIdentityRepository cameraIdentities(stack->store);
  CameraEnrollmentAttemptVault cameraEnrollmentAttempts(stack->store);
  LocalCameraDecommissionAttemptVault localDecommissions(stack->store);
  // Declared after the vaults it works on, so it is destroyed before them. The client factory
  // captures the local `stack` by reference and must not be called once this function has
  // returned.
  ControlPlaneDurableCameraService service(
      ControlPlaneDurableCameraService::Dependencies{stack->enrollments,
                                                     stack->sessions,
                                                     attempts,
                                                     cameraEnrollments,
                                                     cameraConnections,
                                                     cameraIdentities,
                                                     stack->identities,
                                                     cameraEnrollmentAttempts,
                                                     localDecommissions,
                                                     [&stack] { return stack->makeClient(); },
                                                     {}});
  return operation(*stack, service);
}

// Finds a handoff by the request's "sessionId". An id that this process has not stored is a bad
// request, also when the session was created by an earlier probe process. The result refers into
// the map; the callers copy it into a local value.
const ControlPlaneViewerLiveSessionHandoff &probeHandoff(const Json &request) {
  const auto found = probeHandoffs().find(probeText(request, "sessionId"));
  if (found == probeHandoffs().end()) throw ProbeBadRequest();
  return found->second;
}

// Unlike accessibleSpaces, this operation doesn't fetch an account session itself: the household
// service gets the stack's session vault and account service. It also gets the selection vault, so
// the answer can tell the home Space, the selected one and whether the selection fell back.
QF_PROBE_OPERATION("controlplane.loadSpaceDirectory", [](const Json &request) -> Json {
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    AccountSpaceSelectionVault selections(stack->store);
    InviteCreationAttemptVault invites(stack->store);
    ControlPlaneHouseholdSharingService household(stack->enrollments, stack->sessions, stack->service, invites,
                                                  selections, [&stack] { return stack->makeClient(); });
    const auto directory = waitForTask(household.loadSpaceDirectory());
    // Starting from an array keeps the answer [] when the directory has no Spaces. A default Json
    // would stay null, and a reader could not tell an empty list from a missing one.
    Json spaces = Json::array();
    for (const auto &space : directory.spaces()) {
      spaces.push_back(Json{{"id", space.id().toStdString()},
                            {"name", space.name().toStdString()},
                            {"timeZone", space.timeZone().toStdString()},
                            {"role", wireWord(space.role()).toStdString()},
                            {"membershipRevision", space.membershipRevision()}});
    }
    return Json{{"ok", true},
                {"homeSpaceId", directory.homeSpaceId().toStdString()},
                {"selectedSpaceId", directory.selectedSpaceId().toStdString()},
                {"didFallBackFromUnavailableSelection", directory.didFallBackFromUnavailableSelection()},
                {"spaces", spaces}};
  });
});

QF_PROBE_OPERATION("controlplane.accessibleSpaces", [](const Json &request) -> Json {
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    const AccountSession session = currentSession(*stack);
    // The client made by makeClient() is a temporary that lives to the end of the whole
    // expression, so it is still there while waitForTask runs. Splitting the call so that the task
    // outlives this statement would need a named client.
    const auto spaces = waitForTask(accessibleSpaces(*stack->makeClient(), session));
    Json list = Json::array();
    for (const auto &space : spaces) {
      list.push_back(Json{{"id", space.id().toStdString()},
                          {"name", space.name().toStdString()},
                          {"timeZone", space.timeZone().toStdString()},
                          {"role", wireWord(space.role()).toStdString()},
                          {"membershipRevision", space.membershipRevision()}});
    }
    return Json{{"ok", true}, {"spaces", list}};
  });
});

QF_PROBE_OPERATION("controlplane.authorizedCameraSnapshot", [](const Json &request) -> Json {
  // Read before the stack is built, so a request that is refused for this field makes no
  // control-plane call.
  const QString spaceId = probeText(request, "spaceId");
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    const AccountSession session = currentSession(*stack);
    const auto snapshot = waitForTask(authorizedCameraSnapshot(*stack->makeClient(), session.accessToken(), spaceId));
    Json cameras = Json::array();
    for (const auto &camera : snapshot.cameras()) {
      // Times are epoch milliseconds, or null when the camera has none. The lease is cast to whole
      // milliseconds, so 45 seconds is reported as 45000 and any smaller fraction is cut off. A
      // camera without health answers null there instead of an empty object.
      cameras.push_back(
          Json{{"id", camera.id().toStdString()},
               {"name", camera.name().toStdString()},
               {"revision", camera.revision()},
               {"permissions", permissionsToWire(camera.permissions())},
               {"readiness", wireWord(camera.readiness()).toStdString()},
               {"lastReadyAt", optionalEpoch(camera.lastReadyAtEpochMs())},
               {"readyUntil", optionalEpoch(camera.readyUntilEpochMs())},
               {"viewerCapacity", camera.viewerCapacity()},
               {"activeViewerCount", camera.activeViewerCount()},
               {"availableViewerSlots", camera.availableViewerSlots()},
               {"priorityCeiling", wireWord(camera.priorityCeiling()).toStdString()},
               {"priorityPreemptionAvailable", camera.priorityPreemptionAvailable()},
               {"readyLeaseMs", std::chrono::duration_cast<std::chrono::milliseconds>(camera.readyLease()).count()},
               {"health", camera.health() ? camera.health()->snapshot().toWireObject() : Json(nullptr)}});
    }
    const auto &space = snapshot.space();
    // The doubled braces matter: a list whose members are all pairs starting with a string becomes
    // a JSON object, so "space" and "membership" are nested objects and not arrays.
    return Json{{"ok", true},
                {"space",
                 {{"id", space.id().toStdString()},
                  {"name", space.name().toStdString()},
                  {"timeZone", space.timeZone().toStdString()},
                  {"authRevision", space.authRevision()}}},
                {"membership",
                 {{"role", wireWord(snapshot.membership().role()).toStdString()},
                  {"revision", snapshot.membership().revision()}}},
                {"snapshotAt", snapshot.snapshotAtEpochMs()},
                {"cameras", cameras}};
  });
});

// The answer gives the camera, key and Space ids but no account id. A later authenticateCamera or
// publishCameraPresence also needs "accountId", so the caller has to get it elsewhere, for example
// from enrollThisInstallationOrResume.
QF_PROBE_OPERATION("controlplane.enrollCamera", [](const Json &request) -> Json {
  const QString name = probeText(request, "name");
  const QString idempotencyKey = probeText(request, "idempotencyKey");
  const QString spaceId = probeText(request, "spaceId");
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    const AccountSession session = currentSession(*stack);
    const auto identity = probeCameraIdentity(*stack);
    // The idempotency key is the caller's, not a generated one, so a test can send the same
    // enrollment twice under one key or choose a new key for a separate enrollment.
    const auto enrollRequest =
        ControlPlaneCameraEnrollmentRequest::fromIdentity(identity, name).withIdempotencyKey(idempotencyKey);
    const auto result = waitForTask(enrollCamera(*stack->makeClient(), session.accessToken(), enrollRequest, spaceId));
    return Json{{"ok", true},
                {"cameraId", result.cameraId().toStdString()},
                {"deviceKeyId", result.deviceKeyId().toStdString()},
                {"spaceId", result.spaceId().toStdString()},
                {"name", result.name().toStdString()},
                {"revision", result.revision()}};
  });
});

// Authenticates in three steps: ask for a challenge for the scope, prove it with the camera
// identity, and redeem the proof for a connection token. The token itself is not in the answer; it
// goes to the store, from where later operations take it.
QF_PROBE_OPERATION("controlplane.authenticateCamera", [](const Json &request) -> Json {
  const CameraChallengeScope scope = probeCameraScope(request, kCameraConnectionAction);
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    const auto identity = probeCameraIdentity(*stack);
    auto client = stack->makeClient();
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*client, scope));
    const auto token = waitForTask(redeemCameraAuthenticationChallenge(*client, challenge.createProof(identity)));
    CameraConnectionSessionVault sessions(stack->store);
    // Without this save, retrieveCameraLiveSessionCredential and cancelCameraConnection would find
    // no session and answer camera_connection_required. The account and Space ids come from the
    // request's scope; the camera id, key id, audience and expiry come from the token. It is saved
    // before the answer, so an ok answer means the save has finished.
    waitForTask(sessions.save(CameraConnectionSession(scope.accountId, scope.spaceId, token.cameraId(),
                                                      token.deviceKeyId(), token.cameraConnectionToken(),
                                                      token.audience(), token.expiresAtEpochMs())));
    return Json{{"ok", true},
                {"cameraId", token.cameraId().toStdString()},
                {"deviceKeyId", token.deviceKeyId().toStdString()},
                {"audience", token.audience().toStdString()},
                {"expiresAt", token.expiresAtEpochMs()}};
  });
});

QF_PROBE_OPERATION("controlplane.publishCameraPresence", [](const Json &request) -> Json {
  const CameraChallengeScope scope = probeCameraScope(request, kCameraPresenceAction);
  const std::string statusWord = requireString(request, "status");
  // Once this check has passed, only two words are left, so the choice below can treat everything
  // other than "ready" as unavailable. Without it a misspelt word would be published as
  // unavailable.
  if (statusWord != "ready" && statusWord != "unavailable") throw ProbeBadRequest();
  const auto status =
      statusWord == "ready" ? ControlPlaneCameraPresenceStatus::ready : ControlPlaneCameraPresenceStatus::unavailable;
  std::optional<CameraHealthSnapshot> health;
  // A missing "health" and a null one mean the same: `health` stays empty and presence is
  // published without a snapshot.
  if (request.contains("health") && !request["health"].is_null()) {
    const Json &wire = request["health"];
    const auto battery = exactField<qint64>(wire, "batteryPercentage");
    try {
      // A missing power state or transport reaches its parser as JSON null, so the parser decides
      // whether that is allowed. A missing battery value becomes nullopt, not 0, which would read
      // as an empty battery. An invalid_argument from the parsers or the snapshot becomes a bad
      // request, before anything is sent.
      health.emplace(battery ? std::optional<int>(static_cast<int>(*battery)) : std::nullopt,
                     cameraPowerStateFromWire(wire.value("powerState", Json())),
                     cameraNetworkTransportFromWire(wire.value("networkTransport", Json())));
    } catch (const std::invalid_argument &) {
      throw ProbeBadRequest();
    }
  }
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    const auto identity = probeCameraIdentity(*stack);
    auto client = stack->makeClient();
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*client, scope));
    // Redeems through the presence call, which yields a presence token, not the connection token
    // of authenticateCamera. This token is used once below and not saved, so each publish goes
    // through a new challenge.
    const auto token =
        waitForTask(redeemCameraPresenceAuthenticationChallenge(*client, challenge.createProof(identity)));
    // The Space, camera and revision are taken from the same scope the challenge was made for, so
    // the published presence and the token's proof name the same camera.
    const auto published = waitForTask(publishCameraPresence(
        *client, scope.spaceId, scope.cameraId, scope.cameraRevision, token.cameraPresenceToken(), status, health));
    return Json{{"ok", true},
                {"spaceId", published.spaceId().toStdString()},
                {"cameraId", published.cameraId().toStdString()},
                {"cameraRevision", published.cameraRevision()},
                {"readiness", wireWord(published.readiness()).toStdString()},
                {"lastReadyAtUtc", optionalEpoch(published.lastReadyAtUtcMs())},
                {"readyUntilUtc", optionalEpoch(published.readyUntilUtcMs())}};
  });
});

QF_PROBE_OPERATION("controlplane.retrieveCameraLiveSessionCredential", [](const Json &request) -> Json {
  const QString cameraId = probeText(request, "cameraId");
  const QString deviceKeyId = probeText(request, "deviceKeyId");
  const QString spaceId = probeText(request, "spaceId");
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    CameraConnectionSessionVault sessions(stack->store);
    const auto connection = waitForTask(sessions.load());
    // No request is sent without a stored connection session. The fixed code tells a test that
    // authenticateCamera has to run first with the same `stateFile`.
    if (!connection) return controlPlaneFailure("camera_connection_required");
    // The token comes from the stored session, but the three ids come from the request, so a test
    // can ask with ids that differ from those of the session.
    const auto credential = waitForTask(retrieveCameraLiveSessionCredential(
        *stack->makeClient(), connection->cameraConnectionToken(), cameraId, deviceKeyId, spaceId));
    Json answer = credentialAnswer(credential);
    answer["ok"] = true;
    return answer;
  });
});

QF_PROBE_OPERATION("controlplane.cancelCameraConnection", [](const Json &request) -> Json {
  const QString cameraId = probeText(request, "cameraId");
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    CameraConnectionSessionVault sessions(stack->store);
    const auto connection = waitForTask(sessions.load());
    if (!connection) return controlPlaneFailure("camera_connection_required");
    const auto cancelled =
        waitForTask(cancelCameraConnection(*stack->makeClient(), connection->cameraConnectionToken(), cameraId));
    // Deleted only after the control plane has answered the cancel. If the cancel throws, this
    // line is not reached and the stored session remains for another try. Passing the token ties
    // the deletion to the session that was just cancelled.
    waitForTask(sessions.deleteExact(connection->cameraConnectionToken()));
    return Json{{"ok", true},
                {"cameraId", cancelled.cameraId().toStdString()},
                {"claimedSessionRevoked", cancelled.claimedSessionRevoked()}};
  });
});

QF_PROBE_OPERATION("controlplane.createViewerLiveSession", [](const Json &request) -> Json {
  const ViewerLiveSessionIntent intent = probeIntent(request);
  // Optional, with false as the default: requireBool is reached only when the field is present, so
  // a request without it is accepted.
  const bool requireRecovery = request.contains("requireRecovery") && requireBool(request, "requireRecovery");
  return answeringControlPlane([&] {
    return withDurableService(request,
                              [&](testing::ControlPlaneClientStack &stack, ControlPlaneDurableCameraService &service) {
                                // The account session must be current; the service itself never authenticates.
                                currentSession(stack);
                                // The flag goes to the service unchanged; whether the handoff
                                // really is a recovery is read from the result and answered as
                                // "isRecovery".
                                auto handoff = waitForTask(service.createViewerLiveSession(intent, requireRecovery));
                                Json answer = credentialAnswer(handoff.credential());
                                answer["ok"] = true;
                                answer["isRecovery"] = handoff.isRecovery();
                                // Keeps a copy for complete, cancel and end, which receive only
                                // the session id. If the id is already known, as it can be when a
                                // session is recovered, the newer handoff replaces the older one.
                                probeHandoffs().insert_or_assign(handoff.credential().sessionId(), handoff);
                                return answer;
                              });
  });
});

QF_PROBE_OPERATION("controlplane.completeViewerLiveSessionHandoff", [](const Json &request) -> Json {
  // Looked up outside answeringControlPlane, so an unknown session id stops the operation before a
  // stack is built. `auto` makes a copy, so the handoff does not depend on the map while the task
  // runs.
  const auto handoff = probeHandoff(request);
  return answeringControlPlane([&] {
    return withDurableService(request,
                              [&](testing::ControlPlaneClientStack &, ControlPlaneDurableCameraService &service) {
                                // The handoff comes from the process map, but the service and its
                                // attempt vault are new and open the store of this request. The
                                // request therefore has to name the same `stateFile` as the one
                                // that created the session.
                                waitForTask(service.completeViewerLiveSessionHandoff(handoff));
                                return Json{{"ok", true}};
                              });
  });
});

QF_PROBE_OPERATION("controlplane.cancelViewerLiveSession", [](const Json &request) -> Json {
  const auto handoff = probeHandoff(request);
  return answeringControlPlane([&] {
    return withDurableService(request,
                              [&](testing::ControlPlaneClientStack &, ControlPlaneDurableCameraService &service) {
                                // The handoff stays in the map after the cancel, so a test can
                                // send the same session id again and see how the service answers a
                                // repeat.
                                waitForTask(service.cancelViewerLiveSession(handoff));
                                return Json{{"ok", true}};
                              });
  });
});

QF_PROBE_OPERATION("controlplane.endViewerLiveSession", [](const Json &request) -> Json {
  const auto handoff = probeHandoff(request);
  return answeringControlPlane([&] {
    return withDurableService(request,
                              [&](testing::ControlPlaneClientStack &, ControlPlaneDurableCameraService &service) {
                                // Ends the session through the same lookup and fresh service as
                                // complete and cancel; the answer carries only ok, since the
                                // service call gives no result to report.
                                waitForTask(service.endViewerLiveSession(handoff));
                                return Json{{"ok", true}};
                              });
  });
});

// Asks by intent, not by session id, so it needs no entry in the handoff map and also works after
// the probe process has been restarted. It answers only whether a recovery is pending;
// createViewerLiveSession is the operation that takes it up.
QF_PROBE_OPERATION("controlplane.hasViewerLiveSessionRecovery", [](const Json &request) -> Json {
  const ViewerLiveSessionIntent intent = probeIntent(request);
  return answeringControlPlane([&] {
    return withDurableService(
        request, [&](testing::ControlPlaneClientStack &, ControlPlaneDurableCameraService &service) {
          return Json{{"ok", true}, {"pending", waitForTask(service.hasViewerLiveSessionRecovery(intent))}};
        });
  });
});

QF_PROBE_OPERATION("controlplane.enrollThisInstallationOrResume", [](const Json &request) -> Json {
  const QString name = probeText(request, "name");
  return answeringControlPlane([&] {
    return withDurableService(
        request, [&](testing::ControlPlaneClientStack &stack, ControlPlaneDurableCameraService &service) {
          // Run for its effect on the stored account session; the returned value is not needed. As
          // with viewer creation, the service expects a current session and does not authenticate.
          currentSession(stack);
          const CameraEnrollment enrollment = waitForTask(service.enrollThisInstallationOrResume(name));
          // These five keys are the ones probeCameraScope reads, so the answer can be used as the
          // scope fields of authenticateCamera or publishCameraPresence without renaming.
          return Json{{"ok", true},
                      {"accountId", enrollment.accountId().toStdString()},
                      {"spaceId", enrollment.spaceId().toStdString()},
                      {"cameraId", enrollment.cameraId().toStdString()},
                      {"cameraRevision", enrollment.cameraRevision()},
                      {"deviceKeyId", enrollment.deviceKeyId().toStdString()}};
        });
  });
});

QF_PROBE_OPERATION("controlplane.claimNextCameraLiveSession", [](const Json &request) -> Json {
  return answeringControlPlane([&] {
    return withDurableService(request,
                              [&](testing::ControlPlaneClientStack &, ControlPlaneDurableCameraService &service) {
                                // The request gives nothing but the stack; the service finds out
                                // for itself which session to claim. This handoff is not put into
                                // the viewer map, so its session id can't be used with complete,
                                // cancel or end.
                                const auto handoff = waitForTask(service.claimNextCameraLiveSession());
                                Json answer = credentialAnswer(handoff.credential());
                                answer["ok"] = true;
                                return answer;
                              });
  });
});

}  // namespace
}  // namespace qf::probe
