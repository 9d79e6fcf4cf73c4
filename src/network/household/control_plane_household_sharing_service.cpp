/*
 * Answers which Spaces the account may open and which one is selected on this device, changes that
 * selection, and reads a Space's camera snapshot. The public methods wrap a coroutine in a step
 * and hand it to withHouseholdSession, which supplies the enrollment and session the step runs
 * with. The steps share the State held by shared_ptr and open a client for their one server
 * request. A listing must show the home Space once with the owner role before a stored selection
 * is loaded or replaced, and the result is a HouseholdSpaceDirectory that checks itself when
 * built.
 */
#include "network/household/control_plane_household_sharing_service.h"

#include "network/controlplane/space_camera_endpoints.h"
#include "network/household/household_sharing_session.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"

#include <set>

namespace qf {

namespace {

using namespace household_detail;

// Builds the exception without throwing it, so call sites keep a visible throw.
ControlPlaneHouseholdSharingException householdFailure(const char *code) {
  return ControlPlaneHouseholdSharingException(code);
}

// State and session are taken by value so that the coroutine frame owns them across the
// suspension. The client is closed on both paths: before the listing is returned, and before a
// failure is rethrown unchanged to the caller.
QCoro::Task<std::vector<ControlPlaneAccessibleSpace>> listHouseholdSpaces(std::shared_ptr<HouseholdState> state,
                                                                          AccountSession session) {
  auto client = state->createClient();
  try {
    auto listing = accessibleSpaces(*client, session);
    auto spaces = co_await std::move(listing);
    client->close();
    co_return spaces;
  } catch (...) {
    client->close();
    throw;
  }
}

QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> householdSnapshot(std::shared_ptr<HouseholdState> state,
                                                                    AccountSession session, QString spaceId) {
  auto client = state->createClient();
  try {
    // This resolves to the free function from the endpoints header, not to the service method of
    // the same name, because householdSnapshot is not a member. The task borrows the client, so
    // the client must stay open until the await below has finished.
    auto reading = authorizedCameraSnapshot(*client, session.accessToken(), spaceId);
    auto snapshot = co_await std::move(reading);
    client->close();
    co_return snapshot;
  } catch (...) {
    client->close();
    throw;
  }
}

// Storing the selection is best effort: the directory is answered whether or not it was kept.
QCoro::Task<> storeHomeSelection(std::shared_ptr<HouseholdState> state, AccountEnrollment enrollment) {
  try {
    auto saving = state->selections.save(
        AccountSpaceSelection(enrollment.accountId(), enrollment.deviceKeyId(), enrollment.spaceId()));
    co_await std::move(saving);
  } catch (const std::exception &) {
  }
}

// Ends in one of three ways once the home check has passed: nothing stored selects home, a stored
// Space that is still listed stays selected, and a stored Space that is gone falls back to home
// with the flag set. With home H and a listing of H and S, a stored S is kept; if S is no longer
// listed, H is selected and the flag is true.
QCoro::Task<HouseholdSpaceDirectory> buildDirectory(std::shared_ptr<HouseholdState> state, AccountEnrollment enrollment,
                                                    AccountSession session) {
  auto listing = listHouseholdSpaces(state, session);
  std::vector<ControlPlaneAccessibleSpace> spaces = co_await std::move(listing);
  int homeEntries = 0;
  bool homeOwned = false;
  std::set<QString> listed;
  for (const auto &space : spaces) {
    listed.insert(space.id());
    if (space.id() == enrollment.spaceId()) {
      ++homeEntries;
      homeOwned = space.role() == ControlPlaneMembershipRole::owner;
    }
  }
  // A count is kept, not a flag, so that a home Space listed twice fails just like a missing one.
  // homeOwned holds the role of the last match, which is enough because only a single match gets
  // through.
  if (homeEntries != 1 || !homeOwned) throw householdFailure("home_space_unavailable");
  auto loading = state->selections.load();
  const auto stored = co_await std::move(loading);
  if (!stored) {
    auto storing = storeHomeSelection(state, enrollment);
    co_await std::move(storing);
    co_return HouseholdSpaceDirectory(enrollment.spaceId(), enrollment.spaceId(), std::move(spaces), false);
  }
  // A selection stored for another account or device key is refused before anything is written, so
  // it is neither used nor overwritten here.
  if (stored->accountId() != enrollment.accountId() || stored->deviceKeyId() != enrollment.deviceKeyId()) {
    throw householdFailure("selection_principal_mismatch");
  }
  if (listed.contains(stored->selectedSpaceId())) {
    co_return HouseholdSpaceDirectory(enrollment.spaceId(), stored->selectedSpaceId(), std::move(spaces), false);
  }
  // Replaces the stale selection, so that once this is saved the next load finds home and no
  // longer reports a fallback.
  auto storing = storeHomeSelection(state, enrollment);
  co_await std::move(storing);
  co_return HouseholdSpaceDirectory(enrollment.spaceId(), enrollment.spaceId(), std::move(spaces), true);
}

// The accessible Spaces with the home Space listed exactly once, as the owner's.
QCoro::Task<HouseholdSpaceDirectory> selectListedSpace(std::shared_ptr<HouseholdState> state,
                                                       AccountEnrollment enrollment, AccountSession session,
                                                       QString spaceId) {
  // The listing is fetched anew for the choice, so access is judged by the server's current answer
  // and not by a directory the caller loaded earlier.
  auto listing = listHouseholdSpaces(state, session);
  std::vector<ControlPlaneAccessibleSpace> spaces = co_await std::move(listing);
  int homeEntries = 0;
  bool homeOwned = false;
  bool listed = false;
  for (const auto &space : spaces) {
    if (space.id() == enrollment.spaceId()) {
      ++homeEntries;
      homeOwned = space.role() == ControlPlaneMembershipRole::owner;
    }
    listed = listed || space.id() == spaceId;
  }
  if (homeEntries != 1 || !homeOwned) throw householdFailure("home_space_unavailable");
  if (!listed) throw householdFailure("space_not_accessible");
  // Unlike storeHomeSelection, a failed save reaches the caller here: the choice was explicit, and
  // returning a directory would claim a selection that was not kept.
  auto saving =
      state->selections.save(AccountSpaceSelection(enrollment.accountId(), enrollment.deviceKeyId(), spaceId));
  co_await std::move(saving);
  co_return HouseholdSpaceDirectory(enrollment.spaceId(), spaceId, std::move(spaces), false);
}

}  // namespace

HouseholdSpaceDirectory::HouseholdSpaceDirectory(QString homeSpaceId, QString selectedSpaceId,
                                                 std::vector<ControlPlaneAccessibleSpace> spaces,
                                                 bool didFallBackFromUnavailableSelection)
    : homeSpaceId_(std::move(homeSpaceId)),
      selectedSpaceId_(std::move(selectedSpaceId)),
      spaces_(std::move(spaces)),
      didFallBack_(didFallBackFromUnavailableSelection) {
  validateControlPlaneIdentifier(homeSpaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(selectedSpaceId_, "invalid_space_id");
  std::set<QString> ids;
  // insert reports false for an id already in the set, so a repeated Space is refused; the same
  // set then answers the two membership checks.
  for (const auto &space : spaces_) {
    if (!ids.insert(space.id()).second) throw householdFailure("invalid_space_directory");
  }
  if (spaces_.empty() || !ids.contains(homeSpaceId_) || !ids.contains(selectedSpaceId_)) {
    throw householdFailure("invalid_space_directory");
  }
}

// The constructor guarantees a match, so the throw is reached only on an object whose list has
// since been moved away. The reference points into this directory and must not outlive it.
const ControlPlaneAccessibleSpace &HouseholdSpaceDirectory::selectedSpace() const {
  for (const auto &space : spaces_) {
    if (space.id() == selectedSpaceId_) return space;
  }
  throw householdFailure("invalid_space_directory");
}

// An empty clock is replaced by the current UTC time, so the stored clock can be called without a
// check. State sits behind a shared_ptr because the steps capture it, which keeps it alive while
// one is suspended.
ControlPlaneHouseholdSharingService::ControlPlaneHouseholdSharingService(AccountEnrollmentVault &enrollments,
                                                                         AccountSessionVault &sessions,
                                                                         ControlPlaneAccountService &accountService,
                                                                         InviteCreationAttemptVault &invites,
                                                                         AccountSpaceSelectionVault &selections,
                                                                         ClientFactory createClient, Clock clock)
    : state_(std::make_shared<State>(
          State{enrollments, sessions, accountService, invites, selections, std::move(createClient),
                clock ? std::move(clock) : [] { return QDateTime::currentDateTimeUtc(); }, std::nullopt})) {}

QCoro::Task<HouseholdSpaceDirectory> ControlPlaneHouseholdSharingService::loadSpaceDirectory() {
  std::function<QCoro::Task<HouseholdSpaceDirectory>(AccountEnrollment, AccountSession)> operation =
      [state = state_](AccountEnrollment enrollment, AccountSession session) {
        return buildDirectory(state, std::move(enrollment), std::move(session));
      };
  auto running = withHouseholdSession(state_, std::move(operation));
  co_return co_await std::move(running);
}

QCoro::Task<HouseholdSpaceDirectory> ControlPlaneHouseholdSharingService::selectSpace(QString spaceId) {
  // Checked before a session is requested, so a malformed id causes no server call. As this is a
  // coroutine, the exception surfaces when the task is awaited.
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  HouseholdStep<HouseholdSpaceDirectory> operation = [state = state_, spaceId](AccountEnrollment enrollment,
                                                                               AccountSession session) {
    return selectListedSpace(state, std::move(enrollment), std::move(session), spaceId);
  };
  auto running = withHouseholdSession(state_, std::move(operation));
  co_return co_await std::move(running);
}

QCoro::Task<ControlPlaneAuthorizedCameraSnapshot> ControlPlaneHouseholdSharingService::authorizedCameraSnapshot(
    QString spaceId, ControlPlaneMembershipRole expectedRole) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  std::function<QCoro::Task<ControlPlaneAuthorizedCameraSnapshot>(AccountEnrollment, AccountSession)> operation =
      [state = state_, spaceId](AccountEnrollment, AccountSession session) {
        return householdSnapshot(state, std::move(session), spaceId);
      };
  auto running = withHouseholdSession(state_, std::move(operation));
  auto snapshot = co_await std::move(running);
  // Compared after the session step has ended, so a mismatch is not handled as a failed request.
  // If the caller expects the owner role and the answer shows another one, the snapshot is
  // dropped.
  if (snapshot.space().id() != spaceId || snapshot.membership().role() != expectedRole) {
    throw ControlPlaneProtocolException("space_membership_role_mismatch");
  }
  co_return snapshot;
}

}  // namespace qf
