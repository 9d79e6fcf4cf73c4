// Feeds the cloud event media read session a container that the harness seals itself, so that
// mutations get past the tags and reach the checks behind them. Input: flags (1), a position (4,
// big-endian), a range start and end (4 each), then the container in plaintext form: the 16-byte
// prefix, the 1,024-byte header plaintext (length, JSON, fill), then the clip. The harness seals the
// header and every 1 MiB block of the clip under the fixed key and scope exactly as the writer does,
// then, by the flags: flips the byte at the position (bit 0), drops the last byte (bit 1) or appends
// one (bit 2), vouches a wrong digest (bit 3), and makes the clip span two chunks by repeating it up
// to 1 MiB first (bit 4). Every failure must be the container's own exception (or the MP4 check's);
// a validated session serves exactly the clip it was given, and nothing before.
// Fast path: the key schedule is derived once, and the 1 MiB chunks (and the digest over them) are
// sealed only for a head that an opening accepts. Most inputs change the header and are refused
// there, so the harness first opens over the sealed head alone (the opening reads nothing else, and
// the digest it is vouched is looked at only after the download); only an accepted head pays for
// the chunks, and the last sealed container is kept for inputs that change only the range.
#include "core/async/wait_for_task.h"
#include "fuzz_support.h"
#include "security/crypto/aes_gcm.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_event_media_format.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/mp4/streaming_mp4_plaintext_validator.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

namespace fmt = qf::cloud_media;
using qf::CloudEventMediaContainerException;

const QByteArray kEventKey(32, '\x42');

// The seeds are written for this scope.
const qf::CloudEventMediaScope &fuzzScope() {
  static const qf::CloudEventMediaScope scope(
      QStringLiteral("AAECAwQFBgcICQoLDA0ODw"), QStringLiteral("EBESExQVFhcYGRobHB0eHw"), 7,
      QStringLiteral("ICEiIyQlJicoKSorLC0uLw"), QStringLiteral("MDEyMzQ1Njc4OTo7PD0-Pw"),
      QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC));
  return scope;
}

// The key and scope are fixed, so their schedule is derived once for the whole run.
const fmt::KeySchedule &fuzzKeys() {
  static const fmt::KeySchedule keys = fmt::deriveKeySchedule(qf::byteView(kEventKey), fuzzScope());
  return keys;
}

class FuzzCiphertext final : public qf::CloudMediaCiphertextSource {
 public:
  explicit FuzzCiphertext(QByteArray bytes) : bytes_(std::move(bytes)) {}
  std::int64_t ciphertextByteLength() const override { return bytes_.size(); }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    QF_FUZZ_CHECK(start >= 0 && end <= bytes_.size() && end > start && end - start <= kMaxRangeBytes);
    co_return bytes_.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(end - start));
  }
  QCoro::Task<> validateHead() override { co_return; }
  QCoro::Task<> close() override { co_return; }

 private:
  QByteArray bytes_;
};

// The prefix followed by the sealed header block.
QByteArray sealedHead(const fmt::KeySchedule &keys, const QByteArray &prefix, const QByteArray &header) {
  qf::AesGcm headerCipher(keys.headerKey);
  return prefix + headerCipher.seal(qf::byteView(keys.headerNonce),
                                    qf::byteView(fmt::headerAad(qf::byteView(prefix), keys.binding)),
                                    qf::byteView(header));
}

