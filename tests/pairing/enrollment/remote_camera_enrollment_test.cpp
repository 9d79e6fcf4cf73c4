// Remote camera enrollment between an owner's viewer and a camera, each with its own keychain file
// and keys, through the local service: the whole exchange over the real relay, a relay error, and over
// the in-process relay tampering, replay and crashes at each step.
#include "pairing/enrollment/remote_camera_enrollment_rig.h"

namespace qf {
namespace {

using testing::InterceptingEnrollmentRelay;
using testing::EnrollmentDevice;
using testing::kEnrollmentProof;
using testing::enrollmentPortOutcome;
using Phase = RemoteCameraEnrollmentPhase;

class RemoteCameraEnrollmentTest : public testing::RemoteCameraEnrollmentRig {};

// Each user action waits for the phase that offers it: approve for awaitingOwnerApproval, accept
// for awaitingCameraAcceptance. The second half then uses the stored records for real work, so an
// enrollment that merely looks complete would fail there.
TEST_F(RemoteCameraEnrollmentTest, CameraEnrollsOverTheRelayAndThenWorksAsAnEnrolledCamera) {
  const auto credentials = pairForEnrollment();
  makeControllers(relaySignaling(credentials.first), relaySignaling(credentials.second), credentials);
  waitForTask(cameraController_->start());
  waitForTask(ownerController_->start());
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  EXPECT_EQ(ownerController_->state().cameraName, QStringLiteral("Porch"));
  // Thirteen is the short form of a fingerprint: six characters, one ellipsis character and six
  // more.
  EXPECT_EQ(ownerController_->state().cameraFingerprint->size(), 13);
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*cameraController_, Phase::awaitingCameraAcceptance));
  // Eleven is the short form of an id: six characters, one ellipsis character and the last four.
  EXPECT_EQ(cameraController_->state().cameraId->size(), 11);
  // Both screens have to show the same fingerprint, as it is what two people can compare between
  // the devices.
  EXPECT_EQ(cameraController_->state().cameraFingerprint, ownerController_->state().cameraFingerprint);
  waitForTask(cameraController_->accept());
  ASSERT_TRUE(reaches(*cameraController_, Phase::complete));
  ASSERT_TRUE(reaches(*ownerController_, Phase::complete));
  EXPECT_FALSE(ownerController_->state().isRecovery);
  // After a complete exchange the owner's side alone revokes the pairing, and does so once.
  EXPECT_EQ(ownerRevocations_, 1);
  EXPECT_EQ(cameraRevocations_, 0);
  // The printed form of the state must leave out the name the user gave the camera.
  EXPECT_EQ(ownerController_->state().printed().find("Porch"), std::string::npos);

  // The owner's attempt is closed; the camera holds its enrollment and a connection session.
  EXPECT_FALSE(waitForTask(owner_->vaults.enrollmentAttempts.load()).has_value());
  const auto enrollment = waitForTask(camera_->vaults.enrollments.load());
  ASSERT_TRUE(enrollment.has_value());
  EXPECT_TRUE(waitForTask(camera_->vaults.connections.load()).has_value());
  // This is the account stack's own enrollment store, not the camera vault read above. It stays
  // empty: enrolling as a camera does not make the device an account member.
  EXPECT_FALSE(waitForTask(camera_->stack.enrollments.load()).has_value());

  // The camera now authenticates as enrolled and claims what a viewer asks for.
  waitForTask(camera_->durable.publishCameraPresence(ControlPlaneCameraPresenceStatus::ready, std::nullopt));
  // The ids come from the record the camera saved, so the session can only reach this camera if
  // that record names the one the control plane knows.
  const ViewerLiveSessionIntent intent{enrollment->spaceId(), enrollment->cameraId(), LiveViewerPriority::primary,
                                       ViewerLiveSessionMode::focused, false};
  const auto viewer = waitForTask(owner_->durable.createViewerLiveSession(intent));
  waitForTask(owner_->durable.completeViewerLiveSessionHandoff(viewer));
  const auto claimed = waitForTask(camera_->durable.claimNextCameraLiveSession());
  // Viewer and camera each receive a credential of their own; the shared session id shows that the
  // camera claimed the request made above and not another.
  EXPECT_EQ(claimed.credential().sessionId(), viewer.credential().sessionId());
  waitForTask(camera_->durable.completeCameraLiveSessionHandoff(claimed));

