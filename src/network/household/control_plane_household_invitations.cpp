// The sharing operations of the household sharing service: the owner's members, invitations and live
// priorities of the home Space, the invitation creation attempt and its transfer handoff, and the
// invited device's preview and acceptance (again, for an acceptance whose answer was lost).
#include "network/household/control_plane_household_sharing_service.h"
#include "network/household/control_plane_sharing_endpoints.h"
#include "network/household/household_sharing_session.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

namespace qf {
namespace {

using namespace household_detail;

// The owner operations call this inside their session step, where the enrollment is known, and
// before the request is built, so a foreign Space fails without a request being sent.
void requireOwnerHomeSpace(const AccountEnrollment &enrollment, const QString &spaceId) {
  if (spaceId != enrollment.spaceId()) householdFail("owner_home_space_required");
}

// A stored attempt can outlast the enrollment it was made under. All three identifiers must still
// agree, or the attempt would be continued in the name of another account, device or Space.
void requireAttemptPrincipal(const InviteCreationAttempt &attempt, const AccountEnrollment &enrollment) {
  if (attempt.accountId() != enrollment.accountId() || attempt.deviceKeyId() != enrollment.deviceKeyId() ||
      attempt.spaceId() != enrollment.spaceId()) {
    householdFail("invitation_attempt_principal_mismatch");
  }
}

// Rebuilt from the attempt each time, so a repeated create request carries the same cameras and
// permissions in the same order.
std::vector<ControlPlaneInvitationCameraGrantInput> invitationInputsOf(const InviteCreationAttempt &attempt) {
  std::vector<ControlPlaneInvitationCameraGrantInput> inputs;
  for (const auto &camera : attempt.cameras()) inputs.emplace_back(camera.cameraId(), camera.permissions());
  return inputs;
}

// Sends the attempt's create request; a non-pending answer retires the attempt ("invitation_not_pending").
QCoro::Task<HouseholdInvitationTransferHandoff> createFromAttempt(std::shared_ptr<HouseholdState> state,
                                                                  InviteCreationAttempt attempt, bool isRecovery,
                                                                  AccountSession session) {
  const QDateTime now = state->clock();
  // The request runs later, across suspensions, so it owns copies of what it uses. The attempt is
  // copied, not moved, because it is still needed once the answer is here.
  std::function<QCoro::Task<ControlPlaneCreatedInvitation>(ControlPlaneApiClient &)> request =
      [session, attempt, now](ControlPlaneApiClient &client) {
        return createInvitation(client, session, invitationInputsOf(attempt), attempt.expiresAt(),
                                attempt.inviteSecret(), attempt.spaceId(), now);
      };
  auto creating = withHouseholdClient(state, std::move(request));
  ControlPlaneCreatedInvitation invitation = co_await std::move(creating);
  // The attempt is completed before the failure is raised, so callers that see
  // "invitation_not_pending" have no stored attempt left to clean up.
  if (invitation.status() != ControlPlaneInvitationStatus::pending) {
    auto completing = state->invites.complete(attempt.inviteSecret());
    co_await std::move(completing);
    householdFail("invitation_not_pending");
  }
  // The clock is read again because time passed during the request. If the invitation expired
  // meanwhile, this throws "invitation_expired" and the attempt stays stored until
  // resumePendingInvitation() finds it expired and completes it.
  auto payload = AccountInvitationTransferPayload::create(attempt.expiresAt(), attempt.inviteSecret(),
                                                          attempt.spaceId(), state->clock());
  co_return HouseholdInvitationTransferHandoff(std::move(invitation), std::move(payload), std::move(attempt),
                                               isRecovery);
}

// A server refusal that will not change by asking again.
bool isPermanentRefusal(const ControlPlaneApiException &error) {
  // An error without a status code, a 401 and a retryable error all count as temporary. A 409 not
  // marked retryable gives true; a 401 gives false whatever its retryable flag says.
  return error.statusCode().has_value() && *error.statusCode() != 401 && !error.retryable();
}

// Every accepted grant is a previewed camera with the same permissions ("invitation_acceptance_scope_mismatch").
void requireAcceptanceMatchesPreview(const ControlPlaneInvitationAcceptance &acceptance,
                                     const ControlPlaneInvitationPreview &preview) {
  const ControlPlaneProtocolException mismatch("invitation_acceptance_scope_mismatch");
  // The camera counts are compared first because the loop below only looks for previewed cameras:
  // an extra grant would otherwise go unnoticed.
  if (acceptance.inviteId() != preview.inviteId() || acceptance.spaceId() != preview.spaceId() ||
      acceptance.role() != preview.role() || acceptance.cameras().size() != preview.cameras().size()) {
    throw mismatch;
  }
  // The order of the grants does not matter. With cameras A and B previewed and A and C granted,
  // the counts agree, but B is not found and the acceptance is refused.
  for (const auto &previewed : preview.cameras()) {
    bool granted = false;
    for (const auto &grant : acceptance.cameras()) {
      granted = granted || (grant.cameraId() == previewed.cameraId() && grant.permissions() == previewed.permissions());
    }
    if (!granted) throw mismatch;
  }
}

// By now the server has accepted the invitation, so a failed local save is reported as a false
// outcome. Letting the exception out would make a completed acceptance look like a failed one.
QCoro::Task<HouseholdInvitationAcceptanceOutcome> storeAcceptedSelection(std::shared_ptr<HouseholdState> state,
                                                                         AccountEnrollment enrollment,
                                                                         QString spaceId) {
  try {
    auto saving =
        state->selections.save(AccountSpaceSelection(enrollment.accountId(), enrollment.deviceKeyId(), spaceId));
    co_await std::move(saving);
  } catch (const std::exception &) {
    co_return HouseholdInvitationAcceptanceOutcome{false};
  }
  co_return HouseholdInvitationAcceptanceOutcome{true};
}

// An accepted invitation is reviewed again only when it is this account's own acceptance (whose
// answer was lost). Only the server knows whose acceptance it is, and it answers an accept again only
// with the acceptance it kept for this account, while that acceptance still stands: so the review asks
// for it (which changes nothing on the server, the invitation being settled) and takes it only as
// what was previewed. The server's refusal (another account accepted it, or this account holds the
// Space through a later acceptance) refuses the review as for any settled invitation
// ("invitation_scope_mismatch").
QCoro::Task<> requireOwnAcceptance(std::shared_ptr<HouseholdState> state, AccountSession session,
                                   AccountInvitationTransferPayload payload, ControlPlaneInvitationPreview preview) {
  std::function<QCoro::Task<ControlPlaneInvitationAcceptance>(ControlPlaneApiClient &)> request =
      [session, payload](ControlPlaneApiClient &client) {
        return acceptInvitation(client, session, payload.inviteSecret(), payload.spaceId());
      };
  bool refused = false;
  try {
    auto accepting = withHouseholdClient(state, std::move(request));
    const ControlPlaneInvitationAcceptance kept = co_await std::move(accepting);
    requireAcceptanceMatchesPreview(kept, preview);
  } catch (const ControlPlaneApiException &error) {
    // A 401 or a retryable error says nothing about whose acceptance it is, so it goes on
    // unchanged and is not turned into "invitation_scope_mismatch".
    if (!isPermanentRefusal(error)) throw;
    refused = true;
  }
  if (refused) throw ControlPlaneProtocolException("invitation_scope_mismatch");
}

}  // namespace

// The transfer code is left out because its text contains the invite secret.
std::string HouseholdInvitationTransferHandoff::printed() const {
  return "HouseholdInvitationTransferHandoff(invitation: " + invitation_.printed() +
         ", isRecovery: " + (isRecovery_ ? "true" : "false") + ", transferCode: [REDACTED])";
}

std::string HouseholdInvitationReviewHandoff::printed() const {
  return "HouseholdInvitationReviewHandoff(preview: " + preview_.printed() +
         ", principal: [REDACTED], inviteSecret: [REDACTED], settled: " + (settled_ ? "true" : "false") + ")";
}

QCoro::Task<ControlPlaneSharingSnapshot> ControlPlaneHouseholdSharingService::loadSharing(QString spaceId) {
  // A malformed identifier fails here, before a session is asked for.
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  // The step holds its own copy of the shared state pointer, so the state lives as long as the
  // step does, even if the service object is gone.
  HouseholdStep<ControlPlaneSharingSnapshot> step = [state = state_, spaceId](AccountEnrollment enrollment,
                                                                              AccountSession session) {
    requireOwnerHomeSpace(enrollment, spaceId);
    std::function<QCoro::Task<ControlPlaneSharingSnapshot>(ControlPlaneApiClient &)> request =
        [session, spaceId](ControlPlaneApiClient &client) { return sharingSnapshot(client, session, spaceId); };
    return withHouseholdClient(state, std::move(request));
  };
  auto running = withHouseholdSession(state_, std::move(step));
  co_return co_await std::move(running);
}

// Takes the attempt from the store first and sends the create request second. A request that fails
// in transit therefore leaves an attempt that resumePendingInvitation() can send again with the
// same secret.
QCoro::Task<HouseholdInvitationTransferHandoff> ControlPlaneHouseholdSharingService::createInvitationOrResume(
    std::vector<InviteCreationCameraScope> cameras, QDateTime expiresAt, QString spaceId) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  const QDateTime now = state_->clock();
  // The expiry must lie after now and at most kMaxInvitationLifetimeMs ahead, that limit included.
  // With now at 1000 ms, an expiry of 1000 fails and one of 1000 + kMaxInvitationLifetimeMs
  // passes.
  if (!expiresAt.isValid() || expiresAt.timeSpec() != Qt::UTC || !now.isValid() ||
      expiresAt.toMSecsSinceEpoch() <= now.toMSecsSinceEpoch() ||
      expiresAt.toMSecsSinceEpoch() - now.toMSecsSinceEpoch() > kMaxInvitationLifetimeMs) {
    householdFail("invalid_invitation_expiry");
  }
  // This has to be read before loadOrCreate(), after which an attempt is there in either case. The
  // answer becomes the handoff's isRecovery flag.
  auto loading = state_->invites.load();
  const bool existed = (co_await std::move(loading)).has_value();
  // This lambda is itself a coroutine, and its captures live in the function object, not in the
  // coroutine frame. The object must therefore outlive the running step.
  HouseholdStep<HouseholdInvitationTransferHandoff> step =
      [state = state_, cameras, expiresAt, spaceId, existed](
          AccountEnrollment enrollment, AccountSession session) -> QCoro::Task<HouseholdInvitationTransferHandoff> {
    // Checked before the store is touched, so a request for a foreign Space leaves no attempt
    // behind.
    requireOwnerHomeSpace(enrollment, spaceId);
    auto storing =
        state->invites.loadOrCreate(enrollment.accountId(), cameras, enrollment.deviceKeyId(), expiresAt, spaceId);
    InviteCreationAttempt attempt = co_await std::move(storing);
    auto creating = createFromAttempt(state, std::move(attempt), existed, std::move(session));
    co_return co_await std::move(creating);
  };
  auto running = withHouseholdSession(state_, std::move(step));
  HouseholdInvitationTransferHandoff handoff = co_await std::move(running);
  // Kept only after success; if the step throws, the handoff held before stays.
  // resumePendingInvitation() can later answer from this copy without another request.
  state_->currentTransferHandoff = handoff;
  co_return handoff;
}

