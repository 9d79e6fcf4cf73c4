// Feeds the local media container's validated open and its read session a container file. Input:
// two big-endian 64-bit numbers (the start and end of one plaintext range to read), then the file.
// The record the open checks against is taken from the file's own header (plaintext length and
// digest) and its bytes (stored length and digest), with a fixed master key and binding, so mutated
// files get past the record and reach the header, key unwrap and chunk checks. Every failure must
// be the container's own exception; an opened session serves exact ranges and a whole snapshot
// that matches the header's digest.
#include "core/async/wait_for_task.h"
#include "fuzz_support.h"
#include "security/crypto/sha256.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_container.h"
#include "storage/container/encrypted_media_container_format.h"

#include <QtEndian>

#include <array>
#include <memory>

namespace {

namespace fmt = qf::media_container;
using qf::EncryptedMediaContainerException;

// The seed corpus is written with the same key, key id and binding.
const qf::MediaEncryptionMasterKey &masterKey() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> bytes{};
    std::array<std::uint8_t, 16> id{};
    bytes.fill(0x11);
    id.fill(0x22);
    return std::make_unique<qf::MediaEncryptionMasterKey>(bytes, id);
  }();
  return *key;
}

const QByteArray kBinding("quillfence-fuzz-binding");

void exerciseSession(qf::EncryptedMediaReadSession &session, qint64 start, qint64 end,
                     const QByteArray &plaintextSha256) {
  const qint64 length = session.metadata().plaintextLength;
  try {
    const QByteArray range = qf::waitForTask(session.readRange(start, end));
    QF_FUZZ_CHECK(start >= 0 && end >= start && end <= length);
    QF_FUZZ_CHECK(range.size() == end - start);
  } catch (const EncryptedMediaContainerException &) {
  }
  const QByteArray whole = qf::waitForTask(session.readSnapshot(qf::EncryptedMediaReadSession::kMaxSnapshotBytes));
  QF_FUZZ_CHECK(whole.size() == length);
  QF_FUZZ_CHECK(qf::sha256(whole) == plaintextSha256);
  if (length > 1) {
    const QByteArray tail = qf::waitForTask(session.readRange(length / 2, length));
    QF_FUZZ_CHECK(tail == whole.mid(length / 2));
  }
  qf::waitForTask(session.close());
  QF_FUZZ_CHECK(session.isClosed());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  masterKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 16) return 0;
  const qint64 start = qFromBigEndian<qint64>(data);
  const qint64 end = qFromBigEndian<qint64>(data + 8);
  const QByteArray file = qf::fuzz::bytesOf(data + 16, size - 16);
  const QString path = qf::fuzz::scratchDirectory() + QStringLiteral("/item.qfmenc");
  qf::fuzz::writeScratchFile(path, file);

  const auto *bytes = reinterpret_cast<const std::uint8_t *>(file.constData());
  const qint64 plaintextLength = file.size() >= 24 ? qFromBigEndian<qint64>(bytes + 16) : qint64{1};
  const QByteArray plaintextSha256 = file.size() >= qsizetype(fmt::kPlaintextShaOffset + 32)
                                         ? file.mid(fmt::kPlaintextShaOffset, 32)
                                         : QByteArray(32, '\0');
  const bool lengthInRange = plaintextLength >= 1 && plaintextLength <= fmt::kMaxFormatPlaintextLength;
  const qint64 storedLength = lengthInRange ? fmt::storedLengthFor(plaintextLength) : file.size();

  qf::EncryptedMediaContainer container;
  std::unique_ptr<qf::EncryptedMediaReadSession> session;
  try {
    session = qf::waitForTask(container.openValidatedReadSession(
        kBinding, path, plaintextLength, QString::fromLatin1(plaintextSha256.toHex()), storedLength,
        QString::fromLatin1(qf::sha256(file).toHex()), masterKey()));
  } catch (const EncryptedMediaContainerException &) {
    return 0;
  }
  QF_FUZZ_CHECK(session != nullptr);
  QF_FUZZ_CHECK(session->metadata().plaintextLength == plaintextLength);
  exerciseSession(*session, start, end, plaintextSha256);
  return 0;
}
