// The cloud event media container in one run: encryption and verified opening (prefix, header,
// download into the cache with its digest, every chunk opened, the plaintext digest and the MP4
// check) of a clip, beside the single-core AES-256-GCM and SHA-256 throughput of the same library on
// the same machine, measured in the same process. Throughputs are wall time. Each benchmark reports
// its peak resident memory above what the process held before it (VmHWM after clearing the peak,
// minus VmRSS before), so the figures are the operation's own; the clip is generated as it is read
// and the container read back from its file, so the harness holds no clip in memory.
//   aes_limit_MiB_per_s, sha256_MiB_per_s, write_MiB_per_s, read_MiB_per_s: one core's AES-256-GCM
//     sealing and SHA-256 of 1 MiB blocks, a streamed 64 MiB file write handed to the system and
//     closed without forcing it to the disk (as encryption writes the container it makes for one
//     upload, and the opening its cache, which lives only as long as its session), and a streamed
//     read of that file just written (as the container the opening reads was), measured in this run;
//   pipelined_limit_MiB_per_s: the slowest of the passes the operation makes, which is what an
//     operation whose passes each run on their own core can reach: encryption makes one AES, two
//     SHA-256 and one file-write pass; the verified opening also reads the container, so its limit
//     has the read pass as well;
//   ratio_to_pipelined_limit: throughput / pipelined limit (project over limit: 1 is the limit);
//   pass_only_limit_MiB_per_s, ratio_to_pass_only_limit: the slowest of the AES and SHA-256 passes
//     alone, leaving the file system out, and the throughput over that, for comparison;
//   concurrent_passes_MiB_per_s, ratio_to_concurrent_passes: the same passes all at once, each on
//     a thread of its own, and the throughput over that;
//   ratio_to_aes, ratio_to_serial_limit: throughput / AES alone and / the one-thread limit of the
//     same passes made in turn, for comparison.
// Both sides are medians: an operation's throughput is the median of its iterations (the first, on a
// cold process, counts like the others), and each limit the median of its rounds, one measured right
// before each iteration, so that both sides meet the machine in the same state. Every timed piece,
// the operations' and the limits', starts with the disk settled (bench::settleDisk), so none pays for
// files another left.
// Peak memory is measured with the store of reused chunk buffers emptied first, so an operation's
// figure includes every buffer it works in; the throughput figures keep the store, as a process does
// from one clip to the next.
#include "../support/durable_write.h"
#include "../support/median.h"
#include "core/async/wait_for_task.h"
#include "core/chunk_pipeline.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qf;

// From here on large buffers come straight from and go back to the system, so resident memory
// shows what an operation holds rather than what the allocator kept from an earlier one. It slows
// every allocation down, so the memory benchmarks run after the throughput ones and report no time.
void exactResidentMemory() {
  static const bool set = [] {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 0);
    return true;
  }();
  (void)set;
}

constexpr std::int64_t kMiB = 1'048'576;
const QByteArray kEventKey(32, '\x42');

CloudEventMediaScope benchScope() {
  return CloudEventMediaScope(QStringLiteral("AAECAwQFBgcICQoLDA0ODw"), QStringLiteral("EBESExQVFhcYGRobHB0eHw"), 7,
                              QStringLiteral("ICEiIyQlJicoKSorLC0uLw"), QStringLiteral("MDEyMzQ1Njc4OTo7PD0-Pw"),
                              QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC));
}

// Byte k of the clip past its 48-byte MP4 head: k mod 251; the head makes it a valid MP4 top level.
// Copied from a precomputed period, so making the clip costs far less than the passes measured.
void fillClip(std::int64_t at, std::uint8_t *out, std::int64_t count, std::int64_t length) {
  static const std::vector<std::uint8_t> period = [] {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kMiB + 251));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
  }();
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t step = std::min(count - done, kMiB);
    std::memcpy(out + done, period.data() + (at + done) % 251, static_cast<std::size_t>(step));
    done += step;
  }
  if (at < 48) {
    QByteArray head(48, '\0');
    qToBigEndian<quint32>(16, head.data());
    head.replace(4, 12, QByteArray("ftypisom\0\0\0\0", 12));
    qToBigEndian<quint32>(24, head.data() + 16);
    head.replace(20, 4, "moov");
    qToBigEndian<quint32>(static_cast<quint32>(length - 40), head.data() + 40);
    head.replace(44, 4, "mdat");
    for (std::int64_t k = at; k < std::min<std::int64_t>(48, at + count); ++k) {
      out[k - at] = static_cast<std::uint8_t>(head[static_cast<qsizetype>(k)]);
    }
  }
}

