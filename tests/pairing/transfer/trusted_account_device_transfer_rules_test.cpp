// The trusted transfer controller's own rules over the in-process relay with real installations: who
// may speak when, the peer and session every message must come from, the user's operations (shared
// approval, cancel, dispose), a lost channel, the credential and label checks, a restart after the
// server ended the earlier transfer, and a lost acknowledgement after the new device activated.
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include "transfer_controller_test_fixture.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using Phase = TrustedAccountDeviceTransferPhase;
using Recovery = AccountDeviceTransferDestinationRecoveryState;
using testing::InterceptingTransferRelay;
using testing::kTransferInterrupted;
using testing::TrustedTransferControllerTest;

// Three groups of messages, each delivered to a controller brought to a known phase first, so the
// failure code can be traced to that message: after the request was verified, before it was
// verified, and before any peer was present. The expected code depends on the phase as well as on
// the content, so a case moved to another group may fail with a different code.
TEST_F(TrustedTransferControllerTest, MessagesFromTheWrongPeerSessionDirectionOrTurnEndTheTransfer) {
  // Rebuilds a request from the last one the relay recorded. The request id, key, fingerprint,
  // digest and proof are copied from it, so what varies is the session, the sender and the
  // sender's role, and a refusal can't be blamed on a malformed key or proof. The recorded message
  // is dereferenced directly, so the new device must have sent its request before this is called.
  const auto forgedRequest = [](InterceptingTransferRelay &relay, const QString &sessionId, const QString &deviceId,
                                PairingRole role) {
    AccountDeviceTransferRequestFields fields;
    const Json sent = *relay.lastSent(SignalingMessageType::accountDeviceTransferRequest);
    fields.sessionId = sessionId;
    fields.requestId = QString::fromStdString(sent["requestId"].get<std::string>());
    fields.deviceLabel = QStringLiteral("Quillfence viewer");
    fields.kind = QStringLiteral("viewer");
    // The message carries binary values as base64url without padding: 32 bytes arrive as 43
    // characters, with no trailing '='. Decoding with other options would alter the bytes that are
    // copied.
    const auto bytes = [&sent](const char *key) {
      return QByteArray::fromBase64(QByteArray::fromStdString(sent[key].get<std::string>()),
                                    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    fields.publicKeySpki = bytes("publicKeySpki");
    fields.fingerprintSha256 = bytes("fingerprintSha256");
    fields.intentDigestSha256 = bytes("intentDigestSha256");
    fields.destinationProof = bytes("destinationProof");
    return std::make_shared<AccountDeviceTransferRequestMessage>(fields, SignalingOrigin{deviceId, role});
  };
  // `to` names the end that receives the forged message, and therefore the controller that has to
  // fail: the viewer end belongs to the source, the camera end to the destination.
  struct Case {
    const char *what;
    PairingRole to;
    std::function<void(InterceptingTransferRelay &)> forge;
    const char *code;
  } cases[] = {
      {"second peer-ready", PairingRole::viewer,
       [](InterceptingTransferRelay &relay) {
         // The session id is the current one, so the message is not refused for naming another
         // session.
         relay.inject(PairingRole::viewer,
                      Json{{"type", "peer-ready"}, {"relaySessionId", relay.relaySessionId.toStdString()}});
       },
       "invalid_transfer_peer_scope"},
      {"request at the new device", PairingRole::camera,
       [&](InterceptingTransferRelay &relay) {
         // Requests travel from the camera role to the viewer role. This one claims a viewer as
         // sender and goes to the camera end, so the role is that of the proper peer and the
         // direction is what is wrong.
         relay.endOf(PairingRole::camera)
             .deliver(forgedRequest(relay, relay.relaySessionId, QStringLiteral("viewer:owner"), PairingRole::viewer));
       },
       "invalid_transfer_message_direction"},
      {"second request after the first was verified", PairingRole::viewer,
       [&](InterceptingTransferRelay &relay) {
         // Same session and sender as the genuine request. The source has already left
         // waitingForRequest, so the turn is the fault here.
         relay.endOf(PairingRole::viewer)
             .deliver(forgedRequest(relay, relay.relaySessionId, QStringLiteral("viewer:new"), PairingRole::camera));
       },
       "out_of_order_transfer_message"},
  };
  // Each case starts a transfer of its own, because the case before it left a controller in
  // Phase::error.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto &relay = startIntercepted();
    ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
    c.forge(relay);
    auto &refusing = c.to == PairingRole::viewer ? *sourceController_ : *destinationController_;
    ASSERT_TRUE(reaches(refusing, Phase::error));
    EXPECT_EQ(refusing.state().failureCode, QString::fromLatin1(c.code));
    // The user sees one general text for all three cases; the failure code is what tells them
    // apart.
    EXPECT_EQ(refusing.state().errorMessage, testing::kTransferUnsafe);
  }

  // Before the request is verified: a request from another device or for another session.
  struct Scope {
    const char *what;
    QString sessionId;
    // The second row keeps viewer:new, the sender used for the forged request above, so its
    // session id alone causes the refusal. Both rows expect the same code: the failure doesn't
    // reveal whether the device or the session was wrong.
    QString deviceId;
  } scopes[] = {{"other device", QString(21, 'r') + "A", QStringLiteral("viewer:intruder")},
                {"other session", QString(21, 's') + "A", QStringLiteral("viewer:new")}};
  for (const auto &s : scopes) {
    SCOPED_TRACE(s.what);
    auto &relay = startIntercepted();
    // Returning false from the callback drops the message. The relay still records it, which is
    // what lets forgedRequest copy it below, while the source stays in waitingForRequest.
    relay.alter(SignalingMessageType::accountDeviceTransferRequest, [](Json &) { return false; });
    // Reaching waitingForReceipt shows that the request has been sent and recorded. Forging
    // earlier could find nothing to copy.
    ASSERT_TRUE(reaches(*destinationController_, Phase::waitingForReceipt));
    ASSERT_TRUE(reaches(*sourceController_, Phase::waitingForRequest));
    relay.endOf(PairingRole::viewer).deliver(forgedRequest(relay, s.sessionId, s.deviceId, PairingRole::camera));
    ASSERT_TRUE(reaches(*sourceController_, Phase::error));
    EXPECT_EQ(sourceController_->state().failureCode, QStringLiteral("transfer_message_scope_mismatch"));
  }

  // A peer-ready naming this device's own role, or carrying permissions.
  struct Ready {
    const char *what;
    Json message;
    const char *code;
  } readies[] = {{"same role", Json{{"type", "peer-ready"}, {"relaySessionId", std::string(22, 'p')}},
                  "invalid_transfer_peer_role"},
                 {"permissions",
                  Json{{"type", "peer-ready"},
                       {"relaySessionId", std::string(22, 'p')},
                       {"permissions", Json::array({"live_view"})}},
                  "invalid_transfer_peer_scope"}};
  // The source is built by hand here instead of by startIntercepted, so that no destination
  // controller exists and the peer-ready under test is the first one the source sees.
  for (const auto &r : readies) {
    SCOPED_TRACE(r.what);
    // The old controllers were built on ends of the old relay, so they are disposed before that
    // relay is replaced.
    disposeControllers();
    relay_ = std::make_unique<InterceptingTransferRelay>();
    const auto source = testing::transferCredential(PairingRole::viewer);
    sourceController_ = TrustedAccountDeviceTransferController::source(
        source,
        [this]() -> QCoro::Task<> {
          // Revocation is reduced to a counter, which lets the tests tell one revocation from none
          // or two.
          ++sourceRevocations_;
          co_return;
        },
        relay_->end(source.deviceId(), PairingRole::viewer), source_->sourcePort);
    // Takes the camera end without putting a controller on it. Nothing answers, and the source
    // remains in waitingForPeer until the message below is delivered.
    const auto silentPeer = relay_->end(QStringLiteral("viewer:new"), PairingRole::camera);
    waitForTask(sourceController_->start());
    ASSERT_EQ(sourceController_->state().phase, Phase::waitingForPeer);
    Json message = r.message;
    message["fromDeviceId"] = "viewer:other";
    // In the first row the sender claims viewer, the source's own role. The second row uses the
    // correct camera role, leaving the permissions as the reason for refusal. The std::string
    // conversion makes this compare text; two const char pointers would be compared by address.
    message["fromRole"] = std::string(r.what) == std::string("same role") ? "viewer" : "camera";
    relay_->endOf(PairingRole::viewer).deliver(QString::fromStdString(message.dump()));
    ASSERT_TRUE(reaches(*sourceController_, Phase::error));
    EXPECT_EQ(sourceController_->state().failureCode, QString::fromLatin1(r.code));
  }
}

// Runs through the life of a pair in three stages: an approved transfer that loses its channel, a
// cancel before approval, and a dispose before any request. The revocation counters show in each
// stage that the pair is given up once, however many calls or events follow.
TEST_F(TrustedTransferControllerTest, ApprovalIsSharedCancelAndDisposeRevokeOnceAndLateEventsDoNothing) {
  auto &relay = startIntercepted();
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  // Two approvals while the first runs: one operation, one receipt.
  auto first = sourceController_->approve();
  // Has to be called before the first task is awaited. Once that one has finished, a further
  // approval is an error, as the check after the receipt count shows.
  auto second = sourceController_->approve();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  ASSERT_TRUE(reaches(*destinationController_, Phase::awaitingDestinationAcceptance));
  EXPECT_EQ(relay.sentCount(SignalingMessageType::accountDeviceTransferReceipt), 1);
  // The source has moved on to waitingForAcknowledgement, so this call has no running approval to
  // join and is refused. The next two calls are refused for the same kind of reason: restart and
  // discard belong to states this transfer is not in.
  EXPECT_EQ(testing::transferStateErrorOf([&] { waitForTask(sourceController_->approve()); }),
            "The trusted-device transfer is not awaiting approval.");
  EXPECT_EQ(testing::transferStateErrorOf([&] { waitForTask(destinationController_->restart()); }),
            "The trusted-device transfer cannot be restarted safely.");
  EXPECT_EQ(testing::transferStateErrorOf([&] { waitForTask(sourceController_->discardUnreadableSourceAttempt()); }),
            "No unreadable source transfer attempt is repairable.");

  // Cancelling while the source waits for the acknowledgement or the destination for the commit
  // does nothing.
  waitForTask(sourceController_->cancel());
  EXPECT_EQ(sourceController_->state().phase, Phase::waitingForAcknowledgement);
  // Set before accept, which sends the acknowledgement. If it got through, the source could commit
  // and the destination would not stay in waitingForCommit for the checks below.
  relay.alter(SignalingMessageType::accountDeviceTransferAck, [](Json &) { return false; });
  waitForTask(destinationController_->accept());
  ASSERT_TRUE(reaches(*destinationController_, Phase::waitingForCommit));
  // Accepting has already activated the new device, so there is nothing left that a cancel could
  // take back. The phase stays and the pair is not revoked.
  waitForTask(destinationController_->cancel());
  EXPECT_EQ(destinationController_->state().phase, Phase::waitingForCommit);
  EXPECT_EQ(destinationRevocations_, 0);

  // The channel drops: the transfer ends at once with the reconnect message and revokes once.
  relay.endOf(PairingRole::camera).publish(SignalingConnectionPhase::reconnecting);
  // Checked without running the event loop in between: publish changes the state before it
  // returns. The revocation is a separate task, so it is polled for below.
  EXPECT_EQ(destinationController_->state().phase, Phase::error);
  EXPECT_EQ(destinationController_->state().failureCode, QStringLiteral("transfer_transport_interrupted"));
  EXPECT_EQ(destinationController_->state().errorMessage, kTransferInterrupted);
  ASSERT_TRUE(testing::processUntil([&] { return destinationRevocations_ == 1; }));

  // Cancelling while the source awaits approval cancels at the service and revokes the pair once.
  freshInstallations();
  // Runs on new installations because the destination above had already accepted, and its saved
  // record would bring it up in recovery.
  startIntercepted();
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  waitForTask(sourceController_->cancel());
  EXPECT_EQ(sourceController_->state().phase, Phase::cancelled);
  EXPECT_EQ(sourceRevocations_, 1);
  // The source's saved attempt has to go with the cancel; a leftover would be found by the next
  // transfer.
  EXPECT_FALSE(waitForTask(source_->attempts.load()).has_value());
  // Cancelling a cancelled transfer completes normally and must not revoke again.
  waitForTask(sourceController_->cancel());
  EXPECT_EQ(sourceRevocations_, 1);

  // Disposing while the source waits for a request revokes once; later events change nothing.
  auto &again = startIntercepted();
  // Without its request the source stays in waitingForRequest, and the dropped message is kept for
  // replay after dispose.
  again.alter(SignalingMessageType::accountDeviceTransferRequest, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*destinationController_, Phase::waitingForReceipt));
  ASSERT_EQ(sourceController_->state().phase, Phase::waitingForRequest);
  // The counter is compared with its value at this point, so revocations from the earlier stages
  // don't matter.
  const int before = sourceRevocations_;
  int notified = 0;
  // Connected before dispose, so a notification from dispose itself would be counted too. The
  // expected total is zero: disposing is silent.
  QObject::connect(sourceController_.get(), &TrustedAccountDeviceTransferController::stateChanged, [&] { ++notified; });
  waitForTask(sourceController_->dispose());
  // The revocation may finish after dispose returns, hence the polling. The second dispose below
  // must add nothing to the count.
  ASSERT_TRUE(testing::processUntil([&] { return sourceRevocations_ == before + 1; }));
  waitForTask(sourceController_->dispose());
  // This is the genuine request that was dropped above. A live source would accept it and move to
  // awaitingSourceApproval, so an unchanged phase shows that the controller no longer listens.
  again.inject(PairingRole::viewer, *again.lastSent(SignalingMessageType::accountDeviceTransferRequest));
  again.endOf(PairingRole::viewer).publish(SignalingConnectionPhase::reconnecting);
  // The condition is constantly false, so the event loop runs for the full 200 ms. Without that
  // time the checks below would pass before a late event could do harm.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(sourceRevocations_, before + 1);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(sourceController_->state().phase, Phase::waitingForRequest);
}