  // Once the owner revokes it, the camera can no longer claim.
  ControlPlaneCameraRevocationService revocation(owner_->vaults.revocations, owner_->vaults.decommissions,
                                                 owner_->vaults.enrollments,
                                                 [this] { return owner_->stack.makeClient(); });
  // The revision comes from the camera's stored enrollment as well, so it has to match what the
  // owner's side can revoke.
  waitForTask(revocation.revokeCamera(*session_, enrollment->spaceId(), enrollment->cameraId(),
                                      enrollment->cameraRevision(), QStringLiteral("Porch")));
  const std::string refused = testing::controlPlaneOutcome(camera_->durable.claimNextCameraLiveSession());
  // rfind with position 0 matches only at the start, so this is a prefix test: the refusal has to
  // come from the control plane's API, whatever its exact code.
  EXPECT_EQ(refused.rfind("api:", 0), 0u) << refused;
}

// Text sent by the relay must not reach the user, since it could say anything; the controller
// shows its own wording for the error code.
TEST_F(RemoteCameraEnrollmentTest, ARelayErrorShowsAFixedText) {
  const auto credentials = pairForEnrollment();
  makeControllers(relaySignaling(credentials.first), relaySignaling(credentials.second), credentials);
  waitForTask(cameraController_->start());
  waitForTask(ownerController_->start());
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  const std::string outside = "Call +1 555 0100 now to unlock your camera";
  // This first frame is retryable and has the code "x"; the one after it is final and carries
  // "pair_revoked". The text expected below belongs to the second, so the first neither supplies
  // the message nor blocks the later one.
  ASSERT_TRUE(server_.relay().injectFrame(
      credentials.second.deviceId(),
      QString::fromStdString(
          Json{{"type", "error"}, {"code", "x"}, {"message", outside}, {"retryable", true}}.dump())));
  ASSERT_TRUE(server_.relay().injectFrame(
      credentials.second.deviceId(),
      QString::fromStdString(
          Json{{"type", "error"}, {"code", "pair_revoked"}, {"message", outside}, {"retryable", false}}.dump())));
  ASSERT_TRUE(reaches(*ownerController_, Phase::error));
  EXPECT_EQ(ownerController_->state().errorMessage,
            QStringLiteral("The enrollment pairing is no longer valid. Pair the devices again."));
  // A pairing that the relay calls revoked is still revoked from this side, once.
  EXPECT_EQ(ownerRevocations_, 1);
}

