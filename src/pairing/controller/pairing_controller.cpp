/*
 * Drives a pairing as coroutines that share one Flow: setup opens it and fills its context, the
 * peer check and the confirmation loop read and update that context, and an accepted credential
 * ends it. The entry points that return a task start a SharedOperation, join the one in progress
 * or complete at once. A new setup, cancel() and dispose() raise generation_, so a step resumed
 * with an older token finds itself outdated. Exceptions are collected at the end of each coroutine
 * and turned into a state by failSetup() or failFlow(), which publish first and then close the
 * flow.
 */
#include "pairing/controller/pairing_controller.h"

#include "core/async/next_signal.h"
#include "core/coded_exception.h"
#include "core/secure_random_bytes.h"
#include "domain/pairing/pairing_values.h"
#include "network/pairing/pairing_api_exception.h"
#include "platform/keychain/keychain.h"

#include <algorithm>

namespace qf {
namespace {

using namespace std::chrono;

// The controller's own failures with their fixed messages.
class PairingControllerException : public CodedException<PairingFailure> {
 public:
  // The failure's name serves as the exception's code, while the message is the exact text
  // mapFailure() passes on to the state.
  PairingControllerException(PairingFailure failure, const char *message)
      : CodedException(failure, pairingFailureName(failure).toStdString(), ExceptionText{message}) {}
};

// Stands for each way makeProof() can fail, so a failing random source and a malformed proof read
// the same to the user.
PairingControllerException proofFailure() { return {PairingFailure::security, pairing_messages::kProofFailed}; }
PairingControllerException persistenceFailure() { return {PairingFailure::persistence, pairing_messages::kNotStored}; }

// Gives the entry points a finished task to return when there is nothing to start or wait for.
QCoro::Task<> completed() { co_return; }

// The failure and fixed message of an error, first match wins.
std::pair<PairingFailure, QString> mapFailure(std::exception_ptr error) {
  using namespace pairing_messages;
  // Rethrowing recovers the type behind the exception_ptr. The controller's own exception comes
  // first because it already carries its failure and text.
  try {
    std::rethrow_exception(error);
  } catch (const PairingControllerException &failure) {
    return {failure.failure(), QString::fromUtf8(failure.what())};
  } catch (const PairingPayloadException &) {
    return {PairingFailure::invalidPayload, QString::fromUtf8(kInvalidPayload)};
  } catch (const PairingProtocolException &) {
    return {PairingFailure::protocol, QString::fromUtf8(kInvalidResponse)};
  } catch (const PairingApiException &failure) {
    const std::string &code = failure.code();
    // Tested before retryable(), so these two codes count as expired even on an error that is
    // marked retryable.
    if (code == "pair_expired" || code == "credential_expired") {
      return {PairingFailure::expired, QString::fromUtf8(kExpired)};
    }
    // Also ahead of retryable(): a rate limit keeps its own message here instead of being shown as
    // an unreachable service.
    if (code == "pair_locked" || code == "rate_limited") {
      return {PairingFailure::rejected, QString::fromStdString(safePairingApiErrorMessage(code))};
    }
    if (failure.retryable()) return {PairingFailure::network, QString::fromUtf8(kUnreachable)};
    return {PairingFailure::rejected, QString::fromStdString(safePairingApiErrorMessage(code))};
  } catch (const std::logic_error &) {
    return {PairingFailure::security, QString::fromUtf8(kSecureDataUnavailable)};
  } catch (const KeychainException &) {
    // The secret store under the installation identity failed.
    return {PairingFailure::security, QString::fromUtf8(kSecureDataUnavailable)};
  } catch (...) {
    return {PairingFailure::unknown, QString::fromUtf8(kNotCompleted)};
  }
}

// The service may lengthen a pause but not shorten it. With a floor of 4000 ms, a retryAfter of 10
// s gives 10000 ms, while 2 s or none gives 4000 ms.
milliseconds retryDelay(const PairingApiException &failure, milliseconds floor) {
  const auto retryAfter = failure.retryAfter();
  if (retryAfter && duration_cast<milliseconds>(*retryAfter) > floor) return duration_cast<milliseconds>(*retryAfter);
  return floor;
}

}  // namespace

void PairingCancellation::cancel() {
  if (cancelled_) return;
  // Set before the signal, so a slot that asks isCancelled() sees true and a nested cancel() emits
  // nothing.
  cancelled_ = true;
  emit cancelled();
}

QCoro::Task<> timerPairingDelay(milliseconds duration, std::shared_ptr<PairingCancellation> cancellation) {
  // The signal fires just once, so a wait begun after cancellation would miss it and run for its
  // full duration without this test.
  if (cancellation->isCancelled() || duration <= milliseconds::zero()) co_return;
  // The coroutine holds its own shared_ptr to the cancellation, which keeps the sender alive while
  // the wait listens to it.
  auto waiting = nextSignal(cancellation.get(), &PairingCancellation::cancelled, duration);
  co_await std::move(waiting);
}

// What is known of the pair after the service has answered the offer or join. A flow without a
// context is still being set up, and the peer check and confirmation refuse to start on it.
struct PairingController::Context {
  PairingRole role;
  PairingPurpose purpose;
  QString pairId;
  QString deviceId;
  QString proof;
  // Empty on the camera until a poll reports the viewer; on the viewer it is filled from the join
  // result.
  std::optional<QString> sas;
  UtcMicros deadline;
  bool peerJoined = false;
};

// One pairing attempt. Running coroutines hold it by shared_ptr, so it stays valid for them after
// flow_ has been reset.
struct PairingController::Flow {
  quint64 token = 0;
  std::unique_ptr<PairingApiClientAdapter> client;
  std::shared_ptr<PairingCancellation> cancellation = std::make_shared<PairingCancellation>();
  std::optional<Context> context;
  std::optional<PairingTransferPayload> payload;
  bool cancelled = false;
  // True during a rate-limit pause; runPeerCheck() then returns without asking the service.
  bool peerCheckBackoff = false;
  std::optional<SharedOperation<void>> backoff;
};

// An empty function in the options is replaced by its default. The vault and the identity
// repository are held by reference and must outlive the controller.
PairingController::PairingController(ClientFactory clientFactory, PairCredentialVault &vault,
                                     InstallationIdentityRepository &identities, PairingControllerOptions options)
    : clientFactory_(std::move(clientFactory)),
      vault_(vault),
      identities_(identities),
      utcNow_(options.utcNow ? std::move(options.utcNow) : UtcClock(systemUtcNow)),
      delay_(options.delay ? std::move(options.delay) : PairingDelay(timerPairingDelay)),
      randomBytes_(options.randomBytes ? std::move(options.randomBytes)
                                       : std::function<QByteArray(qsizetype)>(secureRandomBytes)),
      pollInterval_(options.pollInterval) {}

// Cancels the waits while the members still exist. Steps resumed during this see disposed_, and
// those resumed later see a null QPointer, so neither goes on to use the controller.
PairingController::~PairingController() { dispose(); }

// --- Flows and state ---

QString PairingController::makeProof() const {
  QByteArray bytes;
  try {
    bytes = randomBytes_(32);
  } catch (...) {
    // Whatever the random source throws is replaced, so its own text goes no further.
    throw proofFailure();
  }
  // A short result would make a proof that is easier to guess, so any other length is refused. The
  // 32 bytes become 43 base64url characters once the single padding sign is dropped.
  if (bytes.size() != 32) throw proofFailure();
  const QString proof =
      QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  try {
    validateProof(proof);
  } catch (const PairingProtocolException &) {
    // mapFailure() would report a protocol exception as an invalid service response, but this
    // proof was made locally, so it is turned into a security failure.
    throw proofFailure();
  }
  return proof;
}

// With 90 s left by the local clock the deadline is now + 90 s. With 300 s left, or an expiry that
// already seems past, it is now + 120 s, so a local clock running ahead of the service does not
// end the flow at once.
UtcMicros PairingController::localDeadline(UtcMicros serverExpiry) const {
  const UtcMicros now = utcNow_();
  const auto remaining = serverExpiry - now;
  if (remaining > microseconds::zero() && remaining <= kMaxFlowLifetime) return now + remaining;
  return now + duration_cast<microseconds>(kMaxFlowLifetime);
}

std::shared_ptr<PairingController::Flow> PairingController::openFlow(quint64 token) {
  if (disposed_ || generation_ != token) return nullptr;
  auto flow = std::make_shared<Flow>();
  flow->token = token;
  flow->client = clientFactory_();
  // The factory is outside code and may have cancelled or disposed the controller while it ran.
  // The new client is then closed here, because no flow will own it.
  if (disposed_ || generation_ != token) {
    flow->client->close();
    return nullptr;
  }
  flow_ = flow;
  return flow;
}

bool PairingController::isCurrent(const std::shared_ptr<Flow> &flow) const {
  // The token alone is not enough: finishFlow() resets flow_ without raising generation_, so a
  // finished flow can still carry the current token. Callers resuming from a wait must check their
  // QPointer first, since this reads members.
  return !disposed_ && flow && flow->token == generation_ && flow_ == flow && !flow->cancelled;
}

// Needs a flow whose context is set. The exact moment of the deadline already counts as passed.
bool PairingController::deadlinePassed(const Flow &flow) const { return flow.context->deadline <= utcNow_(); }

void PairingController::cancelFlow(const std::shared_ptr<Flow> &flow) {
  if (!flow || flow->cancelled) return;
  // Marked before the signal goes out, so a wait woken by cancel() finds the flow no longer
  // current and a second call does nothing.
  flow->cancelled = true;
  flow->cancellation->cancel();
  try {
    if (flow->client) flow->client->close();
  } catch (...) {
    // Closing is best effort: the flow is over either way.
  }
}

void PairingController::finishFlow(std::shared_ptr<Flow> flow) {
  // By value: the caller may pass flow_ itself, which is reset here.
  if (flow_ == flow) flow_.reset();
  cancelFlow(flow);
}

// Builds a fresh state from the context. The transfer payload, peerJoined and any message are not
// carried over, so a caller that wants them to stay visible must set them again.
PairingState PairingController::flowState(PairingPhase phase, const Flow &flow) const {
  const Context &context = *flow.context;
  PairingState state;
  state.phase = phase;
  state.role = context.role;
  state.purpose = context.purpose;
  state.pairId = context.pairId;
  state.sas = context.sas;
  state.expiresAt = context.deadline;
  return state;
}

void PairingController::setState(PairingState state) {
  if (disposed_) return;
  state_ = std::move(state);
  // Directly connected slots run inside this emit and may call back into the controller before
  // setState() returns.
  emit stateChanged();
}

void PairingController::expireFlow(const std::shared_ptr<Flow> &flow) {
  PairingState state = flowState(PairingPhase::expired, *flow);
  // The code must not stay on screen for a pair that can no longer be confirmed.
  state.sas.reset();
  state.failure = PairingFailure::expired;
  state.errorMessage = QString::fromUtf8(pairing_messages::kExpired);
  setState(std::move(state));
  finishFlow(flow);
}

void PairingController::failFlow(const std::shared_ptr<Flow> &flow, std::exception_ptr error) {
  // An error from a flow that was cancelled or replaced is dropped, so it cannot overwrite the
  // state of its successor.
  if (!isCurrent(flow)) return;
  const auto [failure, message] = mapFailure(error);
  PairingState state =
      flowState(failure == PairingFailure::expired ? PairingPhase::expired : PairingPhase::error, *flow);
  state.sas.reset();
  state.failure = failure;
  state.errorMessage = message;
  setState(std::move(state));
  finishFlow(flow);
}

// Setup can fail before a flow exists, as with undecodable text, or before its context is filled.
// This therefore works from the token and takes as much from the flow as is there.
void PairingController::failSetup(quint64 token, PairingRole setupRole, std::exception_ptr error) {
  if (disposed_ || generation_ != token) return;
  const auto [failure, message] = mapFailure(error);
  const bool ownFlow = flow_ && flow_->token == token;
  PairingState state;
  state.phase = failure == PairingFailure::expired ? PairingPhase::expired : PairingPhase::error;
  if (ownFlow && flow_->context) {
    state.role = flow_->context->role;
    state.purpose = flow_->context->purpose;
    state.pairId = flow_->context->pairId;
    state.expiresAt = flow_->context->deadline;
  } else {
    state.role = setupRole;
    // startSetup() has already put the requested purpose into state_, so it can be taken from
    // there.
    state.purpose = state_.purpose;
  }
  state.failure = failure;
  state.errorMessage = message;
  setState(std::move(state));
  if (ownFlow) finishFlow(flow_);
}

void PairingController::cancel() {
  if (disposed_) return;
  // Raised before the flow is finished, so steps woken by the cancellation are already outdated.
  // Dropping the operations below lets the next call start afresh instead of joining an abandoned
  // run.
  ++generation_;
  if (flow_) finishFlow(flow_);
  setup_.reset();
  confirmation_.reset();
  peerCheck_.reset();
  setState(PairingState{});
}

void PairingController::dispose() {
  if (disposed_) return;
  // Set before the flow is finished, so nothing woken by that can publish another state.
  disposed_ = true;
  ++generation_;
  if (flow_) finishFlow(flow_);
}

// --- Setup ---

QCoro::Task<> PairingController::createCameraOffer(PairingPurpose purpose) {
  return startSetup(PairingRole::camera, purpose, std::nullopt);
}

QCoro::Task<> PairingController::joinViewer(QString text, PairingPurpose purpose) {
  return startSetup(PairingRole::viewer, purpose, std::move(text));
}

QCoro::Task<> PairingController::startSetup(PairingRole role, PairingPurpose purpose, std::optional<QString> text) {
  if (disposed_) return completed();
  // A repeated call shares the running setup: a second createCameraOffer() for the same purpose
  // gets the first one's result, whereas a joinViewer() falls through and replaces the offer.
  if (setup_ && !setup_->isSettled() && setupRole_ == role && setupPurpose_ == purpose) return setup_->result();
  // Setup is over but its flow is still live, so no new offer or join is made. The caller waits
  // for a running confirmation, or gets a finished task if there is none.
  if (flow_ && flow_->context && flow_->context->role == role && flow_->context->purpose == purpose) {
    if (confirmation_ && !confirmation_->isSettled()) return confirmation_->result();
    return completed();
  }
  confirmation_.reset();
  peerCheck_.reset();
  // The old flow's token becomes outdated before its waits are woken by finishFlow().
  ++generation_;
  if (flow_) finishFlow(flow_);
  PairingState starting;
  starting.phase = role == PairingRole::camera ? PairingPhase::creatingOffer : PairingPhase::joiningOffer;
  starting.role = role;
  starting.purpose = purpose;
  setState(std::move(starting));
  const quint64 token = generation_;
  setupRole_ = role;
  setupPurpose_ = purpose;
  setup_ = SharedOperation<void>::start([this, role, purpose, text, token] {
    // The text is dereferenced for the viewer role alone, and joinViewer() always supplies it.
    return role == PairingRole::camera ? runCameraOffer(purpose, token) : runViewerJoin(*text, purpose, token);
  });
  return setup_->result();
}

QCoro::Task<> PairingController::runCameraOffer(PairingPurpose purpose, quint64 token) {
  // The controller may be destroyed during any co_await below. After each one self is tested
  // first, because reading disposed_ or generation_ through a dead object would be invalid.
  QPointer<PairingController> self(this);
  std::exception_ptr failure;
  try {
    auto loading = identities_.loadOrCreate();
    const InstallationIdentity identity = co_await std::move(loading);
    if (!self || disposed_ || generation_ != token) co_return;
    const QString deviceId = identity.deviceId();
    validateDeviceId(deviceId);
    const QString proof = makeProof();
    // Opened only once the identity and proof are ready, so a setup cancelled during loading
    // creates no client.
    const std::shared_ptr<Flow> flow = openFlow(token);
    if (!flow) co_return;
    auto offering = flow->client->createOffer(deviceId, proof, purpose);
    const PairingOffer offer = co_await std::move(offering);
    if (!self || !isCurrent(flow)) co_return;
    if (offer.purpose != purpose) throw PairingProtocolException("pairing_purpose_mismatch");
    PairingTransferPayload payload = PairingTransferPayload::fromOffer(offer);
    // Filled after the offer has passed its checks. From here on refreshPeerJoin() can act on this
    // flow; the code stays empty until a viewer has joined.
    flow->context = Context{PairingRole::camera,
                            purpose,
                            offer.pairId,
                            deviceId,
                            proof,
                            std::nullopt,
                            localDeadline(offer.expiresAt),
                            false};
    flow->payload = payload;
    PairingState state = flowState(PairingPhase::awaitingConfirmation, *flow);
    state.transferPayload = std::move(payload);
    setState(std::move(state));
  } catch (...) {
    failure = std::current_exception();
  }
  // If the controller is gone there is no state to update, so the error is dropped with it.
  if (failure && self) failSetup(token, PairingRole::camera, failure);
}

QCoro::Task<> PairingController::runViewerJoin(QString text, PairingPurpose purpose, quint64 token) {
  QPointer<PairingController> self(this);
  std::exception_ptr failure;
  try {
    // Decoding and the purpose check come before the identity and the network, so unusable text
    // costs no request.
    const PairingTransferPayload payload = PairingTransferPayload::decode(text);
    if (payload.purpose() != purpose) throw PairingPayloadException("pairing_purpose_mismatch");
    auto loading = identities_.loadOrCreate();
    const InstallationIdentity identity = co_await std::move(loading);
    if (!self || disposed_ || generation_ != token) co_return;
    const QString deviceId = identity.deviceId();
    validateDeviceId(deviceId);
    const QString proof = makeProof();
    const std::shared_ptr<Flow> flow = openFlow(token);
    if (!flow) co_return;
    auto joining = flow->client->joinOffer(payload.pairId(), deviceId, payload.pairingSecret(), proof, purpose);
    const PairingJoinResult joined = co_await std::move(joining);
    if (!self || !isCurrent(flow)) co_return;
    validatePairId(joined.pairId);
    validateConfirmationCode(joined.confirmationCode);
    if (joined.purpose != purpose) throw PairingProtocolException("pairing_purpose_mismatch");
    // The pair id and expiry must be those in the scanned or typed text; otherwise the answer
    // belongs to some other offer.
    if (joined.pairId != payload.pairId()) throw PairingProtocolException("pair_id_mismatch");
    if (joined.expiresAt != payload.expiresAt()) throw PairingProtocolException("expiry_mismatch");
    // Set before the next poll, because checkPending() compares that poll's pair id and code with
    // this context, and failSetup() reports from it.
    flow->context = Context{PairingRole::viewer,
                            purpose,
                            joined.pairId,
                            deviceId,
                            proof,
                            joined.confirmationCode,
                            localDeadline(joined.expiresAt),
                            true};
    // The service keeps a join only once the viewer checks in with its proof, and shows the camera
    // no code before: a join whose answer failed the checks above (a mistyped key) is left behind
    // and gives way to the next join, so the camera never asks to confirm it.
    auto keeping = flow->client->pollStatus(joined.pairId, deviceId, PairingRole::viewer, proof, purpose);
    const PairingConfirmationResult kept = co_await std::move(keeping);
    if (!self || !isCurrent(flow)) co_return;
    // This device has not confirmed yet, so a confirmed pair at this point contradicts the
    // protocol.
    if (kept.status == PairingStatus::confirmed) {
      throw PairingProtocolException("unexpected_preconfirmation_credential");
    }
    // checkPending() demands a joined peer from the camera role only, so the viewer has to test it
    // here.
    if (!kept.peerJoined) throw PairingProtocolException("invalid_pending_result");
    checkPending(*flow, kept, true);
    PairingState state = flowState(PairingPhase::awaitingConfirmation, *flow);
    state.peerJoined = true;
    setState(std::move(state));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && self) failSetup(token, PairingRole::viewer, failure);
}

// --- Waiting for the viewer ---

void PairingController::checkPending(Flow &flow, const PairingConfirmationResult &result, bool requireJoin) const {
  // Throws on an answer that contradicts itself or the flow, and otherwise records the code in the
  // context. The caller updates peerJoined.
  Context &context = *flow.context;
  if (result.status != PairingStatus::pending || result.credential || result.pairId != context.pairId) {
    throw PairingProtocolException("invalid_pending_result");
  }
  // The camera's first checks may find no viewer yet, but once the user has confirmed, a missing
  // viewer is an error.
  if (requireJoin && context.role == PairingRole::camera && !result.peerJoined) {
    throw PairingProtocolException("invalid_pending_result");
  }
  if (result.peerJoined) {
    if (!result.confirmationCode) throw PairingProtocolException("missing_confirmation_code");
    validateConfirmationCode(*result.confirmationCode);
    // The code may not change within a join: if 123456 was recorded and a poll brings 654321, the
    // flow fails rather than confirm a code the user never compared.
    if (context.sas && *context.sas != *result.confirmationCode) {
      throw PairingProtocolException("confirmation_code_mismatch");
    }
    context.sas = result.confirmationCode;
  } else if (result.confirmationCode) {
    // A code without a joined peer would ask the user to compare it with a device that is not
    // there.
    throw PairingProtocolException("premature_confirmation_code");
  }
}

QCoro::Task<> PairingController::refreshPeerJoin() {
  if (disposed_) return completed();
  if (peerCheck_ && !peerCheck_->isSettled()) return peerCheck_->result();
  // The check matters just while the camera's offer is open and unjoined; after confirmation,
  // runConfirmation() does its own polling.
  if (!flow_ || !flow_->context || flow_->context->role != PairingRole::camera || flow_->context->peerJoined ||
      state_.phase != PairingPhase::awaitingConfirmation) {
    return completed();
  }
  std::shared_ptr<Flow> flow = flow_;
  peerCheck_ = SharedOperation<void>::start([this, flow] { return runPeerCheck(flow); });
  return peerCheck_->result();
}

QCoro::Task<> PairingController::runPeerCheck(std::shared_ptr<Flow> flow) {
  QPointer<PairingController> self(this);
  if (deadlinePassed(*flow)) {
    expireFlow(flow);
    co_return;
  }
  // The state is left as it is, so the message set when the pause began stays visible.
  if (flow->peerCheckBackoff) co_return;
  std::exception_ptr failure;
  // Kept apart from other failures because some refusals leave the offer standing, while any other
  // exception ends the flow.
  std::optional<PairingApiException> refusal;
  try {
    const Context &context = *flow->context;
    auto polling =
        flow->client->pollStatus(context.pairId, context.deviceId, context.role, context.proof, context.purpose);
    const PairingConfirmationResult result = co_await std::move(polling);
    if (!self || !isCurrent(flow)) co_return;
    // The answer may have arrived after the deadline, and a join found that late must not be
    // offered for confirmation.
    if (deadlinePassed(*flow)) {
      expireFlow(flow);
      co_return;
    }
    if (result.status == PairingStatus::confirmed) {
      throw PairingProtocolException("unexpected_preconfirmation_credential");
    }
    checkPending(*flow, result, false);
    flow->context->peerJoined = result.peerJoined;
    PairingState state = flowState(PairingPhase::awaitingConfirmation, *flow);
    // flowState() leaves the payload out, so without this line the offer would disappear from the
    // screen after each check.
    state.transferPayload = flow->payload;
    state.peerJoined = result.peerJoined;
    if (!result.peerJoined) state.errorMessage = QString::fromUtf8(pairing_messages::kPeerNotJoined);
    setState(std::move(state));
    co_return;
  } catch (const PairingApiException &error) {
    refusal = error;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || !isCurrent(flow)) co_return;
  if (failure) {
    failFlow(flow, failure);
    co_return;
  }
  // A retryable error or a viewer that has not joined keeps the offer open; any other refusal is
  // final.
  if (!refusal->retryable() && refusal->code() != "pair_not_ready") {
    failFlow(flow, std::make_exception_ptr(*refusal));
    co_return;
  }
  if (refusal->code() == "rate_limited") {
    // Until the pause ends, further checks return at once. With a retryAfter of 10 s and the
    // default interval, the service is left alone for 10 s.
    flow->peerCheckBackoff = true;
    const milliseconds pause = retryDelay(*refusal, pollInterval_);
    flow->backoff = SharedOperation<void>::start([this, flow, pause] { return runPeerCheckBackoff(flow, pause); });
  }
  PairingState state = flowState(PairingPhase::awaitingConfirmation, *flow);
  state.transferPayload = flow->payload;
  state.peerJoined = false;
  state.errorMessage = QString::fromUtf8(refusal->code() == "pair_not_ready" ? pairing_messages::kPeerNotJoined
                                                                             : pairing_messages::kPeerNotChecked);
  setState(std::move(state));
}

QCoro::Task<> PairingController::runPeerCheckBackoff(std::shared_ptr<Flow> flow, milliseconds duration) {
  QPointer<PairingController> self(this);
  std::exception_ptr failure;
  try {
    auto waiting = delay_(duration, flow->cancellation);
    co_await std::move(waiting);
  } catch (...) {
    failure = std::current_exception();
  }
  // Touches the flow, not the controller, so it is valid even when self is null. It also runs
  // after a failed wait, so the flag cannot stay set.
  flow->peerCheckBackoff = false;
  if (failure && self) failFlow(flow, failure);
}

// --- Confirmation ---

QCoro::Task<> PairingController::confirmSas() {
  if (disposed_) return completed();
  if (confirmation_ && !confirmation_->isSettled()) return confirmation_->result();
  // runConfirmation() dereferences the code without testing it, so this gate may open only when
  // the context holds one.
  if (!flow_ || !flow_->context || !state_.canUserConfirm()) return completed();
  std::shared_ptr<Flow> flow = flow_;
  confirmation_ = SharedOperation<void>::start([this, flow] { return runConfirmation(flow); });
  return confirmation_->result();
}

QCoro::Task<> PairingController::runConfirmation(std::shared_ptr<Flow> flow) {
  QPointer<PairingController> self(this);
  if (deadlinePassed(*flow)) {
    expireFlow(flow);
    co_return;
  }
  // Leaving awaitingConfirmation also stops refreshPeerJoin() from starting new checks beside this
  // loop.
  setState(flowState(PairingPhase::confirming, *flow));
  std::exception_ptr ending;
  try {
    const Context &context = *flow->context;
    auto confirming = flow->client->confirm(context.pairId, context.deviceId, context.role, context.proof, *context.sas,
                                            context.purpose);
    PairingConfirmationResult result = co_await std::move(confirming);
    if (!self || !isCurrent(flow)) co_return;
    // The first answer may already be final, in which case no polling is needed.
    if (result.status == PairingStatus::confirmed) {
      auto accepting = acceptCredential(flow, std::move(result));
      co_await std::move(accepting);
      co_return;
    }
    checkPending(*flow, result, true);
    flow->context->peerJoined = result.peerJoined;
    PairingState waiting = flowState(PairingPhase::waitingForPeer, *flow);
    waiting.peerJoined = result.peerJoined;
    setState(std::move(waiting));

    milliseconds interval = pollInterval_;
    while (true) {
      if (!self || !isCurrent(flow)) co_return;
      const UtcMicros now = utcNow_();
      const UtcMicros deadline = flow->context->deadline;
      // Before the deadline a wait is cut to end on it, and later ones count towards the grace
      // period. With 2 s left and a 4 s interval it waits 2 s and polls; from then on the limit is
      // the deadline + 30 s, and reaching it expires the flow.
      const UtcMicros limit = now < deadline ? deadline : deadline + duration_cast<microseconds>(kPollGrace);
      const auto remaining = duration_cast<milliseconds>(limit - now);
      if (remaining <= milliseconds::zero()) {
        expireFlow(flow);
        co_return;
      }
      auto pausing = delay_(std::min(remaining, interval), flow->cancellation);
      co_await std::move(pausing);
      if (!self || !isCurrent(flow)) co_return;

      std::optional<PairingApiException> refusal;
      std::optional<PairingConfirmationResult> polled;
      // Only service refusals are caught here, to be judged below after the currency check.
      // Protocol errors go to the outer handler and end the loop.
      try {
        const Context &current = *flow->context;
        auto polling =
            flow->client->pollStatus(current.pairId, current.deviceId, current.role, current.proof, current.purpose);
        polled.emplace(co_await std::move(polling));
      } catch (const PairingApiException &error) {
        refusal = error;
      }
      if (!self || !isCurrent(flow)) co_return;
      if (refusal) {
        // Once the grace period is over a refusal of any kind means expiry, so the user does not
        // see a network error for a pair that has simply run out.
        if (utcNow_() >= deadline + duration_cast<microseconds>(kPollGrace)) {
          expireFlow(flow);
          co_return;
        }
        if (!refusal->retryable()) throw *refusal;
        if (refusal->code() == "rate_limited") {
          // Applies to the next wait only if nothing resets it: a normal pending answer or another
          // kind of retryable refusal returns to pollInterval_.
          interval = retryDelay(*refusal, pollInterval_);
          PairingState slowed = flowState(PairingPhase::waitingForPeer, *flow);
          slowed.peerJoined = flow->context->peerJoined;
          slowed.errorMessage = QString::fromUtf8(pairing_messages::kSlowedDown);
          setState(std::move(slowed));
        } else {
          interval = pollInterval_;
        }
        continue;
      }
      if (polled->status == PairingStatus::confirmed) {
        auto accepting = acceptCredential(flow, std::move(*polled));
        co_await std::move(accepting);
        co_return;
      }
      // Requires the viewer to be present still, so a camera whose peer has vanished leaves the
      // loop with a protocol failure.
      checkPending(*flow, *polled, true);
      flow->context->peerJoined = polled->peerJoined;
      interval = pollInterval_;
    }
  } catch (...) {
    ending = std::current_exception();
  }
  if (ending && self) endConfirmation(flow, ending);
}

void PairingController::endConfirmation(const std::shared_ptr<Flow> &flow, std::exception_ptr error) {
  bool notReady = false;
  try {
    std::rethrow_exception(error);
  } catch (const PairingApiException &failure) {
    notReady = failure.code() == "pair_not_ready";
  } catch (...) {
  }
  // Only the camera can go back, since it holds the offer to show again. The old code must be
  // cleared: a new viewer brings a new one, which checkPending() would reject as a mismatch. The
  // flow and its client stay in use.
  if (notReady && isCurrent(flow) && flow->context->role == PairingRole::camera && !deadlinePassed(*flow)) {
    // The service no longer sees the viewer: show the offer again and wait for a new join.
    flow->context->sas.reset();
    flow->context->peerJoined = false;
    PairingState state = flowState(PairingPhase::awaitingConfirmation, *flow);
    state.transferPayload = flow->payload;
    state.errorMessage = QString::fromUtf8(pairing_messages::kPeerNotJoined);
    setState(std::move(state));
    return;
  }
  failFlow(flow, error);
}

QCoro::Task<> PairingController::acceptCredential(std::shared_ptr<Flow> flow, PairingConfirmationResult result) {
  QPointer<PairingController> self(this);
  if (result.status != PairingStatus::confirmed || !result.credential) {
    throw PairingProtocolException("missing_credential");
  }
  const PairCredential credential = *result.credential;
  const Context &context = *flow->context;
  // Each format error becomes the same scope mismatch that the comparison below reports.
  try {
    validateAccessToken(credential.accessToken());
    validatePairId(credential.pairId());
    validateDeviceId(credential.deviceId());
  } catch (const PairingProtocolException &) {
    throw PairingProtocolException("credential_scope_mismatch");
  }
  // The credential must be for this pair, device, role and purpose and still valid by the local
  // clock; otherwise it is refused before it can reach the vault.
  if (credential.pairId() != context.pairId || credential.deviceId() != context.deviceId ||
      credential.role() != context.role || credential.purpose() != context.purpose ||
      credential.isExpiredAt(utcNow_())) {
    throw PairingProtocolException("credential_scope_mismatch");
  }
  if (context.purpose == PairingPurpose::legacyLive) {
    // Awaited before the currency check: a confirmed live credential is kept even if the user
    // cancels while it is being stored.
    std::exception_ptr saveFailure;
    // Any vault error is replaced by the persistence failure, so the user learns that the pairing
    // was not stored. On a cancelled flow failFlow() then ignores it.
    try {
      auto saving = vault_.save(credential);
      co_await std::move(saving);
    } catch (...) {
      saveFailure = std::current_exception();
    }
    if (saveFailure) throw persistenceFailure();
  }
  if (!self || !isCurrent(flow)) co_return;
  PairingState state;
  state.phase = PairingPhase::paired;
  state.role = flow->context->role;
  state.purpose = flow->context->purpose;
  state.pairId = flow->context->pairId;
  // From here the expiry is that of the credential, no longer the short deadline of the flow.
  state.expiresAt = credential.expiresAt();
  state.credential = credential;
  setState(std::move(state));
  // Closes the client after the paired state is out. The state keeps its own copy of the
  // credential and does not depend on the flow.
  finishFlow(flow);
}

}  // namespace qf
