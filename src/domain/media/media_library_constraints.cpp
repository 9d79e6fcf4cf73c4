/*
 * Decides which ids, digests, extensions and lengths are acceptable to the media code, and
 * computes container sizes from plaintext sizes. The text checks run anchored patterns that are
 * compiled once on first use. Extension support and MIME type both come from one table through
 * findExtension, so they cannot disagree. The container length builds on the chunk count, which
 * does the range check for both.
 */
#include "domain/media/media_library_constraints.h"

#include "domain/media/media_library_exception.h"

#include <QByteArray>
#include <QRegularExpression>

#include <array>
#include <stdexcept>

namespace qf {
namespace {

// Finds a match anywhere in the text, so whole-text matching rests on each pattern carrying \A and
// \z itself.
bool matchesWhole(const QString &text, const QRegularExpression &pattern) { return pattern.match(text).hasMatch(); }

struct ExtensionRow {
  MediaLibraryKind kind;
  const char *extension;
  const char *mimeType;
};

// The array size is stated, so a new row needs the 8 raised too. An extension is listed under one
// kind: "mp4" with snapshot finds nothing.
constexpr std::array<ExtensionRow, 8> kExtensions{{
    {MediaLibraryKind::clip, "mp4", "video/mp4"},
    {MediaLibraryKind::clip, "mov", "video/quicktime"},
    {MediaLibraryKind::clip, "webm", "video/webm"},
    {MediaLibraryKind::snapshot, "jpg", "image/jpeg"},
    {MediaLibraryKind::snapshot, "jpeg", "image/jpeg"},
    {MediaLibraryKind::snapshot, "png", "image/png"},
    {MediaLibraryKind::snapshot, "webp", "image/webp"},
    {MediaLibraryKind::snapshot, "heic", "image/heic"},
}};

const ExtensionRow *findExtension(MediaLibraryKind kind, const QString &extension) {
  for (const auto &row : kExtensions) {
    // The comparison is case-sensitive and takes no dot: "jpg" matches, "JPG" and ".jpg" do not.
    if (row.kind == kind && extension == QLatin1StringView(row.extension)) return &row;
  }
  return nullptr;
}

void requireContainerPlaintextLength(std::int64_t length) {
  if (length < 1 || length > MediaLibraryConstraints::kMaxPlaintextByteLength) {
    throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  }
}

}  // namespace

bool MediaLibraryConstraints::isValidId(const QString &id) {
  static const QRegularExpression pattern(QStringLiteral("\\Am_[a-f0-9]{32}\\z"));
  return matchesWhole(id, pattern);
}

bool MediaLibraryConstraints::isValidCameraId(const QString &cameraId) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  // The size test spares the pattern from running on overlong text.
  return cameraId.size() <= 128 && matchesWhole(cameraId, pattern);
}

bool MediaLibraryConstraints::isValidSha256Digest(const QString &digest) {
  static const QRegularExpression pattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));
  return matchesWhole(digest, pattern);
}

bool MediaLibraryConstraints::isValidEncryptionKeyId(const QString &keyId) {
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-f]{32}\\z"));
  return matchesWhole(keyId, pattern);
}

bool MediaLibraryConstraints::isSupportedExtension(MediaLibraryKind kind, const QString &extension) {
  return findExtension(kind, extension) != nullptr;
}

QString MediaLibraryConstraints::mimeTypeFor(MediaLibraryKind kind, const QString &extension) {
  const ExtensionRow *row = findExtension(kind, extension);
  if (!row) throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  return QString::fromLatin1(row->mimeType);
}

std::int64_t MediaLibraryConstraints::encryptedContainerV1StoredByteLength(std::int64_t plaintextLength) {
  // For 1,048,577 bytes: 2 chunks, so 1,048,577 + 32 + 176 = 1,048,785. At the 20 GiB limit,
  // 20,480 chunks give 21,475,164,336, which is kMaxStoredByteLength; changing a limit, chunk, tag
  // or header size means changing that constant too.
  return plaintextLength + kContainerTagLength * encryptedContainerV1ChunkCount(plaintextLength) +
         kContainerHeaderLength;
}

std::int64_t MediaLibraryConstraints::encryptedContainerV1ChunkCount(std::int64_t plaintextLength) {
  requireContainerPlaintextLength(plaintextLength);
  // Division rounded up: 1,048,576 bytes give 1 chunk, one byte more gives 2. The range check
  // above keeps the sum far from overflow and rules out zero chunks.
  return (plaintextLength + kContainerChunkSize - 1) / kContainerChunkSize;
}

QString MediaLibraryConstraints::sha256HexToCanonicalBase64Url(const QString &hexDigest) {
  // Checked first because QByteArray::fromHex skips invalid characters instead of failing, which
  // would yield a shorter digest. A valid one becomes 43 characters.
  if (!isValidSha256Digest(hexDigest)) throw std::invalid_argument("invalid SHA-256 digest");
  const QByteArray bytes = QByteArray::fromHex(hexDigest.toLatin1());
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Such an id is 80 characters from the permitted set, so isValidCameraId accepts it as well; use
// this test to tell imported items apart.
bool isPortableArchiveImportedCameraId(const QString &cameraId) {
  static const QRegularExpression pattern(QStringLiteral("\\Aportable-import:[a-f0-9]{64}\\z"));
  return matchesWhole(cameraId, pattern);
}

}  // namespace qf
