#pragma once
// The static rules every media component applies: item ids, camera ids, digests, key ids,
// extensions and MIME types per kind, and the stored length of a local encrypted container
// (a 176-byte header plus a 16-byte tag per started 1 MiB chunk). No state.
#include "domain/media/media_library_kinds.h"

#include <QString>

#include <cstdint>

namespace qf {

class MediaLibraryConstraints {
 public:
  static constexpr std::int64_t kMaxPlaintextByteLength = 21474836480;  // 20 GiB
  static constexpr std::int64_t kMaxStoredByteLength = 21475164336;     // its container
  static constexpr std::int64_t kContainerChunkSize = 1048576;
  static constexpr std::int64_t kContainerHeaderLength = 176;
  static constexpr std::int64_t kContainerTagLength = 16;

  static bool isValidId(const QString &id);                  // \Am_[a-f0-9]{32}\z
  static bool isValidCameraId(const QString &cameraId);      // \A[A-Za-z0-9._:-]{1,128}\z
  static bool isValidSha256Digest(const QString &digest);    // \A[a-f0-9]{64}\z
  static bool isValidEncryptionKeyId(const QString &keyId);  // \A[0-9a-f]{32}\z
  static bool isSupportedExtension(MediaLibraryKind kind, const QString &extension);
  // Throws MediaLibraryException(invalidInput) for an unsupported pair.
  static QString mimeTypeFor(MediaLibraryKind kind, const QString &extension);
  // Both throw MediaLibraryException(invalidInput) outside 1..kMaxPlaintextByteLength.
  static std::int64_t encryptedContainerV1StoredByteLength(std::int64_t plaintextLength);
  static std::int64_t encryptedContainerV1ChunkCount(std::int64_t plaintextLength);
  // The 32 digest bytes as unpadded base64url; throws std::invalid_argument("invalid SHA-256 digest").
  static QString sha256HexToCanonicalBase64Url(const QString &hexDigest);
};

// Items imported from a portable archive carry "portable-import:" and 64 hex digits as camera id.
bool isPortableArchiveImportedCameraId(const QString &cameraId);

}  // namespace qf
