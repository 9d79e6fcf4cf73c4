// The client against the local service: the whole road of a clip from the camera to a viewer's
// verified plaintext, and every refusal the client makes of the server's answers.
#include "event_media_fixture.h"

#include "storage/cloud_media/cloud_media_read_session.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"
#include "support/test_helpers.h"

namespace qf {
namespace {

using namespace qf::testing;
using Kind = ControlPlaneFault::Kind;

// The network range source as the read session's ciphertext source.
class GrantCiphertextSource final : public CloudMediaCiphertextSource {
 public:
  // Takes sole ownership of the network source, so the download lives exactly as long as the
  // adapter, and the adapter as long as the read session it is handed to.
  explicit GrantCiphertextSource(std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source)
      : source_(std::move(source)) {}
  std::int64_t ciphertextByteLength() const override { return source_->ciphertextByteLength(); }
  // Start is included and end excluded on both sides, so the positions pass through without
  // adjustment.
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    return source_->readRange(start, end);
  }
  QCoro::Task<> validateHead() override { return source_->validateHead(); }
  QCoro::Task<> close() override { return source_->close(); }

 private:
  std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source_;
};

class EncryptedEventMediaClientTest : public EventMediaFixture {
 protected:
  // The path has to equal the one the client requests, because faults are injected by path. With
  // another path the fault would not meet the request and the expected failure would not come.
  QString cameraPath(const QString &rest) const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/%3")
        .arg(spaceId_, cameraId_, rest);
  }
  QString mediaKeysPath() const { return QStringLiteral("/v1/control-plane/accounts/self/device-media-keys"); }
  // Runs one readiness call with a valid attempt and reduces its outcome to a string: "none" on
  // success, otherwise "api:" or "protocol:" followed by the failure's code. The answer itself is
  // dropped, so tests that need the counts or the retry flag make the call themselves.
  std::string readinessFailure(ControlPlaneEncryptedEventMediaClient &c) {
    return eventMediaFailure([&] {
      waitForTask(c.recipientReadiness(
          ControlPlaneRecipientReadinessAttempt(spaceId_, cameraId_, 1, cameraDeviceKeyId_, server_.origin()),
          *camera_));
    });
  }
};

