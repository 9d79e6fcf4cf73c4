// The camera's share of one motion event in a process of its own, for the tests that kill it: the
// binding journal in a file-backed keychain and the encrypted library under <directory>, the upload
// coordinator against the test's local service. Without a handle it prepares the event's binding;
// then it records the published alert and the committed local clip (a repeat of what the journal
// already holds changes nothing) and uploads. Each time the journal is written with its binding at a
// new stage it prints "binding:<handle> <event-key digest>" and "stage:<name>" ("stage:removed" when
// the binding leaves it) and, given that stage's name, stops there until it is killed. Otherwise it
// prints "committed:<asset id>", "cleaned" when the commit was already confirmed and only the binding
// was left, or "nothing" when the journal no longer holds the event, and ends.
//   cloud_upload_camera_helper <directory> <origin> <ca.pem> <space> <camera> <camera key id>
//                              <occurred ms> <alert id> <item id> <byte length> <plaintext sha-256>
//                              <stop-stage|none> [<handle> <event-key digest>]
#include "core/async/wait_for_task.h"
#include "core/strict_json.h"
#include "media/cloud_upload/control_plane_encrypted_event_upload_coordinator.h"
#include "network/transport/bounded_json_http_client.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/camera_device_identity.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "support/file_backed_keychain.h"
#include "support/media_library_fixture.h"

#include <QCoreApplication>
#include <QSslCertificate>

#include <cstdio>
#include <set>

#include <sys/prctl.h>
#include <csignal>
#include <unistd.h>

namespace qf {
namespace {

QString stopAt;

// The keychain, telling each new stage of the journal's one binding as it is written.
class StageKeychain final : public Keychain {
 public:
  explicit StageKeychain(std::unique_ptr<Keychain> inner) : inner_(std::move(inner)) {}
  QCoro::Task<std::optional<SecretBytes>> read(QString key) override { return inner_->read(std::move(key)); }
  QCoro::Task<> write(QString key, SecretBytes value) override {
    const bool journal = key.endsWith(QLatin1String(cloud_event_journal::kStorageKey));
    const std::string text(value.begin(), value.end());
    auto writing = inner_->write(std::move(key), std::move(value));
    co_await std::move(writing);
    if (!journal) co_return;
    const auto parsed = parseStrictJson(text);
    if (!parsed || !(*parsed)["attempts"].is_array() || (*parsed)["attempts"].empty()) co_return;
    const auto &record = (*parsed)["attempts"][0];
    std::printf("binding:%s %s\n", record["handle"].get<std::string>().c_str(),
                record["eventKeyDigestSha256"].get<std::string>().c_str());
    reached(record["stage"].get<std::string>());
  }
  QCoro::Task<> remove(QString key) override {
    const bool journal = key.endsWith(QLatin1String(cloud_event_journal::kStorageKey));
    auto removing = inner_->remove(std::move(key));
    co_await std::move(removing);
    if (journal) reached("removed");
  }
  QCoro::Task<std::map<QString, SecretBytes>> readAll() override { return inner_->readAll(); }
  QCoro::Task<> deleteAll() override { return inner_->deleteAll(); }

 private:
  void reached(const std::string &stage) {
    if (!seen_.insert(stage).second) return;
    std::printf("stage:%s\n", stage.c_str());
    std::fflush(stdout);
    if (stopAt == QString::fromStdString(stage)) {
      for (;;) ::pause();
    }
  }

  std::unique_ptr<Keychain> inner_;
  std::set<std::string> seen_;
};

}  // namespace

int runHelper(const QStringList &args) {
  const QString directory = args[1];
  const QString origin = args[2];
  const auto authorities = QSslCertificate::fromPath(args[3]);
  const QString spaceId = args[4];
  const QString cameraId = args[5];
  const QString cameraKeyId = args[6];
  const QDateTime occurredAt = QDateTime::fromMSecsSinceEpoch(args[7].toLongLong(), Qt::UTC);
  const QString alertId = args[8];
  const QString itemId = args[9];
  const qint64 byteLength = args[10].toLongLong();
  const QString plaintextSha256 = args[11];
  stopAt = args[12];

  PlatformSecretStore store(std::make_unique<StageKeychain>(
      std::make_unique<testing::FileBackedKeychain>(directory + QStringLiteral("/keychain.json"))));
  CloudMediaIdentityVault identities(store);
  CloudEventBindingJournal journal(store, identities, CloudEventJournalScope(spaceId, cameraId, 1));
  testing::MediaLibraryFixture media(directory + QStringLiteral("/media"));
  QByteArray scalar(32, 'c');
  scalar[0] = 0x17;
  const CameraDeviceIdentity camera(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  ControlPlaneEncryptedEventUploadCoordinator coordinator(
      [origin, authorities] {
        ControlPlaneEncryptedEventMediaClientOptions options;
        options.httpClientFactory = [authorities] {
          return BoundedJsonHttpClient::withTrustedAuthorities(authorities);
        };
        return std::make_unique<ControlPlaneEncryptedEventMediaClient>(false, QUrl(origin), origin, std::move(options));
      },
      journal, std::make_shared<CloudEventMediaContainer>(), std::make_shared<CloudMediaHpke>(), origin);

  const CloudEventBindingHandle handle =
      args.size() == 15
          ? CloudEventBindingHandle(args[13], spaceId, cameraId, 1,
                                    QByteArray::fromBase64(args[14].toLatin1(), QByteArray::Base64UrlEncoding |
                                                                                    QByteArray::OmitTrailingEquals),
                                    occurredAt)
          : waitForTask(journal.prepare(occurredAt));
  try {
    waitForTask(journal.recordAlertPublished(handle, alertId, journal.scope(), occurredAt));
  } catch (const CloudEventJournalException &failure) {
    if (failure.failure() != CloudEventJournalFailure::bindingNotFound) throw;
    // The binding already left the journal after its confirmed commit.
    std::printf("nothing\n");
    std::fflush(stdout);
    return 0;
  }
  waitForTask(journal.recordLocalClip(handle, itemId, byteLength, plaintextSha256, journal.scope(), occurredAt));
  const auto pending = waitForTask(journal.listRecoverable());
  if (pending.size() != 1) return 2;
  if (pending.front().commitConfirmed) {
    // Only the local clean-up was left: the server holds the committed asset.
    waitForTask(journal.remove(pending.front().handle));
    std::printf("cleaned\n");
    std::fflush(stdout);
    return 0;
  }
  LocalEncryptedMotionClipPlaintextSourceResolver resolver(&media.library(), &media.protector());
  auto source = waitForTask(resolver.resolve(itemId, MotionClipCloudBinding{cameraId, 1, occurredAt}));
  const auto outcome = waitForTask(
      coordinator.uploadPending(directory + QStringLiteral("/e_upload.qfc"), cameraKeyId, handle, *source, camera));
  waitForTask(source->close());
  std::printf("committed:%s\n", outcome.assetId().toLatin1().constData());
  std::fflush(stdout);
  return 0;
}

}  // namespace qf

int main(int argc, char **argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 13 && args.size() != 15) return 64;
  return qf::runHelper(args);
}
