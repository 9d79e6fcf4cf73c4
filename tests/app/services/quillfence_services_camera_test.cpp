// The root's Camera Mode factories over its own engine with test patterns as the camera: a real
// capture controller, a real encrypted library in a temporary media root and the root's producer
// registry. Event clips land in the library under the detection camera id; rolling history keeps the
// installation id; every factory refuses an inactive capture and a disposed root with its own text.
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_continuous_loop_recording_binding.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"

#include "core/async/wait_for_task.h"
#include "domain/media/media_library_exception.h"
#include "media/capture/camera_capture_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "media/recording/media_producer_registry.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "media/sound/sound_detection_factory.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/local/installation_identity_repository.h"
#include "storage/library/local_media_library.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// Has 22 characters, like the other ids that enrollInSpace passes. Each of those repeats a
// different letter, so a clip filed under the wrong one would show.
const QString kSpaceCameraId = QString(21, 'E') + "A";

// The address only has to make a valid configuration: no test here starts a server on it, as
// capture and storage are local.
QuillfenceConfiguration cameraRigConfiguration() {
  return QuillfenceConfiguration(QUrl(QStringLiteral("https://127.0.0.1:48443")), false, std::nullopt,
                                 QStringLiteral("quillfence-control-plane"),
                                 QStringLiteral("quillfence-live-signaling"), {});
}

// A root whose media lives in a temporary directory and whose engine captures test patterns.
struct CameraServicesRig {
  CameraServicesRig() {
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory.path();
    options.cameraHealthOnSystemBus = false;
    options.webRtcEngine.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
    options.webRtcEngine.audioOutput = false;
    options.webRtcEngine.testCameraMaximumSize = std::pair{640, 480};
    // Captured by value below, because a reference to this local would dangle if the latch asked
    // for its directory after the constructor had returned.
    const QString base = directory.path();
    services = std::make_unique<QuillfenceServices>(cameraRigConfiguration(), std::make_unique<InMemoryKeychain>(),
                                                    std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                        kAppLockPolicyLatchPath, [base] { return base; })),
                                                    std::move(options));
    // Created but not started, so that a test can see how the factories treat an inactive capture
    // before it calls startCapture.
    capture = services->cameraMode().createCameraCaptureController();
  }
  // The capture comes from the root, so it is stopped and disposed while the root is still alive.
  // The root is then disposed and its remaining work awaited before the members go. A test that
  // disposed the root itself reaches dispose() here a second time, so that call has to bear
  // repeating.
  ~CameraServicesRig() {
    if (capture) {
      waitForTask(capture->stop());
      capture->dispose();
    }
    services->dispose();
    waitForTask(services->settled());
  }

  // ASSERT_EQ needs a void function and on failure returns from this one only; the calling test
  // carries on with the failure recorded.
  void startCapture() {
    waitForTask(capture->start());
    ASSERT_EQ(capture->state().phase, CameraCapturePhase::active)
        << capture->state().errorMessage.value_or(QString()).toStdString();
  }
  // The id is not fixed by the tests but read from the root's own repository, so comparisons rely
  // on repeated calls giving the same one.
  QString installationId() const {
    return waitForTask(services->records().installationIdentityRepository().loadOrCreate()).deviceId();
  }
  // Saving to the vault is the whole step: nothing else on the root is told, and a clip recorder
  // made afterwards picks up the Space camera id from it.
  void enrollInSpace() const {
    waitForTask(services->records().cameraEnrollmentVault().save(
        CameraEnrollment(QString(21, 'A') + "Q", QString(21, 'C') + "A", kSpaceCameraId, 3, QString(21, 'F') + "A",
                         QByteArray(32, 'f'), QByteArray(32, 'd'))));
  }
  // The folder name must stay the one the services use under fixedMediaBaseDirectory. The tests
  // read a stored clip and plant an orphan through this path, and both need to meet the library's
  // real files.
  QString mediaPath(const QString &relative) const {
    return directory.path() + QStringLiteral("/quillfence-media-v1/") + relative;
  }

  // Declared first and so destroyed last: the capture goes, then the services, and only then are
  // the files they used removed.
  QTemporaryDir directory;
  std::unique_ptr<QuillfenceServices> services;
  std::unique_ptr<CameraCaptureController> capture;
};

// The clip test compares only the time, with the clip's capturedAtUtc. The evidence bytes are not
// a real PNG despite the format given.
MotionDetectionEvent committedMotionAt(const QDateTime &at) {
  return MotionDetectionEvent(at, QByteArray("evidence"), MotionEncodedImageFormat::png, 4, 4, 4, 4, 1,
                              {{QStringLiteral("full-frame"), MotionZoneMetrics{0.5, 16}}});
}