// The steps build on one another: the media key must be registered before the upload so that the
// camera has a recipient to seal for, the grant needs the uploaded clip, and the range source
// needs the grant.
TEST_F(EncryptedEventMediaClientTest, AClipGoesFromTheCameraToAVerifiedPlaybackOnTheViewer) {
  auto c = client();
  const auto registration = registerMediaKey(*c);
  EXPECT_TRUE(registration.verifiesAttempt(registrationAttempt()));
  EXPECT_EQ(registration.fields().mediaKeyRevision, 1);
  // The same attempt again is answered from the stored registration.
  EXPECT_EQ(registerMediaKey(*c).fields().recipientMediaKeyId, registration.fields().recipientMediaKeyId);

  const auto readiness = waitForTask(c->recipientReadiness(
      ControlPlaneRecipientReadinessAttempt(spaceId_, cameraId_, 1, cameraDeviceKeyId_, server_.origin()), *camera_));
  // One device registered its key, and the repeated registration above did not add a second
  // recipient, so the count is 1 and not 2.
  EXPECT_EQ(readiness.registeredRecipientCount(), 1);
  EXPECT_TRUE(readiness.recipientSetAvailable());

  // The size asked for is 2 * 1,048,576 + 999 = 2,098,151, which is not a whole number of MiB. A
  // reader that copes only with full MiB steps would fail the comparison at the end.
  const QByteArray plaintext = eventClip(2 * 1'048'576 + 999);
  const UploadedClip clip = uploadClip(*c, plaintext);
  EXPECT_EQ(server_.eventMedia().assetState(clip.assetId), "available");
  QFile stored(server_.eventMedia().storedCiphertextPath(clip.assetId));
  // ASSERT, because reading a file that did not open gives an empty array, and the comparison
  // would then report a difference in content instead of the real cause.
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  EXPECT_EQ(stored.readAll(), clip.container);

  const auto grant = grantFor(*c, clip);
  // The space is supplied by the viewer and not read from the answer, so a manifest signed for
  // another space does not verify here.
  EXPECT_TRUE(grant.verifyManifestSignature(spaceId_));
  // The private key is lent to the callback as a view. The envelope is opened inside, and just the
  // event key comes out; the view must not be kept beyond the call.
  const SecretBytes eventKey = mediaKey_->usePrivateKey([&](ByteView privateKey) {
    // HPKE opens an envelope only with the same associated data and info that it was sealed with.
    // The info is built from this device key and this space, so an envelope meant for another
    // device or space fails here instead of giving a wrong key.
    return CloudMediaHpke().open(byteView(grant.hpkeAad()),
                                 CloudMediaHpkeEnvelope(byteView(grant.envelope().fields().encapsulatedKey),
                                                        byteView(grant.envelope().fields().encryptedEventKey)),
                                 byteView(grant.hpkeInfo(deviceKeyId_, spaceId_)), privateKey);
  });
  EXPECT_EQ(toByteArray(byteView(eventKey)), clip.eventKey);
  // The grant carries the digest of the event key, which ties the opened key to this clip. The
  // same digest goes into the playback manifest below.
  EXPECT_EQ(sha256(byteView(eventKey)), grant.eventKeyDigestSha256());

  // Opening already asks the server for a proof, so a refused credential shows up here and not at
  // the first range.
  auto source = waitForTask(c->openRangeSource(grant));
  CloudEventMediaContainer container;
  // The scope joins the viewer's own space, the grant's fields and the time the clip was recorded
  // with. It describes the clip that the session is about to decrypt.
  const CloudEventMediaScope scope(spaceId_, grant.fields().cameraId, grant.fields().cameraRevision,
                                   grant.fields().alertId, grant.fields().assetNonce, clip.occurredAt);
  // The source moves into the adapter and the adapter into the session. After this call the local
  // pointer is empty, and the download is closed through the session.
  auto session = waitForTask(
      container.openReadSession(toByteArray(byteView(eventKey)),
                                CloudMediaPlaybackManifest(scope, grant.fields().ciphertextByteLength,
                                                           grant.ciphertextSha256(), grant.eventKeyDigestSha256()),
                                std::make_unique<GrantCiphertextSource>(std::move(source))));
  StreamingMp4PlaintextValidator validator;
  // Validation comes before the first plaintext read. The read then covers the clip from 0 up to
  // its size and must give back what the camera encrypted.
  waitForTask(session->validateForPlayback(validator));
  EXPECT_EQ(waitForTask(session->readPlaintextRange(0, plaintext.size())), plaintext);
  // The session goes first, since its source was opened by the client; the client closes once
  // nothing is reading any more.
  waitForTask(session->close());
  waitForTask(c->close());
}

