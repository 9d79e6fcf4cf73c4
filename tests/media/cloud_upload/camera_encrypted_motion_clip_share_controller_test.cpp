// The share controller's teardown: leaving Camera Mode during an upload cancels the upload's transport
// and ends without waiting for the clip to finish uploading. The port here ends an upload only when
// its transport is cancelled, as a large clip on a slow link would; what the production port does
// with a cancel is tested with it.
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"

#include "core/async/shared_operation.h"
#include "domain/media/media_library_constraints.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

const QDateTime kShareEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
const QString kShareCameraId = QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ");

class SlowUploadPort final : public EncryptedMotionClipCloudPort {
 public:
  QCoro::Task<EncryptedMotionClipCloudReadiness> loadReadiness() override {
    co_return EncryptedMotionClipCloudReadiness(true, true, 1, 0, 0);
  }
  QCoro::Task<EncryptedMotionClipEventBinding> prepareEventBinding(QDateTime at) override {
    co_return EncryptedMotionClipEventBinding(QString(43, QLatin1Char('h')), at.toUTC(), QByteArray(32, 'd'));
  }
  QCoro::Task<> recordLocalClip(EncryptedMotionClipEventBinding, MediaLibraryItem) override { co_return; }
  QCoro::Task<> recordAlertPublished(EncryptedMotionClipEventBinding, EncryptedMotionClipAlertPublication) override {
    co_return;
  }
  QCoro::Task<EncryptedMotionClipCloudUploadResult> uploadCommittedClip(EncryptedMotionClipEventBinding,
                                                                        MediaLibraryItem) override {
    ++uploads;
    const SharedOperation<> transport = transport_;
    auto sending = transport.result();
    co_await std::move(sending);
    co_return EncryptedMotionClipCloudUploadResult(EncryptedMotionClipCloudUploadOutcome::failed);
  }
  QCoro::Task<> abandonEventBinding(EncryptedMotionClipEventBinding) override { co_return; }
  QCoro::Task<int> resumePendingUploads() override { co_return 0; }
  QCoro::Task<int> recoverConfirmedPendingUploads() override { co_return 0; }
  QCoro::Task<> repairUploadJournal() override { co_return; }
  QCoro::Task<> cancelActiveTransport() override {
    ++cancels;
    transport_.succeed();
    co_return;
  }
  QCoro::Task<> close() override {
    ++closes;
    co_return;
  }

  int uploads = 0;
  int cancels = 0;
  int closes = 0;

 private:
  SharedOperation<> transport_;
};

MediaLibraryItem motionClip() {
  MediaLibraryItemFields f;
  f.id = QStringLiteral("m_0123456789abcdef0123456789abcdef");
  f.kind = MediaLibraryKind::clip;
  f.trigger = MediaLibraryTrigger::motion;
  f.cameraId = kShareCameraId;
  f.capturedAtUtc = kShareEventAt;
  f.fileName = f.id + QStringLiteral(".qfm");
  f.originalExtension = QStringLiteral("mp4");
  f.mimeType = QStringLiteral("video/mp4");
  f.byteLength = 100'000;
  f.sha256Digest = QString(64, QLatin1Char('b'));
  f.duration = std::chrono::microseconds(10'000'000);
  f.storedByteLength = MediaLibraryConstraints::encryptedContainerV1StoredByteLength(f.byteLength);
  f.storedSha256Digest = QString(64, QLatin1Char('c'));
  f.storageProtection = MediaStorageProtection::aes256GcmChunkedV1;
  f.encryptionKeyId = QString(32, QLatin1Char('d'));
  return MediaLibraryItem(f);
}

TEST(CameraEncryptedMotionClipShareControllerTest, ClosingDuringAnUploadCancelsItsTransportInsteadOfWaiting) {
  auto port = std::make_shared<SlowUploadPort>();
  CameraEncryptedMotionClipShareController share(port);
  waitForTask(share.initialize());
  share.setEligibility(true, true, true);
  waitForTask(share.setEnabled(true));
  ASSERT_TRUE(share.state().enabled);

  const auto binding = waitForTask(share.prepareMotionEvent(kShareEventAt));
  ASSERT_TRUE(binding.has_value());
  const QString id = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAQ");
  share.handleAlertPublished(*binding, EncryptedMotionClipAlertPublication(id, id, kShareCameraId, 1, kShareEventAt));
  share.handleCommittedLocalClip(motionClip());
  ASSERT_TRUE(processUntil([&] { return port->uploads == 1; }));
  EXPECT_EQ(share.state().phase, CameraEncryptedMotionClipSharePhase::uploading);

  bool closed = false;
  auto closing = [](CameraEncryptedMotionClipShareController *controller, bool *done) -> QCoro::Task<> {
    co_await controller->close();
    *done = true;
  }(&share, &closed);
  // The upload ends only when its transport is cancelled: a close that waits for it never ends.
  ASSERT_TRUE(processUntil([&] { return closed; }, 10s));
  EXPECT_EQ(port->cancels, 1);
  EXPECT_EQ(port->closes, 1);
}

}  // namespace
}  // namespace qf