// Returns a handoff for the stored attempt, or nothing when no attempt is stored, it has expired,
// the server refuses it for good or the invitation is no longer pending. Temporary errors are
// passed on and leave the attempt stored, so the call can be repeated.
QCoro::Task<std::optional<HouseholdInvitationTransferHandoff>>
ControlPlaneHouseholdSharingService::resumePendingInvitation() {
  auto state = state_;
  auto loadingEnrollment = loadHouseholdEnrollment(state);
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  auto loading = state->invites.load();
  std::optional<InviteCreationAttempt> stored = co_await std::move(loading);
  // With nothing stored, a handoff still held in memory is out of date and is dropped as well.
  if (!stored) {
    state->currentTransferHandoff.reset();
    co_return std::nullopt;
  }
  // Expiry is settled locally, with no request. It comes before the principal check, so an expired
  // attempt of an earlier enrollment is completed too, where a live one fails with
  // "invitation_attempt_principal_mismatch".
  if (stored->expiresAtEpochMs() <= state->clock().toMSecsSinceEpoch()) {
    auto completing = state->invites.complete(stored->inviteSecret());
    co_await std::move(completing);
    state->currentTransferHandoff.reset();
    co_return std::nullopt;
  }
  requireAttemptPrincipal(*stored, enrollment);
  // The held handoff already contains the server's answer for this attempt, so no request is made.
  // It is only rebuilt once, to mark it as a recovery.
  if (state->currentTransferHandoff && state->currentTransferHandoff->attempt().hasSameAttempt(*stored)) {
    if (!state->currentTransferHandoff->isRecovery()) {
      // The copy is needed because emplace() destroys the held value before it builds the new one,
      // so arguments referring into the old value would dangle.
      const auto held = *state->currentTransferHandoff;
      state->currentTransferHandoff.emplace(held.invitation(), held.transferPayload(), *stored, true);
    }
    co_return state->currentTransferHandoff;
  }
  const InviteCreationAttempt attempt = *stored;
  HouseholdStep<HouseholdInvitationTransferHandoff> step = [state, attempt](AccountEnrollment current,
                                                                            AccountSession session) {
    // The session step brings its own enrollment, which may have changed since the one loaded
    // above, so the principal is checked again right before the request.
    requireAttemptPrincipal(attempt, current);
    requireOwnerHomeSpace(current, attempt.spaceId());
    return createFromAttempt(state, attempt, true, std::move(session));
  };
  // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and the
  // attempt is completed after it.
  bool retire = false;
  try {
    auto running = withHouseholdSession(state, std::move(step));
    HouseholdInvitationTransferHandoff handoff = co_await std::move(running);
    state->currentTransferHandoff = handoff;
    co_return handoff;
  } catch (const ControlPlaneHouseholdSharingException &error) {
    // createFromAttempt() has already completed the attempt in this case, so retire stays false
    // and only the held handoff is dropped.
    if (error.code() != "invitation_not_pending") throw;
    state->currentTransferHandoff.reset();
  } catch (const ControlPlaneApiException &error) {
    // After a permanent refusal, sending the same attempt again is pointless, so it is retired;
    // other errors leave it stored.
    if (!isPermanentRefusal(error)) throw;
    retire = true;
  }
  if (retire) {
    auto completing = state->invites.complete(attempt.inviteSecret());
    co_await std::move(completing);
    state->currentTransferHandoff.reset();
  }
  co_return std::nullopt;
}