// One client serves all rows, so the test also shows that a failed answer leaves it usable. A
// fault applies to one request, which is why it is injected anew for each row.
TEST_F(EncryptedEventMediaClientTest, StatusAndBodyFailuresFollowTheErrorModel) {
  auto c = client();
  const QString path = cameraPath("recipient-readiness");
  const struct {
    const char *name;
    ControlPlaneFault fault;
    // A code from the server is taken over only in an accepted form: "service_unavailable" passes,
    // while "Bad" and the 129-character code become http_error. The retry flag then still follows
    // the status: true for 500, false for 400 and 401.
    std::string expected;
    // Empty for the protocol failures, which are compared by their code alone.
    std::optional<bool> retryable;
  } cases[] = {
      {"409 without a body", ControlPlaneFault::replacing(409, "", "text/plain"), "api:conflict", false},
      {"503 with its code",
       ControlPlaneFault::replacing(503, R"({"error":{"code":"service_unavailable","message":"x"}})"),
       "api:service_unavailable", true},
      {"an upper-case code", ControlPlaneFault::replacing(500, R"({"error":{"code":"Bad","message":"x"}})"),
       "api:http_error", true},
      {"a 129-character code",
       ControlPlaneFault::replacing(
           400, QByteArray(R"({"error":{"code":")") + QByteArray(129, 'a') + R"(","message":"x"}})"),
       "api:http_error", false},
      {"an extra member of the error",
       ControlPlaneFault::replacing(401, R"({"error":{"code":"x","message":"y","z":1}})"), "api:http_error", false},
      {"429", ControlPlaneFault::of(Kind::rateLimit), "api:rate_limited", true},
      {"a redirect", ControlPlaneFault::of(Kind::redirect), "api:http_error", false},
      {"another content type", ControlPlaneFault::replacing(200, R"({"a":1})", "application/octet-stream"),
       "protocol:invalid_response_content_type", std::nullopt},
      {"not an object", ControlPlaneFault::replacing(200, "[1]"), "protocol:invalid_json_response", std::nullopt},
      {"a body over 1 MiB", ControlPlaneFault::replacing(200, QByteArray(1'048'577, ' ')),
       "protocol:response_too_large", std::nullopt},
      {"an extra key", ControlPlaneFault::mutating([](Json &j) { j["extra"] = 1; }),
       "protocol:unexpected_response_shape", std::nullopt},
      {"count 0 but available", ControlPlaneFault::mutating([](Json &j) {
         // Both fields keep their right types, but they contradict each other: with no registered
         // recipient there is no set to offer. The code therefore differs from that of the extra
         // key, which breaks the shape.
         j["registeredRecipientCount"] = 0;
         j["recipientSetAvailable"] = true;
       }),
       "protocol:invalid_recipient_readiness", std::nullopt},
      {"a dropped connection", ControlPlaneFault::of(Kind::dropBeforeCommit), "api:network_error", true},
  };
  for (const auto &c2 : cases) {
    SCOPED_TRACE(c2.name);
    // The rows are const, so the fault is copied before the values that belong to the running
    // server are added.
    ControlPlaneFault fault = c2.fault;
    // Both values are set whatever the fault's kind. The location can't stand in the table as a
    // constant, because it is built from the origin of the server under test.
    fault.retryAfter = "7";
    fault.location = server_.origin().toUtf8() + "/elsewhere";
    server_.injectFault(path, fault);
    // The call is written out instead of using readinessFailure, because the string that returns
    // does not carry the retry flag.
    try {
      waitForTask(c->recipientReadiness(
          ControlPlaneRecipientReadinessAttempt(spaceId_, cameraId_, 1, cameraDeviceKeyId_, server_.origin()),
          *camera_));
      // Without this an answer that was wrongly accepted would pass unnoticed, since the
      // comparisons sit in the catch blocks.
      ADD_FAILURE() << "accepted";
    } catch (const ControlPlaneEncryptedEventApiException &failure) {
      EXPECT_EQ("api:" + failure.code(), c2.expected);
      if (c2.retryable) EXPECT_EQ(failure.retryable(), *c2.retryable);
    } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
      EXPECT_EQ("protocol:" + failure.code(), c2.expected);
    }
  }
  // A content type with a charset is the JSON media type.
  server_.injectFault(
      path, ControlPlaneFault::replacing(200, R"({"registeredRecipientCount":0,"recipientSetAvailable":false})",
                                         "application/json; charset=utf-8"));
  // Count 0 together with "not available" is a consistent answer and is accepted, unlike the row
  // above with count 0 and "available".
  EXPECT_EQ(readinessFailure(*c), "none");
}

TEST_F(EncryptedEventMediaClientTest, SlowAnswersTimeOut) {
  auto o = options();
  // The limit is 300 ms and the delayed answer takes 1500 ms, five times as long, so a slow test
  // machine does not blur the result.
  o.jsonTimeout = std::chrono::milliseconds(300);
  auto c = client(o);
  ControlPlaneFault slow = ControlPlaneFault::of(Kind::delayAnswer);
  slow.delay = std::chrono::milliseconds(1500);
  server_.injectFault(cameraPath("recipient-readiness"), slow);
  EXPECT_EQ(readinessFailure(*c), "api:request_timeout");
  // Here the fault lies in the body and not in a late answer. The same code is expected, so the
  // time limit must still run while the body is being read.
  server_.injectFault(cameraPath("recipient-readiness"), ControlPlaneFault::of(Kind::stallBody));
  EXPECT_EQ(readinessFailure(*c), "api:request_timeout");
}

