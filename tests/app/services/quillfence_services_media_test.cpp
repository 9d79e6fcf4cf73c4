// The root's media context over a real media root in a temporary directory: the real file system
// layer, key vault (over an in-memory keychain), encrypted container, library and retention.
#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "core/async/shared_operation.h"
#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/store/platform_secret_store.h"
#include "storage/archive/portable_archive_transaction.h"
#include "storage/filesystem/media_base_directory.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

// Names in the form of encrypted media files, m_ and 32 hex digits. No manifest entry refers to
// them, which is what makes them orphans for the retention pass.
constexpr char kOrphanA[] = "media/m_0123456789abcdef0123456789abcdef.qfm";
constexpr char kOrphanB[] = "media/m_fedcba9876543210fedcba9876543210.qfm";

// A configuration that is valid in form but points at a loopback port where these tests start no
// server: the media context works on local files alone.
QuillfenceConfiguration mediaRigConfiguration() {
  return QuillfenceConfiguration(QUrl(QStringLiteral("https://127.0.0.1:48443")), false, std::nullopt,
                                 QStringLiteral("quillfence-control-plane"),
                                 QStringLiteral("quillfence-live-signaling"), {});
}

// One root whose media base directory is a temporary directory and whose retention pass runs every
// `interval`.
struct MediaServicesRig {
  // With the default of one hour the timer does not fire during a test. Tests about the periodic
  // pass, or about its absence, give 50 or 100 ms instead.
  explicit MediaServicesRig(std::chrono::milliseconds interval = 1h) {
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory.path();
    options.cameraHealthOnSystemBus = false;
    options.retentionInterval = interval;
    // The hook looks up beforeScavenge when it is called, so a test can set it after the services
    // exist. The check is needed because calling an empty std::function throws. Since the hook
    // captures this, a rig must stay where it was constructed.
    options.beforeArchiveStagingScavenge = [this](const QString &root) {
      if (beforeScavenge) beforeScavenge(root);
    };
    const QString base = directory.path();
    // Creates the cache folder on demand, inside the rig's own directory, which keeps playback
    // caches apart from the system's temporary directory.
    options.cloudPlaybackCacheDirectory = [base] {
      QDir().mkpath(base + QStringLiteral("/cache"));
      return base + QStringLiteral("/cache");
    };
    services = std::make_unique<QuillfenceServices>(mediaRigConfiguration(), std::make_unique<InMemoryKeychain>(),
                                                    std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                        kAppLockPolicyLatchPath, [base] { return base; })),
                                                    std::move(options));
  }
  // Disposal only begins the shutdown; waiting for settled lets running work finish before the
  // temporary directory is removed under it. Several tests have done both already, so both calls
  // have to bear repetition.
  ~MediaServicesRig() {
    services->dispose();
    waitForTask(services->settled());
  }

  QString mediaRoot() const { return directory.path() + QStringLiteral("/quillfence-media-v1"); }
  QString mediaPath(const QString &relative) const { return mediaRoot() + QLatin1Char('/') + relative; }
  // Places a file behind the library's back, creating missing folders and replacing what was
  // there. An assertion failing here leaves only this helper: the test is marked as failed but
  // runs on.
  void writeMediaFile(const QString &relative, const QByteArray &bytes) const {
    QDir().mkpath(QFileInfo(mediaPath(relative)).absolutePath());
    QFile file(mediaPath(relative));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  // The master key the library fixture encrypts with, stored where the root's key vault looks.
  void storeFixtureMasterKey() const {
    waitForTask(
        services->records().secretStore().write(QString::fromLatin1(kMediaEncryptionMasterKeyRecordKey),
                                                MediaEncryptionKeyVault::encodeRecord(*testing::testMasterKey())));
  }

  // Members are destroyed in reverse order, so the services go first, while the hook they may call
  // and the directory they write to still exist. Keep services last.
  QTemporaryDir directory;
  std::function<void(const QString &)> beforeScavenge;
  std::unique_ptr<QuillfenceServices> services;
};

