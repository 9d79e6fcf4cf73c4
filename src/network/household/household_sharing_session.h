#pragma once
// Internal to the household sharing service: its shared state and the two wrappers every request
// runs in. The session wrapper loads the enrollment ("account_enrollment_required") and a current
// session bound to it ("account_home_scope_mismatch"), runs the step, and runs it once more with a
// fresh session after a 401; the client wrapper makes a new client per request and closes it after
// the request, whether it succeeded or failed. UI thread only.
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_session_retry.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/household/invite_creation_attempt.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

struct ControlPlaneHouseholdSharingService::State {
  AccountEnrollmentVault &enrollments;
  AccountSessionVault &sessions;
  ControlPlaneAccountService &accountService;
  InviteCreationAttemptVault &invites;
  AccountSpaceSelectionVault &selections;
  ClientFactory createClient;
  Clock clock;
  // The last handoff produced and not yet retired; memory only.
  std::optional<HouseholdInvitationTransferHandoff> currentTransferHandoff;
};

namespace household_detail {

using HouseholdState = ControlPlaneHouseholdSharingService::State;

[[noreturn]] inline void householdFail(const char *code) { throw ControlPlaneHouseholdSharingException(code); }

inline void requireHomeScope(const AccountSession &session, const AccountEnrollment &enrollment) {
  if (session.accountId() != enrollment.accountId() || session.deviceKeyId() != enrollment.deviceKeyId() ||
      session.spaceId() != enrollment.spaceId()) {
    householdFail("account_home_scope_mismatch");
  }
}

inline QCoro::Task<AccountEnrollment> loadHouseholdEnrollment(std::shared_ptr<HouseholdState> state) {
  auto loading = state->enrollments.load();
  std::optional<AccountEnrollment> enrollment = co_await std::move(loading);
  if (!enrollment) householdFail("account_enrollment_required");
  co_return std::move(*enrollment);
}

inline QCoro::Task<AccountSession> freshHouseholdSession(std::shared_ptr<HouseholdState> state,
                                                         AccountEnrollment enrollment) {
  auto authenticating = state->accountService.authenticateEnrollment();
  AccountSession session = co_await std::move(authenticating);
  requireHomeScope(session, enrollment);
  co_return session;
}

template <typename T>
using HouseholdStep = std::function<QCoro::Task<T>(AccountEnrollment, AccountSession)>;

// A current session bound to the enrollment: the stored one while it lasts, else a fresh one.
inline QCoro::Task<AccountSession> householdSession(std::shared_ptr<HouseholdState> state, AccountEnrollment enrollment,
                                                    bool fresh) {
  std::optional<AccountSession> session;
  if (!fresh) {
    auto loading = state->sessions.load();
    session = co_await std::move(loading);
  }
  if (!session || session->isExpired()) {
    auto authenticating = freshHouseholdSession(state, enrollment);
    session = co_await std::move(authenticating);
  }
  requireHomeScope(*session, enrollment);
  co_return std::move(*session);
}

// Runs `step` with the enrollment and a current session, once more after a 401 with a fresh one.
template <typename T>
QCoro::Task<T> withHouseholdSession(std::shared_ptr<HouseholdState> state, HouseholdStep<T> step) {
  auto loadingEnrollment = loadHouseholdEnrollment(state);
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  auto running = withSessionRetriedOnce<T>(
      [state, enrollment](bool fresh) { return householdSession(state, enrollment, fresh); },
      [step, enrollment](AccountSession session) { return step(enrollment, std::move(session)); });
  co_return co_await std::move(running);
}

// One request on a client of its own, closed afterwards in every case.
template <typename T>
QCoro::Task<T> withHouseholdClient(std::shared_ptr<HouseholdState> state,
                                   std::function<QCoro::Task<T>(ControlPlaneApiClient &)> request) {
  std::unique_ptr<ControlPlaneApiClient> client = state->createClient();
  try {
    auto running = request(*client);
    T result = co_await std::move(running);
    client->close();
    co_return result;
  } catch (...) {
    client->close();
    throw;
  }
}

}  // namespace household_detail
}  // namespace qf
