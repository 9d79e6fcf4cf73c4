// Throughput of the local encrypted media container on a 256 MiB file: the writer and the
// validated read (open, which authenticates and hashes every chunk, then a full range read), next
// to plain AES-256-GCM over the same bytes in memory and a plain streamed file copy. Each pass
// streams once with bounded memory; run one benchmark per process (--benchmark_filter) to read its
// peak resident memory, reported as the counter peak_rss_MiB (getrusage ru_maxrss).
// Every figure is wall time. Each iteration of the container benchmarks also times, in the same
// round, one core's AES-256-GCM and SHA-256 over 64 MiB in memory and the file system's own pass
// over 64 MiB (the writer: a streamed write that starts each piece on its way to the disk and is
// closed without forcing it there, as the container's writer does, since the library flushes the
// container itself while it validates it; the read: a streamed read of a file just written), and
// reports the following; every timed piece starts with the disk settled
// (bench::settleDisk), so none pays for files another left:
//   limit_MiB_per_s: the pipelined limit, the slowest of those passes (each runs on its own core);
//     the validated read adds, after it, reading and opening every chunk once more as it is served;
//   ratio_to_pipelined_limit: MiB_per_s / limit_MiB_per_s (project over limit, so 1 is the limit);
//   serial_limit_MiB_per_s: one thread making all of them in turn, for comparison;
//   concurrent_passes_MiB_per_s, ratio_to_concurrent_passes: the same passes all started at once,
//     each on a thread of its own (the validated read adding its serving after), and the throughput
//     over that.
#include "../support/durable_write.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_container.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace qf;

constexpr std::int64_t kFileBytes = 256LL * 1024 * 1024;
constexpr std::size_t kChunk = 1 << 20;
const QByteArray kBinding = QByteArrayLiteral("{\"id\":\"m_00112233445566778899aabbccddeeff\"}");

struct Fixture {
  QTemporaryDir dir{QStringLiteral("/tmp/qf-media-bench-XXXXXX")};
  QString source = dir.filePath("source.mp4");
  QString sourceSha;
  std::unique_ptr<MediaEncryptionMasterKey> key;

  Fixture() {
    std::array<std::uint8_t, 32> keyBytes{};
    std::array<std::uint8_t, 16> keyId{};
    fillSecureRandom(keyBytes);
    fillSecureRandom(keyId);
    key = std::make_unique<MediaEncryptionMasterKey>(keyBytes, keyId);
    LocalFile out = LocalFile::createExclusively(source);
    std::vector<std::uint8_t> block(kChunk);
    Sha256 digest;
    for (std::int64_t written = 0; written < kFileBytes; written += kChunk) {
      fillSecureRandom(block);
      digest.update(ByteView(block));
      out.writeAll(block);
    }
    out.flush();
    out.close();
    sourceSha = QString::fromLatin1(digest.finish().toHex());
  }
};

Fixture &fixture() {
  static Fixture instance;
  return instance;
}

constexpr std::size_t kBaselineBytes = 64 * kChunk;

// One core's speed of each pass the container's work is made of, in bytes per second.
struct PrimitiveSpeeds {
  double aesGcm = 0;
  double sha256 = 0;
  double fileSystem = 0;  // the write with its write-back started, or the read, as the benchmark needs
  // The same four passes (AES-256-GCM, two SHA-256, the file system's) started at once, each on its
  // own thread: on a machine shared with other work the scheduler shares cores between sessions
  // rather than threads, so this is what a pipeline can reach with the cores this run is given.
  double concurrent = 0;
  double pipelinedLimit() const { return std::min({aesGcm, sha256, fileSystem}); }
  double concurrentLimit(bool served) const {
    return served ? 1.0 / (1.0 / concurrent + 1.0 / aesGcm + 1.0 / fileSystem) : concurrent;
  }
  // Validation at the pipelined limit, then every chunk read and opened once more as it is served
  // (nothing is served before validation ends, so the two cannot overlap).
  double validatedReadLimit() const { return 1.0 / (1.0 / pipelinedLimit() + 1.0 / aesGcm + 1.0 / fileSystem); }
  // One thread that seals or opens each byte once, hashes it twice and writes or reads it.
  double serialLimit() const { return 1.0 / (1.0 / aesGcm + 2.0 / sha256 + 1.0 / fileSystem); }
};

enum class FilePass { write, read };