QByteArray clipSha256(std::int64_t length) {
  Sha256 digest;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kMiB));
  for (std::int64_t at = 0; at < length; at += kMiB) {
    const std::int64_t count = std::min(kMiB, length - at);
    fillClip(at, block.data(), count, length);
    digest.update(ByteView(block.data(), static_cast<std::size_t>(count)));
  }
  return digest.finish();
}

class GeneratedReader final : public CloudEventPlaintextReader {
 public:
  explicit GeneratedReader(std::int64_t length) : length_(length) {}
  QCoro::Task<QByteArray> read(std::int64_t maximum) override {
    const std::int64_t count = std::min(maximum, length_ - position_);
    QByteArray piece(static_cast<qsizetype>(std::max<std::int64_t>(count, 0)), Qt::Uninitialized);
    fillClip(position_, reinterpret_cast<std::uint8_t *>(piece.data()), count, length_);
    position_ += std::max<std::int64_t>(count, 0);
    co_return piece;
  }
  QCoro::Task<std::int64_t> readInto(std::span<std::uint8_t> out) override {
    const std::int64_t count =
        std::max<std::int64_t>(std::min(static_cast<std::int64_t>(out.size()), length_ - position_), 0);
    fillClip(position_, out.data(), count, length_);
    position_ += count;
    co_return count;
  }
  QCoro::Task<> close() override { co_return; }

 private:
  std::int64_t length_;
  std::int64_t position_ = 0;
};

class GeneratedSource final : public CloudEventPlaintextSource {
 public:
  GeneratedSource(std::int64_t length, const QByteArray &sha256)
      : descriptor_(
            benchScope().cameraId(), 7, benchScope().occurredAtUtc(), length,
            QString::fromLatin1(sha256.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))),
        length_(length) {}
  const CloudEventPlaintextDescriptor &descriptor() const override { return descriptor_; }
  QCoro::Task<std::shared_ptr<CloudEventPlaintextReader>> open() override {
    std::shared_ptr<CloudEventPlaintextReader> reader = std::make_shared<GeneratedReader>(length_);
    co_return reader;
  }

 private:
  CloudEventPlaintextDescriptor descriptor_;
  std::int64_t length_;
};

// The container file as the ranged download would give it.
class FileCiphertext final : public CloudMediaCiphertextSource {
 public:
  explicit FileCiphertext(const QString &path) : file_(LocalFile::openForReading(path)), length_(file_.length()) {}
  std::int64_t ciphertextByteLength() const override { return length_; }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    QByteArray bytes(static_cast<qsizetype>(end - start), Qt::Uninitialized);
    file_.readAt(start, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(bytes.data()),
                                                static_cast<std::size_t>(bytes.size())));
    co_return bytes;
  }
  // The file read straight into the download's buffer, as a source over a local file can.
  QCoro::Task<bool> readRangeInto(std::int64_t start, std::span<std::uint8_t> out) override {
    co_return file_.readAt(start, out) == out.size();
  }
  QCoro::Task<> validateHead() override { co_return; }
  QCoro::Task<> close() override { co_return; }

 private:
  LocalFile file_;
  std::int64_t length_;
};

// Empties the store of reused chunk buffers and gives every free page back to the system, so the
// next operation's buffers count in full, wherever the allocator finds them.
void releaseKeptMemory() {
  ChunkBuffer::releasePooled();
  malloc_trim(0);
}

// Peak resident memory of one operation, in MiB above what the process held before it.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = statusKb("VmRSS:");
  }
  double aboveStartMiB() const { return static_cast<double>(statusKb("VmHWM:") - before_) / 1024.0; }

 private:
  static long statusKb(const std::string &field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return 0;
  }
  long before_ = 0;
};

// Which file-system passes an operation makes beside its AES and SHA-256 passes.
enum class FilePasses { write, readAndWrite };