TEST_F(EncryptedEventMediaClientTest, RegistrationAnswersMustBeTheAttemptsOwn) {
  auto c = client();
  const struct {
    const char *name;
    // The changes separate form from scope. Revision 2 and the other origin are well formed but
    // not what was asked for, hence the scope code. A 32-byte key takes 43 base64 characters
    // without padding, so 43 plus "=" is refused by its form, and the three BOM bytes make the
    // account id invalid instead of being skipped.
    std::function<void(Json &)> change;
    std::string expected;
  } cases[] = {
      {"inactive", [](Json &j) { j["active"] = false; }, "protocol:invalid_media_key_registration"},
      {"retired", [](Json &j) { j["retiredAtEpochMs"] = 1; }, "protocol:invalid_media_key_registration"},
      {"revision 2", [](Json &j) { j["mediaKeyRevision"] = 2; }, "protocol:media_key_registration_scope_mismatch"},
      {"a padded key", [](Json &j) { j["publicKey"] = std::string(43, 'A') + "="; }, "protocol:invalid_publicKey"},
      {"another origin", [](Json &j) { j["bindingOrigin"] = "https://other.example"; },
       "protocol:media_key_registration_scope_mismatch"},
      {"a BOM before the id", [this](Json &j) { j["accountId"] = "\xEF\xBB\xBF" + accountId_.toStdString(); },
       "protocol:invalid_account_id"},
  };
  for (const auto &c2 : cases) {
    SCOPED_TRACE(c2.name);
    // The change is applied to the server's real answer, so one field is wrong and the others are
    // right. The code that comes back thus belongs to the check of that field.
    server_.injectFault(mediaKeysPath(), ControlPlaneFault::mutating(c2.change));
    EXPECT_EQ(eventMediaFailure([&] { registerMediaKey(*c); }), c2.expected);
  }
  // This time the attempt itself is bound to a foreign origin, not the answer. It has its own
  // code, so a caller can tell its own wrong input from a wrong answer.
  const auto otherOrigin = ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
      accountId_, deviceKeyId_, b64(QByteArray(32, 'o')), *mediaKey_, "https://other.example");
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->registerDeviceMediaKey(accessToken_, otherOrigin, *account_)); }),
            "protocol:media_key_binding_mismatch");
  // The attempt and the identity are the valid ones, so the five-byte token alone causes the
  // refusal.
  EXPECT_EQ(eventMediaFailure(
                [&] { waitForTask(c->registerDeviceMediaKey(SecretBytes(5, 'x'), registrationAttempt(), *account_)); }),
            "protocol:invalid_bearer_token");
}

TEST_F(EncryptedEventMediaClientTest, UploadCredentialsExpireWithinTheirWindow) {
  auto c = client();
  registerMediaKey(*c);
  const UploadedClip clip = encryptClip(eventClip(5000), dir_.filePath("w.qfc"));
  // The two lifetimes lie one second on either side of 960,000 ms, which is 16 minutes: 961,000 is
  // refused and 959,000 accepted. The second of distance absorbs the time the request takes.
  server_.eventMedia().setCredentialLifetimeMs(961'000);
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->createUpload(uploadAttempt(clip, '1'), *camera_)); }),
            "protocol:invalid_credential_expiry");
  server_.eventMedia().setCredentialLifetimeMs(959'000);
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->createUpload(uploadAttempt(clip, '2'), *camera_)); }), "none");
  // HTTP treats the names of authentication schemes as case-insensitive, but the client does not
  // accept this lower-case spelling. The lifetime set above is still the accepted one, so it can't
  // be the cause.
  server_.injectFault(cameraPath("uploads"), ControlPlaneFault::mutating([](Json &j) { j["tokenType"] = "bearer"; }));
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->createUpload(uploadAttempt(clip, '3'), *camera_)); }),
            "protocol:invalid_upload_token_type");
}

