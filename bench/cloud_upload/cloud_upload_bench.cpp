// From a committed 10 s motion clip (5 MB, 4 Mbit/s) in the encrypted library to its confirmed
// commit on the local service over loopback TLS, through the real upload coordinator, journal,
// plaintext source, container, HPKE and client; beside encrypting the same clip alone (library
// source to cloud container file) and copying its plaintext file. Wall time per clip.
//   seconds: mean wall time of one iteration; MiB_per_s: clip bytes over that time.
// Each path prints its same-run limit, measured in the same iteration while its own timing is paused:
// the upload against encrypting the same clip alone (limit_s, ratio_to_encrypt_alone: what the
// upload adds for its journal, grant, transfer and commit), and encrypting alone against a plain copy
// of the plaintext file (limit_s, ratio_to_plain_copy). Ratios are the path's time over the limit's.
#include "core/async/wait_for_task.h"
#include "domain/media/media_library_constraints.h"
#include "media/cloud_upload/control_plane_encrypted_event_upload_coordinator.h"
#include "network/event_media/event_media_fixture.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "support/media_library_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace qf;
using namespace qf::testing;

constexpr qint64 kClipBytes = 5'000'000;

// The owner, camera and registered viewer of the client tests, reused outside gtest.
class BenchRig : public EventMediaFixture {
 public:
  void TestBody() override {}
  void start() {
    SetUp();
    auto c = client();
    registerMediaKey(*c);
    waitForTask(c->close());
    media_ = std::make_unique<MediaLibraryFixture>(dir_.filePath("media"));
    store_ = std::make_unique<PlatformSecretStore>(std::make_unique<InMemoryKeychain>());
    identities_ = std::make_unique<CloudMediaIdentityVault>(*store_);
    journal_ = std::make_unique<CloudEventBindingJournal>(*store_, *identities_,
                                                          CloudEventJournalScope(spaceId_, cameraId_, 1));
    coordinator_ = std::make_unique<ControlPlaneEncryptedEventUploadCoordinator>(
        [this] { return client(); }, *journal_, std::make_shared<CloudEventMediaContainer>(),
        std::make_shared<CloudMediaHpke>(), server_.origin());
  }

  struct Event {
    MediaLibraryItem item;
    CloudEventBindingHandle handle;
  };
  Event committedEvent(int n) {
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000 + n * 60'000LL, Qt::UTC);
    auto &library = media_->library();
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media_->writeFile(reservation.stagingRelativePath(), eventClip(kClipBytes));
    waitForTask(library.publishStagedAsset(reservation));
    const MediaLibraryItem item = waitForTask(library.commitCompletedAsset(
        cameraId_, at, reservation, MediaLibraryTrigger::motion, std::chrono::milliseconds(10'000)));
    const auto handle = waitForTask(journal_->prepare(at));
    waitForTask(journal_->recordAlertPublished(handle, b64(QByteArray(16, static_cast<char>('a' + n % 20))),
                                               journal_->scope(), at));
    waitForTask(journal_->recordLocalClip(handle, item.id(), item.byteLength(),
                                          MediaLibraryConstraints::sha256HexToCanonicalBase64Url(item.sha256Digest()),
                                          journal_->scope(), at));
    return {item, handle};
  }
  std::unique_ptr<LocalEncryptedMotionClipPlaintextSource> sourceOf(const Event &event) {
    LocalEncryptedMotionClipPlaintextSourceResolver resolver(&media_->library(), &media_->protector());
    auto resolving =
        resolver.resolve(event.item.id(), MotionClipCloudBinding{cameraId_, 1, event.handle.occurredAtUtc()});
    return waitForTask(std::move(resolving));
  }

  using EventMediaFixture::camera_;
  using EventMediaFixture::cameraDeviceKeyId_;
  using EventMediaFixture::cameraId_;
  using EventMediaFixture::dir_;
  using EventMediaFixture::spaceId_;
  std::unique_ptr<MediaLibraryFixture> media_;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<CloudMediaIdentityVault> identities_;
  std::unique_ptr<CloudEventBindingJournal> journal_;
  std::unique_ptr<ControlPlaneEncryptedEventUploadCoordinator> coordinator_;
};

void report(benchmark::State &state, double seconds, double limitSeconds, const char *ratioName) {
  const double iterations = static_cast<double>(state.iterations());
  const double mean = seconds / iterations;
  state.counters["seconds"] = mean;
  state.counters["MiB_per_s"] = kClipBytes / 1048576.0 / mean;
  state.counters["limit_s"] = limitSeconds / iterations;
  state.counters[ratioName] = seconds / limitSeconds;
}

// Encrypts the event's clip from the library into a cloud container file, nothing else; seconds.
double encryptAlone(BenchRig &rig, const BenchRig::Event &event) {
  const QString out = rig.dir_.filePath("alone.qfc");
  QFile::remove(out);
  QElapsedTimer timer;
  timer.start();
  auto source = rig.sourceOf(event);
  CloudEventMediaContainer container;
  CloudEventMediaCancellation cancellation;
  const CloudEventMediaScope scope(rig.spaceId_, rig.cameraId_, 1, b64(QByteArray(16, 'a')), b64(QByteArray(16, 'n')),
                                   event.handle.occurredAtUtc());
  waitForTask(container.encrypt(cancellation, out, QByteArray(32, 'e'), scope, *source));
  waitForTask(source->close());
  const double seconds = timer.nsecsElapsed() / 1e9;
  waitForTask(rig.journal_->remove(event.handle));
  return seconds;
}

// A plaintext file of the clip's size, copied as a person's file manager would; seconds.
struct PlainCopy {
  QTemporaryDir dir;
  QString from = dir.filePath("clip.mp4");
  PlainCopy() {
    QFile file(from);
    file.open(QIODevice::WriteOnly);
    file.write(eventClip(kClipBytes));
  }
  double copy() const {
    const QString to = dir.filePath("copy.mp4");
    QFile::remove(to);
    QElapsedTimer timer;
    timer.start();
    QFile::copy(from, to);
    return timer.nsecsElapsed() / 1e9;
  }
};

void BM_CommittedClipToConfirmedCommit(benchmark::State &state) {
  BenchRig rig;
  rig.start();
  double total = 0;
  double limit = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto event = rig.committedEvent(n++);
    state.ResumeTiming();
    QElapsedTimer timer;
    timer.start();
    auto source = rig.sourceOf(event);
    waitForTask(rig.coordinator_->uploadPending(rig.dir_.filePath("upload.qfc"), rig.cameraDeviceKeyId_, event.handle,
                                                *source, *rig.camera_));
    waitForTask(source->close());
    total += timer.nsecsElapsed() / 1e9;
    state.PauseTiming();
    limit += encryptAlone(rig, rig.committedEvent(n++));
    state.ResumeTiming();
  }
  report(state, total, limit, "ratio_to_encrypt_alone");
}

void BM_EncryptClipAlone(benchmark::State &state) {
  BenchRig rig;
  rig.start();
  const PlainCopy plain;
  double total = 0;
  double limit = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto event = rig.committedEvent(n++);
    state.ResumeTiming();
    total += encryptAlone(rig, event);
    state.PauseTiming();
    limit += plain.copy();
    state.ResumeTiming();
  }
  report(state, total, limit, "ratio_to_plain_copy");
}

void BM_CopyClipPlaintext(benchmark::State &state) {
  const PlainCopy plain;
  double total = 0;
  for (auto _ : state) total += plain.copy();
  state.counters["seconds"] = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CommittedClipToConfirmedCommit)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptClipAlone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyClipPlaintext)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
