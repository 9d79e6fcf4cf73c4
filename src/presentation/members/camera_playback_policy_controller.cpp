/*
 * Loads the playback policies of one Space through a port, checks and sorts them, and publishes
 * them as a single state that is replaced whole on every change. configure() picks the Space and
 * starts a load, refresh() loads again, and updateConfirmed() writes one change and puts the
 * confirmed row back into the list. Loads and updates run as the shared operation_, so a second
 * refresh joins the running one. A generation number, raised by configure() and dispose(), lets a
 * result that arrives late be dropped. When the outcome of a write is unclear, the list is emptied
 * and read again; the write is not repeated.
 */
#include "presentation/members/camera_playback_policy_controller.h"

#include "core/safe_display_text.h"
#include "network/event_media/encrypted_event_media_answers.h"
#include "network/household/control_plane_sharing_models.h"

#include <QCryptographicHash>

#include <algorithm>
#include <set>

namespace qf {

namespace {

using PolicyPhase = CameraPlaybackPolicyPhase;

// Equals 2147483646, so the revision after the highest accepted one, 2147483647, still fits in a
// signed 32-bit integer.
constexpr qint64 kPolicyMaxGrantRevision = 0x7FFFFFFE;

// These messages are converted with QString::fromLatin1, so keep them to plain ASCII; a UTF-8 dash
// or curly quote would show as several wrong characters.
const char *kPolicyLoadFailed = "Future playback policies could not be loaded safely.";
const char *kPolicyListChanged =
    "The policy list changed while confirmation was open. Review the current row and try again.";
const char *kPolicyNoRecipientKey =
    "This member has no current registered recipient key. Playback cannot be enabled, and assets that lack their "
    "envelope will not be rewrapped or backfilled.";
const char *kPolicyEnabled =
    "Playback is enabled. Future shares may include this recipient; older assets are accessible only when they "
    "already contain this device envelope.";
const char *kPolicyDisabled =
    "New grants are disabled, issued playback credentials are revoked immediately, and every subsequent ciphertext "
    "range fails. Downloaded plaintext or ciphertext with its envelope cannot be recalled.";
const char *kPolicyUncertain =
    "The update may or may not have reached the server. Reloading the authoritative policy list now.";
const char *kPolicyRefreshedAfterUncertain =
    "The policy list was refreshed after an uncertain update. Review its current value before trying another change.";
const char *kPolicyUnconfirmed =
    "The policy update outcome could not be confirmed. The authoritative list was hidden; refresh before retrying.";

// Length is counted in code points, not UTF-16 units: an id of 128 characters outside the basic
// plane has a QString size of 256 and still passes. An id with leading or trailing whitespace is
// refused rather than trimmed, so ids can be compared exactly afterwards.
bool validPolicyId(const QString &id) { return !id.isEmpty() && id == id.trimmed() && id.toUcs4().size() <= 128; }

// One repeated account and camera pair rejects the whole list, because two rows for the same pair
// could disagree about its value and revision. The callers run this inside their try blocks, so
// the throw becomes a failure state.
std::vector<MemberCameraPlaybackPolicy> validatedSortedPolicies(std::vector<MemberCameraPlaybackPolicy> policies) {
  std::set<std::pair<QString, QString>> scopes;
  for (const auto &policy : policies) {
    if (!scopes.emplace(policy.accountId(), policy.cameraId()).second) {
      throw CameraPlaybackPolicyFormatError("duplicate playback policy scope");
    }
  }
  // Ordered by member name, then camera name, then ids, so rows keep their places between loads
  // even if the list arrives in another order. QString's operator< compares code units, which puts
  // "Zoe" before "anna".
  std::stable_sort(policies.begin(), policies.end(), [](const auto &a, const auto &b) {
    if (a.memberDisplayName() != b.memberDisplayName()) return a.memberDisplayName() < b.memberDisplayName();
    if (a.cameraName() != b.cameraName()) return a.cameraName() < b.cameraName();
    // The separator keeps the pairs ("a", "bc") and ("ab", "c") apart; joined without it, both
    // would read "abc" and tie.
    return a.accountId() + QChar(u'\0') + a.cameraId() < b.accountId() + QChar(u'\0') + b.cameraId();
  });
  return policies;
}

// Waits for an operation to end without passing on its failure, for callers that need only its
// end. The handle is taken by value, so it stays in the coroutine frame even if operation_ is
// reset meanwhile.
QCoro::Task<> policyOperationSettled(SharedOperation<> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
  }
}

}  // namespace

