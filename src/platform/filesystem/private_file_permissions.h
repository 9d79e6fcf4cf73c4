#pragma once
// Makes one existing directory owner-only (0700) or one existing regular file owner-only (0600)
// and proves it: the mode is changed and read back through a descriptor opened without following
// links (O_NOFOLLOW, O_CLOEXEC; directories also O_DIRECTORY), so a link planted in place of the
// entity never redirects the change. Synchronous; throws FileSystemError only.
#include <QString>

namespace qf {

// A relative path is resolved against the process's current directory.
void requirePrivateFilePermissions(const QString &path, bool directory);

}  // namespace qf
