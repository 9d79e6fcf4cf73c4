// A camera installation in a process of its own, with every secret in the Secret Service of the
// session bus it is started on: its camera key, its camera enrollment, its media master key, its
// cloud media identity and its upload binding journal. Its encrypted library and ciphertext cache
// live under <directory>/media.
//   cloud_share_camera_helper identity <directory>
//     creates (or loads) the camera key and prints "identity:<public key> <fingerprint>" (base64url).
//   cloud_share_camera_helper share <directory> <origin> <ca.pem> <account> <space> <camera>
//                                   <camera key id> <clip file> <occurred ms> <alert id>
//     stores the enrollment, commits the clip as a motion clip to the encrypted library and shares it
//     through the production cloud port as the share controller drives it (binding, published alert,
//     recorded clip, upload); prints "readiness:<registered recipients>", then "stored" or "failed".
#include "core/async/wait_for_task.h"
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "platform/keychain/secret_service_keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/media_key/media_encryption_key_vault.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/library/io_encrypted_media_asset_protector.h"
#include "storage/library/local_media_library.h"
#include "storage/playback/encrypted_media_playback_server_factory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

#include <cstdio>

#include <sys/prctl.h>
#include <csignal>

namespace qf {
namespace {

QString b64(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void say(const QString &line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

int identity(PlatformSecretStore &store) {
  CameraDeviceIdentityRepository cameraKeys(store);
  const CameraDeviceIdentity camera = waitForTask(cameraKeys.loadOrCreate());
  say(QStringLiteral("identity:%1 %2").arg(b64(camera.publicKeySpki()), b64(camera.fingerprintSha256())));
  return 0;
}

int share(PlatformSecretStore &store, const QStringList &args) {
  const QString directory = args[2];
  const QString origin = args[3];
  const auto authorities = QSslCertificate::fromPath(args[4]);
  const QString accountId = args[5];
  const QString spaceId = args[6];
  const QString cameraId = args[7];
  const QString cameraKeyId = args[8];
  QFile clipFile(args[9]);
  if (!clipFile.open(QIODevice::ReadOnly)) return 3;
  const QByteArray clip = clipFile.readAll();
  const QDateTime occurredAt = QDateTime::fromMSecsSinceEpoch(args[10].toLongLong(), Qt::UTC);
  const QString alertId = args[11];

  CameraEnrollmentVault enrollments(store);
  CameraDeviceIdentityRepository cameraKeys(store);
  const CameraDeviceIdentity camera = waitForTask(cameraKeys.loadOrCreate());
  waitForTask(enrollments.save(
      CameraEnrollment(accountId, spaceId, cameraId, 1, cameraKeyId, camera.fingerprintSha256(), QByteArray(32, 'i'))));

  // The encrypted library under the master key of this installation's keychain.
  const QString mediaRoot = directory + QStringLiteral("/media");
  IoMediaLibraryFileSystem fileSystem(mediaRoot);
  MediaEncryptionKeyVault masterKeys(store, []() -> QCoro::Task<bool> { co_return false; });
  IoEncryptedMediaAssetProtector protector(&fileSystem, MediaMasterKeyAccess::fromVault(masterKeys),
                                           std::make_unique<EncryptedMediaPlaybackServerFactory>());
  LocalMediaLibrary library(&fileSystem, &protector, {});
  waitForTask(library.reconcile());
  LocalEncryptedMotionClipPlaintextSourceResolver resolver(&library, &protector);
  CloudEventCiphertextCache cache(mediaRoot);

  QuillfenceEncryptedMotionClipCloudPort port(
      store, enrollments, cameraKeys, origin,
      [origin, authorities] {
        ControlPlaneEncryptedEventMediaClientOptions options;
        options.httpClientFactory = [authorities] {
          return BoundedJsonHttpClient::withTrustedAuthorities(authorities);
        };
        return std::make_unique<ControlPlaneEncryptedEventMediaClient>(false, QUrl(origin), origin, std::move(options));
      },
      [&resolver](CloudEventBindingHandle handle, QString itemId, std::optional<MediaLibraryItem> expected) {
        return resolver.resolve(
            itemId, MotionClipCloudBinding{handle.cameraId(), handle.cameraRevision(), handle.occurredAtUtc()},
            std::move(expected));
      },
      [&cache](CloudEventBindingHandle handle) -> QCoro::Task<QString> { co_return cache.fileFor(handle.value()); },
      [&cache](QSet<QString> keep) -> QCoro::Task<> {
        cache.reconcile(keep);
        co_return;
      });

  const EncryptedMotionClipCloudReadiness readiness = waitForTask(port.loadReadiness());
  say(QStringLiteral("readiness:%1").arg(readiness.registeredRecipientCount()));
  if (!readiness.isReady()) return 4;
  // One motion event as the share controller drives it: the binding before the alert, the alert
  // before the clip, then the upload.
  const EncryptedMotionClipEventBinding binding = waitForTask(port.prepareEventBinding(occurredAt));
  waitForTask(port.recordAlertPublished(
      binding, EncryptedMotionClipAlertPublication(alertId, spaceId, cameraId, 1, occurredAt)));
  const MediaAssetReservation reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
  const QString staged = mediaRoot + QLatin1Char('/') + reservation.stagingRelativePath();
  QDir().mkpath(QFileInfo(staged).absolutePath());
  QFile stagedFile(staged);
  if (!stagedFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || stagedFile.write(clip) != clip.size()) return 5;
  stagedFile.close();
  waitForTask(library.publishStagedAsset(reservation));
  const MediaLibraryItem item = waitForTask(library.commitCompletedAsset(
      cameraId, occurredAt, reservation, MediaLibraryTrigger::motion, std::chrono::milliseconds(10'000)));
  waitForTask(port.recordLocalClip(binding, item));
  const auto result = waitForTask(port.uploadCommittedClip(binding, item));
  waitForTask(port.close());
  waitForTask(library.quiesce());
  waitForTask(protector.close());
  say(result.outcome() == EncryptedMotionClipCloudUploadOutcome::stored ? QStringLiteral("stored")
                                                                        : QStringLiteral("failed"));
  return 0;
}

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  qf::PlatformSecretStore store(std::make_unique<qf::SecretServiceKeychain>());
  if (args.size() == 3 && args[1] == QLatin1String("identity")) return qf::identity(store);
  if (args.size() == 12 && args[1] == QLatin1String("share")) return qf::share(store, args);
  return 64;
}