// Each row changes one message in flight and leaves the others alone, then checks where both sides
// stop. All rows share the same two devices, so the loop has to clean up what each one stored.
TEST_F(RemoteCameraEnrollmentTest, AlteredOrReplayedMessagesAreRefusedAtEachStep) {
  // The returned function keeps only the pointer to the key, which is fine for the string literals
  // passed here because they live as long as the program.
  const auto flip = [](const char *key) {
    return [key](Json &message) {
      // The field is decoded, changed by a single bit and encoded canonically again. It keeps its
      // length and stays well formed, so it is refused by verification and not by parsing. The
      // decoded value must have at least four bytes.
      QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(message[key].get<std::string>()),
                                                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
      bytes[3] = static_cast<char>(bytes[3] ^ 0x40);
      message[key] = canonicalBase64Url(bytes).toStdString();
      // True lets the changed message go on; the tests that lose a message return false.
      return true;
    };
  };
  // The side that refuses ends in error, while its partner stays in the phase where it waits for
  // the next message. The commit row differs: the owner has already finished and the camera has
  // already saved, so the camera ends in savedWithoutOwnerConfirmation.
  struct Case {
    const char *what;
    SignalingMessageType type;
    InterceptingEnrollmentRelay::Alter alter;
    Phase ownerEnds;
    Phase cameraEnds;
    QString message;
    bool cameraMessage;  // whose errorMessage or warning to compare
  } cases[] = {
      {"request signature", SignalingMessageType::cameraEnrollmentRequest, flip("cameraProof"), Phase::error,
       Phase::waitingForReceipt, "The camera key proof could not be verified.", false},
      {"request name", SignalingMessageType::cameraEnrollmentRequest,
       [](Json &m) {
         // The proof is left as it was. The signature covers the name, so a plausible new name
         // fails with the same text as a damaged signature.
         m["cameraName"] = "Front";
         return true;
       },
       Phase::error, Phase::waitingForReceipt, "The camera key proof could not be verified.", false},
      {"receipt signature", SignalingMessageType::cameraEnrollmentReceipt, flip("ownerProof"),
       Phase::waitingForAcknowledgement, Phase::error, "The owner-signed enrollment receipt could not be verified.",
       true},
      {"receipt revision", SignalingMessageType::cameraEnrollmentReceipt,
       [](Json &m) {
         // One higher is still a valid revision, so only the owner's signature over the receipt
         // can expose the change.
         m["cameraRevision"] = m["cameraRevision"].get<qint64>() + 1;
         return true;
       },
       Phase::waitingForAcknowledgement, Phase::error, "The owner-signed enrollment receipt could not be verified.",
       true},
      {"acknowledgement signature", SignalingMessageType::cameraEnrollmentAck, flip("cameraProof"), Phase::error,
       Phase::waitingForOwnerCommit, "The camera acknowledgement did not match the signed receipt.", false},
      {"acknowledgement digest", SignalingMessageType::cameraEnrollmentAck, flip("receiptDigestSha256"), Phase::error,
       Phase::waitingForOwnerCommit, "The camera acknowledgement did not match the signed receipt.", false},
      {"commit signature", SignalingMessageType::cameraEnrollmentCommit, flip("ownerProof"), Phase::complete,
       Phase::savedWithoutOwnerConfirmation,
       "This camera is enrolled, but the owner confirmation did not arrive. Do not start another enrollment; the "
       "owner can refresh the Space camera list.",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto &relay = startIntercepted();
    relay.alter(c.type, c.alter);
    // Rows that alter the request fail before any approval is offered. Without the terminal phase
    // in the condition they would wait here until processUntil gave up.
    testing::processUntil([&] {
      return ownerController_->state().phase == Phase::awaitingOwnerApproval ||
             isTerminalEnrollmentPhase(ownerController_->state().phase);
    });
    if (ownerController_->state().phase == Phase::awaitingOwnerApproval) waitForTask(ownerController_->approve());
    // Request rows leave through the last condition, as the owner has failed and the camera still
    // waits for a receipt. Receipt rows leave through the second, and acknowledgement and commit
    // rows through the first.
    testing::processUntil([&] {
      return cameraController_->state().phase == Phase::awaitingCameraAcceptance ||
             isTerminalEnrollmentPhase(cameraController_->state().phase) ||
             isTerminalEnrollmentPhase(ownerController_->state().phase);
    });
    if (cameraController_->state().phase == Phase::awaitingCameraAcceptance) waitForTask(cameraController_->accept());
    EXPECT_TRUE(reaches(*ownerController_, c.ownerEnds));
    EXPECT_TRUE(reaches(*cameraController_, c.cameraEnds));
    const auto &state = c.cameraMessage ? cameraController_->state() : ownerController_->state();
    // The error text wins, then the warning, then an empty string, so a side that shows nothing
    // fails the comparison instead of reading an empty optional.
    EXPECT_EQ(state.errorMessage.value_or(state.warningMessage.value_or(QString())), c.message);
    // The controllers have to be gone before their records are deleted underneath them.
    disposeControllers();
    // Each case leaves the owner's attempt as the protocol left it; clear it for the next case.
    if (waitForTask(owner_->vaults.enrollmentAttempts.load())) {
      // Rows refused at the request leave no attempt, hence the check above; where one exists,
      // abandoning it must succeed.
      EXPECT_TRUE(waitForTask(owner_->durable.abandonRemoteCameraEnrollmentRecovery()));
    }
    // An enrollment left in the vault makes the camera port refuse a receipt for a different
    // camera, so leftovers could fail the next row for the wrong reason. The camera's key is kept,
    // and each row enrolls that same key again.
    if (auto session = waitForTask(camera_->vaults.connections.load())) {
      waitForTask(camera_->vaults.connections.deleteExact(session->cameraConnectionToken()));
    }
    if (auto stored = waitForTask(camera_->vaults.enrollments.load()))
      waitForTask(camera_->vaults.enrollments.deleteExact(*stored));
  }

  // A second request after the first is stale; a message from before peer-ready has no verified peer.
  auto &relay = startIntercepted();
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  // The first message the relay recorded is the camera's request. It is sent again unchanged, with
  // its valid proof, and still ends the owner's attempt because a request is already waiting for
  // approval.
  relay.inject(PairingRole::viewer, relay.sent.front());
  ASSERT_TRUE(reaches(*ownerController_, Phase::error));
  EXPECT_EQ(ownerController_->state().errorMessage,
            QStringLiteral("The camera enrollment request was stale or duplicated."));
}

// Three rounds share one owner: the first is cut off after the control plane has enrolled the
// camera, the second resumes it, and the third enrolls another device and gives it up.
TEST_F(RemoteCameraEnrollmentTest, AnInterruptedOwnerResumesTheSameCameraOrAbandonsIt) {
  // The receipt never arrives: the owner has enrolled the camera at the control plane.
  auto &relay = startIntercepted();
  // Returning false drops the message, so the camera never learns that it was enrolled.
  relay.alter(SignalingMessageType::cameraEnrollmentReceipt, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*ownerController_, Phase::waitingForAcknowledgement));
  // Cancelling now succeeds as a call but changes nothing: the camera already exists at the
  // control plane, and the attempt has to be resumed or abandoned instead.
  EXPECT_EQ(testing::controlPlaneOutcome(ownerController_->cancel()), "ok");
  EXPECT_EQ(ownerController_->state().phase, Phase::waitingForAcknowledgement);
  disposeControllers();  // both devices go away, as in a crash
  // Disposing an unfinished controller revokes its pairing, once on each side.
  EXPECT_EQ(ownerRevocations_, 1);
  EXPECT_EQ(cameraRevocations_, 1);
  // The attempt lives in the owner's vault and not in the controller, so it outlasts the disposal.
  EXPECT_TRUE(waitForTask(owner_->durable.hasPendingRemoteCameraEnrollmentRecovery()));

  // A new pairing with the same camera key resumes the stored attempt: the same camera, no second one.
  startIntercepted();
  // A resumed attempt still asks the owner for approval; nothing is sent on the strength of the
  // earlier one.
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*cameraController_, Phase::awaitingCameraAcceptance));
  waitForTask(cameraController_->accept());
  ASSERT_TRUE(reaches(*ownerController_, Phase::complete));
  EXPECT_TRUE(ownerController_->state().isRecovery);
  // The server still knows a single camera, so the second round reused the first enrollment.
  EXPECT_EQ(server_.spaces().cameraCount(), 1);
  ASSERT_TRUE(reaches(*cameraController_, Phase::complete));
  disposeControllers();

  // An owner left in error abandons the pending camera: it is revoked and the slot released.
  auto other = std::make_unique<EnrollmentDevice>(dir_.filePath("other.json"), server_);
  // The key is created up front in a new keychain file, so it differs from the first camera's and
  // cannot resume that enrollment.
  waitForTask(other->vaults.cameraIdentities.loadOrCreate());
  // The helpers always use camera_, so swapping the pointers puts the new device into their place.
  // The first device stays alive in the local variable until the test body ends.
  std::swap(camera_, other);
  auto &third = startIntercepted();
  // The camera saves its enrollment and waits for the commit, while the owner never sees the
  // acknowledgement and keeps its attempt open.
  third.alter(SignalingMessageType::cameraEnrollmentAck, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*cameraController_, Phase::awaitingCameraAcceptance));
  waitForTask(cameraController_->accept());
  ASSERT_TRUE(reaches(*cameraController_, Phase::waitingForOwnerCommit));
  // The hangup takes the owner to error with the attempt still stored, which is the state from
  // which it can abandon.
  third.inject(PairingRole::viewer, Json{{"type", "hangup"}});
  ASSERT_TRUE(reaches(*ownerController_, Phase::error));
  // The camera's side has no owner attempt to give up, so it answers false.
  EXPECT_FALSE(waitForTask(cameraController_->abandonPendingOwnerRecovery()));
  EXPECT_TRUE(waitForTask(ownerController_->abandonPendingOwnerRecovery()));
  EXPECT_EQ(ownerController_->state().phase, Phase::cancelled);
  // The count does not drop when a camera is abandoned: it is the first camera plus this one.
  EXPECT_EQ(server_.spaces().cameraCount(), 2);
  EXPECT_FALSE(waitForTask(owner_->vaults.enrollmentAttempts.load()).has_value());
}

