#pragma once
// The fixed text forms of saved media: byte sizes, clip durations, capture times (UTC, and local with
// the offset in force at that instant), and the labels of kinds, triggers and storage protection.
// Pure functions; the local forms read the operating system's time zone.
#include "domain/media/media_library_item.h"
#include "domain/media/media_library_kinds.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>

namespace qf {

// 1023 B, 1.5 KiB, 10 KiB, 1024 TiB.
QString formatMediaByteLength(std::int64_t bytes);
// 01:05 under an hour, 1:00:00 from one hour up; each part truncated.
QString formatMediaDuration(std::chrono::microseconds duration);
// 2026-01-05 03:04:05 UTC
QString formatMediaUtcDateTime(const QDateTime &instant);
// 2026-01-05 04:04:05 UTC+01:00
QString formatMediaLocalDateTime(const QDateTime &instant);
// Monday, January 5, 2026
QString formatMediaLocalDay(const QDate &day);

QString mediaLibraryKindLabel(MediaLibraryKind kind);           // "Clip", "Snapshot"
QString mediaLibraryKindWord(MediaLibraryKind kind);            // "clip", "snapshot"
QString mediaLibraryTriggerLabel(MediaLibraryTrigger trigger);  // "Manual capture", ...
QString mediaStorageProtectionLabel(MediaStorageProtection protection);
// The duration, or "Still image" for an item without one.
QString mediaItemDurationLabel(const MediaLibraryItem &item);

}  // namespace qf