// Ends the attempt once its transfer code has been handed over; until then the code can be
// produced again from the stored attempt.
QCoro::Task<> ControlPlaneHouseholdSharingService::confirmInvitationTransferStored(
    HouseholdInvitationTransferHandoff handoff) {
  auto state = state_;
  auto loadingEnrollment = loadHouseholdEnrollment(state);
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  requireAttemptPrincipal(handoff.attempt(), enrollment);
  auto loading = state->invites.load();
  const std::optional<InviteCreationAttempt> stored = co_await std::move(loading);
  // The handoff must belong to the attempt stored now. Without this, confirming an old handoff
  // would complete a newer attempt whose code nobody has kept. A missing attempt gives the same
  // code.
  if (!stored || !stored->hasSameAttempt(handoff.attempt())) householdFail("invitation_handoff_mismatch");
  auto completing = state->invites.complete(stored->inviteSecret());
  co_await std::move(completing);
  // Reset last, so if completing throws, the held handoff remains along with the error.
  state->currentTransferHandoff.reset();
}

// Works on local state only: no request is made, so an invitation that the server already created
// is not revoked by this call.
QCoro::Task<> ControlPlaneHouseholdSharingService::discardPendingInvitationRecovery() {
  auto state = state_;
  auto loadingEnrollment = loadHouseholdEnrollment(state);
  const AccountEnrollment enrollment = co_await std::move(loadingEnrollment);
  // The identifiers of the current enrollment go to the store with the call; they are not compared
  // with the attempt here.
  auto discarding =
      state->invites.discardRecoverable(enrollment.accountId(), enrollment.deviceKeyId(), enrollment.spaceId());
  co_await std::move(discarding);
  state->currentTransferHandoff.reset();
}

