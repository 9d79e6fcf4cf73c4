// The ranged download against the local service: exact ranges, a download interrupted and resumed by
// range, the header and status checks against the grant, the credential's expiry, closing, and a
// member whose playback right is granted and then revoked.
#include "event_media_fixture.h"

#include "network/transport/bounded_json_http_client.h"

namespace qf {
namespace {

using namespace qf::testing;
using Kind = ControlPlaneFault::Kind;
using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

constexpr qint64 kMiB = 1'048'576;

class EncryptedEventRangeSourceTest : public EventMediaFixture {
 protected:
  // The base fixture comes first, as the client needs its server. The key is registered before the
  // upload so that the clip is sealed for it, and the grant can be asked for once the clip is
  // there.
  void SetUp() override {
    EventMediaFixture::SetUp();
    client_ = client();
    registerMediaKey(*client_);
    // 8 * 1,048,576 + 4321 = 8,392,929, more than the 8 MiB one range may cover. The clip thus
    // takes at least two ranges, and a range that is too long can still lie inside the file.
    clip_ = uploadClip(*client_, eventClip(8 * kMiB + 4321));
    grant_.emplace(grantFor(*client_, clip_));
  }
  QString downloadPath() const { return QStringLiteral("/v1/control-plane/encrypted-event-media/") + clip_.assetId; }
  // Gives a new source on the same grant. The client has the server prove the credential first, so
  // this throws when that request is refused.
  std::unique_ptr<ControlPlaneEncryptedEventRangeSource> open() {
    return waitForTask(client_->openRangeSource(*grant_));
  }
  std::string rangeFailure(ControlPlaneEncryptedEventRangeSource &source, qint64 start, qint64 end) {
    return eventMediaFailure([&] { waitForTask(source.readRange(start, end)); });
  }

  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client_;
  UploadedClip clip_;
  // Empty until SetUp has asked the server for a grant.
  std::optional<ControlPlaneEncryptedEventPlaybackGrant> grant_;
};

TEST_F(EncryptedEventRangeSourceTest, RangesAreExactAndADroppedDownloadResumes) {
  auto source = open();
  const qint64 total = clip_.container.size();
  EXPECT_EQ(source->ciphertextByteLength(), total);
  // Start is included and end excluded: [0, 1) is the first byte, and [total - 1, total) the last.
  EXPECT_EQ(waitForTask(source->readRange(0, 1)), clip_.container.left(1));
  EXPECT_EQ(waitForTask(source->readRange(total - 1, total)), clip_.container.right(1));
  // Exactly 8 MiB is the longest range accepted; one byte more is refused below.
  EXPECT_EQ(waitForTask(source->readRange(0, 8 * kMiB)), clip_.container.left(8 * kMiB));

  // The second range breaks off midway; asked again from where it stood, it gives the rest.
  QByteArray downloaded = waitForTask(source->readRange(0, 4 * kMiB));
  server_.injectFault(downloadPath(), ControlPlaneFault::of(Kind::dropMidBody));
  // A broken range yields no bytes, not even those that had arrived. The download still stands at
  // 4 MiB, and the next request starts there.
  EXPECT_EQ(rangeFailure(*source, 4 * kMiB, total), "api:network_error");
  downloaded += waitForTask(source->readRange(4 * kMiB, total));
  EXPECT_EQ(downloaded, clip_.container);

  // In turn: one byte over the longest range though inside the file, a negative start, an empty
  // range, and an end one byte past the file.
  for (const auto &[start, end] : {std::pair<qint64, qint64>{0, 8 * kMiB + 1}, {-1, 5}, {5, 5}, {0, total + 1}}) {
    EXPECT_EQ(rangeFailure(*source, start, end), "protocol:invalid_ciphertext_range");
  }
  waitForTask(source->close());
}

TEST_F(EncryptedEventRangeSourceTest, AnswersMustMatchTheGrantExactly) {
  auto source = open();
  // The name and value are captured by copy, since the change runs later, when the server answers.
  // Names are compared exactly, so they must be spelled in the server's lower case; otherwise the
  // answer stays unchanged.
  const auto replaceHeader = [](const char *name, QByteArray value) {
    return ControlPlaneFault::changingHeaders([name, value](Headers &headers) {
      for (auto &[n, v] : headers) {
        if (n == name) v = value;
      }
    });
  };
  // Appends without looking for an existing header of that name, which suits headers the normal
  // answer does not have.
  const auto addHeader = [](const char *name, QByteArray value) {
    return ControlPlaneFault::changingHeaders([name, value](Headers &headers) { headers.emplace_back(name, value); });
  };
  // toHex writes lower case. The expected entity tag is this digest in double quotes, so the
  // upper-case form and the bare form are both refused.
  const QByteArray hex = grant_->ciphertextSha256().toHex();
  const struct {
    const char *name;
    ControlPlaneFault fault;
    // Unlike the JSON calls, a range does not pass the server's code on: the 403 with code "x",
    // the 503 and the 429 all end as http_error.
    std::string expected;
  } cases[] = {
      {"an upper-case entity tag", replaceHeader("etag", "\"" + hex.toUpper() + "\""),
       "protocol:invalid_ciphertext_response_headers"},
      {"an entity tag without quotes", replaceHeader("etag", hex), "protocol:invalid_ciphertext_response_headers"},
      {"another range", replaceHeader("content-range", "bytes 1-1/" + QByteArray::number(clip_.container.size())),
       "protocol:invalid_ciphertext_response_headers"},
      {"a compressed body", addHeader("content-encoding", "gzip"), "protocol:invalid_ciphertext_response_headers"},
      {"caching allowed", replaceHeader("cache-control", "private"), "protocol:invalid_ciphertext_response_headers"},
      {"403", ControlPlaneFault::replacing(403, R"({"error":{"code":"x","message":"y"}})"), "api:http_error"},
      {"503", ControlPlaneFault::replacing(503, ""), "api:http_error"},
      {"429", ControlPlaneFault::of(Kind::rateLimit), "api:http_error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server_.injectFault(downloadPath(), c.fault);
    EXPECT_EQ(rangeFailure(*source, 0, 1), c.expected);
  }
  // The 503 and the 429 came after the 403, so the flag outlasts later failures of another kind.
  EXPECT_TRUE(source->authorizationFailed());  // the 403
  // The source stays usable after each refusal.
  EXPECT_EQ(waitForTask(source->readRange(0, 16)), clip_.container.left(16));

  // This request is about the whole ciphertext and not a part of it, so a Content-Range header has
  // no place in its answer.
  server_.injectFault(downloadPath(), addHeader("content-range", "bytes 0-0/1"));
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(source->validateHead()); }),
            "protocol:invalid_ciphertext_response_headers");
  server_.injectFault(downloadPath(), replaceHeader("etag", "\"" + hex.toUpper() + "\""));
  EXPECT_EQ(eventMediaFailure([&] { waitForTask(source->validateHead()); }),
            "protocol:invalid_ciphertext_response_headers");
  // A failed proof closes the source the client was opening.
  server_.injectFault(downloadPath(), ControlPlaneFault::replacing(401, ""));
  EXPECT_EQ(eventMediaFailure([&] { open(); }), "api:http_error");
}