// Returns the text of the state error a load raised. It serves for any such error, including
// unavailable directories, and not just for disposal.
std::optional<std::string> disposedMessageOf(QCoro::Task<LocalMediaLibrary *> task) {
  return testing::messageOf<QuillfenceServicesStateError>(std::move(task));
}

TEST(QuillfenceServicesMedia, ConcurrentFirstRequestsShareOneContextUntilDisposal) {
  MediaServicesRig rig;
  QuillfenceServices &services = *rig.services;
  EXPECT_FALSE(services.media().retentionMaintenanceScheduled());
  // Both loads are started before either is awaited, so the second arrives while the first may
  // still be building. Equal pointers show that the two share one library, and a third request
  // after the build gets the same one.
  auto first = SharedOperation<LocalMediaLibrary *>::start([&services] { return services.media().loadMediaLibrary(); });
  auto second =
      SharedOperation<LocalMediaLibrary *>::start([&services] { return services.media().loadMediaLibrary(); });
  LocalMediaLibrary *library = waitForTask(first.result());
  EXPECT_EQ(waitForTask(second.result()), library);
  EXPECT_EQ(waitForTask(services.media().loadMediaLibrary()), library);
  EXPECT_NE(waitForTask(services.media().loadMediaRetentionPreferencesStore()), nullptr);
  EXPECT_NE(waitForTask(services.media().loadMotionDetectionPreferencesStore()), nullptr);
  // It was false before the first request: building the context is what schedules the maintenance.
  EXPECT_TRUE(services.media().retentionMaintenanceScheduled());

  // The media root and the archive staging root exist and are owner-only.
  for (const QString &path : {rig.mediaRoot(), rig.mediaPath(QStringLiteral(".portable-archive-transactions-v1"))}) {
    // Group read, other read and other execute must all be clear. A mode of 0700 passes, while
    // 0750 fails on the group's read bit.
    const QFileInfo info(path);
    EXPECT_TRUE(info.isDir()) << path.toStdString();
    EXPECT_EQ(info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther), 0)
        << path.toStdString();
  }
  EXPECT_TRUE(waitForTask(library->listItems()).isEmpty());

  // The schedule is cancelled within the call itself, before the shutdown has settled. Requests
  // get the same refusal during the shutdown and after it.
  services.dispose();
  EXPECT_FALSE(services.media().retentionMaintenanceScheduled());
  EXPECT_EQ(disposedMessageOf(services.media().loadMediaLibrary()), "Quillfence services are disposed.");
  waitForTask(services.settled());
  EXPECT_EQ(disposedMessageOf(services.media().loadMediaLibrary()), "Quillfence services are disposed.");
}

TEST(QuillfenceServicesMedia, DisposalDuringTheBuildFailsItsWaitersAndSchedulesNothing) {
  MediaServicesRig rig(50ms);
  QuillfenceServices &services = *rig.services;
  auto load = SharedOperation<LocalMediaLibrary *>::start([&services] { return services.media().loadMediaLibrary(); });
  // Called with the build already requested and not yet awaited, so the waiter has to be told of
  // the disposal rather than receive a library whose root is going away.
  services.dispose();
  EXPECT_EQ(disposedMessageOf(load.result()), "Quillfence services are disposed.");
  waitForTask(services.settled());
  // Checked after settling, when a build that was still running has come to its end: even one that
  // finishes late may not start the timer.
  EXPECT_FALSE(services.media().retentionMaintenanceScheduled());
}