TEST_F(EncryptedEventMediaClientTest, TheCiphertextPutProvesWhatItSent) {
  auto c = client();
  registerMediaKey(*c);
  const QString path = dir_.filePath("p.qfc");
  const UploadedClip clip = encryptClip(eventClip(300'000), path);
  const auto upload = uploadAttempt(clip);
  const auto credential = waitForTask(c->createUpload(upload, *camera_));
  const QString putPath = QStringLiteral("/v1/control-plane/encrypted-event-uploads/") + credential.assetId();
  // Only the length and the digest vary; the file and the credential stay the same through all the
  // uploads, so a refusal must not use the credential up.
  const auto put = [&](qint64 length, const QByteArray &sha) {
    return eventMediaFailure([&] { waitForTask(c->putCiphertext(path, credential, length, sha)); });
  };
  // The promised length is one byte more than the file has, which is a mismatch with the source
  // and not an invalid argument.
  EXPECT_EQ(put(clip.container.size() + 1, sha256(clip.container)), "protocol:ciphertext_source_mismatch");
  // 1055 does not match the file either, yet it gets the argument code. The length's own lower
  // limit is therefore checked before the file's size.
  EXPECT_EQ(put(1055, sha256(clip.container)), "protocol:invalid_ciphertext_upload");
  // A SHA-256 digest has 32 bytes, so 31 can be refused without reading the file.
  EXPECT_EQ(put(clip.container.size(), QByteArray(31, 'x')), "protocol:invalid_ciphertext_upload");
  // The asset is still in its first state, so none of the three refusals above left an upload on
  // the server.
  EXPECT_EQ(server_.eventMedia().assetState(credential.assetId()), "created");
  // The server takes the bytes it was sent; the client still refuses a digest it was not promised.
  EXPECT_EQ(put(clip.container.size(), QByteArray(32, 'x')), "protocol:ciphertext_source_mismatch");

  // Length and digest are right here. A 200 is a success in HTTP, but not the answer the client
  // expects to this upload, so it counts as a failure.
  server_.injectFault(putPath, ControlPlaneFault::replacing(200, ""));
  EXPECT_EQ(put(clip.container.size(), sha256(clip.container)), "api:http_error");

  // The file grows by one byte while the upload waits for its answer.
  server_.injectFault(putPath, ControlPlaneFault::of(Kind::holdAnswer));
  // The task is kept instead of awaited, so the test can change the file while the upload is under
  // way.
  auto growing = c->putCiphertext(path, credential, clip.container.size(), sha256(clip.container));
  // Runs the event loop until the server holds back its answer. By then the request has reached
  // it, so the byte is added after sending and before the client's last check.
  ASSERT_TRUE(testing::processUntil([&] { return server_.heldAnswerCount() == 1; }));
  {
    // The block ends the file's life before the answer is released; closing flushes the extra
    // byte, so the client finds the longer file.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("x");
  }
  server_.releaseHeldAnswers();
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(std::move(growing)); }), "protocol:ciphertext_source_mismatch");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  // Cuts the added byte off again. The file is closed before the next upload, which must find the
  // original size.
  file.resize(clip.container.size());
  file.close();
  // The same credential works after all the refusals, so a failed upload can be repeated without
  // creating a new one.
  EXPECT_EQ(put(clip.container.size(), sha256(clip.container)), "none");
  EXPECT_EQ(server_.eventMedia().assetState(credential.assetId()), "uploaded");
}