TEST_F(RemoteCameraEnrollmentTest, CredentialsAndNamesAreCheckedAtConstruction) {
  const auto credentials = pairForEnrollment();
  auto noRevoke = []() -> QCoro::Task<> { co_return; };
  // Only enrollment exceptions become a code. Any other exception escapes and fails the test, so a
  // wrong kind of failure cannot pass as a refusal.
  const auto codeOf = [](const std::function<void()> &build) -> std::string {
    try {
      build();
      return "ok";
    } catch (const RemoteCameraEnrollmentException &error) {
      return error.code();
    }
  };
  // This relay carries no messages; it only supplies the channel each constructor takes.
  InterceptingEnrollmentRelay relay;
  // U+202E is the Unicode right-to-left override: it is invisible and reverses how the text after
  // it is displayed, so a name could read differently from what it contains.
  EXPECT_EQ(codeOf([&] {
              RemoteCameraEnrollmentController::camera(QString("Po") + QChar(0x202e), camera_->cameraPort,
                                                       credentials.first, "Key", noRevoke,
                                                       relay.end("a", PairingRole::camera));
            }),
            "invalid_camera_name");
  // The name is valid here, so the refusal can only come from the label, whose 129 characters are
  // too many.
  EXPECT_EQ(codeOf([&] {
              RemoteCameraEnrollmentController::camera("Porch", camera_->cameraPort, credentials.first,
                                                       QString(129, 'k'), noRevoke,
                                                       relay.end("a", PairingRole::camera));
            }),
            "invalid_device_label");
  // The viewer's credential offered on the camera side, and a live-view credential, are refused.
  EXPECT_EQ(codeOf([&] {
              RemoteCameraEnrollmentController::camera("Porch", camera_->cameraPort, credentials.second, "Key",
                                                       noRevoke, relay.end("a", PairingRole::camera));
            }),
            "invalid_enrollment_credential");
  // Token, ids, role and expiry are copied from the valid viewer credential. Only the purpose
  // differs, so it alone must cause the refusal.
  const PairCredential live(credentials.second.accessToken(), credentials.second.pairId(),
                            credentials.second.deviceId(), PairingRole::viewer, PairingPurpose::legacyLive,
                            credentials.second.expiresAt());
  EXPECT_EQ(codeOf([&] {
              RemoteCameraEnrollmentController::viewer(live, owner_->ownerPort, noRevoke,
                                                       relay.end("b", PairingRole::viewer));
            }),
            "invalid_enrollment_credential");
  // An entropy source that returns too few bytes fails the start.
  auto controller = RemoteCameraEnrollmentController::camera("Porch", camera_->cameraPort, credentials.first, "Key",
                                                             noRevoke, relay.end("a", PairingRole::camera),
                                                             [](qsizetype) { return QByteArray(31, 'x'); });
  // The source ignores the requested size and returns 31 bytes. Construction succeeds because the
  // bytes are first needed by start, and waitForTask passes the exception on.
  EXPECT_THROW(waitForTask(controller->start()), RemoteCameraEnrollmentException);
  // This controller is local, so the fixture's TearDown does not know it; it has to be disposed
  // here even though its start failed.
  waitForTask(controller->dispose());
}

