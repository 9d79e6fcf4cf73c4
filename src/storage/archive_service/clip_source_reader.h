#pragma once
// Streams a resolved clip into a verified staged file: straight from a local file (which must not
// change while it is read) or from the library's loopback playback server, chunk by chunk, so a
// whole clip is never held in memory. Failures are LocalMediaLibraryPortableArchiveException
// (sourceUnavailable or sourceIntegrityFailed). UI thread.
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <cstdint>

namespace qf::portable_archive_service_detail {

QCoro::Task<> stageClipSource(QUrl uri, QString target, std::int64_t byteLength, QString sha256Hex);

}  // namespace qf::portable_archive_service_detail