QCoro::Task<ControlPlaneCreatedInvitation> ControlPlaneHouseholdSharingService::revokeInvitation(QString inviteId,
                                                                                                 QString spaceId) {
  HouseholdStep<ControlPlaneCreatedInvitation> step = [state = state_, inviteId, spaceId](AccountEnrollment enrollment,
                                                                                          AccountSession session) {
    requireOwnerHomeSpace(enrollment, spaceId);
    std::function<QCoro::Task<ControlPlaneCreatedInvitation>(ControlPlaneApiClient &)> request =
        [session, inviteId, spaceId](ControlPlaneApiClient &client) {
          // The qf:: prefix is required: the member function of the same name would otherwise hide
          // the endpoint function.
          return qf::revokeInvitation(client, session, inviteId, spaceId);
        };
    return withHouseholdClient(state, std::move(request));
  };
  auto running = withHouseholdSession(state_, std::move(step));
  co_return co_await std::move(running);
}

// The expected revision goes to the endpoint as given. Nothing here loads the current one, so the
// caller must already hold it.
QCoro::Task<qint64> ControlPlaneHouseholdSharingService::revokeMember(QString accountId,
                                                                      qint64 expectedMembershipRevision,
                                                                      QString spaceId) {
  HouseholdStep<qint64> step = [state = state_, accountId, expectedMembershipRevision, spaceId](
                                   AccountEnrollment enrollment, AccountSession session) {
    requireOwnerHomeSpace(enrollment, spaceId);
    std::function<QCoro::Task<qint64>(ControlPlaneApiClient &)> request =
        [accountId, session, expectedMembershipRevision, spaceId](ControlPlaneApiClient &client) {
          return revokeSharingMember(client, accountId, session, expectedMembershipRevision, spaceId);
        };
    return withHouseholdClient(state, std::move(request));
  };
  auto running = withHouseholdSession(state_, std::move(step));
  co_return co_await std::move(running);
}