TEST(QuillfenceServicesMedia, RetentionRunsAtStartThenOnTheTimerAndNeverAfterDisposal) {
  MediaServicesRig rig(100ms);
  // The clips below are encrypted with this key, so it is stored before the root opens the same
  // media root.
  rig.storeFixtureMasterKey();
  {
    // Three saved clips and a policy that keeps one, written before the root opens the library.
    testing::MediaLibraryFixture media(rig.mediaRoot());
    waitForTask(media.library().reconcile());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Captured from oldest to newest, at 180, 120 and 60 seconds before now. Three clips against a
    // limit of one leave a single item after the pass.
    for (int minute = 3; minute >= 1; --minute) {
      media.capture(testing::smallMp4(), MediaLibraryKind::clip, QStringLiteral("mp4"), now.addSecs(-60 * minute));
    }
    MediaRetentionPreferencesStore preferences(&media.fileSystem());
    waitForTask(preferences.save(MediaRetentionPreferences{}.copyWith(true, 365, 1, std::nullopt)));
    waitForTask(media.library().quiesce());
    waitForTask(media.protector().close());
  }

  QuillfenceServices &services = *rig.services;
  LocalMediaLibrary *library = waitForTask(services.media().loadMediaLibrary());
  // The pass at start has enforced the policy before the library was handed out.
  EXPECT_EQ(waitForTask(library->listItems()).size(), 1);

  // An orphan left after start is purged by a periodic pass.
  rig.writeMediaFile(QString::fromLatin1(kOrphanA), QByteArray(300, 'x'));
  // Event processing is needed for the timer to fire, so the condition is polled and not checked
  // after a plain sleep.
  EXPECT_TRUE(testing::processUntil([&] { return !QFile::exists(rig.mediaPath(QString::fromLatin1(kOrphanA))); }));

  services.dispose();
  waitForTask(services.settled());
  EXPECT_FALSE(services.media().retentionMaintenanceScheduled());
  // Written only after settling, so no earlier pass can have seen it. The wait of 1500 ms below
  // spans fifteen periods of 100 ms.
  rig.writeMediaFile(QString::fromLatin1(kOrphanB), QByteArray(300, 'y'));
  // Many periods later the orphan is still there: no pass runs after disposal.
  EXPECT_FALSE(
      testing::processUntil([&] { return !QFile::exists(rig.mediaPath(QString::fromLatin1(kOrphanB))); }, 1500ms));
}

TEST(QuillfenceServicesMedia, UnusableStagingRootFailsTheRequestAndTheNextOneRetries) {
  MediaServicesRig rig(50ms);
  QuillfenceServices &services = *rig.services;
  const QString staging = rig.mediaPath(QStringLiteral(".portable-archive-transactions-v1"));
  // A regular file takes the staging directory's name, so the directory cannot be created and the
  // load fails with a state error.
  rig.writeMediaFile(QStringLiteral(".portable-archive-transactions-v1"), "not a directory");
  EXPECT_EQ(disposedMessageOf(services.media().loadMediaLibrary()), "The private archive staging root is unavailable.");
  EXPECT_FALSE(services.media().retentionMaintenanceScheduled());

  // The obstacle is removed by hand, since the load does not clear it. The next request then
  // builds from the start: a failed build is not kept as the shared result.
  ASSERT_TRUE(QFile::remove(staging));
  LocalMediaLibrary *library = waitForTask(services.media().loadMediaLibrary());
  EXPECT_TRUE(waitForTask(library->listItems()).isEmpty());
  EXPECT_TRUE(QFileInfo(staging).isDir());
  EXPECT_TRUE(services.media().retentionMaintenanceScheduled());
}

// Leftovers in the staging root may be decrypted extraction folders: when they cannot be scavenged
// the library is not handed out, nothing is scheduled, and the next request tries again.
TEST(QuillfenceServicesMedia, AStagingRootThatCannotBeScavengedFailsTheLoadAndTheNextOneRetries) {
  MediaServicesRig rig(50ms);
  QuillfenceServices &services = *rig.services;
  const QString staging = rig.mediaPath(QStringLiteral(".portable-archive-transactions-v1"));
  // Read by the hook on each attempt, so clearing it later lets the retry pass through the same
  // hook undisturbed.
  bool replaceByFile = true;
  // Runs once the staging root is there and before it is scavenged, so the creation succeeds and
  // the cleanup is what fails. That gives the archive exception with stagingCleanupFailed, where
  // the previous test got a state error for a root that could not be created.
  rig.beforeScavenge = [&](const QString &root) {
    if (!replaceByFile) return;
    ASSERT_TRUE(QDir(root).removeRecursively());
    rig.writeMediaFile(QStringLiteral(".portable-archive-transactions-v1"), "not a directory");
  };
  EXPECT_EQ(testing::failureOf<LocalMediaLibraryPortableArchiveException>(
                [&] { waitForTask(services.media().loadMediaLibrary()); }),
            LocalMediaLibraryPortableArchiveFailure::stagingCleanupFailed);
  EXPECT_FALSE(services.media().retentionMaintenanceScheduled());

  replaceByFile = false;
  // The file the hook put in place is still there and would block the directory again.
  ASSERT_TRUE(QFile::remove(staging));
  LocalMediaLibrary *library = waitForTask(services.media().loadMediaLibrary());
  EXPECT_TRUE(waitForTask(library->listItems()).isEmpty());
  EXPECT_TRUE(QFileInfo(staging).isDir());
  EXPECT_TRUE(services.media().retentionMaintenanceScheduled());
}

