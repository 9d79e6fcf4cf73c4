// Camera Mode's sharing section over the production cloud port when the camera's sealed upload
// journal has one record that no longer verifies (its keychain file was altered): the section shows
// sharing as unavailable with the repair offered and the journal untouched; keeping it changes
// nothing; the confirmed repair removes only the bad record, and the good pending upload is offered
// again for resuming.
#include "camera_station_rig.h"

#include "network/event_media/event_media_fixture.h"

#include "core/strict_json.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/camera_motion_event_clip_controller.h"
#include "presentation/motion_settings/camera_motion_settings_controller.h"
#include "security/camera/camera_enrollment.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"

#include "support/screen_text.h"

#include <QAbstractButton>
#include <QDialog>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// A fixed UTC instant keeps the journal records independent of the clock. The second event is
// placed 60 seconds after it.
const QDateTime kJournalEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
const QString kUnreadable = QStringLiteral(
    "Sealed pending uploads on this camera cannot be verified. Sharing stays off until the upload journal is "
    "repaired.");

// Answers the alert controller in process: enrollment is always active and publishing always
// succeeds, so foreground alerts can be switched on without a real publication.
CameraMotionAlertOperations alertsThatPublish() {
  CameraMotionAlertOperations operations;
  operations.hasActiveEnrollment = []() -> QCoro::Task<bool> { co_return true; };
  const auto answer = [](QDateTime at) {
    const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
    // Each publication repeats one identifier and echoes the event's own time, so the result
    // depends on nothing but the argument.
    return ControlPlaneMotionAlertPublication(id, id, id, 1, at.toMSecsSinceEpoch(), at.toMSecsSinceEpoch(), false);
  };
  operations.publish = [answer](QDateTime at) -> QCoro::Task<ControlPlaneMotionAlertPublication> {
    co_return answer(at);
  };
  // The bound variant ignores its byte array and gives the same answer as the plain one.
  operations.publishBound = [answer](QDateTime at, QByteArray) -> QCoro::Task<ControlPlaneMotionAlertPublication> {
    co_return answer(at);
  };
  // Reports nothing left over to recover, so no earlier alert interferes with the journal
  // scenario.
  operations.recoverPending = []() -> QCoro::Task<bool> { co_return false; };
  operations.revokePending = []() -> QCoro::Task<> { co_return; };
  operations.isAuthorizationFailure = [](std::exception_ptr) { return false; };
  return operations;
}

// Joins a server-side space from the base fixture with camera-side stores in a temporary
// directory. SetUp makes both sides agree on one enrolled camera; the test then writes journal
// records, damages one on disk and lets the screen meet the result through the port from
// makePort().
class CameraStationJournalRepairTest : public testing::EventMediaFixture {
 protected:
  void SetUp() override {
    EventMediaFixture::SetUp();
    ASSERT_TRUE(cameraDir_.isValid());
    keychainPath_ = cameraDir_.filePath(QStringLiteral("camera-keychain.json"));
    // Keeping the keychain in a file is what lets alterSecondRecord() change stored bytes behind
    // the store's back, and lets the test compare the contents byte for byte.
    store_ = std::make_unique<PlatformSecretStore>(std::make_unique<testing::FileBackedKeychain>(keychainPath_));
    enrollments_ = std::make_unique<CameraEnrollmentVault>(*store_);
    cameraKeys_ = std::make_unique<CameraDeviceIdentityRepository>(*store_);
    identities_ = std::make_unique<CloudMediaIdentityVault>(*store_);
    cache_ = std::make_unique<CloudEventCiphertextCache>(cameraDir_.path());
    // This device is the enrolled camera, and one viewer has registered its media key.
    const CameraDeviceIdentity identity = waitForTask(cameraKeys_->loadOrCreate());
    QString keyId;
    // The server is given the public key and fingerprint of the identity this device just loaded
    // or created. The ids it returns go into the enrollment below, so both sides describe the same
    // camera.
    std::tie(stationCameraId_, keyId) = server_.spaces().addCamera(
        spaceId_, accountId_, "Garden", identity.publicKeySpki(), identity.fingerprintSha256());
    // The 1 passed here is repeated in the scope built by journal(). Keep them equal, or the
    // records written by the test would not belong to the camera the port serves.
    waitForTask(enrollments_->save(CameraEnrollment(accountId_, spaceId_, stationCameraId_, 1, keyId,
                                                    identity.fingerprintSha256(), QByteArray(32, 'i'))));
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
    rig_ = std::make_unique<testing::CameraStationRig>();
  }
  // Closes the screen while the stores, cache and server are still there, since the port it uses
  // refers to them.
  void TearDown() override { rig_.reset(); }