// MiB/s of one-core passes over 64 MiB in 1 MiB blocks, each the median of its rounds.
// concurrent: the same passes started at once, each on its own thread over its own 64 MiB; the
// throughput of the last to finish. On a machine shared with other work the scheduler shares the
// cores between sessions rather than threads, so this is what a pipeline can reach with the cores
// the process is given in this run, which may be well below the slowest pass alone.
struct Limits {
  double aes = 0;
  double sha = 0;
  double write = 0;
  double read = 0;
  double concurrent = 0;      // encryption's passes
  double concurrentOpen = 0;  // the opening's passes: encryption's and the read
  double passOnly() const { return std::min(aes, sha); }
  double pipelined(FilePasses files) const {
    return files == FilePasses::write ? std::min({aes, sha, write}) : std::min({aes, sha, write, read});
  }
  double serial(FilePasses files) const {
    const double readSeconds = files == FilePasses::write ? 0.0 : 1.0 / read;
    return 1.0 / (1.0 / aes + 2.0 / sha + 1.0 / write + readSeconds);
  }
};

// A streamed read of the file at `path` in 1 MiB blocks; gives the bytes read.
std::int64_t readWhole(const QString &path) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kMiB));
  LocalFile in = LocalFile::openForReading(path);
  std::int64_t total = 0;
  for (std::size_t count; (count = in.read(block)) != 0;) {
    benchmark::DoNotOptimize(block.data());
    total += static_cast<std::int64_t>(count);
  }
  return total;
}

// The 64 MiB every write of the limits writes.
const std::vector<std::uint8_t> &limitBytes() {
  static const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(64 * kMiB), 0x5a);
  return bytes;
}

// MiB/s of one AES-256-GCM seal, two SHA-256 and one streamed write handed to the system over
// 64 MiB in 1 MiB blocks, all four at once on threads of their own; with `readPath`, a streamed read
// of that file as a fifth.
double concurrentPasses(const QString &path, const QString &readPath = QString()) {
  std::vector<std::uint8_t> key(32, 1);
  bench::settleDisk(QFileInfo(path).absolutePath());
  QElapsedTimer clock;
  clock.start();
  std::vector<std::thread> passes;
  passes.emplace_back([&key] {
    std::vector<std::uint8_t> block(static_cast<std::size_t>(kMiB), 0x5a);
    std::vector<std::uint8_t> sealed(static_cast<std::size_t>(kMiB) + AesGcm::kTagBytes);
    std::vector<std::uint8_t> nonce(12, 2);
    AesGcm cipher{ByteView(key)};
    for (int i = 0; i < 64; ++i) {
      nonce[11] = static_cast<std::uint8_t>(i);
      cipher.seal(nonce, {}, block, sealed);
    }
  });
  for (int twice = 0; twice < 2; ++twice) {
    passes.emplace_back([] {
      std::vector<std::uint8_t> block(static_cast<std::size_t>(kMiB), 0x5a);
      Sha256 digest;
      for (int i = 0; i < 64; ++i) digest.update(ByteView(block));
      benchmark::DoNotOptimize(digest.finish());
    });
  }
  passes.emplace_back([&path] { bench::timedWrite(path, limitBytes(), bench::WriteEnd::handedToSystem); });
  if (!readPath.isEmpty()) passes.emplace_back([&readPath] { benchmark::DoNotOptimize(readWhole(readPath)); });
  for (std::thread &pass : passes) pass.join();
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  QFile::remove(path);
  return 64.0 / seconds;
}

// One round of every limit.
struct LimitRound {
  double aes = 0, sha = 0, write = 0, read = 0, concurrent = 0, concurrentOpen = 0;
};

LimitRound measureLimitRound() {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kMiB), 0x5a);
  std::vector<std::uint8_t> sealed(static_cast<std::size_t>(kMiB) + AesGcm::kTagBytes);
  std::vector<std::uint8_t> key(32, 1), nonce(12, 2);
  AesGcm cipher{ByteView(key)};
  const auto seconds = [](const QElapsedTimer &clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e9; };
  LimitRound round;
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < 64; ++i) {
    nonce[11] = static_cast<std::uint8_t>(i);
    cipher.seal(nonce, {}, block, sealed);
  }
  round.aes = 64.0 / seconds(clock);
  clock.restart();
  Sha256 digest;
  for (int i = 0; i < 64; ++i) digest.update(ByteView(block));
  benchmark::DoNotOptimize(digest.finish());
  round.sha = 64.0 / seconds(clock);
  QTemporaryDir dir;
  const QString written = dir.filePath(QStringLiteral("limit.bin"));
  bench::settleDisk(dir.path());
  round.write = 64.0 / bench::timedWrite(written, limitBytes(), bench::WriteEnd::handedToSystem);
  clock.restart();
  const std::int64_t readBytes = readWhole(written);
  round.read = static_cast<double>(readBytes) / kMiB / seconds(clock);
  round.concurrent = concurrentPasses(dir.filePath(QStringLiteral("together.bin")));
  round.concurrentOpen = concurrentPasses(dir.filePath(QStringLiteral("together.bin")), written);
  return round;
}

