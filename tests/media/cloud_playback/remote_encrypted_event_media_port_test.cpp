// The viewer's road to a cloud clip against the local service: a clip the camera shares is listed,
// granted, downloaded, verified and decrypted as a whole, then served on loopback, played by libmpv
// and decoded to the camera's own pictures, also on a second installation the camera is shared
// with; revocation, tampering and the port's own rules around grants, refreshes and teardown. The
// Events section and its playback screen are tested under tests/presentation/cloud_clips.
#include "remote_media_rig.h"

#include "core/secure_random_bytes.h"
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"
#include "media/cloud_playback/remote_encrypted_event_media_port.h"
#include "media/playback/saved_clip_player.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "support/loopback_http_client.h"
#include "support/manual_clock.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace qf::testing {
namespace {

using namespace std::chrono_literals;
using Closure = RemoteEncryptedPlaybackClosure;
namespace messages = remote_encrypted_media_messages;

const SavedClipPlayerOptions kSilentOutputs{QStringLiteral("null"), QStringLiteral("null")};

// The status and body of a GET of `range` from a loopback URL.
std::optional<HttpResponse> fetch(const QUrl &uri, const std::string &range) {
  return runClient([&] {
    LoopbackHttpConnection connection(uri.port());
    return connection.exchange(getRequest(uri.path().toStdString(), {"range: bytes=" + range}));
  });
}

// Every picture GStreamer decodes from `uri` (a file or the loopback server), as the SHA-256 of its
// RGB bytes, in order; empty unless the stream decoded to its end without an error. Runs off the UI
// thread, which keeps serving meanwhile.
std::vector<QByteArray> decodedPictures(const QUrl &uri) {
  return runClient([&]() -> std::vector<QByteArray> {
    gst_init(nullptr, nullptr);
    const QByteArray description = "uridecodebin uri=\"" + uri.toEncoded() +
                                   "\" ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.constData(), &error);
    if (error) g_error_free(error);
    if (!pipeline) return {};
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<QByteArray> pictures;
    while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
      GstBuffer *buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        pictures.push_back(QCryptographicHash::hash(
            QByteArrayView(reinterpret_cast<const char *>(map.data), static_cast<qsizetype>(map.size)),
            QCryptographicHash::Sha256));
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    const bool ended = gst_app_sink_is_eos(GST_APP_SINK(sink));
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *failure = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    const bool failed = failure != nullptr;
    if (failure) gst_message_unref(failure);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    if (failed || !ended) return {};
    return pictures;
  });
}

bool authorizationLost(const std::function<void()> &run) {
  try {
    run();
  } catch (const RemoteEncryptedMediaAuthorizationException &) {
    return true;
  } catch (...) {
  }
  return false;
}

class RemoteEncryptedEventMediaPortTest : public RemoteEncryptedMediaRig {
 protected:
  static void SetUpTestSuite() { recordClip(1500); }
  static void TearDownTestSuite() { forgetClip(); }
};

TEST_F(RemoteEncryptedEventMediaPortTest, ASharedClipIsListedVerifiedAndPlayedByLibmpvToItsEnd) {
  // The camera's owner shares with Grace's installation, which views.
  viewAsMember();
  UploadedClip shared;
  const auto clip = listedClip(*recordedClip_, &shared);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->assetId(), shared.assetId);
  EXPECT_EQ(clip->alertId(), shared.alertId);
  EXPECT_EQ(clip->cameraId(), cameraId_);
  EXPECT_EQ(clip->occurredAtUtc(), shared.occurredAt);
  EXPECT_TRUE(clip->toString().contains(QStringLiteral("[REDACTED]")));
  EXPECT_FALSE(clip->toString().contains(clip->assetId()));

  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  EXPECT_EQ(grant->spaceId(), spaceId_);
  EXPECT_EQ(grant->assetId(), clip->assetId());
  EXPECT_GT(grant->validFor(), 800s);
  EXPECT_LE(grant->validFor(), 900s);
  // Nothing reaches a player before the whole container was verified; the cache holds ciphertext.
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Ahttp://127\\.0\\.0\\.1:\\d+/v1/media/[0-9a-f]{64}\\z"))
                  .match(capability->uri())
                  .hasMatch());
  EXPECT_GT(capability->remainingLifetime(), 800s);
  for (const QString &file : cachedFiles()) {
    QFile cached(file);
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
    EXPECT_FALSE(cached.readAll().contains(recordedClip_->mid(0, 64)));
  }

  // The served bytes are the camera's clip, byte for byte, and decode to the very pictures of the
  // camera's local clip.
  const auto whole = fetch(QUrl(capability->uri()), "0-" + std::to_string(recordedClip_->size() - 1));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 206);
  EXPECT_EQ(QByteArray::fromStdString(whole->body), *recordedClip_);
  const std::vector<QByteArray> local = decodedPictures(QUrl::fromLocalFile(clipDirectory_->filePath("clip.mp4")));
  EXPECT_GE(local.size(), 20u);
  EXPECT_EQ(decodedPictures(QUrl(capability->uri())), local);

  auto player = createSavedClipPlayer(QUrl(capability->uri()), kSilentOutputs);
  waitForTask(player->initialize());
  EXPECT_GT(player->duration(), 1000ms);
  waitForTask(player->play());
  EXPECT_TRUE(
      processUntil([&] { return !player->isPlaying() && player->position() >= player->duration() - 100ms; }, 30s));
  EXPECT_FALSE(player->hasError());
  waitForTask(player->dispose());

  waitForTask(capability->close());
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::released);
  EXPECT_TRUE(capability->isClosed());
  EXPECT_TRUE(cachedFiles().isEmpty());
  EXPECT_FALSE(fetch(QUrl(capability->uri()), "0-15").has_value() &&
               fetch(QUrl(capability->uri()), "0-15")->status == 206);
}