// The head followed by every 1 MiB block of the clip (the last one zero-filled), sealed.
QByteArray sealed(const fmt::KeySchedule &keys, const QByteArray &head, const QByteArray &clip) {
  const QByteArray headerDigest = qf::sha256(head);
  qf::AesGcm chunkCipher(keys.chunkKey);
  QByteArray container;
  container.reserve(head.size() + (clip.size() + fmt::kChunkBytes - 1) / fmt::kChunkBytes * (fmt::kChunkBytes + 16));
  container += head;
  QByteArray block(fmt::kChunkBytes, '\0');
  for (qsizetype at = 0, index = 0; at < clip.size(); at += fmt::kChunkBytes, ++index) {
    const qsizetype taken = std::min<qsizetype>(fmt::kChunkBytes, clip.size() - at);
    std::memcpy(block.data(), clip.constData() + at, static_cast<std::size_t>(taken));
    std::memset(block.data() + taken, 0, static_cast<std::size_t>(fmt::kChunkBytes - taken));
    const auto nonce = fmt::chunkNonce(qf::byteView(keys.chunkNoncePrefix), index);
    const auto aad = fmt::chunkAad(qf::byteView(keys.bindingDigest), qf::byteView(headerDigest), index);
    container += chunkCipher.seal(nonce, aad, qf::byteView(block));
  }
  return container;
}

// Serves the sealed head alone, for the opening that decides whether the chunks are needed.
class HeadOnly final : public qf::CloudMediaCiphertextSource {
 public:
  HeadOnly(QByteArray head, std::int64_t length) : head_(std::move(head)), length_(length) {}
  std::int64_t ciphertextByteLength() const override { return length_; }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    QF_FUZZ_CHECK(start >= 0 && end <= head_.size() && end > start);
    co_return head_.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(end - start));
  }
  QCoro::Task<> validateHead() override { co_return; }
  QCoro::Task<> close() override { co_return; }

 private:
  QByteArray head_;
  std::int64_t length_;
};

qf::CloudEventMediaContainer &reader() {
  static qf::CloudEventMediaContainer container([]() -> QCoro::Task<QString> {
    QString directory = qf::fuzz::scratchDirectory();
    co_return directory;
  });
  return container;
}

// Whether an opening over the head alone accepts it; a refusal must be the container's own.
bool headAccepted(const QByteArray &head, std::int64_t length) {
  try {
    std::unique_ptr<qf::CloudMediaReadSession> probe = qf::waitForTask(reader().openReadSession(
        kEventKey, qf::CloudMediaPlaybackManifest(fuzzScope(), length, QByteArray(32, '\0'), qf::sha256(kEventKey)),
        std::make_unique<HeadOnly>(head, length)));
    qf::waitForTask(probe->close());
    return true;
  } catch (const CloudEventMediaContainerException &) {
    return false;
  }
}

