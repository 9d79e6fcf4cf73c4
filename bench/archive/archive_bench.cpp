// Export and import of a 1 GiB library of 100 files through the portable archive at the product's
// key-derivation parameters, each beside a plain copy of the same bytes and the key derivation
// alone measured in the same iteration, so load on the machine weighs on both sides alike. All
// times are wall time (steady clock). Counters per benchmark, averaged over its iterations:
//   copy_s, kdf_s, op_s:    the plain copy, one key derivation and the operation itself;
//   limit_s:                copy_s + kdf_s, what the operation cannot beat by much (it reads and
//                           writes the same bytes and derives the key once);
//   ratio_to_baseline:      op_s / limit_s (goal: at most 1.3);
//   MiB_per_s:              library bytes / op_s;
//   peakRssMiB:             the process's peak resident memory (getrusage).
// The plain copy and key derivation rows report their own wall time and MiB/s only.
//   archive_bench [--benchmark_filter=...]   (QF_ARCHIVE_BENCH_DIR picks the scratch folder)
#include "core/async/wait_for_task.h"
#include "security/crypto/argon2id.h"
#include "security/crypto/sha256.h"
#include "storage/archive/portable_encrypted_media_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kFiles = 100;
constexpr std::int64_t kLibraryBytes = std::int64_t{1} << 30;
constexpr std::int64_t kBuffer = 1048576;
const QString kPassphrase = QStringLiteral("benchmark passphrase");

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Library {
  std::unique_ptr<QTemporaryDir> scratch;
  std::vector<qf::PortableArchiveSourceEntry> sources;

  QString path(const QString &relative) const { return scratch->path() + QLatin1Char('/') + relative; }
};

// One key derivation at the writer's parameters, as export and import each run it once.
double keyDerivation() {
  const auto &kdf = qf::archive_codec::kWriterKdfParameters;
  const QByteArray password = kPassphrase.toUtf8();
  const QByteArray salt(32, '\x11');
  const auto start = std::chrono::steady_clock::now();
  const qf::SecretBytes key = qf::argon2id(qf::byteView(password), qf::byteView(salt),
                                           qf::Argon2idParameters{kdf.memory, kdf.iterations, kdf.parallelism}, 32);
  benchmark::DoNotOptimize(key);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies every source with a 1 MiB buffer, then flushes the file system once: a plain `cp` of the
// library followed by one `sync`, not one flush per copied file.
double plainCopy(const Library &library, const QString &into) {
  QDir().mkpath(into);
  std::vector<char> buffer(kBuffer);
  const auto start = std::chrono::steady_clock::now();
  for (const auto &source : library.sources) {
    const QString target = into + QLatin1Char('/') + source.path();
    QDir().mkpath(QFileInfo(target).absolutePath());
    const int in = ::open(QFile::encodeName(source.file()).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) std::abort();
    std::int64_t copied = 0;
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got <= 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(got)) != got) std::abort();
      copied += got;
    }
    if (copied != source.length()) std::abort();
    ::close(out);
    ::close(in);
  }
  const int folder = ::open(QFile::encodeName(into).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::syncfs(folder) != 0) std::abort();
  ::close(folder);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QDir(into).removeRecursively();
  return seconds;
}