TEST_F(RemoteEncryptedEventMediaPortTest, ARevokedGrantEndsPlaybackAtTheNextServedRead) {
  const auto clip = listedClip(eventClip(3 * 1'048'576 + 77));
  ASSERT_NE(clip, nullptr);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  const auto first = fetch(QUrl(capability->uri()), "0-1023");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 206);

  server_.eventMedia().revokePlaybackCredentials();
  // The server may have sent its head already; not one byte of the range follows it.
  const auto refused = fetch(QUrl(capability->uri()), "1048576-1049599");
  EXPECT_TRUE(!refused.has_value() || refused->status != 206 || (!refused->complete && refused->body.empty()));
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::revoked);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 5s));
  const auto after = fetch(QUrl(capability->uri()), "0-1023");
  EXPECT_TRUE(!after.has_value() || after->status != 206 || after->body.empty());
}

// A lease that its server closes after too many requests for a wrong address did not run out of
// time: the playback ends as unavailable, not expired.
TEST_F(RemoteEncryptedEventMediaPortTest, APlaybackEndedByWrongRequestsIsUnavailableNotExpired) {
  const auto clip = listedClip(eventClip(2 * 1'048'576 + 5));
  ASSERT_NE(clip, nullptr);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  QUrl wrong(capability->uri());
  wrong.setPath(QStringLiteral("/v1/media/") + QString(64, QLatin1Char('0')));
  for (int i = 0; i < 8; ++i) {
    const auto refused = fetch(wrong, "0-15");
    EXPECT_TRUE(!refused.has_value() || refused->status == 404) << i;
  }
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::unavailable);
  EXPECT_TRUE(capability->isClosed());
  EXPECT_GT(capability->remainingLifetime(), 60s);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 5s));
}

// A playback whose lease runs out of time ends as expired: nothing is served any more and its cache
// goes. The lease runs on the monotonic clock and the grant on the wall clock; both move on here.
TEST_F(RemoteEncryptedEventMediaPortTest, APlaybackWhoseLeaseRunsOutEndsAsExpired) {
  ManualMonotonicClock clock(std::chrono::hours(1));
  qint64 skewMs = 0;
  EncryptedMediaPlaybackTiming timing;
  timing.clock = &clock;
  dropRoad();
  viewerClient_ = client();
  buildRoad(timing, [&skewMs] { return QDateTime::currentDateTimeUtc().addMSecs(skewMs); });
  const auto clip = listedClip(eventClip(1'048'576 + 3));
  ASSERT_NE(clip, nullptr);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  const auto served = fetch(QUrl(capability->uri()), "0-1023");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 206);

  const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(grant->validFor()) + 1s;
  clock.advance(past);
  skewMs = past.count();
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::expired);
  EXPECT_TRUE(capability->isClosed());
  EXPECT_EQ(capability->remainingLifetime(), 0ms);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 5s));
  const auto after = fetch(QUrl(capability->uri()), "0-1023");
  EXPECT_TRUE(!after.has_value() || after->status != 206 || after->body.empty());
  // The port goes before the clock it was given.
  dropRoad();
}