TEST_F(EncryptedEventMediaClientTest, RecipientSetsAndCommitsAreBoundToTheirUpload) {
  auto c = client();
  // Without a registered key the set fetched below would have no recipient, and an empty set is
  // refused.
  registerMediaKey(*c);
  const UploadedClip clip = encryptClip(eventClip(5000), dir_.filePath("s.qfc"));
  const auto upload = uploadAttempt(clip);
  const auto credential = waitForTask(c->createUpload(upload, *camera_));
  const ControlPlaneRecipientSetAttempt attempt(spaceId_, cameraId_, credential.assetId(), 1, cameraDeviceKeyId_,
                                                server_.origin());
  const QString path = cameraPath(QStringLiteral("uploads/%1/recipient-set").arg(credential.assetId()));
  const struct {
    const char *name;
    // The replacements have the right length for unpadded base64: 22 characters for 16 bytes, 43
    // for 32 and 86 for 64. They pass as well-formed values and fail on their content. The changed
    // alert id ends in a digest mismatch, because the digest covers the alert as well.
    std::function<void(Json &)> change;
    std::string expected;
  } cases[] = {
      {"no recipients", [](Json &j) { j["recipients"] = Json::array(); }, "protocol:invalid_recipient_set"},
      {"a recipient that is not an object", [](Json &j) { j["recipients"][0] = 1; },
       "protocol:invalid_encrypted_event_recipient"},
      {"a forged binding", [](Json &j) { j["recipients"][0]["mediaKeyBindingSignature"] = std::string(86, 'A'); },
       "protocol:invalid_media_key_binding"},
      {"another digest", [](Json &j) { j["recipientSetDigestSha256"] = std::string(43, 'A'); },
       "protocol:recipient_set_digest_mismatch"},
      {"another alert", [](Json &j) { j["alertId"] = std::string(22, 'A'); }, "protocol:recipient_set_digest_mismatch"},
  };
  for (const auto &c2 : cases) {
    SCOPED_TRACE(c2.name);
    server_.injectFault(path, ControlPlaneFault::mutating(c2.change));
    EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->recipientSet(attempt, *camera_, upload)); }), c2.expected);
  }
  // The space id stands in the camera's place: a well-formed id, but not the camera of the upload.
  // The attempt is compared with the upload it is passed with.
  const ControlPlaneRecipientSetAttempt otherCamera(spaceId_, spaceId_, credential.assetId(), 1, cameraDeviceKeyId_,
                                                    server_.origin());
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->recipientSet(otherCamera, *camera_, upload)); }),
            "protocol:recipient_set_scope_mismatch");
  const auto set = waitForTask(c->recipientSet(attempt, *camera_, upload));
  // ASSERT, because the first recipient is taken by index below.
  ASSERT_EQ(set.recipients().size(), 1u);

  // A commit before the ciphertext arrived is refused by the server; one whose answer names another
  // asset is refused by the client.
  const CloudMediaHpke hpke;
  const auto &r = set.recipients()[0];
  // Seals the event key for this one recipient. The associated data comes from the whole set and
  // the info from the recipient, and the viewer must rebuild both to open the envelope.
  const auto sealed = hpke.sealForExactRetry(byteView(set.hpkeAad()), byteView(clip.eventKey),
                                             byteView(set.hpkeInfo(r)), byteView(r.fields().publicKey));
  // The commit names the digest of the set it was sealed for. It is built once and sent three
  // times below, so the envelope bytes are identical and the last sending can count as a replay.
  const ControlPlaneEncryptedEventCommitAttempt commit(
      upload, credential.assetId(), set.recipientSetDigestSha256(),
      {ControlPlaneEncryptedEventEnvelope(r.fields().recipientMediaKeyId, 1, r.fields().algorithm,
                                          sealed.encapsulatedKey(), sealed.encryptedEventKey())});
  // The refusal leaves the upload open: the same commit is taken once the ciphertext is there.
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->commit(commit, *camera_, credential.uploadCredential())); }),
            "api:ciphertext_missing");
  waitForTask(c->putCiphertext(dir_.filePath("s.qfc"), credential, clip.container.size(), sha256(clip.container)));
  const QString commitPath = cameraPath(QStringLiteral("uploads/%1/commit").arg(credential.assetId()));
  server_.injectFault(commitPath, ControlPlaneFault::mutating([](Json &j) { j["assetId"] = std::string(22, 'A'); }));
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->commit(commit, *camera_, credential.uploadCredential())); }),
            "protocol:invalid_commit_response");
  // The server committed that one: the same commit again is its replay.
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(c->commit(commit, *camera_, credential.uploadCredential())); }),
            "none");
}