// Builds the item in memory only; no file or library record is made for it.
MediaLibraryItem libraryClip(const QString &id, MediaLibraryKind kind, MediaLibraryTrigger trigger,
                             const QString &cameraId) {
  MediaLibraryItemFields fields;
  fields.id = id;
  fields.kind = kind;
  fields.trigger = trigger;
  fields.cameraId = cameraId;
  fields.capturedAtUtc = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  // The kind decides the extension, the MIME type and whether there is a duration, so the fields
  // agree with each other: a clip is an .mp4 of 30 s, a snapshot a .png without a duration.
  const bool clip = kind == MediaLibraryKind::clip;
  fields.fileName = id + (clip ? QStringLiteral(".mp4") : QStringLiteral(".png"));
  fields.mimeType = clip ? QStringLiteral("video/mp4") : QStringLiteral("image/png");
  fields.byteLength = 10;
  fields.sha256Digest = QString(64, QLatin1Char('a'));
  if (clip) fields.duration = 30s;
  return MediaLibraryItem(fields);
}

// The text of the failure of `task`, or "ok".
template <typename T>
std::string outcomeOf(QCoro::Task<T> task) {
  // The task's result is dropped, so a test that needs the object it yields awaits the factory
  // itself.
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const std::exception &error) {
    return error.what();
  }
}

// The counterpart of outcomeOf for factories that throw from the call itself and return no task to
// await, such as the sound engine and the capture controller.
template <typename Make>
std::string outcomeOfCall(Make make) {
  try {
    make();
    return "ok";
  } catch (const std::exception &error) {
    return error.what();
  }
}

QCoro::Task<> ignoreClipFailure(MotionEventClipException) { co_return; }
QCoro::Task<> ignoreSavedClip(MediaLibraryItem) { co_return; }

TEST(QuillfenceServicesCamera, TheEventClipControllerSavesAMotionClipUnderTheDetectionCameraId) {
  CameraServicesRig rig;
  rig.startCapture();
  QuillfenceServices &services = *rig.services;
  CameraCaptureController &capture = *rig.capture;
  EXPECT_TRUE(services.cameraMode().supportsMotionEventClips());
  std::vector<MediaLibraryItem> committed;
  CameraMotionEventClipController clips(
      [&committed](MediaLibraryItem item) { committed.push_back(item); },
      [&services, &capture](std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                            std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
        // The two callbacks change places here: the controller hands over onSaved first, while
        // createMotionEventClipRecorder takes the failure callback first.
        return services.cameraMode().createMotionEventClipRecorder(capture, std::move(onFailure), std::move(onSaved));
      });
  // The controller was given a way to make a recorder and not a recorder. It is expected to be
  // ready, with one producer registered, once it is both enabled and told that the camera is
  // active.
  waitForTask(clips.setEnabled(true));
  waitForTask(clips.setCameraActive(true));
  ASSERT_EQ(clips.state().phase, CameraMotionEventClipPhase::ready)
      << clips.state().errorMessage.value_or(QString()).toStdString();
  EXPECT_EQ(services.media().mediaProducerRegistry().producerCount(), 1);

  // Not enrolled in a Space: the clip belongs to this installation.
  const QDateTime at = QDateTime::currentDateTimeUtc();
  waitForTask(clips.handleCommittedMotionEvent(committedMotionAt(at)));
  // The error phase ends the wait too, so a failed clip does not use up the 90 seconds and its
  // message reaches the assertion below.
  ASSERT_TRUE(processUntil(
      [&] { return !committed.empty() || clips.state().phase == CameraMotionEventClipPhase::error; }, 90s));
  ASSERT_EQ(committed.size(), 1u) << clips.state().errorMessage.value_or(QString()).toStdString();
  const MediaLibraryItem &clip = committed.front();
  EXPECT_EQ(clip.kind(), MediaLibraryKind::clip);
  EXPECT_EQ(clip.trigger(), MediaLibraryTrigger::motion);
  EXPECT_EQ(clip.cameraId(), rig.installationId());
  // The clip carries the time of the motion event, not the later time at which it was saved.
  EXPECT_EQ(clip.capturedAtUtc().toMSecsSinceEpoch(), at.toMSecsSinceEpoch());
  ASSERT_TRUE(clip.duration());
  // The clip is cut from a live stream, so its length is held to a lower bound and not to an exact
  // figure.
  EXPECT_GE(*clip.duration(), 9s);
  EXPECT_EQ(clip.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
  LocalMediaLibrary *library = waitForTask(services.media().loadMediaLibrary());
  const auto items = waitForTask(library->listItems());
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items.front().id(), clip.id());
  // The stored file is the encrypted container, never the MP4 in the clear.
  QFile stored(rig.mediaPath(QStringLiteral("media/")) + clip.fileName());
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << stored.fileName().toStdString();
  // An MP4 file starts with a box of type ftyp, so these four bytes would betray one stored
  // unencrypted.
  EXPECT_FALSE(stored.readAll().contains("ftyp"));

  // Closing the controller closes its recorder, which leaves the registry.
  waitForTask(clips.close());
  // Polled instead of read once, since the count need not have dropped by the time close()
  // finishes.
  EXPECT_TRUE(processUntil([&] { return services.media().mediaProducerRegistry().producerCount() == 0; }));

  // Once enrolled, new event clips use the Space camera id while rolling history stays with the installation.
  rig.enrollInSpace();
  std::vector<MediaLibraryItem> saved;
  std::shared_ptr<MotionEventClipRecorder> recorder = waitForTask(services.cameraMode().createMotionEventClipRecorder(
      capture, ignoreClipFailure, [&saved](MediaLibraryItem item) -> QCoro::Task<> {
        saved.push_back(item);
        co_return;
      }));
  auto binding = waitForTask(services.cameraMode().createContinuousLoopRecordingBinding(capture));
  // The binding is made after the enrollment as well, so its installation id is a deliberate
  // difference from the recorder and not a value left from before.
  EXPECT_EQ(binding->cameraId(), rig.installationId());
  // The text shows no field value, not even the camera id just read.
  EXPECT_EQ(binding->toString(), "QuillfenceContinuousLoopRecordingBinding(fields: [REDACTED])");
  // The recorder is triggered directly, without a controller. The call only reports that a clip
  // has started; the item arrives later through the saved callback, hence the wait.
  ASSERT_EQ(waitForTask(recorder->trigger(QDateTime::currentDateTimeUtc())), MotionEventClipTriggerResult::started);
  ASSERT_TRUE(processUntil([&] { return !saved.empty(); }, 90s));
  EXPECT_EQ(saved.front().cameraId(), kSpaceCameraId);
  EXPECT_EQ(saved.front().trigger(), MediaLibraryTrigger::motion);
  waitForTask(recorder->close());
}