void exercise(qf::CloudMediaReadSession &session, const QByteArray &clip, qint64 start, qint64 end) {
  qf::StreamingMp4PlaintextValidator validator;
  try {
    qf::waitForTask(session.validateForPlayback(validator));
  } catch (const CloudEventMediaContainerException &) {
    QF_FUZZ_CHECK(!session.isValidated());
    return;
  } catch (const qf::InvalidMp4ContainerException &) {
    QF_FUZZ_CHECK(!session.isValidated());
    return;
  }
  const qint64 length = session.decryptedHeader().plaintextByteLength;
  QF_FUZZ_CHECK(length == clip.size());
  const QByteArray whole = qf::waitForTask(session.readPlaintextRange(0, length));
  QF_FUZZ_CHECK(whole == clip);
  try {
    const QByteArray part = qf::waitForTask(session.readPlaintextRange(start, end));
    QF_FUZZ_CHECK(start >= 0 && end > start && end <= length && part == clip.mid(start, end - start));
  } catch (const CloudEventMediaContainerException &failure) {
    QF_FUZZ_CHECK(failure.failure() == qf::CloudEventMediaContainerFailure::rangeTooLarge);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  fuzzKeys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 13) return 0;
  const std::uint8_t flags = data[0];
  const quint32 position = qFromBigEndian<quint32>(data + 1);
  const qint64 start = qFromBigEndian<quint32>(data + 5);
  const qint64 end = qFromBigEndian<quint32>(data + 9);
  const QByteArray body = qf::fuzz::bytesOf(data + 13, size - 13);
  const QByteArray given = body.mid(fmt::kPrefixBytes + fmt::kHeaderPlaintextBytes);
  const bool twoChunks = (flags & 16) && !given.isEmpty();
  const qsizetype clipLength = twoChunks ? fmt::kChunkBytes + given.size() : given.size();
  const qsizetype chunkCount = (clipLength + fmt::kChunkBytes - 1) / fmt::kChunkBytes;
  const fmt::KeySchedule &keys = fuzzKeys();
  QByteArray head =
      sealedHead(keys, body.left(fmt::kPrefixBytes), body.mid(fmt::kPrefixBytes, fmt::kHeaderPlaintextBytes));
  const qsizetype sealedLength = head.size() + chunkCount * (fmt::kChunkBytes + 16);
  const qsizetype flipAt =
      (flags & 1) && sealedLength > 0 ? static_cast<qsizetype>(position % static_cast<quint32>(sealedLength)) : -1;
  if (flipAt >= 0 && flipAt < head.size()) head[flipAt] = static_cast<char>(head[flipAt] ^ 0x5a);
  const qsizetype length = sealedLength - ((flags & 2) ? 1 : 0) + ((flags & 4) ? 1 : 0);
  if (length < fmt::kFixedBytes || length > fmt::kMaxContainerBytes) return 0;
  if (!headAccepted(head.left(fmt::kFixedBytes), length)) return 0;

  // The head was accepted: seal the chunks, unless the last input sealed the same container.
  static QByteArray lastKey;
  static QByteArray clip;
  static QByteArray container;
  static QByteArray digest;
  QByteArray key = body;
  key.append(static_cast<char>(flags & 0x17)).append(QByteArray::number(flipAt));
  if (key != lastKey) {
    // With bit 4 the clip is repeated up to 1 MiB and then given once more, so it spans two chunks.
    clip = twoChunks
               ? given.repeated((fmt::kChunkBytes + given.size() - 1) / given.size()).left(fmt::kChunkBytes) + given
               : given;
    container = sealed(keys, head, clip);
    if (flipAt >= head.size()) container[flipAt] = static_cast<char>(container[flipAt] ^ 0x5a);
    if (flags & 2) container.chop(1);
    if (flags & 4) container.append('\0');
    digest = qf::sha256(container);
    lastKey = key;
  }
  QF_FUZZ_CHECK(container.size() == length);
  const QByteArray vouched = (flags & 8) ? QByteArray(32, '\0') : digest;
  std::unique_ptr<qf::CloudMediaReadSession> session;
  try {
    session = qf::waitForTask(reader().openReadSession(
        kEventKey, qf::CloudMediaPlaybackManifest(fuzzScope(), container.size(), vouched, qf::sha256(kEventKey)),
        std::make_unique<FuzzCiphertext>(container)));
  } catch (const CloudEventMediaContainerException &) {
    QF_FUZZ_CHECK(false);  // the same head was accepted a moment ago
  }
  // Nothing is served before the whole container has been verified.
  try {
    qf::waitForTask(session->readPlaintextRange(0, 1));
    QF_FUZZ_CHECK(false);
  } catch (const CloudEventMediaContainerException &failure) {
    QF_FUZZ_CHECK(failure.failure() == qf::CloudEventMediaContainerFailure::authenticationFailed);
  }
  // What was sealed: the clip and the zero fill of its last block.
  const qint64 plaintextLength = session->decryptedHeader().plaintextByteLength;
  QByteArray sealedPlaintext = clip.left(plaintextLength);
  if (sealedPlaintext.size() < plaintextLength)
    sealedPlaintext.append(QByteArray(plaintextLength - sealedPlaintext.size(), '\0'));
  exercise(*session, sealedPlaintext, start, end);
  qf::waitForTask(session->close());
  QF_FUZZ_CHECK(session->isClosed());
  return 0;
}