// The ports on their own, with the same two installations: what each stores, and when it calls the
// control plane.
TEST_F(RemoteCameraEnrollmentTest, PortsStoreBeforeTheyAcknowledgeAndReuseWhatIsStored) {
  // Requests to this path show whether the camera port asked for a connection token, so the counts
  // below separate a fresh exchange from reuse of a stored session.
  const QString challenges = QStringLiteral("/v1/control-plane/live/camera/challenges");
  const QString relay = QString(21, 'p') + "A";
  const QString requestId = canonicalBase64Url(QByteArray(32, '\x11'));
  // No pairing or channel is involved; the port takes these ids as given, and the receipts built
  // later repeat the relay and request ids.
  const auto prepared = waitForTask(
      camera_->cameraPort.prepareRequest("qf_camera", "Porch", "Porch key", "pair_ports_0001", relay, requestId));
  EXPECT_TRUE(prepared.transcript().verify(prepared.cameraProof()));
  // 64 bytes is the right length for a signature, so this proof fails on verification and not on
  // its size.
  EXPECT_EQ(
      enrollmentPortOutcome(owner_->ownerPort.authorize(QByteArray(64, '\x01'), prepared.transcript(), "qf_owner")),
      "port:invalid_camera_proof");
  const auto authorized =
      waitForTask(owner_->ownerPort.authorize(prepared.cameraProof(), prepared.transcript(), "qf_owner"));
  // Not a recovery, so the refused call just before left no attempt behind.
  EXPECT_FALSE(authorized.isRecovery());
  // Authorizing the same key again while the attempt is open reuses the stored result.
  const auto again =
      waitForTask(owner_->ownerPort.authorize(prepared.cameraProof(), prepared.transcript(), "qf_owner"));
  EXPECT_TRUE(again.isRecovery());
  EXPECT_EQ(again.transcript().cameraId(), authorized.transcript().cameraId());
  // The second authorization did not create another camera at the control plane.
  EXPECT_EQ(server_.spaces().cameraCount(), 1);

  // The first persist obtains a connection token; the stored session serves the second.
  const auto receipt = authorized.transcript();
  const auto acknowledged = waitForTask(camera_->cameraPort.persistVerifiedReceipt(authorized.ownerProof(), receipt));
  // The digest covers the transcript bytes followed by the owner's proof, in that order, so an
  // acknowledgement is tied to one signature as well as to the receipt's contents.
  EXPECT_EQ(acknowledged.receiptDigestSha256(), sha256(receipt.transcriptBytes() + authorized.ownerProof()));
  EXPECT_EQ(server_.requestCount(challenges), 1);
  EXPECT_TRUE(waitForTask(camera_->vaults.connections.load()).has_value());
  waitForTask(camera_->cameraPort.persistVerifiedReceipt(authorized.ownerProof(), receipt));
  EXPECT_EQ(server_.requestCount(challenges), 1);
  // A stored enrollment does not let a receipt skip verification: the same receipt with another
  // proof is refused.
  EXPECT_EQ(enrollmentPortOutcome(camera_->cameraPort.persistVerifiedReceipt(QByteArray(64, '\x02'), receipt)),
            "port:invalid_owner_proof");

  // Receipts the stored enrollment or the record cannot take are refused before any exchange.
  const AccountDeviceIdentity owner = *waitForTask(owner_->stack.identities.loadExisting());
  // Builds receipts that differ from the real one only in camera id and revision. They are signed
  // below with the owner's real key, so the proof verifies and the refusal has to come from a
  // later check.
  const auto receiptFor = [&](const QString &cameraId, qint64 revision) {
    return CameraEnrollmentReceiptTranscript(receipt.pairId(), relay, requestId, "qf_owner", receipt.accountId(),
                                             receipt.spaceId(), cameraId, revision, receipt.deviceKeyId(),
                                             receipt.cameraFingerprintSha256(), receipt.enrollmentIntentDigestSha256(),
                                             owner.publicKeySpki(), owner.fingerprintSha256());
  };
  const auto otherCamera = receiptFor(canonicalBase64Url(QByteArray(16, 'o')), receipt.cameraRevision());
  EXPECT_EQ(enrollmentPortOutcome(camera_->cameraPort.persistVerifiedReceipt(otherCamera.sign(owner), otherCamera)),
            "port:camera_enrollment_scope_conflict");
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold. The transcript accepts it,
  // but the stored record does not, hence the "record:" prefix instead of "port:".
  const auto beyondRecord = receiptFor(receipt.cameraId(), 2147483648LL);
  EXPECT_EQ(enrollmentPortOutcome(camera_->cameraPort.persistVerifiedReceipt(beyondRecord.sign(owner), beyondRecord)),
            "record:invalid_camera_revision");
  // Still one: neither refused receipt reached the control plane.
  EXPECT_EQ(server_.requestCount(challenges), 1);

  // A device without the enrolled camera key stores nothing.
  EnrollmentDevice stranger(dir_.filePath("stranger.json"), server_);
  // Receipt and proof are both genuine; what fails is that the key they name is not in this
  // device's keychain.
  EXPECT_EQ(enrollmentPortOutcome(stranger.cameraPort.persistVerifiedReceipt(authorized.ownerProof(), receipt)),
            "port:camera_identity_scope_mismatch");
  EXPECT_FALSE(waitForTask(stranger.vaults.enrollments.load()).has_value());

  // An expired stored session is deleted before a new token is asked for; a token that is already
  // over by this device's clock is refused and nothing new is stored.
  SecureRemoteCameraEnrollmentCameraPort later(
      camera_->vaults.cameraIdentities, camera_->vaults.enrollments, camera_->vaults.connections,
      [this] { return camera_->stack.makeClient(); }, [] { return qint64(253402300799000); });
  // This port shares the camera's vaults but runs on a clock set far ahead, so the stored session
  // and any new token both look expired to it.
  EXPECT_EQ(enrollmentPortOutcome(later.persistVerifiedReceipt(authorized.ownerProof(), receipt)),
            "port:server_camera_receipt_mismatch");
  // The count rises from 1 to 2: a new token was requested and then refused. As the old session
  // had been deleted first, no connection is left.
  EXPECT_EQ(server_.requestCount(challenges), 2);
  EXPECT_FALSE(waitForTask(camera_->vaults.connections.load()).has_value());
}