TEST(QuillfenceServicesCamera, FactoriesRefuseAnInactiveCaptureAndADisposedRootWithTheirTexts) {
  CameraServicesRig rig;
  QuillfenceServices &services = *rig.services;
  CameraCaptureController &capture = *rig.capture;
  // The factory calls are wrapped in lambdas so that the same calls can be repeated as the capture
  // and the root change state. Empty callbacks do, as these checks stop at building or refusing.
  const auto motion = [&] {
    return outcomeOf(services.cameraMode().createMotionDetectionEngine(capture, MotionDetectionConfig(), {}, {}, {}));
  };
  const auto sound = [&] {
    return outcomeOfCall(
        [&] { services.cameraMode().createSoundDetectionEngine(capture, SoundDetectionConfig(), {}, {}); });
  };
  const auto clip = [&] { return outcomeOf(services.cameraMode().createMotionEventClipRecorder(capture, {}, {})); };
  const auto history = [&] { return outcomeOf(services.cameraMode().createContinuousLoopRecordingBinding(capture)); };

  // Before the capture runs.
  EXPECT_EQ(motion(), "Motion detection requires an already-active local camera stream.");
  EXPECT_EQ(sound(), "Sound detection requires an already-active Camera Mode microphone.");
  EXPECT_EQ(clip(), "Motion event clips require an already-active local camera stream.");
  EXPECT_EQ(history(), "Rolling history requires an active local camera stream.");

  // Running with its microphone: every factory builds.
  rig.startCapture();
  ASSERT_TRUE(capture.state().microphoneEnabled);
  EXPECT_EQ(sound(), "ok");
  // Awaited directly and not through motion(), which would drop the engine before the test could
  // dispose it.
  auto engine =
      waitForTask(services.cameraMode().createMotionDetectionEngine(capture, MotionDetectionConfig(), {}, {}, {}));
  ASSERT_NE(engine, nullptr);
  waitForTask(engine->dispose());
  auto binding = waitForTask(services.cameraMode().createContinuousLoopRecordingBinding(capture));
  auto segment = waitForTask(binding->createSegmentRecorder(ignoreClipFailure, {}, ignoreSavedClip));
  // One producer while both the binding and its segment recorder exist: the recorder is counted,
  // the binding is not.
  EXPECT_EQ(services.media().mediaProducerRegistry().producerCount(), 1);
  waitForTask(segment->close());

  // The microphone off: no sound engine, the rest still build.
  waitForTask(capture.setMicrophoneEnabled(false));
  EXPECT_EQ(sound(), "Sound detection requires an already-active Camera Mode microphone.");

  // A disposed root refuses everything, the binding it made included.
  services.dispose();
  // The disposed text is expected whatever state the capture is left in, so that check has to come
  // before the one for an active stream.
  EXPECT_EQ(motion(), "Quillfence services are disposed.");
  EXPECT_EQ(clip(), "Quillfence services are disposed.");
  EXPECT_EQ(history(), "Quillfence services are disposed.");
  EXPECT_EQ(outcomeOfCall([&] { services.cameraMode().createCameraCaptureController(); }),
            "Quillfence services are disposed.");
  // The binding was made before the disposal and is still held here, so it has to ask the root
  // again on each call instead of relying on the check made when it was created.
  EXPECT_EQ(outcomeOf(binding->preflight(10, 1'000'000, 1000)), "Quillfence services are disposed.");
  EXPECT_EQ(outcomeOf(binding->createSegmentRecorder(ignoreClipFailure, {}, ignoreSavedClip)),
            "Quillfence services are disposed.");
}