PrimitiveSpeeds measurePrimitives(FilePass filePass) {
  static std::vector<std::uint8_t> plaintext = [] {
    std::vector<std::uint8_t> bytes(kBaselineBytes);
    fillSecureRandom(bytes);
    return bytes;
  }();
  std::vector<std::uint8_t> sealed(kChunk + AesGcm::kTagBytes);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  fillSecureRandom(key);
  AesGcm cipher(key);
  PrimitiveSpeeds speeds;
  QElapsedTimer clock;
  clock.start();
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kChunk) {
    nonce[11] = static_cast<std::uint8_t>(offset >> 20);
    cipher.seal(nonce, {}, ByteView(plaintext.data() + offset, kChunk), sealed);
    benchmark::DoNotOptimize(sealed.data());
  }
  speeds.aesGcm = static_cast<double>(kBaselineBytes) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
  clock.restart();
  Sha256 digest;
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kChunk) {
    digest.update(ByteView(plaintext.data() + offset, kChunk));
  }
  benchmark::DoNotOptimize(digest.finish());
  speeds.sha256 = static_cast<double>(kBaselineBytes) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
  // The file system's pass over the same bytes, in the folder the container uses.
  const QString path = fixture().dir.filePath(QStringLiteral("limit.bin"));
  bench::settleDisk(fixture().dir.path());
  const double writeSeconds = bench::timedWrite(path, plaintext, bench::WriteEnd::writeBackStarted);
  clock.restart();
  {
    LocalFile in = LocalFile::openForReading(path);
    std::vector<std::uint8_t> buffer(kChunk);
    while (in.read(buffer) != 0) benchmark::DoNotOptimize(buffer.data());
  }
  const double readSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  speeds.fileSystem = static_cast<double>(kBaselineBytes) / (filePass == FilePass::write ? writeSeconds : readSeconds);
  const QString together = fixture().dir.filePath(QStringLiteral("together.bin"));
  QFile::remove(together);
  bench::settleDisk(fixture().dir.path());
  clock.restart();
  std::vector<std::thread> passes;
  passes.emplace_back([&key] {
    AesGcm own(key);
    std::vector<std::uint8_t> out(kChunk + AesGcm::kTagBytes);
    std::array<std::uint8_t, 12> n{};
    for (std::size_t offset = 0; offset < plaintext.size(); offset += kChunk) {
      n[11] = static_cast<std::uint8_t>(offset >> 20);
      own.seal(n, {}, ByteView(plaintext.data() + offset, kChunk), out);
    }
  });
  for (int twice = 0; twice < 2; ++twice) {
    passes.emplace_back([] {
      Sha256 own;
      for (std::size_t offset = 0; offset < plaintext.size(); offset += kChunk) {
        own.update(ByteView(plaintext.data() + offset, kChunk));
      }
      benchmark::DoNotOptimize(own.finish());
    });
  }
  passes.emplace_back([filePass, &path, &together] {
    if (filePass == FilePass::write) {
      bench::timedWrite(together, plaintext, bench::WriteEnd::writeBackStarted);
    } else {
      LocalFile in = LocalFile::openForReading(path);
      std::vector<std::uint8_t> buffer(kChunk);
      while (in.read(buffer) != 0) benchmark::DoNotOptimize(buffer.data());
    }
  });
  for (std::thread &pass : passes) pass.join();
  speeds.concurrent = static_cast<double>(kBaselineBytes) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
  QFile::remove(together);
  QFile::remove(path);
  return speeds;
}

// Wall time of the timed part of every iteration, with the limit measured beside it.
struct WallClock {
  double seconds = 0;
  double limitSum = 0;  // bytes per second, summed over iterations
  double serialSum = 0;
  double concurrentSum = 0;
  PrimitiveSpeeds last;
  int iterations = 0;

  void add(benchmark::State &state, double elapsed, const PrimitiveSpeeds &speeds, bool served = false) {
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    limitSum += served ? speeds.validatedReadLimit() : speeds.pipelinedLimit();
    serialSum += speeds.serialLimit();
    concurrentSum += speeds.concurrentLimit(served);
    last = speeds;
    ++iterations;
  }
  void report(benchmark::State &state) const {
    constexpr double MiB = 1024.0 * 1024.0;
    const double throughput = static_cast<double>(kFileBytes) * iterations / seconds / MiB;
    const double limit = limitSum / iterations / MiB;
    state.counters["MiB_per_s"] = throughput;
    state.counters["limit_MiB_per_s"] = limit;
    state.counters["ratio_to_pipelined_limit"] = throughput / limit;
    state.counters["serial_limit_MiB_per_s"] = serialSum / iterations / MiB;
    state.counters["concurrent_passes_MiB_per_s"] = concurrentSum / iterations / MiB;
    state.counters["ratio_to_concurrent_passes"] = throughput / (concurrentSum / iterations / MiB);
    state.counters["aes_MiB_per_s"] = last.aesGcm / MiB;
    state.counters["sha256_MiB_per_s"] = last.sha256 / MiB;
    state.counters["file_system_MiB_per_s"] = last.fileSystem / MiB;
  }
};