// The playback service's own refusals, each before a byte of the clip is read: a device without a
// registered media key, a grant for another clip than the one asked for, an envelope that opens to
// a key other than the one the camera committed, and a registration of another media key.
TEST_F(RemoteEncryptedEventMediaPortTest, ThePlaybackServiceRefusesAnotherKeyClipOrRegistration) {
  UploadedClip shared;
  ASSERT_NE(listedClip(eventClip(1'048'576 + 3), &shared), nullptr);
  const UploadedClip forged = shareClip(eventClip(1'048'576 + 9), true);
  const SecretBytes token = waitForTask(principal(false)).session.accessToken();
  const auto requestFor = [this](const UploadedClip &clip) {
    return ControlPlaneEncryptedEventPlaybackRequest{
        clip.alertId, clip.assetId, cameraId_, 1, b64(secureRandomBytes(32)), clip.occurredAt, spaceId_};
  };
  const auto refusal = [&](ControlPlaneEncryptedEventPlaybackService &service,
                           ControlPlaneEncryptedEventPlaybackRequest request) -> std::string {
    try {
      auto session = waitForTask(service.open(token, std::move(request)));
      waitForTask(session->close());
    } catch (const DeviceMediaKeyRegistrationStateException &error) {
      return error.code();
    } catch (const ControlPlaneEncryptedEventProtocolException &error) {
      return error.code();
    } catch (const std::exception &error) {
      return std::string("other:") + error.what();
    }
    return "none";
  };
  // A device that never registered its media key.
  PlatformSecretStore emptyStore(std::make_unique<InMemoryKeychain>());
  CloudMediaIdentityVault noIdentities(emptyStore);
  DeviceMediaKeyRegistrationStateVault noStates(emptyStore);
  ControlPlaneEncryptedEventPlaybackService unregistered(*viewerClient_, noIdentities, noStates, hpke_, *container_);
  EXPECT_EQ(refusal(unregistered, requestFor(shared)), "media_key_not_registered");
  EXPECT_FALSE(waitForTask(noIdentities.loadExisting()));

  struct Case {
    const char *name;
    ControlPlaneEncryptedEventPlaybackRequest request;
    std::string refusal;
  };
  ControlPlaneEncryptedEventPlaybackRequest anotherAlert = requestFor(shared);
  anotherAlert.alertId = forged.alertId;
  ControlPlaneEncryptedEventPlaybackRequest anotherRevision = requestFor(shared);
  anotherRevision.cameraRevision = 2;
  const Case cases[] = {
      {"the clip asked for", requestFor(shared), "none"},
      {"another clip's alert", anotherAlert, "playback_grant_scope_mismatch"},
      {"another camera revision", anotherRevision, "playback_grant_scope_mismatch"},
      {"a key other than the committed one", requestFor(forged), "event_key_digest_mismatch"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(refusal(*playback_, c.request), c.refusal) << c.name;
    EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 5s)) << c.name;
  }

  // The stored registration belongs to a media key this device no longer holds.
  waitForTask(viewer_->store.write(QString::fromLatin1(kCloudMediaIdentityRecordKey), SecretBytes(3, 'x')));
  waitForTask(identities_->discardCorruptIdentity());
  (void)waitForTask(identities_->loadOrCreate());
  EXPECT_EQ(refusal(*playback_, requestFor(shared)), "registration_state_scope_mismatch");
}

TEST_F(RemoteEncryptedEventMediaPortTest, TamperedCiphertextIsRefusedBeforeAnyByteIsServed) {
  UploadedClip shared;
  const auto clip = listedClip(eventClip(2 * 1'048'576 + 5), &shared);
  ASSERT_NE(clip, nullptr);
  QFile stored(server_.eventMedia().storedCiphertextPath(shared.assetId));
  ASSERT_TRUE(stored.open(QIODevice::ReadWrite));
  QByteArray bytes = stored.readAll();
  for (int i = 1'500'000; i < 1'500'016; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x41);
  ASSERT_TRUE(stored.seek(0));
  ASSERT_EQ(stored.write(bytes), bytes.size());
  stored.close();

  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  EXPECT_THROW(waitForTask(port_->openVerifiedPlayback(clip, grant)), CloudEventMediaContainerException);
  EXPECT_TRUE(cachedFiles().isEmpty());
  // The pending playback was used up: the same instances are refused now.
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->openVerifiedPlayback(clip, grant)); }),
            messages::kPendingInstances);
}