QCoro::Task<ControlPlaneLivePriorityUpdate> ControlPlaneHouseholdSharingService::updateMemberCameraLivePriority(
    QString accountId, QString cameraId, qint64 expectedGrantRevision, LiveViewerPriority livePriority,
    QString spaceId) {
  HouseholdStep<ControlPlaneLivePriorityUpdate> step = [state = state_, accountId, cameraId, expectedGrantRevision,
                                                        livePriority,
                                                        spaceId](AccountEnrollment enrollment, AccountSession session) {
    requireOwnerHomeSpace(enrollment, spaceId);
    // The [=] capture copies the values named in the body out of the step's own captures, so the
    // request does not depend on the step object staying alive.
    std::function<QCoro::Task<ControlPlaneLivePriorityUpdate>(ControlPlaneApiClient &)> request =
        [=](ControlPlaneApiClient &client) {
          return qf::updateMemberCameraLivePriority(client, accountId, session, cameraId, expectedGrantRevision,
                                                    livePriority, spaceId);
        };
    return withHouseholdClient(state, std::move(request));
  };
  auto running = withHouseholdSession(state_, std::move(step));
  co_return co_await std::move(running);
}

// There is no home Space check, because the invitation leads into somebody else's Space. The
// result is shared, not copied, so that acceptReviewedInvitation() can mark the very object the
// caller holds as settled.
QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> ControlPlaneHouseholdSharingService::previewInvitation(
    AccountInvitationTransferPayload payload) {
  HouseholdStep<std::shared_ptr<HouseholdInvitationReviewHandoff>> step =
      [state = state_, payload](
          AccountEnrollment enrollment,
          AccountSession session) -> QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> {
    std::function<QCoro::Task<ControlPlaneInvitationPreview>(ControlPlaneApiClient &)> request =
        [session, payload](ControlPlaneApiClient &client) {
          return qf::previewInvitation(client, session, payload.inviteSecret(), payload.spaceId());
        };
    auto previewing = withHouseholdClient(state, std::move(request));
    ControlPlaneInvitationPreview preview = co_await std::move(previewing);
    // The code and the server must name the same millisecond, so a code whose expiry differs from
    // the invitation is refused before anyone reviews it.
    if (preview.expiresAtEpochMs() != payload.expiresAtEpochMs()) {
      throw ControlPlaneProtocolException("invitation_expiry_mismatch");
    }
    // Only an accepted invitation needs this extra request; a preview with another status goes
    // into the handoff with that status, for the caller to read.
    if (preview.status() == ControlPlaneInvitationStatus::accepted) {
      auto checking = requireOwnAcceptance(state, session, payload, preview);
      co_await std::move(checking);
    }
    // The account and device are recorded here so that the acceptance can be tied to the principal
    // that did the review.
    co_return std::make_shared<HouseholdInvitationReviewHandoff>(std::move(preview), payload, enrollment.accountId(),
                                                                 enrollment.deviceKeyId());
  };
  auto running = withHouseholdSession(state_, std::move(step));
  co_return co_await std::move(running);
}