TEST(QuillfenceServicesCamera, RollingHistoryPreflightAndEnforcementKeepToTheirOwnSegments) {
  CameraServicesRig rig;
  rig.startCapture();
  QuillfenceServices &services = *rig.services;
  auto binding = waitForTask(services.cameraMode().createContinuousLoopRecordingBinding(*rig.capture));
  const QString own = rig.installationId();

  // An orphaned container in the media folder: the preflight erases it, and with nothing left over
  // it prepares capacity as usual (only orphans it could not erase would stop the next segment).
  QDir().mkpath(rig.mediaPath(QStringLiteral("media")));
  // The file has no library record, which is what makes it an orphan. Its name has the same form
  // as the item ids below, m_ and 32 hexadecimal digits.
  QFile orphan(rig.mediaPath(QStringLiteral("media/m_0123456789abcdef0123456789abcdef.qfm")));
  ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
  orphan.write("orphaned container");
  orphan.close();
  const ScopedMediaRetentionResult ready = waitForTask(binding->preflight(30, 100'000'000, 1'000'000));
  EXPECT_FALSE(QFileInfo::exists(orphan.fileName()));
  // Erasing the orphan is not reported as a deletion: the result equals a default one, and no
  // items are retained.
  EXPECT_EQ(ready.deletion, MediaDeletionResult{});
  EXPECT_EQ(ready.retainedItems, 0);
  EXPECT_TRUE(ready.limitsSatisfied);
  EXPECT_TRUE(ready.canCommitAnotherItem);

  // Enforcement only ever starts from this camera's own newest segment.
  const QString id = QStringLiteral("m_") + QString(32, QLatin1Char('b'));
  struct Refused {
    const char *name;
    MediaLibraryItem item;
  };
  // Each row departs from an own continuous clip in its trigger, its kind or its camera. The first
  // three carry this camera's id, and the last has the right kind and trigger but another camera.
  const std::vector<Refused> refused = {
      {"manual clip", libraryClip(id, MediaLibraryKind::clip, MediaLibraryTrigger::manual, own)},
      {"motion clip", libraryClip(id, MediaLibraryKind::clip, MediaLibraryTrigger::motion, own)},
      {"snapshot", libraryClip(id, MediaLibraryKind::snapshot, MediaLibraryTrigger::manual, own)},
      {"other camera's segment",
       libraryClip(id, MediaLibraryKind::clip, MediaLibraryTrigger::continuous, QStringLiteral("other-camera-0001"))},
  };
  for (const Refused &row : refused) {
    try {
      waitForTask(binding->enforce(30, 100'000'000, row.item));
      // Reached only when enforce returns normally. It records the failure without leaving the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << row.name << " was enforced";
    } catch (const MediaLibraryException &error) {
      EXPECT_EQ(error.failureCode(), MediaLibraryFailureCode::invalidInput) << row.name;
    }
  }
}

TEST(QuillfenceServicesCamera, AClipRecorderMadeAfterProducerAdmissionClosedIsClosedAndRefused) {
  CameraServicesRig rig;
  rig.startCapture();
  QuillfenceServices &services = *rig.services;
  // Only the registry is closed. The root is not disposed and the capture is active, so the
  // factories get past those two checks and the refusal comes from admission.
  waitForTask(services.media().mediaProducerRegistry().close());
  EXPECT_EQ(
      outcomeOf(services.cameraMode().createMotionEventClipRecorder(*rig.capture, ignoreClipFailure, ignoreSavedClip)),
      "Media producer admission is closed.");
  // The binding still builds because it is not a producer itself; the refusal comes when it is
  // asked for a segment recorder.
  auto binding = waitForTask(services.cameraMode().createContinuousLoopRecordingBinding(*rig.capture));
  EXPECT_EQ(outcomeOf(binding->createSegmentRecorder(ignoreClipFailure, {}, ignoreSavedClip)),
            "Media producer admission is closed.");
  // The refused recorders must not stay behind in the count.
  EXPECT_TRUE(processUntil([&] { return services.media().mediaProducerRegistry().producerCount() == 0; }));
}

}  // namespace
}  // namespace qf