TEST_F(RemoteEncryptedEventMediaPortTest, GrantsFollowTheLastListingAndThePendingInstances) {
  const auto clip = listedClip(eventClip(4096));
  ASSERT_NE(clip, nullptr);
  // A cancellation with nothing to cancel leaves later grants possible.
  waitForTask(port_->cancelActivePlayback());
  // An asset the last listing did not return is refused without a request.
  const int before = server_.requestCount(grantsPath(b64(QByteArray(16, 'z'))));
  EXPECT_TRUE(authorizationLost([&] { waitForTask(port_->obtainPlaybackGrant(b64(QByteArray(16, 'z')), spaceId_)); }));
  EXPECT_EQ(server_.requestCount(grantsPath(b64(QByteArray(16, 'z')))), before);

  const auto first = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto second = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  // The second request carried the same idempotency key and was answered from the first grant.
  EXPECT_EQ(server_.requestCount(grantsPath(clip->assetId())), 2);
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->openVerifiedPlayback(clip, first)); }),
            messages::kPendingInstances);
  const auto third = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto copy = std::make_shared<const DeviceBoundRemotePlaybackGrant>(*third);
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->openVerifiedPlayback(clip, copy)); }),
            messages::kPendingInstances);
  (void)second;
}

TEST_F(RemoteEncryptedEventMediaPortTest, OneUnauthorizedAnswerRefreshesTheSessionOnceAndRetries) {
  const auto clip = listedClip(eventClip(4096));
  ASSERT_NE(clip, nullptr);
  const QByteArray refused = R"({"error":{"code":"invalid_credential","message":"x"}})";
  server_.injectFault(grantsPath(clip->assetId()), ControlPlaneFault::replacing(401, refused));
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(server_.requestCount(grantsPath(clip->assetId())), 2);
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, grant));
  waitForTask(capability->close());

  // A second refusal after the refresh fails the call as lost authorisation and drops the list.
  server_.injectFault(grantsPath(clip->assetId()), ControlPlaneFault::replacing(401, refused));
  server_.injectFault(grantsPath(clip->assetId()), ControlPlaneFault::replacing(401, refused));
  EXPECT_TRUE(authorizationLost([&] { waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_)); }));
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(port_->authorizedClipCount(), 0u);
}

TEST_F(RemoteEncryptedEventMediaPortTest, CancellationAndCloseEndEveryPlaybackAndRefuseLaterCalls) {
  const auto clip = listedClip(eventClip(6 * 1'048'576));
  ASSERT_NE(clip, nullptr);
  const auto grant = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  server_.injectFault(downloadPath(clip->assetId()), [] {
    ControlPlaneFault slow = ControlPlaneFault::of(ControlPlaneFault::Kind::delayAnswer);
    slow.delay = 2s;
    return slow;
  }());
  auto opening = port_->openVerifiedPlayback(clip, grant);
  auto cancelling = port_->cancelActivePlayback();
  EXPECT_THROW(waitForTask(std::move(opening)), std::exception);
  waitForTask(std::move(cancelling));
  EXPECT_TRUE(cachedFiles().isEmpty());

  const auto again = waitForTask(port_->obtainPlaybackGrant(clip->assetId(), spaceId_));
  const auto capability = waitForTask(port_->openVerifiedPlayback(clip, again));
  waitForTask(port_->close());
  EXPECT_EQ(waitForTask(capability->closedReason()), Closure::released);
  EXPECT_TRUE(cachedFiles().isEmpty());
  EXPECT_EQ(messageOf<std::logic_error>([&] { waitForTask(port_->listAuthorizedClips(spaceId_)); }), messages::kClosed);
  waitForTask(port_->cancelActivePlayback());
}

TEST(RemoteEncryptedMediaValuesTest, ClipsAndGrantsRefuseMalformedValues) {
  const QString id = QString(22, QLatin1Char('a'));
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
  struct Case {
    QString assetId, alertId, cameraId;
    qint64 revision;
  };
  for (const Case &c : std::vector<Case>{{QString(15, 'a'), id, "cam", 1},
                                         {id, QString(129, 'a'), "cam", 1},
                                         {id + "!", id, "cam", 1},
                                         {id, id, "", 1},
                                         {id, id, QString(129, 'c'), 1},
                                         {id, id, "cam", 0}}) {
    EXPECT_EQ(messageOf<RemoteEncryptedMediaFormatError>(
                  [&] { AuthorizedRemoteEncryptedClip(c.assetId, c.alertId, c.cameraId, c.revision, at); }),
              "invalid remote encrypted media metadata");
  }
  for (const auto validFor : {0ms, -1ms, 960'001ms}) {
    EXPECT_EQ(messageOf<RemoteEncryptedMediaFormatError>([&] { DeviceBoundRemotePlaybackGrant("s", "a", validFor); }),
              "invalid remote playback grant");
  }
  EXPECT_EQ(DeviceBoundRemotePlaybackGrant("s", "a", 960s).toString(),
            "DeviceBoundRemotePlaybackGrant(validFor: 960000 ms, scope: [REDACTED])");
}

}  // namespace
}  // namespace qf::testing