QCoro::Task<HouseholdInvitationAcceptanceOutcome> ControlPlaneHouseholdSharingService::acceptReviewedInvitation(
    std::shared_ptr<HouseholdInvitationReviewHandoff> handoff) {
  if (!handoff) throw std::invalid_argument("A reviewed invitation is required.");
  // A handoff is good for one completed acceptance; a later call stops here, before a session is
  // opened.
  if (handoff->settled()) householdFail("invitation_review_settled");
  HouseholdStep<HouseholdInvitationAcceptanceOutcome> step =
      [state = state_, handoff](AccountEnrollment enrollment,
                                AccountSession session) -> QCoro::Task<HouseholdInvitationAcceptanceOutcome> {
    // The enrollment may have changed between review and acceptance, and then the review must be
    // repeated under the new one.
    if (handoff->principalAccountId() != enrollment.accountId() ||
        handoff->principalDeviceKeyId() != enrollment.deviceKeyId()) {
      householdFail("invitation_review_principal_mismatch");
    }
    const AccountInvitationTransferPayload payload = handoff->transferPayload();
    std::function<QCoro::Task<ControlPlaneInvitationAcceptance>(ControlPlaneApiClient &)> request =
        [session, payload](ControlPlaneApiClient &client) {
          return acceptInvitation(client, session, payload.inviteSecret(), payload.spaceId());
        };
    auto accepting = withHouseholdClient(state, std::move(request));
    const ControlPlaneInvitationAcceptance acceptance = co_await std::move(accepting);
    // This runs before markSettled(), so on a mismatch the handoff stays unsettled and no Space
    // selection is saved.
    requireAcceptanceMatchesPreview(acceptance, handoff->preview());
    // Marked before the selection is stored, because the acceptance stands even if that save
    // fails. The caller then gets a false outcome, and the handoff cannot be accepted a second
    // time.
    handoff->markSettled();
    auto storing = storeAcceptedSelection(state, enrollment, acceptance.spaceId());
    co_return co_await std::move(storing);
  };
  auto running = withHouseholdSession(state_, std::move(step));
  co_return co_await std::move(running);
}

}  // namespace qf
