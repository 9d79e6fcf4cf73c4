// Feeds the cloud event media read session a container that the harness seals itself, so that
// mutations get past the tags and reach the checks behind them. Input: flags (1), a position (4,
// big-endian), a range start and end (4 each), then the container in plaintext form: the 16-byte
// prefix, the 1,024-byte header plaintext (length, JSON, fill), then the clip. The harness seals the
// header and every 1 MiB block of the clip under the fixed key and scope exactly as the writer does,
// then, by the flags: flips the byte at the position (bit 0), drops the last byte (bit 1) or appends
// one (bit 2), vouches a wrong digest (bit 3), and makes the clip span two chunks by repeating it up
// to 1 MiB first (bit 4). Every failure must be the container's own exception (or the MP4 check's);
// a validated session serves exactly the clip it was given, and nothing before.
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

QByteArray sealed(const fmt::KeySchedule &keys, const QByteArray &prefix, const QByteArray &header,
                  const QByteArray &clip) {
  qf::AesGcm headerCipher(keys.headerKey);
  const QByteArray head = prefix + headerCipher.seal(qf::byteView(keys.headerNonce),
                                                     qf::byteView(fmt::headerAad(qf::byteView(prefix), keys.binding)),
                                                     qf::byteView(header));
  const QByteArray headerDigest = qf::sha256(head);
  qf::AesGcm chunkCipher(keys.chunkKey);
  QByteArray container = head;
  for (qsizetype at = 0, index = 0; at < clip.size(); at += fmt::kChunkBytes, ++index) {
    QByteArray block = clip.mid(at, fmt::kChunkBytes);
    block.append(QByteArray(fmt::kChunkBytes - block.size(), '\0'));
    const auto nonce = fmt::chunkNonce(qf::byteView(keys.chunkNoncePrefix), index);
    const auto aad = fmt::chunkAad(qf::byteView(keys.bindingDigest), qf::byteView(headerDigest), index);
    container += chunkCipher.seal(nonce, aad, qf::byteView(block));
  }
  return container;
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
  fuzzScope();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 13) return 0;
  const std::uint8_t flags = data[0];
  const quint32 position = qFromBigEndian<quint32>(data + 1);
  const qint64 start = qFromBigEndian<quint32>(data + 5);
  const qint64 end = qFromBigEndian<quint32>(data + 9);
  const QByteArray body = qf::fuzz::bytesOf(data + 13, size - 13);
  QByteArray clip = body.mid(fmt::kPrefixBytes + fmt::kHeaderPlaintextBytes);
  if ((flags & 16) && !clip.isEmpty()) {
    QByteArray first;
    while (first.size() < fmt::kChunkBytes) first += clip;
    clip = first.left(fmt::kChunkBytes) + clip;
  }
  const fmt::KeySchedule keys = fmt::deriveKeySchedule(qf::byteView(kEventKey), fuzzScope());
  QByteArray container =
      sealed(keys, body.left(fmt::kPrefixBytes), body.mid(fmt::kPrefixBytes, fmt::kHeaderPlaintextBytes), clip);
  if ((flags & 1) && !container.isEmpty()) {
    const qsizetype at = static_cast<qsizetype>(position % static_cast<quint32>(container.size()));
    container[at] = static_cast<char>(container[at] ^ 0x5a);
  }
  if (flags & 2) container.chop(1);
  if (flags & 4) container.append('\0');
  if (container.size() < fmt::kFixedBytes || container.size() > fmt::kMaxContainerBytes) return 0;
  const QByteArray vouched = (flags & 8) ? QByteArray(32, '\0') : qf::sha256(container);
  qf::CloudEventMediaContainer reader([]() -> QCoro::Task<QString> {
    QString directory = qf::fuzz::scratchDirectory();
    co_return directory;
  });
  std::unique_ptr<qf::CloudMediaReadSession> session;
  try {
    session = qf::waitForTask(reader.openReadSession(
        kEventKey, qf::CloudMediaPlaybackManifest(fuzzScope(), container.size(), vouched, qf::sha256(kEventKey)),
        std::make_unique<FuzzCiphertext>(container)));
  } catch (const CloudEventMediaContainerException &) {
    return 0;
  }
  // Nothing is served before the whole container has been verified.
  try {
    qf::waitForTask(session->readPlaintextRange(0, 1));
    QF_FUZZ_CHECK(false);
  } catch (const CloudEventMediaContainerException &failure) {
    QF_FUZZ_CHECK(failure.failure() == qf::CloudEventMediaContainerFailure::authenticationFailed);
  }
  // What was sealed: the clip and the zero fill of its last block.
  QByteArray sealedPlaintext = clip;
  sealedPlaintext.append(QByteArray((fmt::kChunkBytes - clip.size() % fmt::kChunkBytes) % fmt::kChunkBytes, '\0'));
  exercise(*session, sealedPlaintext.left(session->decryptedHeader().plaintextByteLength), start, end);
  qf::waitForTask(session->close());
  QF_FUZZ_CHECK(session->isClosed());
  return 0;
}
