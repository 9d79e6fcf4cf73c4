#pragma once
// The portable encrypted media archive: one file sealed under a passphrase (Argon2id, AES-256-GCM
// records of at most one chunk). `create` builds the archive in a private transaction beside the
// destination and publishes it by a hard link (on file systems without them, an exclusive copy)
// that never replaces an existing name; `extract` authenticates everything before trusting an
// entry and decrypts into a private transaction of a staging root. Holds fixed configuration only. Operations start
// and end on the calling thread; key derivation and the data phase run on workers (a bounded record pipeline), so
// memory stays bounded by a few chunks whatever the archive size.
#include "core/secret_bytes.h"
#include "platform/filesystem/local_file_layer.h"
#include "storage/archive/archive_step_hook.h"
#include "storage/archive/portable_archive_progress.h"
#include "storage/archive/portable_archive_codec.h"
#include "storage/archive/portable_archive_failure.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qf {

// The key of an archive being read, from its passphrase bytes, salt and parameters: Argon2id
// (archive_codec::deriveArchiveKey) unless a harness stands in with the same results. Blocks.
using ArchiveKeyDerivation = std::function<SecretBytes(const SecretBytes &passphrase, const QByteArray &salt,
                                                       const PortableArchiveKdfParameters &kdf)>;

// One plaintext file to put into an archive. Construction fails with invalidInput when the path
// breaks the media library's file path rule, the length lies outside 0 to 2^36 or the digest is
// not 64 lower-case hexadecimal digits.
class PortableArchiveSourceEntry {
 public:
  PortableArchiveSourceEntry(QString file, QString path, std::int64_t length, QString sha256);

  const QString &file() const { return file_; }
  const QString &path() const { return path_; }
  std::int64_t length() const { return length_; }
  const QString &sha256() const { return sha256_; }
  const QByteArray &digest() const { return digest_; }
  // "PortableArchiveSourceEntry(length: <n>, sensitive fields: [REDACTED])"
  QString toString() const;

 private:
  QString file_;
  QString path_;
  std::int64_t length_;
  QString sha256_;
  QByteArray digest_;
};

struct PortableArchiveExportResult {
  std::int64_t archiveByteLength = 0;
  std::int64_t entryCount = 0;
  std::int64_t plaintextByteLength = 0;
  QString toString() const;
};

struct PortableArchiveExportEstimate {
  std::int64_t archiveByteLength = 0;
  std::int64_t plaintextByteLength = 0;
};

struct PortableArchiveExtraction {
  QString directory;                            // the extraction transaction directory holding every entry at its path
  QList<PortableArchiveEntryMetadata> entries;  // manifest order
  // The transaction's marker, open and locked for as long as the extraction (or a copy) lives, so
  // that scavenging leaves it alone until it is released; empty where the file system cannot lock.
  std::shared_ptr<LocalFile> markerHold;
  // "PortableArchiveExtraction(entryCount: <n>, sensitive fields: [REDACTED])"
  QString toString() const;
};

class PortableEncryptedMediaArchive {
 public:
  // The product's archive: Argon2id with 65,536 KiB and 3 iterations, 1 MiB chunks.
  PortableEncryptedMediaArchive();
  // Lighter writer parameters (tests, conformance probe); they must be ones a reader accepts,
  // else invalidInput. The hook observes each durable step. `readerKeyDerivation`, when given,
  // derives the keys of archives being read in place of Argon2id on a worker (the fuzz harness
  // remembers earlier derivations; the product derives every time).
  explicit PortableEncryptedMediaArchive(PortableArchiveKdfParameters writerKdf, ArchiveStepHook hook = {},
                                         ArchiveKeyDerivation readerKeyDerivation = {});

  const PortableArchiveKdfParameters &writerKdfParameters() const { return writerKdf_; }
  std::uint32_t chunkSize() const { return archive_codec::kWriterChunkSize; }

  // `control` (may be null) hears the encrypting phase after every entry and may stop the export
  // there; a stopped export leaves nothing behind and fails with PortableArchiveCancelledException.
  // Before it makes its own transaction in the destination's folder, an export removes there what
  // earlier exports left when they were killed (as scavengeInterruptedExports does), leaving alone
  // any export still running; its own transaction is held for as long as it runs.
  QCoro::Task<PortableArchiveExportResult> create(QString destination, std::vector<PortableArchiveSourceEntry> sources,
                                                  QString passphrase, PortableArchiveControlHandle control = {}) const;
  PortableArchiveExportEstimate estimateArchiveSize(const std::vector<PortableArchiveEntryMetadata> &entries) const;

  // `control` as for create, over the verifying phase.
  QCoro::Task<PortableArchiveExtraction> extract(QString archive, QString stagingRoot, QString passphrase,
                                                 PortableArchiveControlHandle control = {}) const;
  // True when the extraction's directory and marker are both gone; never throws.
  QCoro::Task<bool> releaseExtraction(PortableArchiveExtraction extraction, QString stagingRoot) const;

  // Removes export transactions an interrupted `create` left in the folder, never one a running
  // `create` holds; returns the count.
  QCoro::Task<int> scavengeInterruptedExports(QString directory) const;
  // Removes interrupted transactions of both kinds and orphaned extraction directories.
  QCoro::Task<int> scavengeInterruptedTransactions(QString directory) const;

 private:
  PortableArchiveKdfParameters writerKdf_;
  ArchiveStepHook hook_;
  ArchiveKeyDerivation readerKeyDerivation_;
};

}  // namespace qf