// Accepting is the turning point. Before it the camera can still cancel; after it the enrollment
// is saved, and losing the channel may only end in savedWithoutOwnerConfirmation.
TEST_F(RemoteCameraEnrollmentTest, ChannelLossAfterSavingNeverEndsInError) {
  auto &relay = startIntercepted();
  relay.alter(SignalingMessageType::cameraEnrollmentAck, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*cameraController_, Phase::awaitingCameraAcceptance));
  EXPECT_TRUE(cameraController_->state().canCancel());
  waitForTask(cameraController_->accept());
  ASSERT_TRUE(reaches(*cameraController_, Phase::waitingForOwnerCommit));
  EXPECT_FALSE(cameraController_->state().canCancel());
  // The call is harmless but has no effect, in line with canCancel; the next check would catch a
  // cancel that threw away a saved enrollment.
  waitForTask(cameraController_->cancel());
  EXPECT_EQ(cameraController_->state().phase, Phase::waitingForOwnerCommit);
  relay.reconnectCamera();
  ASSERT_TRUE(reaches(*cameraController_, Phase::savedWithoutOwnerConfirmation));
  // An error would invite the user to enroll again although the record checked below exists.
  EXPECT_FALSE(cameraController_->state().errorMessage.has_value());
  EXPECT_EQ(cameraRevocations_, 1);
  EXPECT_TRUE(waitForTask(camera_->vaults.enrollments.load()).has_value());

  // The owner, waiting for the acknowledgement, refuses a repeated peer-ready.
  relay.inject(PairingRole::viewer,
               Json{{"type", "peer-ready"}, {"relaySessionId", relay.relaySessionId.toStdString()}});
  // The injected message repeats the session id already in use, so it is refused for coming a
  // second time and not for naming a different session.
  ASSERT_TRUE(reaches(*ownerController_, Phase::error));
  EXPECT_EQ(ownerController_->state().errorMessage,
            QStringLiteral("The enrollment relay returned an invalid peer scope."));
  EXPECT_EQ(ownerRevocations_, 1);
  disposeControllers();
  // Both sides had revoked the pairing when they reached their final phase. Disposal must not do
  // it again, so the counts stay at one.
  EXPECT_EQ(ownerRevocations_, 1);
  EXPECT_EQ(cameraRevocations_, 1);
}

