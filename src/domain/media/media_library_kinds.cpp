/*
 * Turns the media enumerations into fixed texts and reads a trigger text back. Both trigger
 * directions walk one shared table, so a text written from a row is read back as the same trigger.
 * The two-valued enumerations use a single comparison instead, so a value that is not the first
 * takes the second text. The directions treat the unexpected differently: writing falls back to a
 * text, reading throws.
 */
#include "domain/media/media_library_kinds.h"

#include "core/json_fields.h"
#include "domain/media/media_library_exception.h"

#include <array>
#include <utility>

namespace qf {
namespace {

// An enumerator without a row would be written as "manual" and come back as another trigger, so a
// new one needs its row and a larger array size.
constexpr std::array<std::pair<MediaLibraryTrigger, const char *>, 6> kTriggerWireNames{{
    {MediaLibraryTrigger::manual, "manual"},
    {MediaLibraryTrigger::motion, "motion"},
    {MediaLibraryTrigger::continuous, "continuous"},
    {MediaLibraryTrigger::person, "person"},
    {MediaLibraryTrigger::pet, "pet"},
    {MediaLibraryTrigger::sound, "sound"},
}};

}  // namespace

QString mediaLibraryKindName(MediaLibraryKind kind) { return mediaLibraryKindWireName(kind); }

QString mediaLibraryKindWireName(MediaLibraryKind kind) {
  return kind == MediaLibraryKind::clip ? QStringLiteral("clip") : QStringLiteral("snapshot");
}

QString mediaLibraryTriggerWireName(MediaLibraryTrigger trigger) {
  for (const auto &[value, wire] : kTriggerWireNames) {
    if (value == trigger) return QString::fromLatin1(wire);
  }
  return QStringLiteral("manual");
}

QString mediaStorageProtectionName(MediaStorageProtection protection) {
  return protection == MediaStorageProtection::legacyPlaintext ? QStringLiteral("legacyPlaintext")
                                                               : QStringLiteral("aes256GcmChunkedV1");
}

QString mediaStorageProtectionWireName(MediaStorageProtection protection) {
  return protection == MediaStorageProtection::legacyPlaintext ? QStringLiteral("legacy_plaintext")
                                                               : QStringLiteral("aes_256_gcm_chunked_v1");
}

MediaLibraryTrigger mediaLibraryTriggerFromWire(QStringView wire) {
  for (const auto &[value, name] : kTriggerWireNames) {
    if (wire == QLatin1StringView(name)) return value;
  }
  throw MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt);
}

MediaLibraryTrigger mediaLibraryTriggerFromWire(const Json &wire) {
  // The exception is passed in so that a non-string value fails with the same code as an unknown
  // text.
  return mediaLibraryTriggerFromWire(
      requireValue<QString>(wire, MediaLibraryException(MediaLibraryFailureCode::manifestCorrupt)));
}

}  // namespace qf