// Each refused construction changes one property of a setup that otherwise works, so the error
// text can be tied to that property. The helper returns "ok" when nothing is thrown and puts
// "argument:" before an argument error.
TEST_F(TrustedTransferControllerTest, CredentialAndLabelAreCheckedAtConstruction) {
  InterceptingTransferRelay relay;
  const auto noRevoke = []() -> QCoro::Task<> { co_return; };
  // The relay end takes its id and role from the credential itself, so a refusal never comes from
  // a channel that disagrees with the credential.
  const auto destination = [&](PairCredential credential, QString label) {
    return testing::transferStateErrorOf([&] {
      TrustedAccountDeviceTransferController::destination(credential, destination_->destinationPort, noRevoke,
                                                          relay.end(credential.deviceId(), credential.role()), label);
    });
  };
  const std::string required = "A current trusted-device transfer credential is required.";
  // The accepted case comes first: it shows that the ports and the relay end are good enough and
  // that the refusals below are due to what each one changes.
  EXPECT_EQ(destination(testing::transferCredential(PairingRole::camera), QStringLiteral("Kitchen tablet")), "ok");
  // A leading space is refused, not trimmed away.
  EXPECT_EQ(destination(testing::transferCredential(PairingRole::camera), QStringLiteral(" Quillfence viewer")),
            "argument:deviceLabel must be trimmed");
  EXPECT_EQ(destination(testing::transferCredential(PairingRole::viewer), QStringLiteral("Quillfence viewer")),
            required);
  EXPECT_EQ(destination(testing::transferCredential(PairingRole::camera, PairingPurpose::cameraEnrollment),
                        QStringLiteral("Quillfence viewer")),
            required);
  // The -1 makes the credential an expired one. The factory answers with its general text; the
  // builder further down names the expiry.
  EXPECT_EQ(destination(testing::transferCredential(PairingRole::camera, PairingPurpose::accountDeviceTransfer, -1),
                        QStringLiteral("Quillfence viewer")),
            required);
  // The relay end is a viewer, as a source needs, which leaves the camera credential as the
  // mismatch.
  EXPECT_EQ(testing::transferStateErrorOf([&] {
              TrustedAccountDeviceTransferController::source(testing::transferCredential(PairingRole::camera), noRevoke,
                                                             relay.end("viewer:x", PairingRole::viewer),
                                                             source_->sourcePort);
            }),
            required);

  // One wiring holds the ports of both roles, since the builder chooses between them by the
  // credential's role: the camera credential below yields a destination.
  const TrustedAccountDeviceTransferWiring wiring{[this](const PairCredential &c) {
                                                    return testing::relayClient(c, server_.baseUri(),
                                                                                server_.trustedAuthorities());
                                                  },
                                                  noRevoke, source_->sourcePort, destination_->destinationPort};
  // Role and purpose are right here and the expiry is wrong; the next check has it the other way
  // round, with a valid expiry and a wrong purpose. Neither depends on which of the two is
  // examined first.
  EXPECT_EQ(testing::transferStateErrorOf([&] {
              buildTrustedAccountDeviceTransferController(
                  testing::transferCredential(PairingRole::viewer, PairingPurpose::accountDeviceTransfer, -1), wiring);
            }),
            "The paired-device credential has expired.");
  EXPECT_EQ(testing::transferStateErrorOf([&] {
              buildTrustedAccountDeviceTransferController(
                  testing::transferCredential(PairingRole::viewer, PairingPurpose::legacyLive), wiring);
            }),
            "A trusted-device transfer credential is required.");
  auto built = buildTrustedAccountDeviceTransferController(testing::transferCredential(PairingRole::camera), wiring);
  // Compares the whole text, so a field added to the state must be added here as well. The label
  // and the transfer scope have to stay redacted, since printed states may end up in logs. The
  // phase is idle because building a controller does not start it.
  EXPECT_EQ(built->state().printed(),
            "TrustedAccountDeviceTransferState(phase: idle, role: camera, isRecovery: false, destinationRecovery: "
            "none, didRestartAfterInvalidation: false, deviceLabel: [REDACTED], failureCode: none, errorMessage: "
            "none, transferScope: [REDACTED])");
  waitForTask(built->dispose());
}