TEST(QuillfenceServicesMedia, BlankMediaBaseDirectoryIsUnavailableAndRetried) {
  QTemporaryDir directory;
  // Two spaces, so the name is not empty and still has to count as blank. It is declared before
  // the services and captured by reference: changing it later changes what the next load is told,
  // which shows that the callback is asked again after a failure.
  QString base = QStringLiteral("  ");
  QuillfenceServicesOptions options;
  options.mediaBaseDirectory = [&base] { return base; };
  options.cameraHealthOnSystemBus = false;
  // The latch has a valid directory from the start, so the first load can fail on the media
  // directory only.
  const QString latchBase = directory.path();
  QuillfenceServices services(mediaRigConfiguration(), std::make_unique<InMemoryKeychain>(),
                              std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                  kAppLockPolicyLatchPath, [latchBase] { return latchBase; })),
                              std::move(options));
  EXPECT_EQ(disposedMessageOf(services.media().loadMediaLibrary()), "The media base directory is unavailable.");
  base = directory.path();
  EXPECT_NE(waitForTask(services.media().loadMediaLibrary()), nullptr);
  EXPECT_TRUE(QFileInfo(directory.path() + QStringLiteral("/quillfence-media-v1")).isDir());
  // The rig is not used here because it fixes the directory in advance, so the shutdown its
  // destructor would do is written out.
  services.dispose();
  waitForTask(services.settled());
}

struct ExistingMediaCase {
  const char *name;
  // Relative to the media root; null leaves the root empty, and the content is then null as well.
  const char *path;
  const char *content;
  bool evidence;
};

TEST(QuillfenceServicesMedia, ExistingMediaProbeFindsEvidenceOfEncryptedMedia) {
  // The probe leans towards evidence: a manifest it cannot read or whose shape is wrong counts as
  // encrypted media. Only items marked legacy_plaintext, or without a protection field and key id,
  // count as plain. An explicit null is therefore different from a missing field: the item
  // {"id":"a"} is plain, while {"storageProtection":null} is evidence. For media files the name
  // decides, as both m_1.qfm and m_1.mp4 hold just "x".
  const ExistingMediaCase cases[] = {
      {"empty root", nullptr, nullptr, false},
      {"encrypted file", "media/m_1.qfm", "x", true},
      {"plain file", "media/m_1.mp4", "x", false},
      {"staged encrypted part", "staging/s_1.qfm.part", "x", true},
      {"protection journal", "protection-journal.json", "{}", true},
      {"legacy items only", "manifest.json", R"({"items":[{"storageProtection":"legacy_plaintext"},{"id":"a"}]})",
       false},
      {"no items", "manifest.json", R"({"items":[]})", false},
      {"item with key id", "manifest.json", R"({"items":[{"encryptionKeyId":"k"}]})", true},
      {"encrypted protection", "manifest.json", R"({"items":[{"storageProtection":"aes256_gcm_chunked_v1"}]})", true},
      {"null protection", "manifest.json", R"({"items":[{"storageProtection":null}]})", true},
      {"item not an object", "manifest.json", R"({"items":[3]})", true},
      {"items not a list", "manifest.json", R"({"items":{}})", true},
      {"not an object", "manifest.json", R"([])", true},
      {"unparsable", "manifest.json", "{items", true},
  };
  for (const ExistingMediaCase &probeCase : cases) {
    // A new directory for each case, so a file from one cannot be the evidence found in the next.
    // The file system is opened on it directly, without the versioned subfolder the services add.
    QTemporaryDir directory;
    if (probeCase.path) {
      const QString path = directory.path() + QLatin1Char('/') + QLatin1String(probeCase.path);
      QDir().mkpath(QFileInfo(path).absolutePath());
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(probeCase.content);
    }
    IoMediaLibraryFileSystem fileSystem(directory.path());
    EXPECT_EQ(waitForTask(detail::mediaRootHoldsEncryptedMedia(&fileSystem)), probeCase.evidence) << probeCase.name;
  }
}

