// A camera killed with SIGKILL right after each durable step of its share of one motion event (the
// binding prepared, the alert published, the local clip recorded, the upload created, the commit
// confirmed, the binding removed): the camera started again over the same keychain and library
// finishes the event from what the journal kept, and the service ends with exactly one committed
// asset, created under one idempotency key with one ciphertext digest, which the viewer's key opens.
// A camera killed before its clip was recorded is handed the same event again (the alert and clip it
// had), which the journal takes as the binding it already holds.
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

  // A process of this camera that shares the event and stops after `stage`; given a binding, it
  // continues that one instead of preparing a new one.
  std::unique_ptr<QProcess> startCamera(const MediaLibraryItem &item, const QString &stage,
                                        const QStringList &binding = {}) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral(QF_CLOUD_UPLOAD_CAMERA_HELPER));
    process->setArguments(QStringList{root_.path(), server_.origin(), root_.filePath("ca.pem"), spaceId_, cameraId_,
                                      cameraDeviceKeyId_, QString::number(kCrashEventAt.toMSecsSinceEpoch()),
                                      b64(QByteArray(16, 'a')), item.id(), QString::number(item.byteLength()),
                                      MediaLibraryConstraints::sha256HexToCanonicalBase64Url(item.sha256Digest()),
                                      stage} +
                          binding);
    process->start();
    return process;
  }
  // Runs the loop (the service answers from it) until the process printed `line`; all it printed.
  QString waitForLine(QProcess &process, const QString &line) {
    QString seen;
    processUntil(
        [&] {
          seen += QString::fromLatin1(process.readAllStandardOutput());
          return seen.split(QLatin1Char('\n')).contains(line) || process.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(60));
    return seen;
  }

  QTemporaryDir root_;
};

TEST_P(CloudUploadCrashTest, AKilledShareResumesAndCommitsOnceWithTheSameBytes) {
  {
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
  }
  const QString stage = QString::fromLatin1(GetParam());
  // The event's clip, committed to the camera's encrypted library.
  std::optional<MediaLibraryItem> item;
  {
    MediaLibraryFixture media(root_.filePath("media"));
    auto &library = media.library();
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media.writeFile(reservation.stagingRelativePath(), eventClip(1'200'000));
    waitForTask(library.publishStagedAsset(reservation));
    item = waitForTask(library.commitCompletedAsset(cameraId_, kCrashEventAt, reservation, MediaLibraryTrigger::motion,
                                                    std::chrono::milliseconds(10'000)));
  }

  auto first = startCamera(*item, stage);
  const QString printed = waitForLine(*first, QStringLiteral("stage:") + stage);
  ASSERT_TRUE(printed.split(QLatin1Char('\n')).contains(QStringLiteral("stage:") + stage))
      << printed.toStdString() << first->readAllStandardError().toStdString();
  first->kill();
  ASSERT_TRUE(first->waitForFinished(10'000));
  QStringList binding;
  for (const QString &line : printed.split(QLatin1Char('\n'))) {
    if (line.startsWith(QLatin1String("binding:"))) binding = line.mid(8).split(QLatin1Char(' '));
  }
  ASSERT_EQ(binding.size(), 2) << printed.toStdString();

  auto second = startCamera(*item, QStringLiteral("none"), binding);
  ASSERT_TRUE(processUntil([&] { return second->state() == QProcess::NotRunning; }, std::chrono::seconds(120)));
  const QString out = QString::fromLatin1(second->readAllStandardOutput());
  EXPECT_EQ(second->exitCode(), 0) << out.toStdString() << second->readAllStandardError().toStdString();

  // One asset, committed; every creation request carried the same idempotency key and ciphertext digest.
  ASSERT_EQ(server_.eventMedia().uploadCount(), 1);
  const QString assetId = server_.eventMedia().assetIds().front();
  EXPECT_EQ(server_.eventMedia().assetState(assetId), "available");
  std::set<std::string> keys;
  std::set<std::string> digests;
  int commits = 0;
  for (const auto &request : server_.requests()) {
    if (request.path.endsWith(QStringLiteral("/commit"))) ++commits;
    if (!request.path.endsWith(QStringLiteral("/encrypted-event-media/uploads"))) continue;
    keys.insert(request.body.value("idempotencyKey", std::string()));
    digests.insert(request.body.value("ciphertextSha256", std::string()));
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(digests.size(), 1u);
  // The commit was sent once, by whichever run got there; a run after it never sends it again.
  EXPECT_EQ(commits, 1);
  const QString expected = stage == QLatin1String("commitConfirmed") ? QStringLiteral("cleaned")
                           : stage == QLatin1String("removed")       ? QStringLiteral("nothing")
                                                                     : QStringLiteral("committed:") + assetId;
  EXPECT_TRUE(out.split(QLatin1Char('\n')).contains(expected)) << out.toStdString();
  // The journal keeps nothing of the event once it is committed.
  PlatformSecretStore store(std::make_unique<FileBackedKeychain>(root_.filePath("keychain.json")));
  CloudMediaIdentityVault identities(store);
  CloudEventBindingJournal journal(store, identities, CloudEventJournalScope(spaceId_, cameraId_, 1));
  EXPECT_TRUE(waitForTask(journal.listRecoverable()).empty());
  EXPECT_FALSE(waitForTask(store.read(QString::fromLatin1(cloud_event_journal::kStorageKey))));
  // The viewer's key opens what the service keeps.
  auto c = client();
  const auto grant = waitForTask(c->playbackGrant(accessToken_, assetId, b64(QByteArray(32, 'g')), 1, spaceId_));
  EXPECT_EQ(b64(grant.eventKeyDigestSha256()), binding[1]);
  waitForTask(c->close());
}

INSTANTIATE_TEST_SUITE_P(JournalStages, CloudUploadCrashTest,
                         ::testing::Values("prepared", "published", "clipRecorded", "uploadCreated", "commitConfirmed",
                                           "removed"));

}  // namespace
}  // namespace qf