  // The port gets references to the fixture's stores and callbacks that hold pointers to the rig's
  // media and the cache. The rig must therefore exist before this call, and the port must not be
  // used after any of them is gone.
  std::shared_ptr<QuillfenceEncryptedMotionClipCloudPort> makePort() {
    auto *media = &rig_->media();
    auto *cache = cache_.get();
    return std::make_shared<QuillfenceEncryptedMotionClipCloudPort>(
        *store_, *enrollments_, *cameraKeys_, server_.origin(), [this] { return client(); },
        [media](CloudEventBindingHandle handle, QString itemId, std::optional<MediaLibraryItem> expected)
            -> QCoro::Task<std::unique_ptr<LocalEncryptedMotionClipPlaintextSource>> {
          // The resolver is a local of this coroutine. Awaiting the result here, instead of
          // returning the task unawaited, keeps it alive until resolving has finished.
          LocalEncryptedMotionClipPlaintextSourceResolver resolver(&media->library(), &media->protector());
          auto resolving = resolver.resolve(
              itemId, MotionClipCloudBinding{handle.cameraId(), handle.cameraRevision(), handle.occurredAtUtc()},
              std::move(expected));
          co_return co_await std::move(resolving);
        },
        [cache](CloudEventBindingHandle handle) -> QCoro::Task<QString> { co_return cache->fileFor(handle.value()); },
        [cache](QSet<QString> keep) -> QCoro::Task<> {
          cache->reconcile(keep);
          co_return;
        });
  }