TEST_F(TrustedTransferControllerTest, TheNewDeviceRestartsAfterTheServerEndedItsEarlierTransfer) {
  // The owner approves, but the receipt never arrives and the owner then cancels the transfer.
  auto &relay = startIntercepted();
  // Set before approve, which sends the receipt. The source is not told of the loss and goes on to
  // waitingForAcknowledgement.
  relay.alter(SignalingMessageType::accountDeviceTransferReceipt, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  waitForTask(sourceController_->approve());
  ASSERT_TRUE(reaches(*sourceController_, Phase::waitingForAcknowledgement));
  // Copied out now because the second pairing below uses another relay, with its own record of
  // sent messages.
  const QString firstRequest = QString::fromStdString(
      (*relay.lastSent(SignalingMessageType::accountDeviceTransferRequest))["requestId"].get<std::string>());
  // Disposing ends the controllers but leaves the saved records in both installations. The
  // transfer is then cancelled through the service, because the controller's own cancel does
  // nothing while it waits for the acknowledgement.
  disposeControllers();
  waitForTask(source_->service.cancelSourceTransfer());

  // Over a new pairing the new device sees that its earlier transfer ended and restarts on request.
  startIntercepted();
  ASSERT_TRUE(reaches(*destinationController_, Phase::awaitingDestinationRestart));
  EXPECT_TRUE(destinationController_->state().isRecovery);
  EXPECT_EQ(destinationController_->state().destinationRecovery, Recovery::restartAvailable);
  EXPECT_TRUE(destinationController_->state().canCancel());
  // The new device sends no request of its own accord after finding its transfer ended, so the
  // source keeps waiting until restart is called.
  EXPECT_EQ(sourceController_->state().phase, Phase::waitingForRequest);
  waitForTask(destinationController_->restart());
  ASSERT_TRUE(reaches(*destinationController_, Phase::waitingForReceipt));
  EXPECT_TRUE(destinationController_->state().didRestartAfterInvalidation);
  EXPECT_EQ(destinationController_->state().destinationRecovery, Recovery::resume);
  // A restart makes a new request with a new id; repeating the old id would refer to the transfer
  // the server has ended. The lookup goes through relay_, the relay of the second pairing, not the
  // earlier reference.
  EXPECT_NE(
      QString::fromStdString(
          (*relay_->lastSent(SignalingMessageType::accountDeviceTransferRequest))["requestId"].get<std::string>()),
      firstRequest);
  runToCompletion();
  // A finished transfer leaves an enrollment on the new device and no pending authorization.
  EXPECT_TRUE(waitForTask(destination_->stack.enrollments.load()).has_value());
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
}

TEST_F(TrustedTransferControllerTest, ALostAcknowledgementLeavesTheNewDeviceToFinishAloneOnTheServersEvidence) {
  // The acknowledgement is lost after the new device activated.
  auto &relay = startIntercepted();
  // Set before accept, so the new device activates and the owner never hears of it.
  relay.alter(SignalingMessageType::accountDeviceTransferAck, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  waitForTask(sourceController_->approve());
  ASSERT_TRUE(reaches(*destinationController_, Phase::awaitingDestinationAcceptance));
  waitForTask(destinationController_->accept());
  ASSERT_TRUE(reaches(*destinationController_, Phase::waitingForCommit));
  disposeControllers();
  // Read from the service with no controller alive, so the answer comes from what was saved and
  // what the server knows, not from controller state.
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::activatedRecovery);

  // Over a new pairing the owner cannot approve again: the server shows the transfer activated and
  // the owner never saw it acknowledged. The failure reaches the caller and the state alike.
  startIntercepted();
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  EXPECT_EQ(testing::controlPlaneOutcome(sourceController_->approve()), "record:destination_activation_not_confirmed");
  EXPECT_EQ(sourceController_->state().phase, Phase::error);
  EXPECT_EQ(sourceController_->state().failureCode, QStringLiteral("destination_activation_not_confirmed"));
  EXPECT_EQ(sourceController_->state().errorMessage, testing::kTransferUnsafe);
  // A failed approval gives up the pair just as a cancel does.
  EXPECT_EQ(sourceRevocations_, 1);
  disposeControllers();

  // The new device ends its record alone once the server lists it as the account's current device.
  waitForTask(destination_->service.finishActivatedDestinationWithoutSource());
  // The pending authorization is gone although the owner never committed. Both devices can still
  // authenticate, so neither the owner's failed approval nor the solitary finish cost either one
  // its enrollment.
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
  EXPECT_EQ(testing::controlPlaneOutcome(destination_->stack.service.authenticateEnrollment()), "ok");
  EXPECT_EQ(testing::controlPlaneOutcome(source_->stack.service.authenticateEnrollment()), "ok");
}

TEST_F(TrustedTransferControllerTest, AnUnreadableOwnerRecordEndsTheTransferAndOnlyThatRecordCanBeRemoved) {
  // Writes the two bytes {" under the key of the source's saved attempt: JSON that breaks off
  // inside its first name and can't be parsed. It must be in place before approve, which is where
  // the damage is noticed; the request is still verified normally.
  waitForTask(source_->stack.store.write(QStringLiteral("quillfence.account.device_transfer_source_attempt.v1"),
                                         SecretBytes{'{', '"'}));
  startIntercepted();
  ASSERT_TRUE(reaches(*sourceController_, Phase::awaitingSourceApproval));
  EXPECT_EQ(testing::controlPlaneOutcome(sourceController_->approve()), "record:device_transfer_attempt_corrupt");
  const auto &failed = sourceController_->state();
  EXPECT_EQ(failed.phase, Phase::error);
  EXPECT_EQ(failed.errorMessage,
            QStringLiteral("The saved local transfer retry is unreadable. You can remove only that "
                           "damaged retry before starting a fresh secure pairing."));
  EXPECT_TRUE(failed.canDiscardUnreadableSourceAttempt());
  // The offer to discard belongs to the source, whose record is damaged, and must not appear on
  // the other device.
  EXPECT_FALSE(destinationController_->state().canDiscardUnreadableSourceAttempt());

  // As with approve, overlapping calls share one operation. A second call that ran separately
  // could find the record already removed and fail as not repairable.
  auto first = sourceController_->discardUnreadableSourceAttempt();
  auto second = sourceController_->discardUnreadableSourceAttempt();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  // Discarding ends this transfer instead of returning to approval, so another attempt needs a new
  // pairing.
  EXPECT_EQ(sourceController_->state().phase, Phase::cancelled);
  EXPECT_TRUE(sourceController_->state().isRecovery);
  EXPECT_EQ(sourceController_->state().deviceLabel, QStringLiteral("Quillfence viewer"));
  // Loading now yields an empty result where the damaged bytes would have made it fail.
  EXPECT_FALSE(waitForTask(source_->attempts.load()).has_value());
  // The account itself was never touched.
  EXPECT_EQ(testing::controlPlaneOutcome(source_->stack.service.authenticateEnrollment()), "ok");
}

TEST_F(TrustedTransferControllerTest, TheNewDeviceCancelsBeforeActivationAndIsFreshAgain) {
  auto &relay = startIntercepted();
  // The lost request holds the new device in waitingForReceipt, before activation, where
  // cancelling is still possible.
  relay.alter(SignalingMessageType::accountDeviceTransferRequest, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*destinationController_, Phase::waitingForReceipt));
  // The authorization is already saved while the device waits for the receipt. Checking it here
  // gives the later check for its absence a meaning.
  ASSERT_TRUE(waitForTask(destination_->authorizations.load()).has_value());
  EXPECT_TRUE(destinationController_->state().canCancel());
  waitForTask(destinationController_->cancel());
  EXPECT_EQ(destinationController_->state().phase, Phase::cancelled);
  EXPECT_EQ(destinationRevocations_, 1);
  // At least one disconnect is required; the exact number is left open.
  EXPECT_GE(relay.endOf(PairingRole::camera).disconnects, 1);
  EXPECT_FALSE(waitForTask(destination_->authorizations.load()).has_value());
  // No recovery and no enrollment: the next transfer on this device begins like a first one.
  EXPECT_EQ(waitForTask(destination_->service.loadDestinationRecoveryState()), Recovery::none);
  EXPECT_FALSE(waitForTask(destination_->stack.enrollments.load()).has_value());
}

}  // namespace
}  // namespace qf