// The median of each limit over the rounds.
Limits mediansOf(const std::vector<LimitRound> &rounds) {
  const auto of = [&rounds](double LimitRound::*field) {
    std::vector<double> values;
    for (const LimitRound &round : rounds) values.push_back(round.*field);
    return bench::median(values);
  };
  Limits l;
  l.aes = of(&LimitRound::aes);
  l.sha = of(&LimitRound::sha);
  l.write = of(&LimitRound::write);
  l.read = of(&LimitRound::read);
  l.concurrent = of(&LimitRound::concurrent);
  l.concurrentOpen = of(&LimitRound::concurrentOpen);
  return l;
}

// Five rounds, for the one-core figures.
const Limits &limits() {
  static const Limits measured = [] {
    std::vector<LimitRound> rounds;
    for (int round = 0; round < 5; ++round) rounds.push_back(measureLimitRound());
    return mediansOf(rounds);
  }();
  return measured;
}

// `seconds` holds one figure per iteration, each over `bytes`, and `rounds` the limits measured
// before each.
void report(benchmark::State &state, std::int64_t bytes, const std::vector<double> &seconds, FilePasses files,
            const std::vector<LimitRound> &rounds) {
  const Limits limit = mediansOf(rounds);
  const double mibPerSecond = static_cast<double>(bytes) / kMiB / bench::median(seconds);
  const double concurrent = files == FilePasses::write ? limit.concurrent : limit.concurrentOpen;
  state.counters["MiB_per_s"] = mibPerSecond;
  state.counters["aes_limit_MiB_per_s"] = limit.aes;
  state.counters["sha256_MiB_per_s"] = limit.sha;
  state.counters["write_MiB_per_s"] = limit.write;
  if (files == FilePasses::readAndWrite) state.counters["read_MiB_per_s"] = limit.read;
  state.counters["pipelined_limit_MiB_per_s"] = limit.pipelined(files);
  state.counters["ratio_to_pipelined_limit"] = mibPerSecond / limit.pipelined(files);
  state.counters["pass_only_limit_MiB_per_s"] = limit.passOnly();
  state.counters["ratio_to_pass_only_limit"] = mibPerSecond / limit.passOnly();
  state.counters["concurrent_passes_MiB_per_s"] = concurrent;
  state.counters["ratio_to_concurrent_passes"] = mibPerSecond / concurrent;
  state.counters["ratio_to_aes"] = mibPerSecond / limit.aes;
  state.counters["ratio_to_serial_limit"] = mibPerSecond / limit.serial(files);
}

void BM_AesGcm256OneCore(benchmark::State &state) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kMiB), 0x5a);
  std::vector<std::uint8_t> sealed(static_cast<std::size_t>(kMiB) + AesGcm::kTagBytes);
  std::vector<std::uint8_t> key(32, 1), nonce(12, 2);
  AesGcm cipher{ByteView(key)};
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      cipher.seal(nonce, {}, block, sealed);
      benchmark::DoNotOptimize(sealed.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * 64 * kMiB);
  state.counters["aes_limit_MiB_per_s"] = limits().aes;
  state.counters["sha256_MiB_per_s"] = limits().sha;
  state.counters["serial_limit_MiB_per_s"] = limits().serial(FilePasses::write);
  state.counters["pipelined_limit_MiB_per_s"] = limits().pipelined(FilePasses::write);
}

