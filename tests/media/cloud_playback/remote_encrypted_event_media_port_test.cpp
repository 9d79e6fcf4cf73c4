// The viewer's road to a cloud clip against the local service: a clip the camera shares is listed,
// granted, downloaded, verified and decrypted as a whole, then served on loopback, played by libmpv
// and decoded to the camera's own pictures, also on a second installation the camera is shared
// with, through the Events section and its playback screen at both layouts; revocation, tampering
// and the port's own rules around grants, refreshes and teardown.
#include "remote_media_rig.h"

#include "core/secure_random_bytes.h"
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"
#include "media/cloud_playback/remote_encrypted_event_media_port.h"
#include "media/playback/saved_clip_player.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "support/loopback_http_client.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QAccessible>
#include <QCryptographicHash>
#include <QDir>
#include <QPushButton>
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

TEST_F(RemoteEncryptedEventMediaPortTest, TheEventsSectionListsTheSharedClipAndItsScreenPlaysItToTheEnd) {
  viewAsMember();
  EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());
  const UploadedClip shared = shareClip(*recordedClip_);
  RemoteEncryptedEventMediaController controller(std::move(port_));
  // The section in a navigator, as the Events page holds it; the clip's screen is pushed over it.
  RemoteEncryptedEventMediaSection *shown = nullptr;
  ProtectedNavigator navigator(QStringLiteral("events"), [&](ProtectedNavigator &) {
    shown = new RemoteEncryptedEventMediaSection(&controller, {{cameraId_, QStringLiteral("Porch")}}, nullptr,
                                                 kSilentOutputs);
    return shown;
  });
  navigator.resize(900, 700);
  RemoteEncryptedEventMediaSection &section = *shown;
  controller.startForeground();
  waitForTask(controller.configure(spaceId_));
  QPushButton *open = nullptr;
  ASSERT_TRUE(processUntil(
      [&] { return (open = section.findChild<QPushButton *>(QStringLiteral("open-remote-encrypted-clip-0"))); }, 10s));
  ASSERT_EQ(controller.state().clips.size(), 1u);
  EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::ready);
  QWidget *card = section.findChild<QWidget *>(QStringLiteral("remote-encrypted-clip-0"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->accessibleName().contains(QStringLiteral("Camera Porch")));
  EXPECT_FALSE(card->accessibleName().contains(shared.assetId));
  {
    // Assistive technology reads the card as its label alone: no children, and its own texts and
    // button are invisible to it.
    QAccessibleInterface *read = QAccessible::queryAccessibleInterface(card);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), card->accessibleName());
    EXPECT_EQ(read->childCount(), 0);
    EXPECT_EQ(read->child(0), nullptr);
    for (QWidget *inside : card->findChildren<QWidget *>()) {
      QAccessibleInterface *hidden = QAccessible::queryAccessibleInterface(inside);
      ASSERT_NE(hidden, nullptr);
      EXPECT_TRUE(hidden->state().invisible) << inside->metaObject()->className();
      EXPECT_TRUE(hidden->text(QAccessible::Name).isEmpty()) << inside->metaObject()->className();
      EXPECT_EQ(hidden->childCount(), 0);
    }
    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(open);
    EXPECT_TRUE(button->state().invisible);
    QAccessibleInterface *refresh = QAccessible::queryAccessibleInterface(
        section.findChild<QWidget *>(QStringLiteral("refresh-remote-encrypted-event-media")));
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->text(QAccessible::Name), QStringLiteral("Refresh authorized encrypted clips"));
    EXPECT_EQ(refresh->role(), QAccessible::Button);
  }
  // Two columns from 760 wide, each card one column wide; one column below that.
  {
    // Laid out and resized as shown, without a window on the platform.
    RemoteEncryptedEventMediaSection sized(&controller, {{cameraId_, QStringLiteral("Porch")}});
    sized.setAttribute(Qt::WA_DontShowOnScreen);
    for (const auto &[width, columns] : {std::pair{760, 2}, std::pair{759, 1}, std::pair{1200, 2}}) {
      sized.resize(width, 600);
      sized.show();
      QCoreApplication::processEvents();
      EXPECT_NE(sized.findChild<QWidget *>(QStringLiteral("remote-encrypted-media-%1-columns").arg(columns)), nullptr)
          << width;
      QWidget *sizedCard = nullptr;
      for (QWidget *found : sized.findChildren<QWidget *>(QStringLiteral("remote-encrypted-clip-0"))) {
        if (!found->isHidden()) sizedCard = found;
      }
      ASSERT_NE(sizedCard, nullptr);
      EXPECT_EQ(sizedCard->width(), (width - 12 * (columns - 1)) / columns) << width;
    }
  }

  open->click();
  RemoteEncryptedClipPlaybackScreen *screen = nullptr;
  ASSERT_TRUE(processUntil(
      [&] {
        screen = navigator.findChild<RemoteEncryptedClipPlaybackScreen *>();
        return screen && !screen->isOpening() && screen->player() && screen->player()->isInitialized();
      },
      30s))
      << "screen " << (screen != nullptr) << " opening " << (screen && screen->isOpening()) << " player "
      << (screen && screen->player()) << " message "
      << (screen && screen->message() ? screen->message()->toStdString() : std::string("none")) << " phase "
      << static_cast<int>(controller.state().phase);
  EXPECT_EQ(screen->message(), std::nullopt);
  EXPECT_EQ(controller.state().phase, RemoteEncryptedEventMediaPhase::playing);
  ASSERT_NE(controller.state().playback, nullptr);
  EXPECT_EQ(controller.state().playback->clip().assetId(), shared.assetId);
  auto *toggle = screen->findChild<QPushButton *>(QStringLiteral("toggle-remote-encrypted-playback"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text(), "Play");
  // The video keeps the clip's 4:3 on black; from 800 wide the notice stands beside it (7 to 3, 16
  // apart), below that under it (14 apart).
  auto *video = screen->findChild<AspectVideoFrame *>(QStringLiteral("remote-encrypted-playback-video"));
  auto *notice = screen->findChild<QWidget *>(QStringLiteral("remote-encrypted-playback-notice"));
  ASSERT_NE(video, nullptr);
  ASSERT_NE(notice, nullptr);
  EXPECT_DOUBLE_EQ(video->aspectRatio(), 320.0 / 240.0);
  navigator.setAttribute(Qt::WA_DontShowOnScreen);
  for (const int width : {1100, 832, 831, 600}) {
    navigator.resize(width, 900);
    navigator.show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const bool wide = screen->width() - 32 >= 800;
    EXPECT_EQ(screen->isSideBySide(), wide) << width;
    EXPECT_NEAR(video->height(), video->width() * 240.0 / 320.0, 1.5) << width;
    if (wide) {
      EXPECT_EQ(notice->x(), video->x() + video->width() + 16) << width;
      EXPECT_NEAR(static_cast<double>(video->width()) / notice->width(), 7.0 / 3.0, 0.1) << width;
    } else {
      EXPECT_EQ(notice->y(), video->y() + video->height() + 14) << width;
      EXPECT_EQ(notice->width(), video->width()) << width;
    }
  }
  toggle->click();
  SavedClipPlayer *player = screen->player();
  EXPECT_TRUE(
      processUntil([&] { return !player->isPlaying() && player->position() >= player->duration() - 100ms; }, 30s));
  EXPECT_FALSE(player->hasError());

  // Inactive pauses on the paused card and resuming leaves a paused player paused; the background
  // closes the playback (the controller's capability goes) and the next resume opens a fresh one.
  screen->handleLifecycle(Qt::ApplicationInactive);
  ASSERT_TRUE(processUntil([&] {
    auto *paused = screen->findChild<QWidget *>(QStringLiteral("remote-encrypted-playback-lifecycle-paused"));
    return paused && paused->isVisible();
  }));
  screen->handleLifecycle(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil([&] { return toggle->isVisible(); }));
  EXPECT_FALSE(screen->player()->isPlaying());
  const RemoteEncryptedEventPlaybackViewPtr first = controller.state().playback;
  screen->handleLifecycle(Qt::ApplicationHidden);
  screen->handleLifecycle(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil(
      [&] {
        return !screen->isOpening() && screen->player() && screen->player()->isInitialized() &&
               controller.state().playback && controller.state().playback != first;
      },
      30s))
      << (screen->message() ? screen->message()->toStdString() : std::string("no message"));
  EXPECT_EQ(screen->message(), std::nullopt);
  screen->handleLifecycle(Qt::ApplicationHidden);
  ASSERT_TRUE(processUntil([&] { return screen->message().has_value() && !controller.state().playback; }));
  EXPECT_EQ(*screen->message(), "Playback closed while Quillfence was in the background.");
  EXPECT_FALSE(toggle->isVisible());

  // Leaving the page through its own close control releases the playback: the capability closes and
  // the cache empties.
  EXPECT_EQ(navigator.pushedCount(), 1);
  auto *closeButton = screen->findChild<QPushButton *>(QStringLiteral("close-remote-encrypted-playback"));
  ASSERT_NE(closeButton, nullptr);
  EXPECT_EQ(closeButton->accessibleName(), QStringLiteral("Close encrypted clip"));
  closeButton->click();
  EXPECT_EQ(navigator.pushedCount(), 0);
  EXPECT_TRUE(processUntil([&] { return controller.state().phase == RemoteEncryptedEventMediaPhase::ready; }, 30s))
      << static_cast<int>(controller.state().phase) << " pushed " << navigator.pushedCount() << " screen "
      << (navigator.findChild<RemoteEncryptedClipPlaybackScreen *>() != nullptr);
  EXPECT_EQ(controller.state().playback, nullptr);
  EXPECT_TRUE(processUntil([&] { return cachedFiles().isEmpty(); }, 10s));
  waitForTask(controller.close());
}