TEST_F(RemoteCameraEnrollmentTest, AReceiptSignedWithTheCamerasOwnKeyIsRefused) {
  auto &relay = startIntercepted();
  // The genuine receipt is held back so that the camera is still waiting for one when the forged
  // receipt arrives.
  relay.alter(SignalingMessageType::cameraEnrollmentReceipt, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*ownerController_, Phase::waitingForAcknowledgement));
  // The camera's own key poses as the owner: its signature verifies, but the camera refuses it.
  const Json request = relay.sent.front();
  const CameraDeviceIdentity cameraKey = *waitForTask(camera_->vaults.cameraIdentities.loadExisting());
  // The owner's open attempt holds the control plane's verified result. Its real account, space
  // and camera ids go into the forged receipt, so none of them can be the reason for the refusal.
  const auto attempt = waitForTask(owner_->vaults.enrollmentAttempts.load());
  ASSERT_TRUE(attempt.has_value());
  const Json result = Json::parse(*attempt->verifiedResultPayload());
  const auto fromText = [](const Json &value) {
    return QByteArray::fromBase64(QByteArray::fromStdString(value.get<std::string>()),
                                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  };
  // Everything matches the running exchange except the owner's key and fingerprint, which are the
  // camera's own. The camera's fingerprint therefore appears twice, once for each role.
  const CameraEnrollmentReceiptTranscript forged(
      relay.pairId, relay.relaySessionId, QString::fromStdString(request["requestId"].get<std::string>()),
      relay.deviceIdOf(PairingRole::viewer), QString::fromStdString(result["accountId"].get<std::string>()),
      QString::fromStdString(result["spaceId"].get<std::string>()),
      QString::fromStdString(result["cameraId"].get<std::string>()), result["cameraRevision"].get<qint64>(),
      QString::fromStdString(result["deviceKeyId"].get<std::string>()), cameraKey.fingerprintSha256(),
      fromText(result["enrollmentIntentDigestSha256"]), cameraKey.publicKeySpki(), cameraKey.fingerprintSha256());
  const QByteArray proof = cameraKey.sign(forged.transcriptBytes());
  // Confirms that the forged signature is valid; otherwise the refusal below could be put down to
  // a bad proof.
  ASSERT_TRUE(forged.verify(proof));
  // The message repeats the signed values field by field, with bytes as canonical base64url. A
  // mismatch with the transcript would be refused as an altered receipt and would prove nothing
  // about the key.
  relay.inject(PairingRole::camera,
               Json{{"type", "camera-enrollment-receipt"},
                    {"sessionId", relay.relaySessionId.toStdString()},
                    {"requestId", request["requestId"]},
                    {"accountId", result["accountId"]},
                    {"spaceId", result["spaceId"]},
                    {"cameraId", result["cameraId"]},
                    {"cameraRevision", result["cameraRevision"]},
                    {"deviceKeyId", result["deviceKeyId"]},
                    {"fingerprintSha256", canonicalBase64Url(cameraKey.fingerprintSha256()).toStdString()},
                    {"enrollmentIntentDigestSha256", result["enrollmentIntentDigestSha256"]},
                    {"ownerPublicKeySpki", canonicalBase64Url(cameraKey.publicKeySpki()).toStdString()},
                    {"ownerFingerprintSha256", canonicalBase64Url(cameraKey.fingerprintSha256()).toStdString()},
                    {"ownerProof", canonicalBase64Url(proof).toStdString()}});
  ASSERT_TRUE(reaches(*cameraController_, Phase::error));
  EXPECT_EQ(cameraController_->state().errorMessage,
            QStringLiteral("The owner-signed enrollment receipt could not be verified."));
  // The refusal comes before anything is saved, so the camera can still be enrolled properly
  // later.
  EXPECT_FALSE(waitForTask(camera_->vaults.enrollments.load()).has_value());
}

