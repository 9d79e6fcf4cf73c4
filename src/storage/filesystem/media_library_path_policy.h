#pragma once
// The relative paths accepted below the media root: 1..512 characters, "/"-separated segments of
// [A-Za-z0-9][A-Za-z0-9._-]{0,127}, no "." or "..", no segment ending in "." or a space, no
// reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9 in any case, with any extension).
// A file's last segment has a ".", a directory's has none. Both throw
// MediaLibraryException(pathRejected).
#include <QString>

namespace qf {

class MediaLibraryPathPolicy {
 public:
  static void validateFile(const QString &path);
  static void validateDirectory(const QString &path);
};

}  // namespace qf