TEST_F(EncryptedEventMediaClientTest, GrantsAndPoliciesAreCheckedAgainstTheirRequest) {
  auto c = client();
  registerMediaKey(*c);
  const UploadedClip clip = uploadClip(*c, eventClip(5000));
  const QString grantPath = QStringLiteral("/v1/control-plane/spaces/%1/encrypted-event-media/%2/playback-grants")
                                .arg(spaceId_, clip.assetId);
  const struct {
    const char *name;
    // The asset and the media type are compared with the request, while the camera revision is
    // covered by the manifest's signature, so changing it shows up as a forged signature. The late
    // expiry is 16 * 60,000 + 1000 = 961,000 ms away, one second beyond the limit.
    std::function<void(Json &)> change;
    std::string expected;
  } cases[] = {
      {"another asset", [](Json &j) { j["assetId"] = std::string(22, 'A'); }, "protocol:invalid_playback_grant"},
      {"another media type", [](Json &j) { j["mediaType"] = "video/quicktime"; }, "protocol:invalid_playback_grant"},
      {"a forged manifest", [](Json &j) { j["cameraRevision"] = 2; }, "protocol:invalid_playback_manifest_signature"},
      {"an envelope that is not an object", [](Json &j) { j["envelope"] = "x"; },
       "protocol:invalid_encrypted_event_envelope"},
      {"another camera key", [](Json &j) { j["cameraPublicKeyFingerprintSha256"] = std::string(43, 'A'); },
       "protocol:public_key_fingerprint_mismatch"},
      {"an expiry 16 minutes away",
       [](Json &j) { j["expiresAtEpochMs"] = QDateTime::currentMSecsSinceEpoch() + 16 * 60'000 + 1000; },
       "protocol:invalid_credential_expiry"},
  };
  for (const auto &c2 : cases) {
    SCOPED_TRACE(c2.name);
    server_.injectFault(grantPath, ControlPlaneFault::mutating(c2.change));
    EXPECT_EQ(eventMediaFailure([&] { grantFor(*c, clip); }), c2.expected);
  }
  // Revisions start at 1, as the first registration shows, so 0 can't name a media key.
  EXPECT_EQ(eventMediaFailure([&] {
              waitForTask(c->playbackGrant(accessToken_, clip.assetId, b64(QByteArray(32, 'g')), 0, spaceId_));
            }),
            "protocol:invalid_media_key_revision");

  // Taken before the call, so that the comparison below shows whether a request went out.
  const int before =
      server_.requestCount(QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                               .arg(spaceId_, accountId_, cameraId_));
  EXPECT_EQ(eventMediaFailure([&] {
              // An accepted update answers with the next revision. 2,147,483,647 is the largest
              // 32-bit signed value, so its successor would not fit.
              waitForTask(c->updatePlaybackPolicy(accessToken_, accountId_, cameraId_, 2'147'483'647, true, spaceId_));
            }),
            "protocol:invalid_grant_revision");
  // An unchanged count proves that the revision was refused before anything was sent.
  EXPECT_EQ(server_.requestCount(QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                                     .arg(spaceId_, accountId_, cameraId_)),
            before);
}

TEST_F(EncryptedEventMediaClientTest, AClosedClientRefusesEverything) {
  auto c = client();
  registerMediaKey(*c);
  const UploadedClip clip = uploadClip(*c, eventClip(5000));
  // The grant and the credential are fetched while the client is open; a closed one could not
  // provide them for the calls below.
  const auto grant = grantFor(*c, clip);
  const auto credential = waitForTask(c->createUpload(uploadAttempt(clip), *camera_));
  waitForTask(c->close());
  EXPECT_TRUE(c->isClosed());
  // The calls use real attempts, credentials and grants, so the closed state is what refuses them
  // and not a bad argument.
  const std::vector<std::function<void()>> calls = {
      [&] { registerMediaKey(*c); },
      [&] {
        waitForTask(c->recipientReadiness(
            ControlPlaneRecipientReadinessAttempt(spaceId_, cameraId_, 1, cameraDeviceKeyId_, server_.origin()),
            *camera_));
      },
      [&] { waitForTask(c->createUpload(uploadAttempt(clip), *camera_)); },
      [&] {
        waitForTask(
            c->putCiphertext(dir_.filePath("clip1.qfc"), credential, clip.container.size(), sha256(clip.container)));
      },
      [&] { grantFor(*c, clip); },
      [&] { waitForTask(c->updatePlaybackPolicy(accessToken_, accountId_, cameraId_, 1, true, spaceId_)); },
      [&] { waitForTask(c->openRangeSource(grant)); },
  };
  for (const auto &call : calls) EXPECT_EQ(eventMediaFailure(call), "api:client_closed");
}

}  // namespace
}  // namespace qf