  // Builds a new journal over the same store on each call, so what it reads comes from stored
  // records and not from state left in an earlier object.
  std::unique_ptr<CloudEventBindingJournal> journal() {
    return std::make_unique<CloudEventBindingJournal>(*store_, *identities_,
                                                      CloudEventJournalScope(spaceId_, stationCameraId_, 1));
  }
  // One event carried to its recorded clip.
  CloudEventBindingHandle journalEvent(CloudEventBindingJournal &j, char tag, QDateTime at) {
    // The steps run in the order of a real event: prepare() yields the handle, then the published
    // alert and the local clip are recorded against it. What remains is an upload still waiting to
    // be sent.
    const auto handle = waitForTask(j.prepare(at));
    waitForTask(j.recordAlertPublished(handle, testing::b64(QByteArray(16, tag)), j.scope(), at));
    // The tag keeps the two events apart: 'a' gives "clip-a" and 32 bytes of 'a', while 'b' gives
    // "clip-b" and its own bytes.
    waitForTask(j.recordLocalClip(handle, QStringLiteral("clip-") + QLatin1Char(tag), 4096,
                                  testing::b64(QByteArray(32, tag)), j.scope(), at));
    return handle;
  }
  // Changes a clip fact of the journal's second record in the keychain file: its MAC no longer verifies.
  void alterSecondRecord() {
    QFile file(keychainPath_);
    // An ASSERT in this helper returns from the helper alone; it does not stop the calling test.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    auto items = Json::parse(file.readAll().toStdString());
    file.close();
    bool altered = false;
    for (auto &item : items.items()) {
      // Matches by suffix, so the entry is found even when the file's key has something in front
      // of the storage key. Other entries are left alone.
      if (!QString::fromStdString(item.key()).endsWith(QLatin1String(cloud_event_journal::kStorageKey))) continue;
      // The journal is nested: the file is JSON, this entry's value is base64, and the decoded
      // bytes are JSON again. The change has to be packed back the same way.
      const QByteArray stored = QByteArray::fromBase64(QByteArray::fromStdString(item.value().get<std::string>()));
      auto journal = Json::parse(stored.toStdString());
      // Index 1 is the event journalled second, so "clip-b" becomes "clip-other". The field
      // remains a string in well-formed JSON, so the record still parses and fails on its MAC, not
      // on its shape.
      journal["attempts"][1]["localMediaItemId"] = "clip-other";
      item.value() = QByteArray::fromStdString(journal.dump()).toBase64().toStdString();
      altered = true;
    }
    // Without a match the file would be written back with a good journal, and the later failures
    // would be hard to trace to this point.
    ASSERT_TRUE(altered);
    // Truncating matters because the new text may be shorter than the old, and leftover bytes
    // would spoil the JSON.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The data is flushed and the file closed when the QFile leaves scope, before keychainFile()
    // reads it.
    file.write(QByteArray::fromStdString(items.dump()));
  }
  QByteArray keychainFile() {
    QFile file(keychainPath_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  void click(const QString &name) {
    auto *button = rig_->named<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    // A disabled button ignores click(), so without this check a step could silently do nothing
    // and show up later as a timeout.
    ASSERT_TRUE(button->isEnabled()) << name.toStdString();
    button->click();
  }
  // A button that does not exist counts as not enabled. That makes this usable as a wait condition
  // for controls that appear later.
  bool enabled(const QString &name) {
    auto *button = rig_->named<QAbstractButton>(name);
    return button && button->isEnabled();
  }
  QString status() { return rig_->text(QStringLiteral("encrypted-motion-clip-sharing-status")); }

  // Declared before the stores and the cache, so it is destroyed after them and the directory is
  // removed once nothing uses its files.
  QTemporaryDir cameraDir_;
  QString keychainPath_;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<CameraEnrollmentVault> enrollments_;
  std::unique_ptr<CameraDeviceIdentityRepository> cameraKeys_;
  std::unique_ptr<CloudMediaIdentityVault> identities_;
  std::unique_ptr<CloudEventCiphertextCache> cache_;
  QString stationCameraId_;
  // Last: the screen and its port close before the records they use go.
  std::unique_ptr<testing::CameraStationRig> rig_;
};

TEST_F(CameraStationJournalRepairTest, AnUnreadableJournalIsOfferedForRepairAndKeepsItsGoodUpload) {
  // Two pending uploads in the journal; the second one's record is altered on disk.
  CloudEventBindingHandle good = [&] {
    // The journal object ends with this lambda, so it is gone before the file is altered.
    auto j = journal();
    const auto first = journalEvent(*j, 'a', kJournalEventAt);
    // Written second and 60 seconds later, this is the record at index 1 that alterSecondRecord()
    // changes.
    journalEvent(*j, 'b', kJournalEventAt.addSecs(60));
    return first;
  }();
  alterSecondRecord();
  // Taken after the damage and before the screen opens. Both later comparisons use it, so any
  // write to the keychain in between, not just to the journal, would be noticed.
  const QByteArray altered = keychainFile();

  // Starts from the rig's services and replaces two factories: alerts use the in-process answers,
  // and sharing uses the production port.
  CameraStationServices services = rig_->services();
  services.createMotionAlertController = [] {
    return std::make_unique<CameraMotionAlertController>(alertsThatPublish());
  };
  auto port = makePort();
  // The lambda shares ownership of the port, so every controller it creates works through the same
  // one.
  services.createEncryptedMotionClipShareController = [port] {
    return std::make_unique<CameraEncryptedMotionClipShareController>(port);
  };
  rig_->show(QSize(1200, 900), std::move(services));
  CameraStationController *station = rig_->screen()->controller();
  // The settings depend on one another, so the order matters: capture runs, preferences are
  // confirmed, motion detection goes on, then event clips, then alerts. The waits in between are
  // needed because click() fails on a control that is absent or disabled.
  ASSERT_TRUE(processUntil([&] { return station->capture().state().phase == CameraCapturePhase::active; }, 60s));
  ASSERT_TRUE(processUntil([&] { return station->motionSettings().state().confirmedPreferences.has_value(); }));
  click(QStringLiteral("motion-detection-toggle"));
  ASSERT_TRUE(processUntil([&] { return rig_->shown(QStringLiteral("motion-event-clips-toggle")); }));
  click(QStringLiteral("motion-event-clips-toggle"));
  ASSERT_TRUE(
      processUntil([&] { return station->motionClips().state().phase == CameraMotionEventClipPhase::ready; }, 30s));
  ASSERT_TRUE(processUntil([&] { return enabled(QStringLiteral("foreground-space-alerts-toggle")); }, 30s));
  click(QStringLiteral("foreground-space-alerts-toggle"));

  // Sharing is unavailable, says why and offers the repair; the journal is left exactly as it was.
  ASSERT_TRUE(processUntil([&] { return status() == kUnreadable; }, 30s)) << status().toStdString();
  EXPECT_FALSE(enabled(QStringLiteral("encrypted-motion-clip-sharing-toggle")));
  EXPECT_TRUE(rig_->shown(QStringLiteral("repair-encrypted-motion-upload-journal-disclosure")));
  // Waited for and not checked at once, because the repair button may become usable only after the
  // status text has changed.
  ASSERT_TRUE(processUntil([&] { return enabled(QStringLiteral("repair-encrypted-motion-upload-journal")); }));
  EXPECT_EQ(rig_->buttonText(QStringLiteral("repair-encrypted-motion-upload-journal")),
            QStringLiteral("Repair sealed upload journal"));
  // Rechecking shows its refresh icon.
  auto *recheck = rig_->named<QAbstractButton>(QStringLiteral("retry-encrypted-motion-clip-sharing"));
  ASSERT_NE(recheck, nullptr);
  EXPECT_EQ(recheck->text(), QStringLiteral("Recheck encrypted sharing"));
  EXPECT_EQ(recheck->property("iconName"), "refresh");
  // Detecting the bad record must not write anything: the file still equals the snapshot.
  EXPECT_EQ(keychainFile(), altered);

  // Keeping the journal changes nothing.
  click(QStringLiteral("repair-encrypted-motion-upload-journal"));
  // Looked up after click() has returned, so the dialog has to open without blocking inside the
  // click.
  QDialog *dialog = rig_->openDialog(QStringLiteral("encrypted-motion-upload-journal-repair-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(testing::screenshotShowsText(dialog, QStringLiteral("Repair sealed upload journal?")));
  dialog->findChild<QAbstractButton *>(QStringLiteral("keep-encrypted-motion-upload-journal"))->click();
  // The condition never holds, so this pumps events for the full 300 ms and gives an unwanted
  // repair time to show itself. The result is ignored because a timeout is expected.
  processUntil([] { return false; }, 300ms);
  EXPECT_EQ(status(), kUnreadable);
  EXPECT_EQ(keychainFile(), altered);

  // The confirmed repair removes only the altered record: the good upload is offered for resuming.
  click(QStringLiteral("repair-encrypted-motion-upload-journal"));
  // Fetched again, since the earlier pointer belongs to the dialog that was just dismissed.
  dialog = rig_->openDialog(QStringLiteral("encrypted-motion-upload-journal-repair-dialog"));
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QAbstractButton *>(QStringLiteral("confirm-encrypted-motion-upload-journal-repair"))->click();
  ASSERT_TRUE(processUntil(
      [&] {
        // Two records minus the altered one leaves 1 pending upload. The repair does not resume
        // it; the text asks for sharing to be enabled first.
        return status() == QStringLiteral("1 sealed pending upload is available. Explicitly enable sharing to resume.");
      },
      30s))
      << status().toStdString();
  EXPECT_TRUE(rig_->shown(QStringLiteral("encrypted-motion-upload-journal-repaired")));
  EXPECT_FALSE(rig_->shown(QStringLiteral("repair-encrypted-motion-upload-journal")));
  // The switch was disabled while the journal could not be verified; being usable again shows that
  // the block is lifted.
  EXPECT_TRUE(enabled(QStringLiteral("encrypted-motion-clip-sharing-toggle")));
  // Reads through a new journal object, so this checks what the repair stored and not what the
  // screen displays. The temporary lives until the end of the statement, which covers the wait.
  const auto left = waitForTask(journal()->listRecoverable());
  ASSERT_EQ(left.size(), 1u);
  // The same handle as before the damage shows that the good record was kept, not created anew
  // under another handle.
  EXPECT_EQ(left[0].handle.value(), good.value());
  EXPECT_EQ(left[0].localMediaItemId, QStringLiteral("clip-a"));
}

}  // namespace
}  // namespace qf