// The source is built directly instead of through the client, so the test can supply the clock and
// move it past the limits without waiting.
TEST_F(EncryptedEventRangeSourceTest, TheCredentialsExpiryBoundsEveryRequest) {
  qint64 now = QDateTime::currentMSecsSinceEpoch();
  ControlPlaneEncryptedEventRangeSourceSetup setup;
  setup.baseUri = server_.baseUri();
  const QList<QSslCertificate> authorities = server_.trustedAuthorities();
  setup.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
  // The clock reads the local variable by reference, so an assignment to it changes the time at
  // once. The variable must outlive the source.
  setup.nowEpochMs = [&now] { return now; };
  const qint64 expiry = grant_->fields().expiresAtUtc.toMSecsSinceEpoch();
  // 961,000 ms before the expiry is one second more than the 16 minutes allowed. The constructor
  // itself refuses it, before any range is asked for.
  now = expiry - 961'000;
  EXPECT_EQ(eventMediaFailure([&] { ControlPlaneEncryptedEventRangeSource(std::move(setup), *grant_); }),
            "protocol:invalid_credential_expiry");

  // The first setup was moved from, so it is filled again from the start.
  setup = ControlPlaneEncryptedEventRangeSourceSetup{};
  setup.baseUri = server_.baseUri();
  setup.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
  setup.nowEpochMs = [&now] { return now; };
  // 959,000 ms remain, one second inside the limit.
  now = expiry - 959'000;
  ControlPlaneEncryptedEventRangeSource source(std::move(setup), *grant_);
  EXPECT_EQ(waitForTask(source.readRange(0, 4)), clip_.container.left(4));
  // The moment of expiry already counts as expired. The request count shows that the refusal
  // happens before anything is sent.
  now = expiry;
  const int before = server_.requestCount(downloadPath());
  EXPECT_EQ(rangeFailure(source, 0, 4), "protocol:invalid_credential_expiry");
  EXPECT_EQ(server_.requestCount(downloadPath()), before);

  waitForTask(source.close());
  // Closing twice is allowed, and it works although the credential has expired.
  waitForTask(source.close());
  EXPECT_TRUE(source.isClosed());
  // The clock still stands at the expiry, yet the code is source_closed: the closed state is
  // checked before the credential.
  EXPECT_EQ(rangeFailure(source, 0, 4), "api:source_closed");
  EXPECT_EQ(source.toString(), "ControlPlaneEncryptedEventRangeSource(fields: [REDACTED], closed: true)");
}

