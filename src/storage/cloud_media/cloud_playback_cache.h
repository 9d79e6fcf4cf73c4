#pragma once
// Where a viewer's cloud read sessions keep their ciphertext caches, and the removal of caches that
// no live session holds. Each session's cache is a directory "quillfence-cloud-playback." + a unique
// suffix that the session keeps locked (LocalDirectoryLock) from its creation until it is deleted;
// a crash releases the lock, so whatever a crashed or abandoned session left can be told from a
// cache in use, in this process or another one, and removed. Synchronous; UI thread.
#include <QString>

namespace qf {

inline constexpr const char *kCloudPlaybackCachePrefix = "quillfence-cloud-playback.";

// "cloud-playback" in the application's own cache folder (QStandardPaths::CacheLocation), created
// owner-only (0700) when missing and verified owner-only. Throws FileSystemError.
QString applicationCloudPlaybackCacheDirectory();

// Removes every entry of `parent` named with the cache prefix that no session holds: an unlocked
// cache directory with its contents, and a link, file or other entry of that name as itself (a link
// is never followed). A missing `parent` has nothing to remove. Returns how many entries went;
// throws CloudEventMediaContainerException (destinationUnavailable) when `parent` cannot be listed
// or an entry could not be removed, after trying every other one.
int reconcileCloudPlaybackCache(const QString &parent);

}  // namespace qf