QString cameraPlaybackPolicyPhaseName(CameraPlaybackPolicyPhase phase) {
  switch (phase) {
    case PolicyPhase::disconnected: return QStringLiteral("CameraPlaybackPolicyPhase.disconnected");
    case PolicyPhase::loading: return QStringLiteral("CameraPlaybackPolicyPhase.loading");
    case PolicyPhase::ready: return QStringLiteral("CameraPlaybackPolicyPhase.ready");
    case PolicyPhase::updating: return QStringLiteral("CameraPlaybackPolicyPhase.updating");
    case PolicyPhase::failure: return QStringLiteral("CameraPlaybackPolicyPhase.failure");
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum coverage can point out a newly added phase here.
  return QString();
}

MemberCameraPlaybackPolicy::MemberCameraPlaybackPolicy(QString accountId, QString memberDisplayName, QString cameraId,
                                                       QString cameraName, qint64 expectedGrantRevision,
                                                       bool playbackAllowed, bool recipientKeyReady)
    : accountId_(std::move(accountId)),
      memberDisplayName_(std::move(memberDisplayName)),
      cameraId_(std::move(cameraId)),
      cameraName_(std::move(cameraName)),
      expectedGrantRevision_(expectedGrantRevision),
      playbackAllowed_(playbackAllowed),
      recipientKeyReady_(recipientKeyReady) {
  // Checks the members, not the parameters, which have already been moved from. Since construction
  // throws on bad input, code holding a policy can rely on its ids, names and a revision of at
  // least 1.
  if (!validPolicyId(accountId_) || !validPolicyId(cameraId_) || !isSafeDisplayText(memberDisplayName_, 256, 128) ||
      !isSafeDisplayText(cameraName_, 256, 128) || expectedGrantRevision_ < 1) {
    throw CameraPlaybackPolicyFormatError("invalid member camera playback policy");
  }
}

// The 12 digits are the first 6 bytes of the digest. They give the same account the same label
// each time, but matching and updates go by the full account id.
QString MemberCameraPlaybackPolicy::memberReference() const {
  return QString::fromLatin1(QCryptographicHash::hash(accountId_.toUtf8(), QCryptographicHash::Sha256).toHex())
      .left(12)
      .toUpper();
}

// Leaves ids and names out of the text. The two-argument arg() fills %1 and %2, and the next call
// then fills %3, the lowest marker left.
QString MemberCameraPlaybackPolicy::toString() const {
  return QStringLiteral(
             "MemberCameraPlaybackPolicy(playbackAllowed: %1, recipientKeyReady: %2, "
             "expectedGrantRevision: %3, scope: [REDACTED])")
      .arg(playbackAllowed_ ? QStringLiteral("true") : QStringLiteral("false"),
           recipientKeyReady_ ? QStringLiteral("true") : QStringLiteral("false"))
      .arg(expectedGrantRevision_);
}

MemberCameraPlaybackPolicyUpdateResult::MemberCameraPlaybackPolicyUpdateResult(QString accountId, QString cameraId,
                                                                               qint64 grantRevision,
                                                                               bool playbackAllowed)
    : accountId_(std::move(accountId)),
      cameraId_(std::move(cameraId)),
      grantRevision_(grantRevision),
      playbackAllowed_(playbackAllowed) {
  if (!validPolicyId(accountId_) || !validPolicyId(cameraId_) || grantRevision_ < 1) {
    throw CameraPlaybackPolicyFormatError("invalid playback policy update result");
  }
}

MemberCameraPlaybackPolicy MemberCameraPlaybackPolicyUpdateResult::applyTo(
    const MemberCameraPlaybackPolicy &policy) const {
  // Accepts the revision the change was based on or the one right after it. For a policy at
  // revision 7, results 7 and 8 pass, while 6 and 9 are refused as not belonging to this change.
  if (accountId_ != policy.accountId() || cameraId_ != policy.cameraId() ||
      (grantRevision_ != policy.expectedGrantRevision() && grantRevision_ != policy.expectedGrantRevision() + 1)) {
    throw CameraPlaybackPolicyFormatError("playback policy update scope mismatch");
  }
  // The result carries only ids, revision and the new value, so the names and key readiness come
  // from the old policy. The new revision becomes the expected one for the next update.
  return MemberCameraPlaybackPolicy(policy.accountId(), policy.memberDisplayName(), policy.cameraId(),
                                    policy.cameraName(), grantRevision_, playbackAllowed_, policy.recipientKeyReady());
}

QString MemberCameraPlaybackPolicyUpdateResult::toString() const {
  return QStringLiteral(
             "MemberCameraPlaybackPolicyUpdateResult(grantRevision: %1, playbackAllowed: %2, scope: "
             "[REDACTED])")
      .arg(grantRevision_)
      .arg(playbackAllowed_ ? QStringLiteral("true") : QStringLiteral("false"));
}

QuillfenceCameraPlaybackPolicyPort::QuillfenceCameraPlaybackPolicyPort(LoadSharing loadSharing, WritePolicy writePolicy)
    : loadSharing_(std::move(loadSharing)), writePolicy_(std::move(writePolicy)) {}

QCoro::Task<std::vector<MemberCameraPlaybackPolicy>> QuillfenceCameraPlaybackPolicyPort::loadPolicies(QString spaceId) {
  auto loading = loadSharing_(spaceId);
  const ControlPlaneSharingSnapshot snapshot = co_await std::move(loading);
  // An answer for another Space is refused before any row is built from it.
  if (snapshot.spaceId() != spaceId) throw CameraPlaybackPolicyFormatError("playback policy Space mismatch");
  std::vector<MemberCameraPlaybackPolicy> policies;
  for (const ControlPlaneSharingMember &member : snapshot.members()) {
    // Both the member and the grant must be active; an active grant of an inactive member yields
    // no row.
    if (member.status() != ControlPlaneSharingRecordStatus::active) continue;
    for (const ControlPlaneSharingCameraGrant &grant : member.cameras()) {
      if (grant.status() != ControlPlaneSharingRecordStatus::active) continue;
      // Tested before adding, so 512 policies pass and the 513th rejects the whole load. A
      // shortened list would hide grants from the owner. Skipped records do not count.
      if (policies.size() >= kMaxPolicies)
        throw CameraPlaybackPolicyFormatError("too many playback policies to review");
      policies.emplace_back(member.accountId(), member.displayName(), grant.cameraId(), grant.name(),
                            grant.grantRevision(), grant.playbackAllowed(), member.recipientKeyReady());
    }
  }
  co_return policies;
}

QCoro::Task<MemberCameraPlaybackPolicyUpdateResult> QuillfenceCameraPlaybackPolicyPort::updateFuturePlaybackAllowed(
    QString accountId, QString cameraId, qint64 expectedGrantRevision, bool playbackAllowed, QString spaceId) {
  // Refused before writePolicy_ is called, so an out-of-range revision sends nothing.
  if (expectedGrantRevision < 1 || expectedGrantRevision > kPolicyMaxGrantRevision) {
    throw CameraPlaybackPolicyFormatError("invalid playback policy grant revision");
  }
  auto writing = writePolicy_(spaceId, accountId, cameraId, expectedGrantRevision, playbackAllowed);
  const ControlPlanePlaybackPolicyResult result = co_await std::move(writing);
  // The answer must match the account, camera, revision, value and Space that were asked for;
  // otherwise it throws, and the controller treats the outcome as uncertain.
  if (!result.matchesUpdate(accountId, cameraId, expectedGrantRevision, playbackAllowed, spaceId)) {
    throw CameraPlaybackPolicyFormatError("playback policy result mismatch");
  }
  co_return MemberCameraPlaybackPolicyUpdateResult(result.fields().accountId, result.fields().cameraId,
                                                   result.fields().grantRevision, result.fields().playbackAllowed);
}

CameraPlaybackPolicyController::CameraPlaybackPolicyController(std::unique_ptr<QuillfenceCameraPlaybackPolicyPort> port,
                                                               QObject *parent)
    : QObject(parent), port_(std::move(port)) {}

CameraPlaybackPolicyController::~CameraPlaybackPolicyController() { dispose(); }

void CameraPlaybackPolicyController::setState(CameraPlaybackPolicyState state) {
  // After dispose() the state stays frozen and no signal is sent, so coroutines that finish late
  // need no check of their own before calling this.
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// Both a new configure() and dispose() make older work stale. The generation also tells apart two
// configurations of the same Space, which the id alone could not.
bool CameraPlaybackPolicyController::isCurrent(quint64 generation, const QString &spaceId) const {
  return !disposed_ && generation_ == generation && spaceId_ == spaceId;
}

QCoro::Task<> CameraPlaybackPolicyController::configure(QString spaceId) {
  if (disposed_) co_return;
  const quint64 generation = ++generation_;
  // A different Space, or the first call, empties the list at once, so rows of the previous Space
  // are not shown under the new one. Configuring the same Space again keeps its rows until the
  // reload answers.
  if (spaceId_ != spaceId || !state_.configured) {
    setState(CameraPlaybackPolicyState{PolicyPhase::loading, true, {}, std::nullopt});
  }
  spaceId_ = spaceId;
  // The old operation is waited out, not joined through refresh(): its result belongs to an older
  // generation and is dropped. If Space A is loading as generation 1 and B is configured as 2, A's
  // answer is ignored and B is then loaded.
  if (operation_) {
    auto waiting = policyOperationSettled(*operation_);
    co_await std::move(waiting);
  }
  // If configure() was called again during the wait, only the latest call goes on to load.
  if (!isCurrent(generation, spaceId)) co_return;
  auto refreshing = refresh();
  co_await std::move(refreshing);
}

QCoro::Task<> CameraPlaybackPolicyController::runOperation(std::function<QCoro::Task<>()> work) {
  SharedOperation<> operation;
  // Stored before the work starts, so a refresh() made while the work publishes its first state
  // finds this operation and joins it.
  operation_ = operation;
  QPointer<CameraPlaybackPolicyController> self = this;
  operation.run(std::move(work), [self, operation](bool) {
    // The end may be reported after the controller is gone, or after a newer operation took the
    // slot; only the operation's own entry is cleared.
    if (self && self->operation_ && self->operation_->sameAs(operation)) self->operation_.reset();
  });
  return operation.result();
}

QCoro::Task<> CameraPlaybackPolicyController::refresh() {
  if (disposed_ || !spaceId_) co_return;
  // Joins whatever is running, an update included, so repeated refresh requests do not stack up
  // loads.
  if (operation_) {
    auto joined = operation_->result();
    co_await std::move(joined);
    co_return;
  }
  const quint64 generation = generation_;
  const QString spaceId = *spaceId_;
  auto running = runOperation([this, generation, spaceId] { return load(generation, spaceId); });
  co_await std::move(running);
}

QCoro::Task<> CameraPlaybackPolicyController::load(quint64 generation, QString spaceId) {
  // Keeps the current rows visible while they are read again.
  setState(CameraPlaybackPolicyState{PolicyPhase::loading, true, state_.policies, std::nullopt});
  try {
    auto loading = port_->loadPolicies(spaceId);
    std::vector<MemberCameraPlaybackPolicy> policies = co_await std::move(loading);
    if (!isCurrent(generation, spaceId)) co_return;
    setState(CameraPlaybackPolicyState{PolicyPhase::ready, true, validatedSortedPolicies(std::move(policies)),
                                       std::nullopt});
  } catch (...) {
    // A failed load drops the rows, since they no longer count as known. A stale failure is
    // ignored so that it cannot overwrite the newer configuration's state.
    if (isCurrent(generation, spaceId)) {
      setState(CameraPlaybackPolicyState{PolicyPhase::failure, true, {}, QString::fromLatin1(kPolicyLoadFailed)});
    }
  }
}

QCoro::Task<> CameraPlaybackPolicyController::updateConfirmed(bool playbackAllowed, MemberCameraPlaybackPolicy policy) {
  if (disposed_ || playbackAllowed == policy.playbackAllowed()) co_return;
  // Compares the whole value, revision included. If the dialog was opened on revision 3 and the
  // list has since moved to 4, the policy is not found and nothing is written.
  const bool listed = std::find(state_.policies.begin(), state_.policies.end(), policy) != state_.policies.end();
  if (!state_.configured || !spaceId_ || state_.phase == PolicyPhase::loading ||
      state_.phase == PolicyPhase::updating || !listed) {
    setState(CameraPlaybackPolicyState{PolicyPhase::failure, state_.configured, state_.policies,
                                       QString::fromLatin1(kPolicyListChanged)});
    co_return;
  }
  // Applies only to enabling; playback can be turned off for a member without a key.
  if (playbackAllowed && !policy.recipientKeyReady()) {
    setState(CameraPlaybackPolicyState{PolicyPhase::failure, state_.configured, state_.policies,
                                       QString::fromLatin1(kPolicyNoRecipientKey)});
    co_return;
  }
  const quint64 generation = generation_;
  const QString spaceId = *spaceId_;
  auto running = runOperation([this, generation, playbackAllowed, policy, spaceId] {
    return update(generation, playbackAllowed, policy, spaceId);
  });
  co_await std::move(running);
}

QCoro::Task<> CameraPlaybackPolicyController::update(quint64 generation, bool playbackAllowed,
                                                     MemberCameraPlaybackPolicy policy, QString spaceId) {
  setState(CameraPlaybackPolicyState{PolicyPhase::updating, true, state_.policies, std::nullopt});
  // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and the
  // reload follows after it.
  bool uncertain = false;
  try {
    auto writing = port_->updateFuturePlaybackAllowed(policy.accountId(), policy.cameraId(),
                                                      policy.expectedGrantRevision(), playbackAllowed, spaceId);
    const MemberCameraPlaybackPolicyUpdateResult result = co_await std::move(writing);
    if (!isCurrent(generation, spaceId)) co_return;
    if (result.playbackAllowed() != playbackAllowed) {
      throw CameraPlaybackPolicyFormatError("playback policy readback mismatch");
    }
    const MemberCameraPlaybackPolicy updated = result.applyTo(policy);
    std::vector<MemberCameraPlaybackPolicy> policies = state_.policies;
    for (auto &entry : policies) {
      // Replaces the row in place; names and ids are unchanged, so the list stays sorted without
      // another sort.
      if (entry == policy) entry = updated;
    }
    setState(CameraPlaybackPolicyState{PolicyPhase::ready, true, std::move(policies),
                                       QString::fromLatin1(playbackAllowed ? kPolicyEnabled : kPolicyDisabled)});
    co_return;
  } catch (...) {
    // Any exception lands here, a mismatched answer as well as a failed call, because the write
    // may have taken effect in either case.
    uncertain = true;
  }
  if (!uncertain || !isCurrent(generation, spaceId)) co_return;
  // Emptying the list takes away rows whose value and revision may be out of date until the reload
  // answers.
  setState(CameraPlaybackPolicyState{PolicyPhase::loading, true, {}, QString::fromLatin1(kPolicyUncertain)});
  try {
    // Calls the port directly. refresh() would find this very update in operation_ and wait for
    // it, so neither would finish.
    auto loading = port_->loadPolicies(spaceId);
    std::vector<MemberCameraPlaybackPolicy> policies = co_await std::move(loading);
    if (!isCurrent(generation, spaceId)) co_return;
    setState(CameraPlaybackPolicyState{PolicyPhase::ready, true, validatedSortedPolicies(std::move(policies)),
                                       QString::fromLatin1(kPolicyRefreshedAfterUncertain)});
  } catch (...) {
    if (isCurrent(generation, spaceId)) {
      setState(CameraPlaybackPolicyState{PolicyPhase::failure, true, {}, QString::fromLatin1(kPolicyUnconfirmed)});
    }
  }
}

QCoro::Task<> CameraPlaybackPolicyController::settled() {
  // Loops because another operation may have started while this one was awaited.
  while (operation_ && !operation_->isSettled()) {
    const SharedOperation<> operation = *operation_;
    auto waiting = policyOperationSettled(operation);
    co_await std::move(waiting);
    // The finished operation may still be in the slot; leaving here avoids waiting on it again.
    if (operation_ && operation_->sameAs(operation)) break;
  }
}

// Does not cancel a running call. It only makes its result stale, and port_ stays until
// destruction so that the call can end; settled() tells when it has.
void CameraPlaybackPolicyController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
}

}  // namespace qf