// One encryption of a generated clip of `length` bytes; gives its wall seconds and peak memory.
std::pair<double, double> encryptOnce(CloudEventMediaContainer &container, const QString &path, std::int64_t length,
                                      const QByteArray &sha) {
  GeneratedSource source(length, sha);
  CloudEventMediaCancellation cancellation;
  bench::settleDisk(QFileInfo(path).absolutePath());
  const PeakMemory memory;
  QElapsedTimer clock;
  clock.start();
  waitForTask(container.encrypt(cancellation, path, kEventKey, benchScope(), source));
  const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  return {seconds, memory.aboveStartMiB()};
}

void BM_CloudEncrypt(benchmark::State &state) {
  const std::int64_t length = state.range(0) * kMiB;
  const QByteArray sha = clipSha256(length);
  QTemporaryDir dir;
  CloudEventMediaContainer container;
  std::vector<double> seconds;
  std::vector<LimitRound> rounds;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rounds.push_back(measureLimitRound());
    state.ResumeTiming();
    const QString path = dir.filePath(QStringLiteral("e%1.qfc").arg(n++));
    seconds.push_back(encryptOnce(container, path, length, sha).first);
    state.PauseTiming();
    QFile::remove(path);
    state.ResumeTiming();
  }
  report(state, length, seconds, FilePasses::write, rounds);
}

void BM_CloudEncryptPeakMemory(benchmark::State &state) {
  exactResidentMemory();
  const std::int64_t length = state.range(0) * kMiB;
  const QByteArray sha = clipSha256(length);
  QTemporaryDir dir;
  CloudEventMediaContainer container;
  double peak = 0;
  for (auto _ : state) {
    releaseKeptMemory();
    peak = std::max(peak, encryptOnce(container, dir.filePath(QStringLiteral("m.qfc")), length, sha).second);
  }
  state.counters["peak_MiB"] = peak;
}

// A container of a generated clip of `length` bytes on disk, and its encryption result.
struct OpenFixture {
  explicit OpenFixture(std::int64_t length) : path(dir.filePath(QStringLiteral("open.qfc"))) {
    GeneratedSource source(length, clipSha256(length));
    CloudEventMediaContainer container;
    CloudEventMediaCancellation cancellation;
    made.emplace(waitForTask(container.encrypt(cancellation, path, kEventKey, benchScope(), source)));
  }
  // One verified opening; gives its wall seconds and peak memory.
  std::pair<double, double> openOnce() {
    CloudEventMediaContainer container;
    bench::settleDisk(dir.path());
    const PeakMemory memory;
    QElapsedTimer clock;
    clock.start();
    auto session = waitForTask(
        container.openReadSession(kEventKey,
                                  CloudMediaPlaybackManifest(benchScope(), made->ciphertextByteLength(),
                                                             made->ciphertextSha256(), made->eventKeyDigestSha256()),
                                  std::make_unique<FileCiphertext>(path)));
    StreamingMp4PlaintextValidator validator;
    waitForTask(session->validateForPlayback(validator));
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const double peak = memory.aboveStartMiB();
    waitForTask(session->close());
    return {seconds, peak};
  }
  QTemporaryDir dir;
  QString path;
  std::optional<CloudMediaContainerEncryptionResult> made;
};

void BM_CloudVerifiedOpen(benchmark::State &state) {
  const std::int64_t length = state.range(0) * kMiB;
  OpenFixture fixture(length);
  std::vector<double> seconds;
  std::vector<LimitRound> rounds;
  for (auto _ : state) {
    state.PauseTiming();
    rounds.push_back(measureLimitRound());
    state.ResumeTiming();
    seconds.push_back(fixture.openOnce().first);
  }
  report(state, length, seconds, FilePasses::readAndWrite, rounds);
}

void BM_CloudVerifiedOpenPeakMemory(benchmark::State &state) {
  exactResidentMemory();
  OpenFixture fixture(state.range(0) * kMiB);
  double peak = 0;
  for (auto _ : state) {
    releaseKeptMemory();
    peak = std::max(peak, fixture.openOnce().second);
  }
  state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_AesGcm256OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CloudEncrypt)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CloudVerifiedOpen)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Last: they change how the allocator works for the rest of the process.
BENCHMARK(BM_CloudEncryptPeakMemory)->Arg(1)->Arg(16)->Arg(64)->Arg(127)->Iterations(1);
BENCHMARK(BM_CloudVerifiedOpenPeakMemory)->Arg(1)->Arg(16)->Arg(64)->Arg(127)->Iterations(1);

}  // namespace
