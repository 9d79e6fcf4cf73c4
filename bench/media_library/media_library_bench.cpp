// Media library figures: the protected commit of a 64 MiB clip next to the raw passes it is made
// of, start-up reconciliation of a 1,000-item library, and the loopback playback server reading a
// 256 MiB asset front to back in 1 MiB ranges next to reading the same bytes from memory.
#include "../support/durable_write.h"
#include "../support/median.h"
#include "security/crypto/aes_gcm.h"
#include "storage/container/encrypted_media_read_session.h"
#include "security/crypto/sha256.h"
#include "support/loopback_http_client.h"
#include "support/media_library_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <vector>

namespace qf {
namespace {

constexpr qint64 MiB = 1'048'576;

QByteArray patternBytes(qint64 length) {
  QByteArray bytes(length, Qt::Uninitialized);
  for (qint64 i = 0; i < length; ++i) bytes[i] = char((i * 131 + (i >> 12)) & 0xff);
  return bytes;
}

double secondsSince(const QElapsedTimer &clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e9; }

// The passes a protected commit of `data` must make, each timed on its own in memory or on the same
// file system in the same round, in seconds.
struct CommitPasses {
  double sha = 0;           // one SHA-256 over the clip
  double seal = 0;          // AES-256-GCM sealing it in 1 MiB chunks
  double open = 0;          // and opening it again
  double durableWrite = 0;  // writing the container durably (see bench::fasterDurableWrite)
  double read = 0;          // reading it back
  // The commit hashes the clip once to record it, then encrypts it (plaintext digest, seal, stored
  // digest and the write, each pass on its own core) and validates what it wrote (read, stored
  // digest, open, plaintext digest, likewise) while the disk makes it durable. The limit is three
  // stretches, each as slow as its slowest pass, with the whole durable write in the second.
  double pipelinedLimit() const { return sha + std::max({sha, seal, durableWrite}) + std::max({sha, open, read}); }
};

// Each pass streams the clip in 1 MiB blocks as the commit does, so a block is as warm in the cache
// as the commit's own: the first block of the clip stands for every block in memory, the file
// passes write and read the whole clip.
CommitPasses commitPasses(const QByteArray &data, const QString &folder) {
  CommitPasses passes;
  const qint64 blocks = (data.size() + MiB - 1) / MiB;
  const ByteView block = byteView(data).first(static_cast<std::size_t>(MiB));
  QElapsedTimer clock;
  clock.start();
  Sha256 digest;
  for (qint64 i = 0; i < blocks; ++i) digest.update(block);
  benchmark::DoNotOptimize(digest.finish());
  passes.sha = secondsSince(clock);
  const QByteArray key(32, 'k');
  const QByteArray nonce(12, 'n');
  AesGcm gcm(byteView(key));
  QByteArray sealed(MiB + 16, Qt::Uninitialized);
  clock.restart();
  for (qint64 i = 0; i < blocks; ++i) gcm.seal(byteView(nonce), {}, block, mutableByteView(sealed));
  passes.seal = secondsSince(clock);
  QByteArray opened(MiB, Qt::Uninitialized);
  clock.restart();
  for (qint64 i = 0; i < blocks; ++i) gcm.open(byteView(nonce), {}, byteView(sealed), mutableByteView(opened));
  passes.open = secondsSince(clock);
  // The faster of a plain write with one fsync and one flushed behind the writer, as the commit writes.
  const QString written = QDir(folder).filePath(QStringLiteral("passes.bin"));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(data.constData()),
                                            static_cast<std::size_t>(data.size()));
  passes.durableWrite = bench::fasterDurableWrite(written, bytes);
  QFile file(written);
  clock.restart();
  file.open(QIODevice::ReadOnly);
  for (QByteArray read; !(read = file.read(MiB)).isEmpty();) benchmark::DoNotOptimize(read.constData());
  file.close();
  passes.read = secondsSince(clock);
  file.remove();
  return passes;
}

// One protected commit: publish a staged 64 MiB clip and commit it (hash, journal, encrypt, move,
// validate, delete the plaintext, write the manifest), in wall time, beside the pipelined limit of
// the passes it must make measured in the same iteration (limit_ms) and their serial sum
// (serial_limit_ms). As in the cloud media figures, both sides are medians over the iterations, so
// that one iteration the machine slowed does not decide the figure; ratio_to_pipelined_limit is the
// commit's speed over the limit's (limit time over commit time: 1 is the limit).
// The commit starts with the disk settled, as each of the limit's writes does (bench::settleDisk), so
// it pays for what it frees itself (the plaintext) and not for the files the last iteration left.
// The first commit of a process counts like the others in the medians and is also printed on its
// own (first_commit_ms), with the mean of every commit (mean_commit_ms): it creates the library's
// master key, which a library does once, and it is the process's first pass over chunk buffers,
// whose pages the system hands it then.
void BM_CommitClip64MiB(benchmark::State &state) {
  QTemporaryDir dir;
  testing::MediaLibraryFixture media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  waitForTask(media.library().reconcile());
  const QByteArray clip = testing::smallMp4(64 * MiB - 48);
  std::vector<double> commits;
  std::vector<double> limits;
  std::vector<double> serials;
  CommitPasses last;
  for (auto _ : state) {
    const CommitPasses passes = commitPasses(clip, dir.path());
    last = passes;
    limits.push_back(passes.pipelinedLimit());
    serials.push_back(5 * passes.sha + passes.seal + passes.open + passes.durableWrite + passes.read);
    const auto reservation = waitForTask(media.library().allocateAsset(QStringLiteral("mp4"), MediaLibraryKind::clip));
    media.writeFile(reservation.stagingRelativePath(), clip);
    bench::settleDisk(dir.path());
    QElapsedTimer clock;
    clock.start();
    waitForTask(media.library().publishStagedAsset(reservation));
    const auto item = waitForTask(
        media.library().commitCompletedAsset(QStringLiteral("cam"), QDateTime::currentDateTimeUtc(), reservation,
                                             MediaLibraryTrigger::motion, std::chrono::seconds(10)));
    const double elapsed = secondsSince(clock);
    state.SetIterationTime(elapsed);
    commits.push_back(elapsed);
    waitForTask(media.library().deleteById(item.id()));
  }
  state.SetBytesProcessed(state.iterations() * clip.size());
  const double commit = bench::median(commits);
  const double limit = bench::median(limits);
  double commitSum = 0;
  for (const double seconds : commits) commitSum += seconds;
  state.counters["commit_ms"] = 1000.0 * commit;
  state.counters["limit_ms"] = 1000.0 * limit;
  state.counters["serial_limit_ms"] = 1000.0 * bench::median(serials);
  state.counters["ratio_to_pipelined_limit"] = limit / commit;
  state.counters["first_commit_ms"] = 1000.0 * commits.front();
  state.counters["mean_commit_ms"] = 1000.0 * commitSum / static_cast<double>(commits.size());
  state.counters["MiB_per_s"] = static_cast<double>(clip.size()) / MiB / commit;
  state.counters["aes_MiB_per_s"] = static_cast<double>(clip.size()) / MiB / last.seal;
  state.counters["sha256_MiB_per_s"] = static_cast<double>(clip.size()) / MiB / last.sha;
  state.counters["durable_write_MiB_per_s"] = static_cast<double>(clip.size()) / MiB / last.durableWrite;
}
BENCHMARK(BM_CommitClip64MiB)->Unit(benchmark::kMillisecond)->Iterations(7)->UseManualTime();

// The raw passes: one SHA-256 over 64 MiB (a commit takes five: three of the plaintext, two of the
// container), one AES-256-GCM seal and one open in 1 MiB chunks (encryption and authentication).
void BM_RawSha256_64MiB(benchmark::State &state) {
  const QByteArray data = patternBytes(64 * MiB);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_RawSha256_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawAesGcmSeal_64MiB(benchmark::State &state) {
  QByteArray data = patternBytes(64 * MiB);
  const QByteArray key(32, 'k');
  const QByteArray nonce(12, 'n');
  AesGcm gcm(byteView(key));
  QByteArray out(MiB + 16, Qt::Uninitialized);
  for (auto _ : state) {
    for (qint64 at = 0; at < data.size(); at += MiB) {
      gcm.seal(byteView(nonce), {}, byteView(data).subspan(at, MiB), mutableByteView(out));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_RawAesGcmSeal_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawFileWriteAndRead_64MiB(benchmark::State &state) {
  QTemporaryDir dir;
  const QByteArray data = patternBytes(64 * MiB);
  for (auto _ : state) {
    QFile out(dir.filePath(QStringLiteral("raw.bin")));
    out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    out.write(data);
    out.flush();
    ::fsync(out.handle());
    out.close();
    QFile in(dir.filePath(QStringLiteral("raw.bin")));
    in.open(QIODevice::ReadOnly);
    benchmark::DoNotOptimize(in.readAll());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_RawFileWriteAndRead_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up reconciliation of a library of 1,000 committed items (4 KiB snapshots).
void BM_Reconcile1000Items(benchmark::State &state) {
  QTemporaryDir dir;
  const QString root = dir.filePath(QStringLiteral("quillfence-media-v1"));
  {
    testing::MediaLibraryFixture media(root);
    waitForTask(media.library().reconcile());
    const QByteArray image = patternBytes(4096);
    for (int i = 0; i < 1000; ++i) {
      const auto reservation =
          waitForTask(media.library().allocateAsset(QStringLiteral("jpg"), MediaLibraryKind::snapshot));
      waitForTask(media.library().writeSnapshotBytesAtomically(reservation, image));
      waitForTask(media.library().commitCompletedAsset(QStringLiteral("cam"), QDateTime::currentDateTimeUtc(),
                                                       reservation, MediaLibraryTrigger::manual));
    }
  }
  for (auto _ : state) {
    testing::MediaLibraryFixture media(root);
    const auto result = waitForTask(media.library().reconcile());
    benchmark::DoNotOptimize(result);
  }
  state.counters["items"] = 1000;
}
BENCHMARK(BM_Reconcile1000Items)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Reads [0, length) in 1 MiB ranges over one kept-alive connection on a client thread while this
// thread's event loop runs the server.
qint64 readThroughServer(const QUrl &uri, qint64 length) {
  std::atomic<bool> done{false};
  qint64 received = 0;
  std::thread client([&] {
    testing::LoopbackHttpConnection connection(uri.port(), 60000);
    const std::string path = uri.path().toStdString();
    for (qint64 at = 0; at < length; at += MiB) {
      const auto response = connection.exchange(testing::getRequest(
          path, {"range: bytes=" + std::to_string(at) + "-" + std::to_string(std::min(at + MiB, length) - 1)}));
      if (!response || response->status != 206) break;
      received += static_cast<qint64>(response->body.size());
    }
    done = true;
  });
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done) loop.quit();
  });
  poll.start(1);
  loop.exec();
  client.join();
  return received;
}

void BM_PlaybackServer256MiBFromMemoryReader(benchmark::State &state) {
  const QByteArray asset = patternBytes(256 * MiB);
  PlaybackReadExact reader = [&asset](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
    co_return QByteArray(asset.constData() + start, end - start);
  };
  auto lease = EncryptedMediaPlaybackServer::startNow(std::chrono::seconds(900), asset.size(),
                                                      QStringLiteral("video/mp4"), reader);
  for (auto _ : state) {
    if (readThroughServer(lease->uri(), asset.size()) != asset.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * asset.size());
  waitForTask(lease->close());
}
BENCHMARK(BM_PlaybackServer256MiBFromMemoryReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same asset stored encrypted in the library and played through the protector's lease.
void BM_PlaybackServer256MiBEncryptedClip(benchmark::State &state) {
  QTemporaryDir dir;
  testing::MediaLibraryFixture media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  waitForTask(media.library().reconcile());
  const QByteArray clip = testing::smallMp4(256 * MiB - 48);
  const auto item = media.capture(clip);
  auto resolved = waitForTask(media.library().resolveAssetById(item.id()));
  const QUrl uri = static_cast<ResolvedClipAsset *>(resolved.get())->uri();
  for (auto _ : state) {
    if (readThroughServer(uri, clip.size()) != clip.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * clip.size());
  waitForTask(resolved->release());
}
BENCHMARK(BM_PlaybackServer256MiBEncryptedClip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same clip read through a validated read session directly, without the server.
void BM_ReadSession256MiBEncryptedClip(benchmark::State &state) {
  QTemporaryDir dir;
  testing::MediaLibraryFixture media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  waitForTask(media.library().reconcile());
  const QByteArray clip = testing::smallMp4(256 * MiB - 48);
  const auto item = media.capture(clip);
  auto session = waitForTask(media.protector().openProtectedReadSession(item));
  for (auto _ : state) {
    for (qint64 at = 0; at < clip.size(); at += MiB) {
      QByteArray block = waitForTask(session->readRange(at, std::min(at + MiB, qint64(clip.size()))));
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * clip.size());
  waitForTask(media.protector().closeProtectedReadSession(session));
}
BENCHMARK(BM_ReadSession256MiBEncryptedClip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memory256MiBIn1MiBCopies(benchmark::State &state) {
  const QByteArray asset = patternBytes(256 * MiB);
  for (auto _ : state) {
    for (qint64 at = 0; at < asset.size(); at += MiB) {
      QByteArray block(asset.constData() + at, MiB);
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * asset.size());
}
BENCHMARK(BM_Memory256MiBIn1MiBCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qf
