#pragma once
// Owned staging for plaintext media outside the encrypted library: temporary directories proven
// by their place (a real directory whose resolved parent is the one it was made in) and, for
// export staging, a marker file; files written only new and accepted only after their length and
// SHA-256 match; an exact reader of small files; and the scavenger of interrupted export staging.
// An export staging directory is locked (LocalDirectoryLock) from its creation for as long as its
// OwnedTempDirectory (or a copy) lives, so the scavenger, in this process or another, removes only
// what a killed run left and never a run that is still going; the operating system releases the
// lock of a run that was killed. Type queries never follow a final symbolic link. Runs on the calling
// thread; no state.
#include "platform/filesystem/local_file_layer.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qf::staging {

inline constexpr std::int64_t kMaxVerifiedFileBytes = 21474836480;  // 20 GiB
inline constexpr std::int64_t kMaxStagingMarkerBytes = 1024;

struct OwnedTempDirectory {
  QString parentPath;  // fully resolved
  QString directory;
  // The lock of a directory this run created; none for one it adopted.
  std::shared_ptr<LocalDirectoryLock> hold;
};

// Delivers the next chunk of a byte stream, or nothing at its end. A throw is a stream error.
using ByteChunkSource = std::function<QCoro::Task<std::optional<QByteArray>>()>;

QString exportStagingMarkerName();  // ".quillfence_portable_export_staging.marker"
QString exportStagingPrefix();      // "qf_export_"

QString fileBelow(const QString &directory, const QString &relativePath);
bool isOwnedDirectChild(const OwnedTempDirectory &owned);
QString ownedDirectChildLeaf(const OwnedTempDirectory &owned);

QCoro::Task<OwnedTempDirectory> createOwnedTempDirectory(QString parent);
bool deleteOwnedTempDirectory(const OwnedTempDirectory &owned);
OwnedTempDirectory adoptExtraction(const QString &extractionDirectory, const QString &stagingRoot);
QByteArray exportStagingMarkerBytes(const QString &leafName);

QCoro::Task<void> writeNewVerifiedBytes(QString file, QByteArray bytes, QString sha256Hex);
QCoro::Task<void> writeNewVerifiedStream(QString file, ByteChunkSource source, std::int64_t expectedLength,
                                         QString expectedSha256Hex);
QByteArray readExactRegularFile(const QString &file, std::int64_t maximumBytes);
void deleteRegularFileBestEffort(const QString &file) noexcept;
QCoro::Task<int> scavengeInterruptedExportStaging(QString stagingRoot);

}  // namespace qf::staging
