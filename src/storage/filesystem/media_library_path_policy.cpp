/*
 * Checks a relative path against shared segment rules, then lets a dot in the last segment decide
 * between file and directory; nothing is normalised, so a path is accepted exactly as given or
 * rejected by exception.
 */
#include "storage/filesystem/media_library_path_policy.h"

#include "domain/media/media_library_exception.h"

#include <QRegularExpression>
#include <QStringList>

namespace qf {
namespace {

[[noreturn]] void reject() { throw MediaLibraryException(MediaLibraryFailureCode::pathRejected); }

// Only the part before the first dot counts: "com1.tar.gz" gives the stem "COM1" and is reserved,
// while "COM10" is not.
bool isReservedDeviceName(const QString &segment) {
  static const QRegularExpression devicePattern(QStringLiteral("\\A(?:COM|LPT)[1-9]\\z"));
  const qsizetype dot = segment.indexOf(QLatin1Char('.'));
  const QString stem = (dot < 0 ? segment : segment.left(dot)).toUpper();
  return stem == QLatin1String("CON") || stem == QLatin1String("PRN") || stem == QLatin1String("AUX") ||
         stem == QLatin1String("NUL") || devicePattern.match(stem).hasMatch();
}

QString validateCommon(const QString &path) {
  // An empty segment fails this pattern too, so "a//b" is rejected; \z, unlike $, does not let a
  // trailing newline through.
  static const QRegularExpression segmentPattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9._-]{0,127}\\z"));
  if (path.isEmpty() || path.size() > 512) reject();
  if (path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/'))) reject();
  if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':'))) reject();
  const QStringList segments = path.split(QLatin1Char('/'));
  for (const QString &segment : segments) {
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) reject();
    if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' '))) reject();
    if (isReservedDeviceName(segment)) reject();
    if (!segmentPattern.match(segment).hasMatch()) reject();
  }
  return segments.last();
}

}  // namespace

// Only the last segment is tested for the dot: "v1.2/clip.mp4" passes here, "v1.2/clip" does not.
void MediaLibraryPathPolicy::validateFile(const QString &path) {
  if (!validateCommon(path).contains(QLatin1Char('.'))) reject();
}

void MediaLibraryPathPolicy::validateDirectory(const QString &path) {
  if (validateCommon(path).contains(QLatin1Char('.'))) reject();
}

}  // namespace qf
