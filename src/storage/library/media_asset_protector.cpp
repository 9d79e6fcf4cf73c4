/*
 * Builds the JSON bytes that tie an encrypted container to its item, and a log text for an
 * encryption result that gives away neither key id nor digest.
 */
#include "storage/library/media_asset_protector.h"

#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_records.h"

namespace qf {

QString ProtectedMediaAssetMetadata::toString() const {
  return QStringLiteral("ProtectedMediaAssetMetadata(storedByteLength: %1, fields: [REDACTED])").arg(storedByteLength);
}

QByteArray MediaAssetAuthenticatedBinding::encode(const MediaLibraryItem &item) {
  if (item.storageProtection() != MediaStorageProtection::aes256GcmChunkedV1 || !item.encryptionKeyId()) {
    throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  }
  // Key names, value formats and the version are all part of the bound bytes. Changing one of them
  // changes the SHA-256, which then no longer matches the one held in containers already written.
  Json binding = Json::object();
  binding["version"] = 1;
  binding["domain"] = "quillfence.local-media";
  binding["id"] = item.id().toStdString();
  binding["kind"] = mediaLibraryKindWireName(item.kind()).toStdString();
  binding["trigger"] = mediaLibraryTriggerWireName(item.trigger()).toStdString();
  binding["cameraId"] = item.cameraId().toStdString();
  binding["capturedAtUtc"] = media_records::canonicalUtcText(item.capturedAtUtc()).toStdString();
  binding["fileName"] = item.fileName().toStdString();
  binding["originalExtension"] = item.originalExtension().toStdString();
  binding["mimeType"] = item.mimeType().toStdString();
  // Length and digest are those of the plaintext. The stored length and digest cannot be bound, as
  // they are known only once encryption is done.
  binding["byteLength"] = item.byteLength();
  binding["sha256"] = item.sha256Digest().toStdString();
  binding["storageProtection"] = "aes_256_gcm_chunked_v1";
  binding["encryptionKeyId"] = item.encryptionKeyId()->toStdString();
  // A missing duration is written as null and the key stays, so the set of keys is the same for
  // each item. Two seconds become 2000.
  binding["durationMillis"] =
      item.duration() ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(*item.duration()).count())
                      : Json(nullptr);
  return writeCanonicalJsonBytes(binding);
}

}  // namespace qf