// The playback page and what it holds: a page left while its playback is still being opened releases
// the playback once it arrives (the decrypted loopback capability closes and the cache empties); a
// player that fails to start leaves the grant message, not the progress, and releases it too.
TEST_F(RemoteEncryptedEventMediaPortTest, APlaybackThatArrivesAfterItsPageOrWithoutAPlayerIsReleased) {
  viewAsMember();
  // Listing registers this device's media key, so that the clip is sealed for it too.
  EXPECT_TRUE(waitForTask(port_->listAuthorizedClips(spaceId_)).empty());
  const UploadedClip shared = shareClip(*recordedClip_);
  RemoteEncryptedEventMediaController controller(std::move(port_));
  controller.startForeground();
  waitForTask(controller.configure(spaceId_));
  ASSERT_TRUE(processUntil([&] { return controller.state().clips.size() == 1; }, 10s));
  const RemoteEncryptedEventMediaPort::Clip clip = controller.state().clips.front();
  const auto released = [&] {
    return controller.state().phase == RemoteEncryptedEventMediaPhase::ready && !controller.state().playback &&
           cachedFiles().isEmpty();
  };

  // Left while the download is still on its way.
  {
    ControlPlaneFault slow = ControlPlaneFault::of(ControlPlaneFault::Kind::delayAnswer);
    slow.delay = 500ms;
    server_.injectFault(downloadPath(shared.assetId), slow);
    auto screen = std::make_unique<RemoteEncryptedClipPlaybackScreen>(&controller, clip, 8s, kSilentOutputs);
    ASSERT_TRUE(
        processUntil([&] { return controller.state().phase == RemoteEncryptedEventMediaPhase::openingPlayback; }, 10s));
    EXPECT_TRUE(screen->isOpening());
    screen.reset();
    ASSERT_TRUE(processUntil([&] { return controller.state().playback != nullptr || released(); }, 30s));
    EXPECT_TRUE(processUntil(released, 30s)) << static_cast<int>(controller.state().phase);
  }

  // A player whose native core refuses to start: the grant message, and the capability goes.
  {
    RemoteEncryptedClipPlaybackScreen screen(&controller, clip, 8s, {QStringLiteral("@@@"), QStringLiteral("null")});
    ASSERT_TRUE(processUntil([&] { return screen.message().has_value(); }, 30s));
    EXPECT_FALSE(screen.isOpening());
    EXPECT_EQ(*screen.message(), QString::fromLatin1(kRemotePlaybackInvalid));
    EXPECT_EQ(screen.player(), nullptr);
    // The message is read whole on the laptop-sized page.
    screen.setAttribute(Qt::WA_DontShowOnScreen);
    screen.resize(1100, 760);
    screen.show();
    QCoreApplication::processEvents();
    const QStringList cut = cutTexts(&screen);
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(processUntil(released, 30s));
  }
  waitForTask(controller.close());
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
