// Feeds the portable archive reader. The first byte picks what the rest is:
//   0: a 56-byte archive header followed by a 12-byte record header (the pure header readers);
//   1: a manifest plaintext, read at the writer's and at the smallest chunk size; an accepted
//      manifest must be exactly the canonical text of what was read;
//   2: a whole archive file, extracted with the seed corpus's passphrase into a private staging
//      folder, then released; the staging folder must be empty after every input, accepted or not.
// Every refusal must be the archive's own exception. Argon2id takes tens of milliseconds even at the
// lightest parameters a reader accepts, so the harness derives each passphrase, salt and parameter
// set once and remembers the key: most mutations leave the header alone and reach the records at
// once, and the key of any header is still exactly the one Argon2id gives.
#include "core/async/wait_for_task.h"
#include "fuzz_support.h"
#include "storage/archive/portable_archive_codec.h"
#include "storage/archive/portable_archive_records.h"
#include "storage/archive/portable_encrypted_media_archive.h"

#include <QDir>

#include <map>
#include <optional>

namespace {

namespace codec = qf::archive_codec;
using qf::PortableEncryptedMediaArchiveException;

// The seed corpus is written with the same passphrase and the lightest parameters a reader accepts.
const QString kPassphrase = QStringLiteral("quillfence fuzz passphrase");

const QString &stagingRoot() {
  static const QString root = [] {
    const QString path = qf::fuzz::scratchDirectory() + QStringLiteral("/staging");
    QF_FUZZ_CHECK(QDir().mkpath(path));
    return path;
  }();
  return root;
}

bool stagingIsEmpty() {
  return QDir(stagingRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

void readHeaders(const QByteArray &bytes) {
  if (bytes.size() < codec::kHeaderLength) return;
  std::optional<codec::ParsedHeader> header;
  try {
    header = codec::parseHeader(bytes.left(codec::kHeaderLength));
  } catch (const PortableEncryptedMediaArchiveException &) {
  }
  if (header) {
    QF_FUZZ_CHECK(codec::kdfParametersAccepted(header->kdf));
    QF_FUZZ_CHECK(codec::chunkSizeAccepted(header->chunkSize));
    QF_FUZZ_CHECK(header->salt.size() == codec::kSaltLength);
    QF_FUZZ_CHECK(header->noncePrefix.size() == codec::kNoncePrefixLength);
    QF_FUZZ_CHECK(codec::buildHeader(header->chunkSize, header->noncePrefix, header->kdf, header->salt) ==
                  bytes.left(codec::kHeaderLength));
  }
  const QByteArray record = bytes.mid(codec::kHeaderLength, codec::kRecordHeaderLength);
  if (record.size() != codec::kRecordHeaderLength) return;
  for (const auto type : {codec::RecordType::manifest, codec::RecordType::data}) {
    try {
      const codec::RecordHeader read =
          codec::checkRecordHeader(record, 0, type, codec::kMaxRecordPlaintext, std::nullopt);
      QF_FUZZ_CHECK(read.plaintextLength <= codec::kMaxRecordPlaintext);
      QF_FUZZ_CHECK(codec::buildRecordHeader(read.plaintextLength, read.sequenceNumber, type) == record);
    } catch (const PortableEncryptedMediaArchiveException &) {
    }
  }
}

void readManifest(const QByteArray &bytes) {
  for (const std::uint32_t chunkSize : {codec::kWriterChunkSize, codec::kMinChunkSize}) {
    std::optional<codec::ParsedManifest> manifest;
    try {
      manifest = codec::parseManifest(bytes, chunkSize);
    } catch (const PortableEncryptedMediaArchiveException &) {
      continue;
    }
    QF_FUZZ_CHECK(codec::encodeManifest(manifest->entries, manifest->recordCount, manifest->totalBytes, chunkSize) ==
                  bytes);
  }
}

qf::SecretBytes rememberedKey(const qf::SecretBytes &passphrase, const QByteArray &salt,
                              const qf::PortableArchiveKdfParameters &kdf) {
  static std::map<QByteArray, qf::SecretBytes> known;
  const QByteArray id =
      QByteArray(reinterpret_cast<const char *>(passphrase.data()), static_cast<qsizetype>(passphrase.size())) + '\0' +
      salt + '\0' + QByteArray::number(kdf.memory) + ':' + QByteArray::number(kdf.iterations) + ':' +
      QByteArray::number(kdf.parallelism);
  if (const auto found = known.find(id); found != known.end()) return found->second;
  qf::SecretBytes key = codec::deriveArchiveKey(passphrase, salt, kdf);
  if (known.size() >= 64) known.clear();
  known.emplace(id, key);
  return key;
}

void extractArchive(const QByteArray &bytes) {
  static const qf::PortableEncryptedMediaArchive archive(qf::PortableArchiveKdfParameters{8192, 1, 1}, {},
                                                         &rememberedKey);
  const QString path = qf::fuzz::scratchDirectory() + QStringLiteral("/input.quillfencearchive");
  qf::fuzz::writeScratchFile(path, bytes);
  try {
    qf::PortableArchiveExtraction extraction = qf::waitForTask(archive.extract(path, stagingRoot(), kPassphrase));
    QF_FUZZ_CHECK(qf::waitForTask(archive.releaseExtraction(std::move(extraction), stagingRoot())));
  } catch (const PortableEncryptedMediaArchiveException &) {
  }
  QF_FUZZ_CHECK(stagingIsEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  stagingRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const QByteArray rest = qf::fuzz::bytesOf(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: readHeaders(rest); break;
    case 1: readManifest(rest); break;
    default: extractArchive(rest); break;
  }
  return 0;
}
