// A camera killed with SIGKILL right after each stage its upload writes to the binding journal: a
// resumed upload in a new process commits the same asset exactly once, with the same idempotency
// key and the same ciphertext, and the viewer's key opens it.
#include "network/event_media/event_media_fixture.h"

#include "domain/media/media_library_constraints.h"
#include "media/cloud_upload/control_plane_encrypted_event_upload_coordinator.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "support/file_backed_keychain.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QProcess>

#include <set>

namespace qf {
namespace {

using namespace qf::testing;

const QDateTime kCrashEventAt = QDateTime::fromMSecsSinceEpoch(1'780'000'500'000, Qt::UTC);

class CloudUploadCrashTest : public EventMediaFixture, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    EventMediaFixture::SetUp();
    ASSERT_TRUE(root_.isValid());
    QFile pem(root_.filePath("ca.pem"));
    ASSERT_TRUE(pem.open(QIODevice::WriteOnly));
    for (const auto &certificate : server_.trustedAuthorities()) pem.write(certificate.toPem());
    pem.close();
  }

  // A process of this camera that uploads the journalled event and stops after `stage`.
  std::unique_ptr<QProcess> startCamera(const CloudEventBindingHandle &handle, const QString &stage) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral(QF_CLOUD_UPLOAD_CAMERA_HELPER));
    process->setArguments({root_.path(), server_.origin(), root_.filePath("ca.pem"), spaceId_, cameraId_,
                           cameraDeviceKeyId_, handle.value(), b64(handle.eventKeyDigestSha256()),
                           QString::number(handle.occurredAtUtc().toMSecsSinceEpoch()), stage});
    process->start();
    return process;
  }
  // Runs the loop (the service answers from it) until the process printed `line`.
  bool waitForLine(QProcess &process, const QString &line) {
    QString seen;
    return processUntil(
               [&] {
                 seen += QString::fromLatin1(process.readAllStandardOutput());
                 return seen.split(QLatin1Char('\n')).contains(line) || process.state() == QProcess::NotRunning;
               },
               std::chrono::seconds(60)) &&
           seen.split(QLatin1Char('\n')).contains(line);
  }

  QTemporaryDir root_;
};

TEST_P(CloudUploadCrashTest, AKilledUploadResumesAndCommitsOnceWithTheSameBytes) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  const QString stage = QString::fromLatin1(GetParam());
  // The event as the camera journalled it before the upload began.
  std::optional<CloudEventBindingHandle> handle;
  QByteArray plaintext;
  {
    PlatformSecretStore store(std::make_unique<FileBackedKeychain>(root_.filePath("keychain.json")));
    CloudMediaIdentityVault identities(store);
    CloudEventBindingJournal journal(store, identities, CloudEventJournalScope(spaceId_, cameraId_, 1));
    MediaLibraryFixture media(root_.filePath("media"));
    auto &library = media.library();
    plaintext = eventClip(1'200'000);
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media.writeFile(reservation.stagingRelativePath(), plaintext);
    waitForTask(library.publishStagedAsset(reservation));
    const MediaLibraryItem item = waitForTask(library.commitCompletedAsset(
        cameraId_, kCrashEventAt, reservation, MediaLibraryTrigger::motion, std::chrono::milliseconds(10'000)));
    handle = waitForTask(journal.prepare(kCrashEventAt));
    waitForTask(journal.recordAlertPublished(*handle, b64(QByteArray(16, 'a')), journal.scope(), kCrashEventAt));
    waitForTask(journal.recordLocalClip(*handle, item.id(), item.byteLength(),
                                        MediaLibraryConstraints::sha256HexToCanonicalBase64Url(item.sha256Digest()),
                                        journal.scope(), kCrashEventAt));
  }

  auto first = startCamera(*handle, stage);
  ASSERT_TRUE(waitForLine(*first, QStringLiteral("stage:") + stage)) << first->readAllStandardError().toStdString();
  first->kill();
  ASSERT_TRUE(first->waitForFinished(10'000));

  auto second = startCamera(*handle, QStringLiteral("none"));
  ASSERT_TRUE(processUntil([&] { return second->state() == QProcess::NotRunning; }, std::chrono::seconds(120)));
  const QString out = QString::fromLatin1(second->readAllStandardOutput());
  EXPECT_EQ(second->exitCode(), 0) << out.toStdString();

  // One asset, committed; every creation request carried the same idempotency key and ciphertext digest.
  ASSERT_EQ(server_.eventMedia().uploadCount(), 1);
  const QString assetId = server_.eventMedia().assetIds().front();
  EXPECT_EQ(server_.eventMedia().assetState(assetId), "available");
  std::set<std::string> keys;
  std::set<std::string> digests;
  for (const auto &request : server_.requests()) {
    if (!request.path.endsWith(QStringLiteral("/encrypted-event-media/uploads"))) continue;
    keys.insert(request.body.value("idempotencyKey", std::string()));
    digests.insert(request.body.value("ciphertextSha256", std::string()));
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(digests.size(), 1u);
  EXPECT_TRUE(out.contains(stage == QLatin1String("commitConfirmed") ? QStringLiteral("cleaned")
                                                                     : QStringLiteral("committed:") + assetId))
      << out.toStdString();
  // The journal keeps nothing of the event once it is committed.
  PlatformSecretStore store(std::make_unique<FileBackedKeychain>(root_.filePath("keychain.json")));
  CloudMediaIdentityVault identities(store);
  CloudEventBindingJournal journal(store, identities, CloudEventJournalScope(spaceId_, cameraId_, 1));
  EXPECT_TRUE(waitForTask(journal.listRecoverable()).empty());
  // The viewer's key opens what the service keeps.
  auto c = client();
  const auto grant = waitForTask(c->playbackGrant(accessToken_, assetId, b64(QByteArray(32, 'g')), 1, spaceId_));
  EXPECT_EQ(grant.eventKeyDigestSha256(), handle->eventKeyDigestSha256());
  waitForTask(c->close());
}

INSTANTIATE_TEST_SUITE_P(JournalStages, CloudUploadCrashTest, ::testing::Values("uploadCreated", "commitConfirmed"));

}  // namespace
}  // namespace qf
