// Probe operations of the control-plane client: owner bootstrap, enrollment authentication and
// logout through the real client stack against any control plane, with TLS trusting only the CA in
// `caFile` and the keychain kept in `stateFile`, so that a later probe process resumes what an
// earlier one left (a durable attempt, an enrollment, a session).
#include "core/async/wait_for_task.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "probe/control_plane_probe_support.h"
#include "probe/probe_registry.h"
#include "security/account/account_trust_errors.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <functional>
#include <memory>
#include <stdexcept>

namespace qf::probe {

// Builds a fresh client stack per operation and turns what it throws into a JSON answer. An
// operation hands its work to answeringControlPlane, which calls it at once; inside,
// controlPlaneStackFor makes the stack from the request and waitForTask blocks until the
// asynchronous call ends. No state is kept in memory between operations: bootstrap, authenticate
// and logout share only the keychain in the state file, so they must name the same one to build on
// each other.
std::unique_ptr<testing::ControlPlaneClientStack> controlPlaneStackFor(const Json &request) {
  const QString origin = requireQString(request, "origin");
  const QString caFile = requireQString(request, "caFile");
  const QString stateFile = requireQString(request, "stateFile");
  // A CA file that cannot be loaded is the caller's mistake. Without this translation the
  // invalid_argument would reach answeringControlPlane and come back as an ordinary client
  // failure.
  QList<QSslCertificate> authorities;
  try {
    authorities = BoundedJsonHttpClient::loadAuthoritiesFromPemFile(caFile);
  } catch (const std::invalid_argument &) {
    throw ProbeBadRequest();
  }
  return std::make_unique<testing::ControlPlaneClientStack>(std::make_unique<testing::FileBackedKeychain>(stateFile),
                                                            origin, authorities);
}

Json controlPlaneFailure(const std::string &code) { return Json{{"ok", false}, {"code", code}}; }

// The handlers run from specific to general, and their order matters: std::invalid_argument
// derives from std::logic_error, which derives from std::exception. If logic_error came first, a
// rejected argument would answer "state_error" instead of "invalid_argument".
Json answeringControlPlane(const std::function<Json()> &operation) {
  try {
    return operation();
  } catch (const ProbeBadRequest &) {
    throw;
  } catch (const ControlPlaneApiException &error) {
    return controlPlaneFailure(error.code());
  } catch (const ControlPlaneProtocolException &error) {
    return controlPlaneFailure(error.code());
  } catch (const AccountTrustCodeException &error) {
    return controlPlaneFailure(error.code());
  } catch (const std::invalid_argument &) {
    return controlPlaneFailure("invalid_argument");
  } catch (const std::logic_error &) {
    return controlPlaneFailure("state_error");
  } catch (const std::exception &) {
    return controlPlaneFailure("failed");
  }
}

namespace {

QF_PROBE_OPERATION("controlplane.bootstrapOwner", [](const Json &request) -> Json {
  const QString displayName = requireQString(request, "displayName");
  const QString spaceName = requireQString(request, "spaceName");
  const QString timeZone = requireQString(request, "timeZone");
  return answeringControlPlane([&] {
    // The stack is built inside the wrapped lambda so that a failure while building it is answered
    // with a code too. It stays alive until the lambda returns, after both waits are over.
    auto stack = controlPlaneStackFor(request);
    const auto ownerRequest = waitForTask(stack->ownerRequest(displayName, spaceName, timeZone));
    const AccountEnrollment enrollment = waitForTask(stack->service.bootstrapOwnerOrResume(ownerRequest));
    return Json{{"ok", true},
                {"accountId", enrollment.accountId().toStdString()},
                {"deviceKeyId", enrollment.deviceKeyId().toStdString()},
                {"spaceId", enrollment.spaceId().toStdString()}};
  });
});

QF_PROBE_OPERATION("controlplane.authenticate", [](const Json &request) -> Json {
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    const AccountSession session = waitForTask(stack->service.authenticateEnrollment());
    return Json{{"ok", true}, {"expiresAtEpochMs", session.expiresAtEpochMs()}};
  });
});

QF_PROBE_OPERATION("controlplane.logout", [](const Json &request) -> Json {
  return answeringControlPlane([&] {
    auto stack = controlPlaneStackFor(request);
    // Logout yields no value to report, so ok means only that the task finished without throwing.
    waitForTask(stack->service.logout());
    return Json{{"ok", true}};
  });
});

}  // namespace
}  // namespace qf::probe
