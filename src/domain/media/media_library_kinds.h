#pragma once
// The enumerations of saved media items and their fixed wire texts (used in the manifest and
// journals). Names print as the enumerator name; wire texts are what is stored.
#include "core/strict_json.h"

#include <QString>
#include <QStringView>

namespace qf {

enum class MediaLibraryKind { clip, snapshot };
enum class MediaLibraryTrigger { manual, motion, continuous, person, pet, sound };
enum class MediaStorageProtection { legacyPlaintext, aes256GcmChunkedV1 };
// The time window of the saved-media filters.
enum class MediaLibraryTimeFilter { all, today, last7Days, last30Days };

QString mediaLibraryKindName(MediaLibraryKind kind);
QString mediaLibraryKindWireName(MediaLibraryKind kind);  // "clip" / "snapshot"
QString mediaLibraryTriggerWireName(MediaLibraryTrigger trigger);
QString mediaStorageProtectionName(MediaStorageProtection protection);
QString mediaStorageProtectionWireName(MediaStorageProtection protection);

// Exact, case-sensitive. Anything else, including a JSON value that is not a string, throws
// MediaLibraryException(manifestCorrupt).
MediaLibraryTrigger mediaLibraryTriggerFromWire(QStringView wire);
MediaLibraryTrigger mediaLibraryTriggerFromWire(const Json &wire);

}  // namespace qf