TEST(QuillfenceServicesMedia, ArchiveLeftoversGoAtStartAndTheRootExportsAndRemembersFolders) {
  MediaServicesRig rig;
  rig.storeFixtureMasterKey();
  const QString stagingRoot = rig.mediaPath(QStringLiteral(".portable-archive-transactions-v1"));
  // Created first because canonicalFilePath returns an empty string for a path that does not
  // exist.
  ASSERT_TRUE(QDir().mkpath(stagingRoot));
  const QString canonicalStaging = QFileInfo(stagingRoot).canonicalFilePath();
  // Left unfinished on purpose, as an interrupted extraction would leave it. The assertion after
  // it confirms that something stayed behind; otherwise the emptiness checked after the load would
  // prove nothing.
  archive_txn::createArchiveTransaction(canonicalStaging, archive_txn::ArchiveTransactionKind::extraction, {});
  ASSERT_FALSE(QDir(stagingRoot).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

  LocalMediaLibrary *library = waitForTask(rig.services->media().loadMediaLibrary());
  EXPECT_TRUE(QDir(stagingRoot).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

  // An empty library has nothing to export.
  EXPECT_EQ(testing::failureOf<LocalMediaLibraryPortableArchiveException>(
                [&] { waitForTask(rig.services->media().estimatePortableMediaArchiveExport()); }),
            LocalMediaLibraryPortableArchiveFailure::invalidInput);

  // Saving takes four steps in order: reserve the names, write the bytes to the reserved staging
  // path, publish the staged file, then commit it as a library item. Only the commit gives it a
  // camera, a time and a trigger.
  const MediaAssetReservation reservation =
      waitForTask(library->allocateAsset(QStringLiteral("jpg"), MediaLibraryKind::snapshot));
  rig.writeMediaFile(reservation.stagingRelativePath(), QByteArray(4096, 'q'));
  waitForTask(library->publishStagedAsset(reservation));
  waitForTask(library->commitCompletedAsset(QStringLiteral("camera-1"),
                                            QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC), reservation,
                                            MediaLibraryTrigger::manual));
  QTemporaryDir out;
  const QString archive = out.path() + QStringLiteral("/all.quillfencearchive");
  // The archive goes to a directory outside the media root. Importing it back into the same
  // library finds the item already there, so it is counted as skipped and not added twice.
  EXPECT_EQ(waitForTask(rig.services->media().exportPortableMediaArchive(archive, QStringLiteral("passphrase 1")))
                .exportedCount,
            1);
  EXPECT_EQ(waitForTask(rig.services->media().importPortableMediaArchive(archive, QStringLiteral("passphrase 1")))
                .skippedCount,
            1);
  waitForTask(rig.services->media().rememberPortableArchiveExportRoot(out.path()));
  EXPECT_EQ(waitForTask(rig.services->media().loadPortableArchiveExportRoots()).roots(), QStringList{out.path()});
}

// On resume, what an export or import could not remove goes from the staging root of the open
// context (on the archive service's queue); a resume never builds a context to look.
TEST(QuillfenceServicesMedia, AResumeScavengesTheStagingRootOfAnOpenContextOnly) {
  MediaServicesRig rig;
  // No context is open yet, and afterwards the media root still does not exist: the call neither
  // opens one nor creates folders.
  waitForTask(rig.services->media().scavengeArchiveStagingIfOpen());
  EXPECT_FALSE(rig.services->media().mediaRootExists());
  waitForTask(rig.services->media().loadMediaLibrary());
  const QString stagingRoot = rig.mediaPath(QStringLiteral(".portable-archive-transactions-v1"));
  // Hidden entries are included, so a leftover whose name begins with a dot also counts.
  const auto leftovers = [&] {
    return !QDir(stagingRoot).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  };
  const archive_txn::ArchiveTransaction left = archive_txn::createArchiveTransaction(
      QFileInfo(stagingRoot).canonicalFilePath(), archive_txn::ArchiveTransactionKind::extraction, {});
  // Puts a file two levels down in the leftover transaction, so the scavenge has to remove a
  // filled folder tree and not just an empty directory. The path is rebuilt relative to the media
  // root because the helper takes it that way.
  rig.writeMediaFile(QStringLiteral(".portable-archive-transactions-v1/") + QFileInfo(left.directory).fileName() +
                         QStringLiteral("/assets/00000000.mp4"),
                     "decrypted");
  ASSERT_TRUE(leftovers());
  waitForTask(rig.services->media().scavengeArchiveStagingIfOpen());
  EXPECT_FALSE(leftovers());
}

// The start-up sweep removes the cloud clip caches a crash left in the application's own cache
// folder, and nothing in the shared temporary directory: another account can name anything there
// like a cache (and swap a folder of it for a link while a walk is inside), so a sweep there could
// be steered into this person's files.
TEST(QuillfenceServicesMedia, TheStartUpSweepLeavesTheSharedTemporaryDirectoryAlone) {
  MediaServicesRig rig;
  QTemporaryDir shared;
  // qgetenv returns a null array for an unset variable and an empty one for a variable set to
  // nothing. The guard uses the difference to restore exactly the earlier state.
  const QByteArray savedTemporary = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(shared.path()));
  // Restores the variable even when an assertion ends the test early. It is declared after the
  // shared directory and so runs before that is deleted, and TMPDIR never names a removed folder.
  const auto restore = qScopeGuard([&savedTemporary] {
    if (savedTemporary.isNull()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTemporary);
    }
  });
  const auto plant = [](const QString &file, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile planted(file);
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write(bytes);
  };
  // Same name prefix as the two entries in the shared directory. Only the location differs, so
  // location must be what decides the removal.
  const QString ownLeftover = rig.directory.path() + QStringLiteral("/cache/quillfence-cloud-playback.crashed");
  plant(ownLeftover + QStringLiteral("/ciphertext.cache"), QByteArray(4096, 'c'));
  const QString lookAlike = shared.path() + QStringLiteral("/quillfence-cloud-playback.planted");
  plant(lookAlike + QStringLiteral("/manifest.json"), "someone else's");
  const QString linked = shared.path() + QStringLiteral("/quillfence-cloud-playback.linked");
  // A link with a cache's name that leads to the rig's media root. A sweep that followed it would
  // delete the manifest written next.
  ASSERT_TRUE(QFile::link(rig.mediaRoot(), linked));
  rig.writeMediaFile(QStringLiteral("manifest.json"), "{\"version\":3,\"items\":[]}");
  // Confirms that Qt now takes the shared directory as the temporary one. Without this, a sweep of
  // the temporary directory could look elsewhere and the checks below would pass for nothing.
  ASSERT_EQ(QDir::tempPath(), QDir::cleanPath(shared.path()));

  // The call is synchronous, so the results can be checked at once. The link and the manifest
  // behind it are checked separately, because either could vanish without the other.
  rig.services->reconcileCloudPlaybackCaches();
  EXPECT_FALSE(QFileInfo::exists(ownLeftover));
  EXPECT_TRUE(QFileInfo::exists(lookAlike + QStringLiteral("/manifest.json")));
  EXPECT_TRUE(QFileInfo(linked).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(rig.mediaPath(QStringLiteral("manifest.json"))));
}

}  // namespace
}  // namespace qf