TEST_F(EncryptedEventRangeSourceTest, AMembersPlaybackRightOpensAndStopsTheDownload) {
  // The member gets a keychain file of its own, so its device identity is not the owner's.
  ControlPlaneClientStack member(std::make_unique<FileBackedKeychain>(dir_.filePath("member.json")), server_.origin(),
                                 server_.trustedAuthorities());
  const auto request = waitForTask(member.ownerRequest("Grace", "Home", "UTC"));
  const AccountEnrollment enrollment = waitForTask(member.service.bootstrapOwnerOrResume(request));
  const SecretBytes memberToken = waitForTask(member.service.authenticateEnrollment()).accessToken();
  const AccountDeviceIdentity memberIdentity = waitForTask(member.identities.loadOrCreate());
  // The camera is shared with the member first; the playback right below is a separate permission
  // on top of it.
  server_.sharing().shareCamera(spaceId_, enrollment.accountId(), cameraId_);

  const auto policy =
      waitForTask(client_->updatePlaybackPolicy(accessToken_, enrollment.accountId(), cameraId_, 1, true, spaceId_));
  EXPECT_TRUE(policy.fields().playbackAllowed);
  // The update named revision 1 and the answer carries its successor.
  EXPECT_EQ(policy.fields().grantRevision, 2);
  const QString policyPath = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                                 .arg(spaceId_, enrollment.accountId(), cameraId_);
  // The update names revision 2, so the answer should say 3; 4 is refused as a mismatch. Only the
  // answer was changed, so the server has moved on to 3, and the update further down names 2 + 1 =
  // 3.
  server_.injectFault(policyPath, ControlPlaneFault::mutating([](Json &j) { j["grantRevision"] = 4; }));
  EXPECT_EQ(
      eventMediaFailure([&] {
        waitForTask(client_->updatePlaybackPolicy(accessToken_, enrollment.accountId(), cameraId_, 2, true, spaceId_));
      }),
      "protocol:playback_policy_scope_mismatch");

  const auto memberKey = ErasableX25519KeyPair::fromSeed(byteView(QByteArray(32, 'y')));
  waitForTask(client_->registerDeviceMediaKey(
      memberToken,
      ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
          enrollment.accountId(), enrollment.deviceKeyId(), b64(QByteArray(32, 'm')), memberKey, server_.origin()),
      memberIdentity));
  // Uploaded after the member's key is registered, because envelopes are sealed at upload time.
  // The clip from SetUp has none for this member.
  const UploadedClip shared = uploadClip(*client_, eventClip(200'000));
  const auto memberGrant =
      waitForTask(client_->playbackGrant(memberToken, shared.assetId, b64(QByteArray(32, 'h')), 1, spaceId_));
  auto source = waitForTask(client_->openRangeSource(memberGrant));
  EXPECT_EQ(waitForTask(source->readRange(0, 1056)), shared.container.left(1056));

  // The owner takes the right back: the next range and the next grant are refused.
  const auto current = waitForTask(client_->updatePlaybackPolicy(accessToken_, enrollment.accountId(), cameraId_,
                                                                 policy.fields().grantRevision + 1, false, spaceId_));
  EXPECT_FALSE(current.fields().playbackAllowed);
  // The source was opened before the right was withdrawn and its grant has not expired. The server
  // checks the right again for the range, so an open download stops as well.
  EXPECT_EQ(rangeFailure(*source, 0, 1056), "api:http_error");
  // The code http_error is shared with other failures; this flag tells the caller that access was
  // refused.
  EXPECT_TRUE(source->authorizationFailed());
  // A new grant is a JSON call, so here the server's own code comes through.
  EXPECT_EQ(eventMediaFailure([&] {
              waitForTask(client_->playbackGrant(memberToken, shared.assetId, b64(QByteArray(32, 'i')), 1, spaceId_));
            }),
            "api:playback_not_allowed");
}

}  // namespace
}  // namespace qf
