// Throughput of the local encrypted media container on a 256 MiB file: the writer and the
// validated read (open, which authenticates and hashes every chunk, then a full range read), next
// to plain AES-256-GCM over the same bytes in memory and a plain streamed file copy. Each pass
// streams once with bounded memory; run one benchmark per process (--benchmark_filter) to read its
// peak resident memory, reported as the counter peak_rss_MiB (getrusage ru_maxrss).
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_container.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <array>
#include <memory>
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

void reportPeak(benchmark::State &state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}

void BM_ContainerWrite(benchmark::State &state) {
  Fixture &f = fixture();
  EncryptedMediaContainer container;
  int n = 0;
  for (auto _ : state) {
    const QString destination = f.dir.filePath(QStringLiteral("w%1.qfm").arg(n++));
    waitForTask(container.encryptFile(kBinding, destination, kFileBytes, f.sourceSha, *f.key, f.source));
    state.PauseTiming();
    QFile::remove(destination);
    state.ResumeTiming();
  }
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
  for (auto _ : state) {
    auto session =
        waitForTask(container.openValidatedReadSession(kBinding, path, kFileBytes, metadata.plaintextSha256,
                                                       metadata.storedByteLength, metadata.storedSha256, *f.key));
    for (std::int64_t offset = 0; offset < kFileBytes; offset += kChunk) {
      QByteArray bytes = waitForTask(session->readRange(offset, offset + static_cast<std::int64_t>(kChunk)));
      benchmark::DoNotOptimize(bytes.constData());
    }
    waitForTask(session->close());
  }
  reportPeak(state);
}

// Opening alone: every chunk authenticated and both digests taken on the worker thread.
void BM_ContainerValidationOnly(benchmark::State &state) {
  Fixture &f = fixture();
  EncryptedMediaContainer container;
  const QString path = f.dir.filePath("validate.qfm");
  const EncryptedMediaContainerMetadata metadata =
      waitForTask(container.encryptFile(kBinding, path, kFileBytes, f.sourceSha, *f.key, f.source));
  for (auto _ : state) {
    auto session =
        waitForTask(container.openValidatedReadSession(kBinding, path, kFileBytes, metadata.plaintextSha256,
                                                       metadata.storedByteLength, metadata.storedSha256, *f.key));
    waitForTask(session->close());
  }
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

BENCHMARK(BM_ContainerWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ContainerValidatedRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ContainerValidationOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainAesGcmInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