void reportPeak(benchmark::State &state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

void BM_ContainerWrite(benchmark::State &state) {
  Fixture &f = fixture();
  EncryptedMediaContainer container;
  WallClock wall;
  int n = 0;
  for (auto _ : state) {
    const PrimitiveSpeeds speeds = measurePrimitives(FilePass::write);
    const QString destination = f.dir.filePath(QStringLiteral("w%1.qfm").arg(n++));
    bench::settleDisk(f.dir.path());
    QElapsedTimer clock;
    clock.start();
    // The library's write: the library flushes the container itself, beside its validation.
    waitForTask(container.encryptFile(kBinding, destination, kFileBytes, f.sourceSha, *f.key, f.source,
                                      EncryptedMediaContainer::Flush::byCaller));
    wall.add(state, static_cast<double>(clock.nsecsElapsed()) / 1e9, speeds);
    QFile::remove(destination);
  }
  wall.report(state);
  reportPeak(state);
}

void BM_ContainerValidatedRead(benchmark::State &state) {
  Fixture &f = fixture();
  EncryptedMediaContainer container;
  const QString path = f.dir.filePath("read.qfm");
  static EncryptedMediaContainerMetadata metadata;
  if (!QFile::exists(path)) {
    metadata = waitForTask(container.encryptFile(kBinding, path, kFileBytes, f.sourceSha, *f.key, f.source));
  }
  WallClock wall;
  for (auto _ : state) {
    const PrimitiveSpeeds speeds = measurePrimitives(FilePass::read);
    bench::settleDisk(f.dir.path());
    QElapsedTimer clock;
    clock.start();
    auto session =
        waitForTask(container.openValidatedReadSession(kBinding, path, kFileBytes, metadata.plaintextSha256,
                                                       metadata.storedByteLength, metadata.storedSha256, *f.key));
    for (std::int64_t offset = 0; offset < kFileBytes; offset += kChunk) {
      QByteArray bytes = waitForTask(session->readRange(offset, offset + static_cast<std::int64_t>(kChunk)));
      benchmark::DoNotOptimize(bytes.constData());
    }
    waitForTask(session->close());
    wall.add(state, static_cast<double>(clock.nsecsElapsed()) / 1e9, speeds, true);
  }
  wall.report(state);
  reportPeak(state);
}

// Opening alone: every chunk authenticated and both digests taken on the worker thread.
void BM_ContainerValidationOnly(benchmark::State &state) {
  Fixture &f = fixture();
  EncryptedMediaContainer container;
  const QString path = f.dir.filePath("validate.qfm");
  const EncryptedMediaContainerMetadata metadata =
      waitForTask(container.encryptFile(kBinding, path, kFileBytes, f.sourceSha, *f.key, f.source));
  WallClock wall;
  for (auto _ : state) {
    const PrimitiveSpeeds speeds = measurePrimitives(FilePass::read);
    bench::settleDisk(f.dir.path());
    QElapsedTimer clock;
    clock.start();
    auto session =
        waitForTask(container.openValidatedReadSession(kBinding, path, kFileBytes, metadata.plaintextSha256,
                                                       metadata.storedByteLength, metadata.storedSha256, *f.key));
    waitForTask(session->close());
    wall.add(state, static_cast<double>(clock.nsecsElapsed()) / 1e9, speeds);
  }
  wall.report(state);
  reportPeak(state);
}

// The same chunking and bytes, sealed in memory: the cipher's own cost.
void BM_PlainAesGcmInMemory(benchmark::State &state) {
  std::vector<std::uint8_t> plaintext(static_cast<std::size_t>(kFileBytes));
  fillSecureRandom(plaintext);
  std::vector<std::uint8_t> sealed(kChunk + AesGcm::kTagBytes);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  fillSecureRandom(key);
  AesGcm cipher(key);
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < plaintext.size(); offset += kChunk) {
      nonce[11] = static_cast<std::uint8_t>(offset >> 20);
      cipher.seal(nonce, {}, ByteView(plaintext.data() + offset, kChunk), sealed);
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  reportPeak(state);
}

// A streamed copy of the same file with the writer's final flush: the file system's own cost.
void BM_PlainFileCopy(benchmark::State &state) {
  Fixture &f = fixture();
  std::vector<std::uint8_t> buffer(kChunk);
  int n = 0;
  for (auto _ : state) {
    const QString destination = f.dir.filePath(QStringLiteral("c%1.bin").arg(n++));
    LocalFile in = LocalFile::openForReading(f.source);
    LocalFile out = LocalFile::createExclusively(destination);
    for (std::size_t count; (count = in.read(buffer)) != 0;) out.writeAll(ByteView(buffer.data(), count));
    out.flush();
    out.close();
    state.PauseTiming();
    QFile::remove(destination);
    state.ResumeTiming();
  }
  reportPeak(state);
}

BENCHMARK(BM_ContainerWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ContainerValidatedRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ContainerValidationOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PlainAesGcmInMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