Library &library() {
  static Library instance = [] {
    Library made;
    const QByteArray base = qgetenv("QF_ARCHIVE_BENCH_DIR");
    made.scratch =
        base.isEmpty()
            ? std::make_unique<QTemporaryDir>()
            : std::make_unique<QTemporaryDir>(QString::fromLocal8Bit(base) + QStringLiteral("/archive-bench-XXXXXX"));
    QDir().mkpath(made.path(QStringLiteral("library")));
    QDir().mkpath(made.path(QStringLiteral("out")));
    QDir().mkpath(made.path(QStringLiteral("staging")));
    QByteArray chunk(kBuffer, Qt::Uninitialized);
    std::uint64_t state = 0x243F6A8885A308D3ULL;
    for (int i = 0; i < kFiles; ++i) {
      const std::int64_t length = kLibraryBytes / kFiles + (i < kLibraryBytes % kFiles ? 1 : 0);
      const QString name = QStringLiteral("clips/clip-%1.mp4").arg(i, 3, 10, QLatin1Char('0'));
      const QString file = made.path(QStringLiteral("library/") + name);
      QDir().mkpath(QFileInfo(file).absolutePath());
      QFile out(file);
      out.open(QIODevice::WriteOnly);
      qf::Sha256 hash;
      for (std::int64_t written = 0; written < length; written += chunk.size()) {
        for (qsizetype k = 0; k + 8 <= chunk.size(); k += 8) {
          state ^= state << 13;
          state ^= state >> 7;
          state ^= state << 17;
          std::memcpy(chunk.data() + k, &state, 8);
        }
        const qsizetype part = static_cast<qsizetype>(std::min<std::int64_t>(chunk.size(), length - written));
        out.write(chunk.constData(), part);
        hash.update(qf::byteView(chunk).first(static_cast<std::size_t>(part)));
      }
      out.close();
      made.sources.emplace_back(file, name, length, QString::fromLatin1(hash.finish().toHex()));
    }
    plainCopy(made, made.path(QStringLiteral("warm-copy")));  // warms the page cache and the disk
    return made;
  }();
  return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sums of one benchmark's paired measurements, reported as per-iteration averages.
struct PairedTimes {
  double copy = 0;
  double kdf = 0;
  double op = 0;

  void report(benchmark::State &state) const {
    const auto n = static_cast<double>(state.iterations());
    state.counters["copy_s"] = copy / n;
    state.counters["kdf_s"] = kdf / n;
    state.counters["op_s"] = op / n;
    state.counters["limit_s"] = (copy + kdf) / n;
    state.counters["ratio_to_baseline"] = op / (copy + kdf);
    state.counters["MiB_per_s"] = static_cast<double>(kLibraryBytes) / 1048576.0 / (op / n);
    state.counters["peakRssMiB"] = peakRssMiB();
  }
};

void BM_PlainCopy(benchmark::State &state) {
  Library &lib = library();
  double total = 0;
  for (auto _ : state) {
    const double seconds = plainCopy(lib, lib.path(QStringLiteral("copy")));
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(state.iterations() * kLibraryBytes);
  state.counters["copy_s"] = total / static_cast<double>(state.iterations());
  state.counters["peakRssMiB"] = peakRssMiB();
}

void BM_KeyDerivation(benchmark::State &state) {
  double total = 0;
  for (auto _ : state) {
    const double seconds = keyDerivation();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["kdf_s"] = total / static_cast<double>(state.iterations());
  state.counters["peakRssMiB"] = peakRssMiB();
}

void BM_ArchiveExport(benchmark::State &state) {
  Library &lib = library();
  const qf::PortableEncryptedMediaArchive archive;
  const QString destination = lib.path(QStringLiteral("out/library.quillfencearchive"));
  PairedTimes times;
  std::int64_t archiveBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QFile::remove(destination);
    times.copy += plainCopy(lib, lib.path(QStringLiteral("copy")));
    times.kdf += keyDerivation();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    archiveBytes = qf::waitForTask(archive.create(destination, lib.sources, kPassphrase)).archiveByteLength;
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    times.op += seconds;
  }
  state.SetBytesProcessed(state.iterations() * kLibraryBytes);
  times.report(state);
  state.counters["archiveMiB"] = static_cast<double>(archiveBytes) / 1048576.0;
}

void BM_ArchiveImport(benchmark::State &state) {
  Library &lib = library();
  const qf::PortableEncryptedMediaArchive archive;
  const QString source = lib.path(QStringLiteral("out/library.quillfencearchive"));
  if (!QFile::exists(source)) qf::waitForTask(archive.create(source, lib.sources, kPassphrase));
  const QString staging = lib.path(QStringLiteral("staging"));
  PairedTimes times;
  for (auto _ : state) {
    state.PauseTiming();
    times.copy += plainCopy(lib, lib.path(QStringLiteral("copy")));
    times.kdf += keyDerivation();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const qf::PortableArchiveExtraction extraction = qf::waitForTask(archive.extract(source, staging, kPassphrase));
    const double seconds = secondsSince(start);
    state.SetIterationTime(seconds);
    times.op += seconds;
    state.PauseTiming();
    if (extraction.entries.size() != kFiles) std::abort();
    qf::waitForTask(archive.releaseExtraction(extraction, staging));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kLibraryBytes);
  times.report(state);
}

BENCHMARK(BM_PlainCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KeyDerivation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveExport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArchiveImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