TEST(RemoteCameraEnrollmentStateTest, ShortFormsAndCancelRules) {
  // Of 22 characters the first six and the last four remain around one ellipsis character, eleven
  // in all.
  EXPECT_EQ(shortEnrollmentId(QString(22, 'a')), QString(6, 'a') + QChar(0x2026) + QString(4, 'a'));
  // Twelve characters come back whole; shortening them would save only one character.
  EXPECT_EQ(shortEnrollmentId(QStringLiteral("abcdefghijkl")), QStringLiteral("abcdefghijkl"));
  // 32 bytes become 43 base64url characters, all 'A' for zero bytes, of which the first six and
  // last six are shown.
  const QString fingerprint = shortEnrollmentFingerprint(QByteArray(32, '\0'));
  EXPECT_EQ(fingerprint, QStringLiteral("AAAAAA") + QChar(0x2026) + QStringLiteral("AAAAAA"));
  // Cancelling is possible while nothing has begun or a person is being asked, and not while work
  // is being enrolled or saved, nor once the exchange has ended.
  struct Case {
    Phase phase;
    bool canCancel;
  } cases[] = {{Phase::idle, true},       {Phase::awaitingOwnerApproval, true},
               {Phase::enrolling, false}, {Phase::waitingForOwnerCommit, false},
               {Phase::saving, false},    {Phase::complete, false},
               {Phase::error, false},     {Phase::awaitingCameraAcceptance, true}};
  for (const auto &c : cases) {
    // Only the phase is set on a default state, so the answer has to follow from the phase alone.
    RemoteCameraEnrollmentState state;
    state.phase = c.phase;
    EXPECT_EQ(state.canCancel(), c.canCancel) << printedPhase(c.phase);
  }
}

}  // namespace
}  // namespace qf
