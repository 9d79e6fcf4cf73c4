#pragma once
// Where a viewer's cloud read sessions keep their ciphertext caches, and the removal of caches that
// no live session holds. Each session's cache is a directory "quillfence-cloud-playback." + a unique
// suffix that the session keeps locked (LocalDirectoryLock) from its creation until it is deleted;
// a crash releases the lock, so whatever a crashed or abandoned session left can be told from a
// cache in use, in this process or another one, and removed. A session creates and locks its cache,
// and a removal runs, only while holding the lock of the parent directory itself: a cache another
// process has just created and not yet locked is never taken for a leftover. Synchronous; UI thread.
#include "platform/filesystem/local_file_layer.h"

#include <QString>

#include <chrono>
#include <optional>

namespace qf {

inline constexpr const char *kCloudPlaybackCachePrefix = "quillfence-cloud-playback.";

// "cloud-playback" in the application's own cache folder (QStandardPaths::CacheLocation), created
// owner-only (0700) when missing and verified owner-only. Throws FileSystemError.
QString applicationCloudPlaybackCacheDirectory();

// How long a removal waits for another holder of the parent's lock, which holds it only while it
// creates and locks one cache or removes leftovers.
inline constexpr std::chrono::milliseconds kCloudPlaybackParentWait{1000};

// The lock of `parent` for creating one cache in it; nothing while another holder has it. Throws
// CloudEventMediaContainerException (destinationUnavailable) when `parent` cannot be locked.
std::optional<LocalDirectoryLock> tryHoldCloudPlaybackCacheParent(const QString &parent);

// Removes every entry of `parent` named with the cache prefix that no session holds: an unlocked
// cache directory with its contents, and a link, file or other entry of that name as itself (a link
// is never followed). A missing `parent` has nothing to remove. Returns how many entries went;
// throws CloudEventMediaContainerException (destinationUnavailable) when `parent` cannot be listed,
// stays held elsewhere for kCloudPlaybackParentWait, or an entry could not be removed, after trying
// every other one.
int reconcileCloudPlaybackCache(const QString &parent);

}  // namespace qf
